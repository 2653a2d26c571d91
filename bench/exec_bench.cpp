// Execution speed: engine overhead per node (long chains, wide levels over large ledgers), a
// one-node Python program against the bare interpreter, and a concurrent level against the same
// nodes one after another.
//
// `exec_bench --print-python-script` prints the script the one-node program runs, and
// `exec_bench --run-python-node` runs that program once and exits, for a whole-process
// comparison with `python -c SCRIPT`; `--run-python-eight` and `--run-python-eight-chained` do
// the same for the eight-node programs (see bench/exec_compare.sh).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest/child_process.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/guest/runners.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/settings/config_in_force.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// An io_context with two worker threads that lives for the whole benchmark run, as in the servers.
class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

Runtime& runtime() {
    static Runtime instance;
    return instance;
}

// The engine of this process, made in main from its environment (configure_from_environment).
std::shared_ptr<Engine>& bench_engine() {
    static std::shared_ptr<Engine> engine;
    return engine;
}

ExecutionConfig quiet_config() {
    ExecutionConfig config;
    config.engine = bench_engine();
    config.progress_stream = nullptr;  // the bench measures the engine, not the console
    return config;
}

ContextBlock big_context(std::size_t entries) {
    ContextBlock block;
    for (std::size_t i = 0; i < entries; ++i)
        block.data["$ctx" + std::to_string(i)].value = Json(std::string(32, 'c'));
    return block;
}

ActionNode text_node(std::string id, std::optional<std::string> reads, std::string writes) {
    ActionNode node;
    node.id = std::move(id);
    node.language = GuestLang::Text;
    node.code = "text";
    if (reads) {
        InputBinding binding;
        binding.address = "$in";
        binding.source.kind = InputSource::Ref;
        binding.source.ref = *reads;
        node.inputs = std::vector<InputBinding>{binding};
        node.depends_on.push_back(*reads);
    }
    node.outputs = std::vector<OutputBinding>{OutputBinding{std::move(writes), OrinthType::String, {}}};
    return node;
}

void execute_or_fail(benchmark::State& state, const OrinthProgram& program) {
    auto log = runtime().run(execute_with_config(program, quiet_config()));
    if (!log) state.SkipWithError(log.error().c_str());
    else if (log->telemetry.nodes_failed != 0) state.SkipWithError("a node failed");
    benchmark::DoNotOptimize(log);
}

// The engine alone, from the program handed over to the finished log: the copy of the program
// (the servers move theirs in) and freeing the log are left out of the time.
void execute_timed(benchmark::State& state, const OrinthProgram& program) {
    state.PauseTiming();
    OrinthProgram copy = program;
    state.ResumeTiming();
    auto log = runtime().run(execute_with_config(std::move(copy), quiet_config()));
    state.PauseTiming();
    if (!log) state.SkipWithError(log.error().c_str());
    else if (log->telemetry.nodes_failed != 0) state.SkipWithError("a node failed");
    log = fail("freed");
    state.ResumeTiming();
}

// (a) A chain: every node reads its predecessor's output, so every level holds one node.
// The second argument is the size of the context in front of the chain.
void BM_TextChain(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    OrinthProgram program;
    RootBlock root;
    root.blocks.emplace_back(big_context(static_cast<std::size_t>(state.range(1))));
    for (std::size_t i = 0; i < n; ++i)
        root.blocks.emplace_back(text_node("n" + std::to_string(i),
                                           i == 0 ? std::optional<std::string>("$ctx0")
                                                  : std::optional<std::string>("$n" + std::to_string(i - 1)),
                                           "$n" + std::to_string(i)));
    program.roots.push_back(std::move(root));
    for (auto _ : state) execute_timed(state, program);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextChain)
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000, 10'000})
    ->Args({10'000, 10'000})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()
    ->UseRealTime();

