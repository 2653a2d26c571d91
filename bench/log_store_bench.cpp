// Log stores side by side, below the HTTP layer: storing a small log, reading a 1 MB log back and
// listing a page of runs, for the memory store, SQLite (a temporary file) and PostgreSQL (a server
// started for the run in a temporary folder; left out when it is not installed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/service/log_store.hpp"
#include "tests/unit/pg_support.hpp"

namespace orinth {
namespace {

// The function-local static is constructed on the first call and shared by ready and store_for
// until the process exits. Both reach it only for kind 2, so a run filtered to the other kinds
// never constructs it.
pg_test::Server& postgres() {
    static pg_test::Server server;
    return server;
}

// mkdtemp overwrites the X's in place, so the pattern must be a writable array. The static runs
// the lambda once, so every call names the same directory.
std::string sqlite_setting() {
    static const std::string setting = [] {
        char pattern[] = "/tmp/orinth-store-bench-XXXXXX";
        return std::string("sqlite:") + ::mkdtemp(pattern) + "/logs.db";
    }();
    return setting;
}

// Opens a store on first use and keeps it for later benchmarks, which therefore also see logs put
// earlier. The array owns the store and callers only borrow the pointer. A failed open leaves the
// slot empty, so the next call tries again.
LogStore* store_for(int kind) {
    static std::unique_ptr<LogStore> stores[3];
    if (!stores[kind]) {
        std::string setting = kind == 0 ? "memory" : kind == 1 ? sqlite_setting() : postgres().url();
        auto opened = open_log_store(setting, 512ull << 20);
        if (!opened) return nullptr;
        stores[kind] = std::move(*opened);
    }
    return stores[kind].get();
}

const char* kind_name(int kind) { return kind == 0 ? "memory" : kind == 1 ? "sqlite" : "postgresql"; }

StoredLog make_log(const std::string& id, std::size_t text_bytes) {
    StoredLog log;
    log.summary = {id, "2026-12-14T10:00:00.123+00:00", "2026-12-14T10:00:00.125+00:00", "SUCCESS", 1, 0, "std.proc.transform"};
    std::string text = R"({"execution_id":")" + id + R"(","x":")";
    // Pads the text to exactly text_bytes: for id "list-0" and 1024, 30 bytes are already there
    // and 2 close it, leaving 992. The comparison keeps the unsigned subtraction from wrapping
    // when the size asked for is too small.
    text.append(text_bytes > text.size() + 2 ? text_bytes - text.size() - 2 : 0, 'x');
    text += "\"}";
    log.text = std::make_shared<const std::string>(std::move(text));
    return log;
}

// Opens the store before the timed loop, so opening is not measured. The server's problem is
// checked first so that the skip message carries its reason.
bool ready(benchmark::State& state, int kind) {
    if (kind == 2 && !postgres().problem().empty()) {
        state.SkipWithError(("PostgreSQL: " + postgres().problem()).c_str());
        return false;
    }
    if (store_for(kind) == nullptr) {
        state.SkipWithError("the store did not open");
        return false;
    }
    state.SetLabel(kind_name(kind));
    return true;
}

// The log of a one-node program is about 1 KB.
void BM_PutSmallLog(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    if (!ready(state, kind)) return;
    // Static because the library may call this function several times; restarting at 0 would reuse
    // ids within the process.
    static std::atomic<long> counter{0};
    const std::string prefix = "put-" + std::to_string(::getpid()) + "-";
    for (auto _ : state) {
        auto stored = store_for(kind)->put(make_log(prefix + std::to_string(counter++), 1024));
        if (!stored) state.SkipWithError(stored.error().c_str());
    }
}

void BM_GetMegabyteLog(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    if (!ready(state, kind)) return;
    const std::string id = "big-" + std::to_string(::getpid());
    (void)store_for(kind)->put(make_log(id, 1 << 20));
    for (auto _ : state) {
        auto lookup = store_for(kind)->get(id);
        if (!lookup || lookup->state != LogLookup::State::Found) state.SkipWithError("not found");
        benchmark::DoNotOptimize(lookup);
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_ListPage(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    if (!ready(state, kind)) return;
    // Untimed seeding with four pages' worth of logs; the ids are fixed, so repeated calls put the
    // same ones again.
    for (int i = 0; i < 200; ++i) (void)store_for(kind)->put(make_log("list-" + std::to_string(i), 1024));
    for (auto _ : state) {
        auto page = store_for(kind)->list({.limit = 50, .status = {}, .before = {}});
        if (!page) state.SkipWithError(page.error().c_str());
        benchmark::DoNotOptimize(page);
    }
}

// The range 0 to 2 must match the slots in store_for and the names in kind_name.
BENCHMARK(BM_PutSmallLog)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetMegabyteLog)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orinth

BENCHMARK_MAIN();
