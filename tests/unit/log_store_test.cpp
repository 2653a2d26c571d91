// Log stores: every store through the same contract (put, get, list with cursors and a status
// filter, concurrent writers, a large log), and the memory store's byte cap and eviction.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/service/log_store.hpp"
#include "tests/unit/pg_support.hpp"

namespace orinth {
namespace {

// 512 MiB, well above what any test using it stores, the 50-megabyte log included. The memory
// store therefore evicts nothing in the contract tests, which would otherwise see logs go missing.
constexpr std::uint64_t kLargeCap = 512ull << 20;

// Builds a log with fixed times and three nodes. The failure count follows the status: 0 for
// "SUCCESS" and 1 for anything else, so a test can tell from the summary which version of a log it
// got.
StoredLog make_log(const std::string& id, std::string status = "SUCCESS", std::string text = {}) {
    StoredLog log;
    log.summary.execution_id = id;
    log.summary.timestamp_start = "2026-12-14T10:00:00.123+00:00";
    log.summary.timestamp_end = "2026-12-14T10:00:01.5+00:00";
    log.summary.global_status = std::move(status);
    log.summary.nodes_executed = 3;
    log.summary.nodes_failed = log.summary.global_status == "SUCCESS" ? 0 : 1;
    // The default text contains the id, which lets a test check that it got back its own log, and
    // a character outside ASCII, which a store that mishandles UTF-8 would damage.
    if (text.empty()) text = R"({"execution_id":")" + id + R"(","x":"é"})";
    log.text = std::make_shared<const std::string>(std::move(text));
    return log;
}

// A numbered id, built without `"literal" + std::string` (g++ 12 warns falsely about that at -O3).
std::string key(const char* prefix, long n) {
    std::string id = prefix;
    id += std::to_string(n);
    return id;
}

// Folds the three outcomes of get() into one string for short comparisons. An evicted log reads
// "absent" just like one never stored, so tests that care about the difference look at the state
// themselves.
std::string text_of(LogStore& store, const std::string& id) {
    auto lookup = store.get(id);
    if (!lookup) return "error: " + lookup.error();
    if (lookup->state != LogLookup::State::Found) return "absent";
    return *lookup->text;
}

// Every id a listing hands back, page after page, newest first.
std::vector<std::string> list_all(LogStore& store, std::size_t page_size, std::optional<std::string> status = {}) {
    std::vector<std::string> ids;
    LogQuery query{.limit = page_size, .status = status, .before = {}};
    // The bound on pages ends the test if a store keeps handing out cursors, for example by
    // returning the same one again and again.
    for (int pages = 0; pages < 10'000; ++pages) {
        auto page = store.list(query);
        if (!page) {
            // ADD_FAILURE does not return, unlike ASSERT, which cannot be used in a function that
            // returns a value. The ids gathered so far go back to the caller.
            ADD_FAILURE() << page.error();
            break;
        }
        EXPECT_LE(page->runs.size(), page_size);
        for (const auto& run : page->runs) ids.push_back(run.execution_id);
        if (!page->next_cursor) break;
        EXPECT_FALSE(page->runs.empty()) << "a page with a cursor but no runs";
        // The cursor of one page asks for the runs before it, so each round moves on to older
        // runs. The status filter stays in the query for every page.
        query.before = page->next_cursor;
    }
    return ids;
}

// One PostgreSQL server for the whole test program, started when a test first needs it.
pg_test::Server& postgres() {
    // A local static is built on the first call and destroyed when the program exits. All tests
    // share this one server and its contents, so a test that stops it must start it again.
    static pg_test::Server server;
    return server;
}

const std::string& sqlite_file() {
    static const std::string path = [] {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a string literal. The path is computed once, and every SQLite test of the
        // program then works on the same file.
        char pattern[] = "/tmp/orinth-sqlite-test-XXXXXX";
        std::string dir = ::mkdtemp(pattern);
        return dir + "/logs.db";
    }();
    return path;
}

// The store setting for a kind of store; skips the test when PostgreSQL is not installed.
std::string setting_for(const std::string& kind) {
    // "memory" needs no address and is passed on unchanged.
    if (kind == "sqlite") return "sqlite:" + sqlite_file();
    if (kind == "postgresql") return postgres().url();
    return kind;
}

// ---- the contract every store keeps -------------------------------------------------------------

class LogStoreContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql" && !postgres().problem().empty()) {
            // A skip in SetUp also keeps the test body from running, so no body sees a null store.
            GTEST_SKIP() << "PostgreSQL store not tested: " << postgres().problem();
        }
        // Each test opens a store of its own. The memory store starts out empty, while SQLite and
        // PostgreSQL still hold what earlier tests wrote, which is why the tests below look for
        // their own ids.
        auto opened = open_log_store(setting_for(GetParam()), kLargeCap);
        ASSERT_TRUE(opened) << opened.error();
        store = std::move(*opened);
    }
    std::unique_ptr<LogStore> store;
    // Ids unique to this test run, so that stores that persist between runs do not mix them.
    std::string id(int n) {
        // Process id and start time are fixed on first use, so the same n gives the same id
        // throughout a test. The number comes last, after the final "-", and two tests below rely
        // on that to split it off again.
        static const std::string run = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
        return "t-" + run + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
               std::to_string(n);
    }
};