// (a) One level of independent nodes, each a concurrent task, over ledgers of growing size: the
// cost per task must not follow the ledger's size.
void BM_TextLevel(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    const auto ledger_entries = static_cast<std::size_t>(state.range(1));
    OrinthProgram program;
    RootBlock root;
    root.blocks.emplace_back(big_context(ledger_entries));
    for (std::size_t i = 0; i < nodes; ++i)
        root.blocks.emplace_back(text_node("w" + std::to_string(i), std::nullopt, "$w" + std::to_string(i)));
    program.roots.push_back(std::move(root));
    for (auto _ : state) execute_timed(state, program);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextLevel)
    ->Args({100, 0})
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000, 10'000})
    ->Args({1'000, 100'000})
    ->Args({10'000, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The context alone, to subtract from the figures above: seeding and exporting a large ledger is
// paid once per execution, not per node.
void BM_ContextOnly(benchmark::State& state) {
    OrinthProgram program;
    RootBlock root;
    root.blocks.emplace_back(big_context(static_cast<std::size_t>(state.range(0))));
    program.roots.push_back(std::move(root));
    for (auto _ : state) execute_or_fail(state, program);
}
BENCHMARK(BM_ContextOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

const char* const python_work = "return sum(i * i for i in range(300000))";

ActionNode python_node(std::string id, std::optional<std::string> reads) {
    ActionNode node;
    node.id = std::move(id);
    node.language = GuestLang::Python;
    node.code = python_work;
    if (reads) {
        InputBinding binding;
        binding.address = "$prev";
        binding.source.kind = InputSource::Ref;
        binding.source.ref = *reads;
        node.inputs = std::vector<InputBinding>{binding};
        node.depends_on.push_back(*reads);
    }
    node.outputs = std::vector<OutputBinding>{OutputBinding{"$" + node.id, OrinthType::Int, {}}};
    return node;
}

OrinthProgram python_program(std::size_t nodes, bool chained) {
    OrinthProgram program;
    RootBlock root;
    for (std::size_t i = 0; i < nodes; ++i)
        root.blocks.emplace_back(python_node(
            "p" + std::to_string(i),
            chained && i > 0 ? std::optional<std::string>("$p" + std::to_string(i - 1)) : std::nullopt));
    program.roots.push_back(std::move(root));
    return program;
}

// (b) inside one process: the engine running a one-node program against spawning the same script
// with `python -c` directly.
void BM_PythonOneNodeProgram(benchmark::State& state) {
    OrinthProgram program = python_program(1, false);
    for (auto _ : state) execute_or_fail(state, program);
}
BENCHMARK(BM_PythonOneNodeProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PythonBareSpawn(benchmark::State& state) {
    const std::string script = build_python_script(python_work, Json::object());
    for (auto _ : state) {
        std::vector<std::string> args{"-c", script};
        auto child = runtime().run(run_child(ChildRun("python", std::move(args))));
        if (!child || !child->succeeded()) state.SkipWithError("python failed");
    }
}
BENCHMARK(BM_PythonBareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// (c) eight independent nodes (one concurrent level) against the same eight nodes chained, which
// forces them to run one after another.
void BM_PythonEightConcurrent(benchmark::State& state) {
    OrinthProgram program = python_program(8, false);
    for (auto _ : state) execute_or_fail(state, program);
}
BENCHMARK(BM_PythonEightConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_PythonEightSequential(benchmark::State& state) {
    OrinthProgram program = python_program(8, true);
    for (auto _ : state) execute_or_fail(state, program);
}
BENCHMARK(BM_PythonEightSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The version manager's `python` shim costs ~0.6 s per start; put the real interpreter first on
// PATH so the figures are the interpreter's, for both sides alike.
void use_real_python() {
    FILE* pipe = ::popen("python3 -c 'import os,sys;print(os.path.realpath(sys.executable))'", "r");
    if (pipe == nullptr) return;
    char buffer[4096] = {0};
    std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string real(buffer, n);
    while (!real.empty() && real.back() == '\n') real.pop_back();
    if (real.empty()) return;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "orinth-bench-python";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::remove(dir / "python", ec);
    std::filesystem::create_symlink(real, dir / "python", ec);
    std::string path = dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
}

// The engine's configuration from this process's environment, as each program's main reads it.
void configure_from_environment() {
    auto config = read_engine_config(environment_of(environ), Program::cli);
    if (!config) {
        std::fprintf(stderr, "exec_bench: invalid setting %s\n", config.error().c_str());
        std::exit(2);
    }
    put_config_in_force(*config);
    bench_engine() = make_engine(*std::move(config));
}

}  // namespace
}  // namespace orinth

extern char** environ;

int main(int argc, char** argv) {
    orinth::configure_from_environment();
    if (argc == 2 && std::strcmp(argv[1], "--print-python-script") == 0) {
        std::fputs(orinth::build_python_script(orinth::python_work, orinth::Json::object()).c_str(), stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--run-python-eight") == 0 ||
                      std::strcmp(argv[1], "--run-python-eight-chained") == 0)) {
        // Whole-process form of (c): eight independent nodes, or the same eight chained.
        const bool chained = std::strcmp(argv[1], "--run-python-eight-chained") == 0;
        auto log = orinth::run_on_threads<orinth::Result<orinth::ExecutionLog>>(
            [chained] { return orinth::execute_with_config(orinth::python_program(8, chained), orinth::quiet_config()); });
        return log && log->telemetry.nodes_failed == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--run-python-node") == 0) {
        // Whole-process form of the one-node program: `python` is whatever PATH finds, as for the
        // bare command it is compared with.
        auto log = orinth::run_on_threads<orinth::Result<orinth::ExecutionLog>>(
            [] { return orinth::execute_with_config(orinth::python_program(1, false), orinth::quiet_config()); });
        if (!log) std::fprintf(stderr, "%s\n", log.error().c_str());
        else if (log->telemetry.nodes_failed != 0)
            std::fprintf(stderr, "%s\n", orinth::write_json(orinth::to_json(log->trace.front())).c_str());
        return log && log->telemetry.nodes_failed == 0 ? 0 : 1;
    }
    orinth::use_real_python();
    orinth::configure_from_environment();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
