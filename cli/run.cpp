// `orinth run FILE` (and `orinth FILE`): runs a program, shows progress and a summary, saves the log.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <pthread.h>
#include <sys/random.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <ctime>

#include "commands.hpp"
#include "kernel/service/store_placement.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/ast/enums.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/service/run_options.hpp"
#include "kernel/service/service.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/json/json.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/util/console_writer.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "progress_display.hpp"
#include "atomic_file.hpp"
#include "source_file.hpp"
#include "summary.hpp"
#include "terminal_approvals.hpp"

// jemalloc's control call, present when jemalloc is the allocator (not under the sanitizers).
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace orinth::cli {
namespace {

struct RunOptions {
    std::string file;
    std::string safety = "l2";
    std::string out = "output.orn.json";
    std::string sandbox;  // empty: ORINTH_SANDBOX decides
    std::string store;    // empty: the log is not kept in a store
    std::string approve;  // "ask": nodes above the ceiling are put to the person at the terminal
    bool json = false;
    bool verbose = false;
    std::vector<std::string> set;  // "$price=20"
    bool skip_after_failure = false;
    bool heal_errors = false;
    // `orinth rerun`: the earlier run (a log file, or an id in --store) and where from. The file is
    // then optional: without it the program is the one the store kept for that run.
    std::optional<std::string> rerun_of;
    std::string from;
};

// Exit status after Ctrl-C (or SIGTERM): the shell's 128 + SIGINT.
constexpr int exit_interrupted = 130;

// Ctrl-C and SIGTERM cancel the execution instead of ending the program: its guests are killed
// and the log of what finished is still written. The signals are blocked in every thread (the
// runtime's threads inherit the mask) and read from a signalfd by one thread of their own, which
// sleeps until a signal comes or the run ends (an eventfd), so the end of a run never waits on it.
class InterruptWatch {
public:
    explicit InterruptWatch(std::shared_ptr<Cancellation> cancellation) : cancellation_(std::move(cancellation)) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
        done_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (signal_fd_ < 0 || done_fd_ < 0) return;  // no watch: the signals stay blocked, the run goes on
        thread_ = std::thread([this] {
            std::array<pollfd, 2> watched{{{signal_fd_, POLLIN, 0}, {done_fd_, POLLIN, 0}}};
            for (;;) {
                if (::poll(watched.data(), watched.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (watched[1].revents != 0) return;
                signalfd_siginfo info;
                if (watched[0].revents != 0 && ::read(signal_fd_, &info, sizeof info) == sizeof info) {
                    interrupted_.store(true);
                    cancellation_->cancel();
                    return;
                }
            }
        });
    }
    ~InterruptWatch() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            while (::write(done_fd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int fd : {signal_fd_, done_fd_})
            if (fd >= 0) ::close(fd);
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    bool interrupted() const { return interrupted_.load(); }

private:
    std::shared_ptr<Cancellation> cancellation_;
    sigset_t signals_{};
    sigset_t previous_{};
    int signal_fd_ = -1;
    int done_fd_ = -1;
    std::atomic<bool> interrupted_{false};
    std::thread thread_;
};

// A run holds large values (a guest's output can be megabytes) while it builds scripts and reads
// outputs that are soon freed. The allocator's settings for a fast check (huge pages, freed pages
// kept for reuse, cli/main.cpp) would only add to its peak: here freed pages go back at once and
// huge pages are off. Guests inherit the huge page setting; by default they ask for none anyway.
void release_memory_promptly() {
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    if (mallctl == nullptr) return;  // not jemalloc
    for (const char* name : {"dirty_decay_ms", "muzzy_decay_ms"}) {
        ssize_t none = 0;
        // Arenas made from now on, then those that exist.
        mallctl(("arenas." + std::string(name)).c_str(), nullptr, nullptr, &none, sizeof none);
        unsigned arenas = 0;
        std::size_t size = sizeof arenas;
        if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) continue;
        for (unsigned i = 0; i < arenas; ++i)
            mallctl(("arena." + std::to_string(i) + "." + name).c_str(), nullptr, nullptr, &none, sizeof none);
    }
}

[[noreturn]] void stop(int status, const std::string& message) {
    std::cerr << "orinth: " << message << "\n";
    throw CLI::RuntimeError(status);
}

// Whether a node of the program runs guest code (a TEXT node does not). Only then does the run say
// how guests are confined here, which takes finding out: cgroups made, and a launcher started to
// see what it can do (a few milliseconds, more than a small TEXT program's whole run).
bool runs_guests(const OrinthProgram& program) {
    for (const RootBlock& root : program.roots)
        for (const ActionNode* node : action_nodes(root.blocks))
            if (node->language != GuestLang::Text) return true;
    return false;
}

// Moves the terminal's status line on as nodes finish.
class DisplayObserver : public ExecutionObserver {
public:
    explicit DisplayObserver(ProgressDisplay* display) : display_(display) {}
    void node_finished(const NodeTrace&, std::size_t finished, std::size_t) override { display_->node_done(finished); }

private:
    ProgressDisplay* display_;
};

// Runs `start(config)` (an execution of `nodes` action nodes) on the runtime, with the progress
// display (or, with `ask`, the terminal's approval questions) and Ctrl-C watched.
template <class Start>
Result<FinishedRun> execute(Start start, std::size_t nodes, SafetyLevel level, bool ask, bool& interrupted) {
    ExecutionConfig config;
    config.cancellation = std::make_shared<Cancellation>();
    InterruptWatch watch(config.cancellation);
    config.registry_check = true;
    config.safety_ceiling = level;
    config.progress_stream = stderr;  // standard output is kept for the summary or the log
    std::unique_ptr<ProgressDisplay> display;
    if (ask) {
        // The questions take the terminal: no status line is redrawn over them.
        config.approvals = std::make_shared<TerminalApprovals>(
            std::chrono::seconds(config_in_force().approval_timeout_seconds), config.cancellation);
    } else {
        display = ProgressDisplay::start_if_terminal(nodes);
    }
    if (display) config.observer = std::make_shared<DisplayObserver>(display.get());
    // No more threads than nodes that could run at once: a small program does not pay for
    // starting (and ending) a thread per core.
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(nodes, 2, cores));
    Result<FinishedRun> log = fail("");
    try {
        log = run_on_threads<Result<FinishedRun>>([&]() { return start(std::move(config)); }, threads);
        interrupted = watch.interrupted();
    } catch (const std::exception& failure) {
        log = fail(failure.what());
    }
    // The progress lines are out before the display goes and the summary follows them.
    flush_console_lines(stderr, std::chrono::seconds(2));
    return log;
}

int exit_status(const ExecutionLog& log) {
    return log.sys.global_status == "SUCCESS" ? exit_success : exit_partial_failure;
}

// The run's service on an engine of the configuration in force (with the command line's flags).
Service open_service(const std::string& store, SecretStore secrets) {
    auto engine = make_engine(config_in_force(), std::move(secrets));
    if (store.empty()) return Service(std::move(engine), nullptr);
    if (auto placed = check_store_placement(store); !placed) stop(exit_error, placed.error());
    auto opened = open_log_store(store, default_memory_store_bytes);
    if (!opened) stop(exit_error, "cannot open the log store " + describe_log_store(store, default_memory_store_bytes) + ": " + opened.error());
    return Service(std::move(engine), *std::move(opened));
}

void run(const RunOptions& options) {
    release_memory_promptly();
    // In the servers' order: the level is refused before the source is even read.
    auto level = requested_level(options.safety);
    if (!level) stop(exit_error, level.error());
    if (!options.sandbox.empty()) {
        EngineConfig config = config_in_force();
        if (auto applied = apply_setting(config, "ORINTH_SANDBOX", options.sandbox); !applied)
            stop(exit_error, "--sandbox: " + applied.error());
        put_config_in_force(std::move(config));
    }
    SecretStore secrets = load_guest_access_or_exit("orinth", config_in_force());
    orinth::RunOptions run_options;
    for (const std::string& assignment : options.set) {
        auto input = parse_input_assignment(assignment);
        if (!input) stop(exit_error, input.error());
        run_options.inputs[input->first] = std::move(input->second);
    }
    run_options.skip_after_failure = options.skip_after_failure;
    run_options.heal_errors = options.heal_errors;

    std::optional<std::string> source;
    std::optional<OrinthProgram> program;
    if (!options.file.empty()) {
        auto read = read_source_file(options.file);
        if (!read) stop(exit_error, read.error());
        auto parsed = parse_orinth(*read);
        // The parser's message already begins with "Parse error: ".
        if (!parsed) stop(exit_error, options.file + ": " + parsed.error());
        source = *std::move(read);
        program = *std::move(parsed);
    }

    Service service = open_service(options.store, std::move(secrets));
    // The summary quotes the program as written; the engine takes its own copy.
    const std::optional<OrinthProgram> written = program;
    // A re-run without the program in hand may run any node again.
    const bool guests = !program || runs_guests(*program);
    if (guests) std::cerr << sandbox::enforcement_line() << "\n";
    bool ask = options.approve == "ask";
    // Nobody could answer: a run fed from a pipe or a file never waits.
    if (ask && !::isatty(STDIN_FILENO)) {
        std::cerr << "orinth: --approve ask needs a terminal on standard input; nodes above the ceiling are blocked\n";
        ask = false;
    }
    if (auto support = guests ? sandbox::required_support() : Result<void>{}; !support)
        stop(exit_error, "ORINTH_SANDBOX=require: " + support.error());
    bool interrupted = false;
    Result<FinishedRun> run = fail("");
    if (options.rerun_of) {
        RerunRequest request{*options.rerun_of, std::nullopt, options.from, source, options.safety, run_options};
        // A log file names the earlier run itself; anything else is an id in the store.
        if (auto log_file = read_source_file(*options.rerun_of); log_file && !options.rerun_of->starts_with("exe_")) {
            request.log_text = *std::move(log_file);
            if (!source) stop(exit_error, "a log file does not carry its program: name the .orn file after it");
        } else if (options.store.empty()) {
            stop(exit_error, *options.rerun_of + " is no log file; a run id needs the store that kept it (--store)");
        }
        auto start = [&](ExecutionConfig config) { return service.rerun(std::move(request), std::move(config)); };
        auto rerun = execute(
            [&](ExecutionConfig config) -> boost::asio::awaitable<Result<FinishedRun>> {
                auto done = co_await start(std::move(config));
                if (!done) co_return fail(std::move(done.error().message));
                co_return *std::move(done);
            },
            program ? count_action_nodes(*program) : 2, *level, ask, interrupted);
        if (!rerun) stop(exit_error, "Re-run refused: " + rerun.error());
        run = std::move(rerun);
    } else {
        run = execute([&](ExecutionConfig config) {
            run_options.apply_to(config);
            // A run kept in a store keeps its program too, so it can be re-run by its id.
            std::optional<std::string> kept;
            if (!options.store.empty()) kept = source;
            return service.execute(*std::move(program), std::move(config), std::move(kept));
        }, count_action_nodes(*program), *level, ask, interrupted);
        if (!run) stop(exit_error, "Execution error: " + run.error());
    }
    const ExecutionLog* log = &run->log;
    const SummarySource summary_source{written ? &*written : nullptr, options.file};
    const int status = interrupted ? exit_interrupted : exit_status(*log);

    if (options.json) {
        // Standard output carries the log alone; the summary goes with the progress lines.
        std::cerr << render_summary(*log, use_colour(STDERR_FILENO, config_in_force().host_environment.no_color), &summary_source, options.verbose);
        std::cout << *run->text << "\n" << std::flush;
    } else {
        std::cout << render_summary(*log, use_colour(STDOUT_FILENO, config_in_force().host_environment.no_color), &summary_source, options.verbose);
        // The summary was the last reader of the values: only the log's text is left to write.
        run->log = ExecutionLog();
        std::string text = *run->text + "\n";
        if (auto saved = write_file_atomically(options.out, text, std::nullopt); !saved) {
            std::cout << std::flush;
            stop(exit_error, saved.error());
        }
        std::cout << "Log written to " << options.out << "\n" << std::flush;
    }
    if (run->store_error) stop(exit_error, "the log was not kept in the store: " + *run->store_error);
    if (status != exit_success) throw CLI::RuntimeError(status);
}

// The options `run` and `rerun` share.
void add_run_options(CLI::App* verb, RunOptions& options) {
    verb->add_option("--safety", options.safety,
                     "Safety ceiling: nodes declaring a higher level are BLOCKED. "
                     "l0..l4, or pure, read_only, state_mod, net_egress (full_egress), system_root")
        ->capture_default_str();
    auto* out = verb->add_option("--out", options.out, "Where to write the execution log")->capture_default_str();
    verb->add_option("--sandbox", options.sandbox,
                     "Guest confinement: enforce (default), require (refuse guests whose level cannot be "
                     "enforced in full) or off; sets ORINTH_SANDBOX")
        ->check(CLI::IsMember({"enforce", "require", "off"}));
    verb->add_option("--store", options.store,
                     "Also keep the log in a log store: sqlite:PATH or a postgresql:// URL (see orinth runs)");
    verb->add_option("--approve", options.approve,
                     "ask: a node above the safety ceiling is shown on the terminal (level, intent, code) and "
                     "runs only if you answer y; without a terminal on standard input it is BLOCKED as usual")
        ->check(CLI::IsMember({"ask"}));
    verb->add_flag("--json", options.json, "Print the log to standard output instead of writing a file")
        ->excludes(out);
    verb->add_flag("--verbose", options.verbose,
                   "Show under each node's row what its guest wrote on standard error");
    verb->add_option("--set", options.set,
                     "A run input, repeatable: '$price=20' writes 20 at $price before the first node runs "
                     "(over the first root's ::CTX); the value is JSON, a bare word a string");
    verb->add_flag("--skip-after-failure", options.skip_after_failure,
                   "Skip (SKIPPED) a node that reads an output of a node that did not complete");
    verb->add_flag("--heal-errors", options.heal_errors,
                   "Send a crashed node's code and error to self-healing, as a failed RETRY assertion would");
}

}  // namespace

void add_run_command(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* verb = app.add_subcommand(
        "run", "Run an Orinth program: progress on standard error, a summary table, the log saved as JSON.\n"
               "Exit status: 0 SUCCESS, 1 PARTIAL_FAILURE, 2 error (parse, safety level, execution).");
    verb->add_option("FILE", options->file, "Orinth source file (.orn)")->required();
    add_run_options(verb, *options);
    verb->callback([options] { run(*options); });

    auto again = std::make_shared<RunOptions>();
    CLI::App* rerun = app.add_subcommand(
        "rerun", "Run a program again after an earlier run: from a node (it and what depends on it run again) or\n"
                 "from what failed, every other node's result taken from the earlier run.\n"
                 "Exit status as for run.");
    again->rerun_of.emplace();
    rerun->add_option("LOG_OR_ID", *again->rerun_of, "The earlier run's log file, or its id in --store")->required();
    rerun->add_option("FILE", again->file,
                      "The program as it is now (.orn); needed with a log file, otherwise the one the store kept");
    rerun->add_option("--from", again->from, "A node id, or failed")->required();
    add_run_options(rerun, *again);
    rerun->callback([again] { run(*again); });
}

}  // namespace orinth::cli