TEST_P(LogStoreContract, PutGetReplaceAndMissing) {
    ASSERT_TRUE(store->put(make_log(id(1))));
    EXPECT_EQ(text_of(*store, id(1)), R"({"execution_id":")" + id(1) + R"(","x":"é"})");
    EXPECT_EQ(text_of(*store, id(2)), "absent");
    // text_of() says "absent" for evicted logs as well, so the state is checked directly: an id
    // that was never stored must be NotFound.
    auto missing = store->get(id(2));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->state, LogLookup::State::NotFound);
    EXPECT_EQ(text_of(*store, ""), "absent");
    // The quote and the OR in this id would change the meaning of a query put together as text.
    // Treated as a plain value, it matches no log.
    EXPECT_EQ(text_of(*store, "' OR 1=1 --"), "absent");

    // Storing the same id again replaces the log and its summary; it is listed once.
    ASSERT_TRUE(store->put(make_log(id(1), "PARTIAL_FAILURE", "{\"second\":true}")));
    EXPECT_EQ(text_of(*store, id(1)), "{\"second\":true}");
    // A single page is enough, since the log was stored a moment ago and listings start with the
    // newest.
    auto page = store->list({.limit = 1000, .status = {}, .before = {}});
    ASSERT_TRUE(page) << page.error();
    int seen = 0;
    // The store may hold logs of other tests, so the loop picks out this id and counts it. The
    // count shows that the second put left no second entry, and the fields show that the summary
    // was replaced along with the text.
    for (const auto& run : page->runs) {
        if (run.execution_id != id(1)) continue;
        ++seen;
        EXPECT_EQ(run.global_status, "PARTIAL_FAILURE");
        EXPECT_EQ(run.nodes_failed, 1u);
        EXPECT_EQ(run.timestamp_start, "2026-12-14T10:00:00.123+00:00");
        EXPECT_EQ(run.timestamp_end, "2026-12-14T10:00:01.5+00:00");
        EXPECT_EQ(run.nodes_executed, 3u);
    }
    EXPECT_EQ(seen, 1);
}

