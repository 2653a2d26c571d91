// `orinth run FILE` (and `orinth FILE`): runs a program, shows progress and a summary, saves the log.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "commands.hpp"
#include "kernel/ast/enums.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/executor/ordering.hpp"
#include "kernel/executor/runtime.hpp"
#include "kernel/json/json.hpp"
#include "kernel/parser/parse.hpp"
#include "progress_display.hpp"
#include "source_file.hpp"
#include "summary.hpp"

namespace orinth::cli {
namespace {

struct RunOptions {
    std::string file;
    std::string safety = "l2";
    std::string out = "output.orn.json";
    bool json = false;
};

[[noreturn]] void stop(int status, const std::string& message) {
    std::cerr << "orinth: " << message << "\n";
    throw CLI::RuntimeError(status);
}

// Writes the log next to its final place and renames it there, so a reader (the Lens page
// reloading) never sees half a file.
Result<void> write_file_atomically(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return fail("cannot write " + path + ": " + std::strerror(errno));
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return {};
    if (written) error = errno;
    std::remove(temporary.c_str());
    return fail("cannot write " + path + ": " + std::strerror(error));
}

// Every action node the driver will run, counted the way the driver counts them.
std::size_t action_node_count(const OrinthProgram& program) {
    std::size_t count = 0;
    for (const RootBlock& root : program.roots) count += action_nodes(root.blocks).size();
    return count;
}

Result<ExecutionLog> execute(OrinthProgram program, SafetyLevel level) {
    ExecutionConfig config;
    config.registry_check = true;
    config.auto_approve = level;
    config.progress_stream = stderr;  // standard output is kept for the summary or the log
    std::unique_ptr<ProgressDisplay> display = ProgressDisplay::start_if_terminal(action_node_count(program));
    if (display) {
        config.on_node_done = [shown = display.get()](const NodeTrace&, std::size_t finished, std::size_t) {
            shown->node_done(finished);
        };
    }
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    try {
        return run_on_threads<Result<ExecutionLog>>(
            [&]() { return execute_with_config(std::move(program), std::move(config)); }, threads);
    } catch (const std::exception& failure) {
        return fail(failure.what());
    }
}

int exit_status(const ExecutionLog& log) {
    return log.sys.global_status == "SUCCESS" ? exit_success : exit_partial_failure;
}

void run(const RunOptions& options) {
    // In the servers' order: the level is refused before the source is even read.
    auto level = SafetyLevel::from_str(options.safety);
    if (!level) stop(exit_error, "Unknown safety level: " + options.safety);
    auto source = read_source_file(options.file);
    if (!source) stop(exit_error, source.error());
    auto program = parse_orinth(*source);
    // The parser's message already begins with "Parse error: ".
    if (!program) stop(exit_error, options.file + ": " + program.error());

    auto log = execute(*std::move(program), *level);
    if (!log) stop(exit_error, "Execution error: " + log.error());

    std::string text = write_json(to_json(*log)) + "\n";
    if (options.json) {
        // Standard output carries the log alone; the summary goes with the progress lines.
        std::cerr << render_summary(*log, use_colour(STDERR_FILENO));
        std::cout << text << std::flush;
    } else {
        std::cout << render_summary(*log, use_colour(STDOUT_FILENO));
        if (auto saved = write_file_atomically(options.out, text); !saved) {
            std::cout << std::flush;
            stop(exit_error, saved.error());
        }
        std::cout << "Log written to " << options.out << "\n" << std::flush;
    }
    int status = exit_status(*log);
    if (status != exit_success) throw CLI::RuntimeError(status);
}

}  // namespace

void add_run_command(CLI::App& app) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* verb = app.add_subcommand(
        "run", "Run an Orinth program: progress on standard error, a summary table, the log saved as JSON.\n"
               "Exit status: 0 SUCCESS, 1 PARTIAL_FAILURE, 2 error (parse, safety level, execution).");
    verb->add_option("FILE", options->file, "Orinth source file (.orn)")->required();
    verb->add_option("--safety", options->safety,
                     "Safety ceiling: nodes declaring a higher level are BLOCKED. "
                     "l0..l4, or pure, read_only, state_mod, net_egress (full_egress), system_root")
        ->capture_default_str();
    auto* out = verb->add_option("--out", options->out, "Where to write the execution log")->capture_default_str();
    verb->add_flag("--json", options->json, "Print the log to standard output instead of writing a file")
        ->excludes(out);
    verb->callback([options] { run(*options); });
}

}  // namespace orinth::cli