TEST_P(LogStoreContract, ListsNewestFirstThroughCursorsAndFilters) {
    std::vector<std::string> stored;
    for (int i = 0; i < 23; ++i) {
        stored.push_back(id(i));
        // Every third log fails, from 0 to 21, which makes 8 failures among the 23.
        ASSERT_TRUE(store->put(make_log(id(i), i % 3 == 0 ? "PARTIAL_FAILURE" : "SUCCESS")));
    }
    std::vector<std::string> newest_first(stored.rbegin(), stored.rend());
    // The sizes cover one run a page, pages that do not divide 23 evenly (four of 5 and then 3), a
    // page of exactly 23, and one with room to spare.
    for (std::size_t page_size : {1u, 5u, 23u, 100u}) {
        auto listed = list_all(*store, page_size);
        // Other tests' runs may be in a shared store; ours come first, newest first.
        ASSERT_GE(listed.size(), stored.size());
        EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 23), newest_first) << page_size;
        // A set drops duplicates, so equal sizes mean that no run appeared on two pages.
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "listed twice";
    }
    // Eight matches at 4 a page need a cursor between them, so this checks that the filter holds
    // across pages and not just on the first.
    auto failed = list_all(*store, 4, "PARTIAL_FAILURE");
    std::vector<std::string> expected;
    for (const auto& s : newest_first) {
        // Takes the number after the last "-" of the id and applies the same rule that chose the
        // status when the log was stored.
        if (std::stoi(s.substr(s.rfind('-') + 1)) % 3 == 0) expected.push_back(s);
    }
    ASSERT_GE(failed.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(failed.begin(), failed.begin() + expected.size()), expected);

    // A status that no run has gives an empty page without a cursor, not an error.
    auto none = store->list({.limit = 10, .status = "NO_SUCH_STATUS", .before = {}});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->runs.empty());
    EXPECT_FALSE(none->next_cursor);

    // A cursor has to be a positive decimal number in its plain form. Zero, a sign, trailing
    // characters or spaces, a leading zero and a number too large for 64 bits are all refused, and
    // not read as "from the start".
    for (const char* bad : {"", "abc", "-1", "0", "12x", "99999999999999999999999", "1 ", "01"}) {
        auto page = store->list({.limit = 10, .status = {}, .before = std::string(bad)});
        ASSERT_FALSE(page) << "cursor '" << bad << "'";
        EXPECT_NE(page.error().find("Invalid cursor"), std::string::npos) << page.error();
    }
}

TEST_P(LogStoreContract, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 6, kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread t uses the numbers from t * 1000 on, so thread 2 writes 2000 to 2039 and
                // no two threads share an id.
                const std::string key = id(t * 1000 + i);
                // Failures are added up in an atomic and checked after the join, because an ASSERT
                // in here would merely leave this thread's lambda.
                if (!store->put(make_log(key))) ++failures;
                // Each writer reads its log back at once, while the others are still writing. The
                // text contains the id, so another thread's log would be noticed.
                if (text_of(*store, key).find(key) == std::string::npos) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 240 logs at 37 a page make six full pages and one of 18, if the store holds nothing else.
    auto listed = list_all(*store, 37);
    std::set<std::string> ours;
    for (const auto& s : listed) {
        // Cutting the id at its last "-" leaves the part that all ids of this test share.
        if (s.starts_with(id(0).substr(0, id(0).rfind('-')))) ours.insert(s);
    }
    EXPECT_EQ(ours.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
}

TEST_P(LogStoreContract, KeepsA50MegabyteLogByteForByte) {
    std::string text = "{\"big\":\"";
    // Reserving the full size up front spares the loop repeated reallocations. It fills up to two
    // bytes below 50 MiB, and the closing quote and brace bring the text to exactly 52,428,800
    // bytes.
    text.reserve(50u << 20);
    while (text.size() < (50u << 20) - 2) text += "abcdefghijklmnopqrstuvwxyz0123456789"[text.size() % 36];
    text += "\"}";
    ASSERT_TRUE(store->put(make_log(id(1), "SUCCESS", text)));
    auto lookup = store->get(id(1));
    ASSERT_TRUE(lookup) << lookup.error();
    ASSERT_EQ(lookup->state, LogLookup::State::Found);
    EXPECT_EQ(lookup->text->size(), text.size());
    // EXPECT_EQ would print both texts on a mismatch, 50 megabytes each. The size check above
    // gives a short first hint instead.
    EXPECT_TRUE(*lookup->text == text);
}

// Runs each contract test once for every store. The name generator puts the kind in the test name,
// as in PutGetReplaceAndMissing/sqlite; kinds must therefore be valid in test names.
INSTANTIATE_TEST_SUITE_P(Stores, LogStoreContract, ::testing::Values("memory", "sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// ---- stores that several processes share --------------------------------------------------------

// Two stores on one database stand for two processes (or a process before and after a restart):
// each sees what the other wrote.
TEST(SharedLogStores, SeeEachOthersLogs) {
    for (std::string kind : {"sqlite", "postgresql"}) {
        if (kind == "postgresql" && !postgres().problem().empty()) {
            std::cout << "PostgreSQL store not tested: " << postgres().problem() << "\n";
            // GTEST_SKIP would end the whole test, so a missing PostgreSQL just passes on to the
            // next kind and the SQLite result still counts.
            continue;
        }
        auto first = open_log_store(setting_for(kind), kLargeCap);
        auto second = open_log_store(setting_for(kind), kLargeCap);
        ASSERT_TRUE(first && second) << kind;
        ASSERT_TRUE((*first)->put(make_log("shared-a-" + kind)));
        ASSERT_TRUE((*second)->put(make_log("shared-b-" + kind)));
        EXPECT_NE(text_of(**second, "shared-a-" + kind).find("shared-a"), std::string::npos) << kind;
        EXPECT_NE(text_of(**first, "shared-b-" + kind).find("shared-b"), std::string::npos) << kind;
        // Destroys the first store while the second stays open, as when one process ends and
        // another goes on. The store opened next must find the logs of both.
        first->reset();
        auto reopened = open_log_store(setting_for(kind), kLargeCap);
        ASSERT_TRUE(reopened) << kind;
        auto listed = list_all(**reopened, 1000);
        ASSERT_GE(listed.size(), 2u);
        // "a" was stored through one store and "b" through the other, so newest first has to hold
        // across connections and not just within one.
        EXPECT_EQ(listed[0], "shared-b-" + kind);
        EXPECT_EQ(listed[1], "shared-a-" + kind);
    }
}

TEST(SqliteLogStore, ReportsAFileItCannotOpen) {
    // The first path lies in a folder that does not exist. The second is a file that exists but
    // holds no database, so the error has to come from looking into it.
    for (const char* setting : {"sqlite:/nonexistent-folder/logs.db", "sqlite:/proc/version"}) {
        auto opened = open_log_store(setting, kLargeCap);
        ASSERT_FALSE(opened) << setting;
        EXPECT_TRUE(opened.error().starts_with("SQLite store: ")) << opened.error();
    }
}

// The database goes away under a running store and comes back: calls fail with a clear message
// meanwhile, and work again afterwards without a new store.
TEST(PostgresLogStore, SurvivesTheServerGoingAwayAndComingBack) {
    if (!postgres().problem().empty()) GTEST_SKIP() << "PostgreSQL store not tested: " << postgres().problem();
    auto store = std::move(*open_log_store(postgres().url(), kLargeCap));
    ASSERT_TRUE(store->put(make_log("before-outage")));
    postgres().stop();
    auto put = store->put(make_log("during-outage"));
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().starts_with("PostgreSQL store: ")) << put.error();
    // During the outage a get must fail, and not answer NotFound: a caller could not otherwise
    // tell a lost connection from a log that does not exist.
    auto got = store->get("before-outage");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("PostgreSQL store: ")) << got.error();
    EXPECT_FALSE(store->list({}));
    // The tests share this server, so it has to be running again when this one ends.
    ASSERT_TRUE(postgres().start());
    // The same store object is used again, so it must make itself a new connection.
    ASSERT_TRUE(store->put(make_log("after-outage")));
    EXPECT_NE(text_of(*store, "before-outage").find("before-outage"), std::string::npos);
    EXPECT_NE(text_of(*store, "after-outage").find("after-outage"), std::string::npos);

    // A store whose server cannot be reached is refused when it is opened, not at the first put.
    auto unreachable = open_log_store("postgresql://postgres@127.0.0.1:" + std::to_string(pg_test::free_port()) +
                                          "/postgres", kLargeCap);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("PostgreSQL store: cannot connect")) << unreachable.error();
}

// ---- the memory store's cap ---------------------------------------------------------------------

TEST(MemoryLogStore, EvictsOldestFirstAndSaysSo) {
    const std::string kilobyte(1024, 'x');
    auto store = std::move(*open_log_store("memory", 10 * 1024));  // room for about seven logs
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->put(make_log(key("r", i), "SUCCESS", kilobyte)));
    auto listed = list_all(*store, 100);
    // The bounds are loose on purpose of the overhead: each log takes its 1024 bytes of text plus
    // some bookkeeping, and the exact count may shift without breaking the rule under test.
    ASSERT_GE(listed.size(), 5u);
    ASSERT_LE(listed.size(), 9u);
    // What remains is the newest, without gaps; everything older answers Evicted.
    for (std::size_t k = 0; k < listed.size(); ++k) EXPECT_EQ(listed[k], key("r", 19 - k));
    for (int i = 0; i < 20; ++i) {
        auto lookup = store->get(key("r", i));
        ASSERT_TRUE(lookup);
        // With seven logs left, r13 to r19 are kept and r0 to r12 must answer Evicted.
        const bool kept = i >= 20 - static_cast<int>(listed.size());
        EXPECT_EQ(lookup->state, kept ? LogLookup::State::Found : LogLookup::State::Evicted) << i;
        EXPECT_EQ(lookup->text != nullptr, kept) << i;
    }
    EXPECT_EQ(store->get("never-stored")->state, LogLookup::State::NotFound);

    // An evicted id stored again is found again; a log larger than the whole cap is evicted at once
    // and leaves the others in place.
    ASSERT_TRUE(store->put(make_log("r0", "SUCCESS", kilobyte)));
    EXPECT_EQ(store->get("r0")->state, LogLookup::State::Found);
    // 20 KiB can never fit in a cap of 10 KiB. Making room for it would empty the store for
    // nothing, so r0 and r19 must still be found afterwards.
    ASSERT_TRUE(store->put(make_log("huge", "SUCCESS", std::string(20 * 1024, 'y'))));
    EXPECT_EQ(store->get("huge")->state, LogLookup::State::Evicted);
    EXPECT_EQ(store->get("r0")->state, LogLookup::State::Found);
    EXPECT_EQ(store->get("r19")->state, LogLookup::State::Found);
}

TEST(MemoryLogStore, HandsOutTheStoredTextWithoutCopying) {
    auto store = std::move(*open_log_store("memory", kLargeCap));
    StoredLog log = make_log("shared");
    // The address of the text is noted before the log is stored. Equal addresses later mean that
    // get() shares the very same string, which keeps reading a large log cheap.
    const std::string* stored = log.text.get();
    ASSERT_TRUE(store->put(log));
    auto first = store->get("shared");
    auto second = store->get("shared");
    EXPECT_EQ(first->text.get(), stored);
    EXPECT_EQ(second->text.get(), stored);
}

TEST(MemoryLogStore, RemembersABoundedNumberOfEvictedIds) {
    // Each log fills the store, so every put evicts the one before.
    auto store = std::move(*open_log_store("memory", 2048));
    // Two texts of 1200 bytes exceed the cap of 2048, while one still fits with its bookkeeping.
    const std::string text(1200, 'z');
    constexpr int kPuts = 100'000 + 50;
    for (int i = 0; i < kPuts; ++i) ASSERT_TRUE(store->put(make_log(key("e", i), "SUCCESS", text)));
    // kPuts - 1 evictions, of which the oldest 49 are forgotten.
    EXPECT_EQ(store->get("e0")->state, LogLookup::State::NotFound);
    EXPECT_EQ(store->get("e48")->state, LogLookup::State::NotFound);
    // Of the 100,049 evicted ids, e0 to e100048, the latest 100,000 are remembered. That makes e49
    // the oldest to answer Evicted, and e48 already counts as never stored.
    EXPECT_EQ(store->get("e49")->state, LogLookup::State::Evicted);
    EXPECT_EQ(store->get(key("e", kPuts - 2))->state, LogLookup::State::Evicted);
    EXPECT_EQ(store->get(key("e", kPuts - 1))->state, LogLookup::State::Found);
}

TEST(OpenLogStore, RefusesUnknownSettings) {
    // Settings must match exactly: the case counts, a shortened name is not completed, "sqlite:"
    // needs a path, and "postgresql:/x" lacks a slash. Unknown schemes are refused and do not fall
    // back to the memory store.
    for (const char* setting : {"", "Memory", "mem", "sqlite:", "mysql://x", "postgresql:/x", "file:/tmp/x"}) {
        auto opened = open_log_store(setting, kLargeCap);
        EXPECT_FALSE(opened) << setting;
    }
}

}  // namespace
}  // namespace orinth
