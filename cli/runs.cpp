// `orinth runs --store URL`: the runs a log store keeps, newest first, a page at a time.
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "kernel/json/json.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_page.hpp"
#include "kernel/settings/engine_config.hpp"

namespace orinth::cli {
namespace {

// Turns command-line options into one query against a log store and prints the page that comes
// back. CLI11 fills a RunsOptions while it parses, then the callback hands it to list_runs, which
// checks the cursor before it opens the store. A failed step there goes through stop, which
// throws, so the code after each check can rely on the value just tested.
struct RunsOptions {
    std::string store;
    std::size_t limit = 20;
    std::string status;
    std::string before;
    bool json = false;
};

// Throwing instead of exiting lets destructors run, and writing to standard error leaves standard
// output to the page itself.
[[noreturn]] void stop(const std::string& message) {
    std::cerr << "orinth: " << message << "\n";
    throw CLI::RuntimeError(exit_error);
}

// Pads but does not cut: text longer than the width comes back whole and pushes the later columns
// right.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void print_table(const LogPage& page, const RunsOptions& options) {
    if (page.runs.empty()) {
        std::cout << "No runs.\n";
        return;
    }
    // Twelve is the least width, enough for the nine-letter heading; a 36-byte id widens the
    // column to 36 for every row.
    std::size_t id_width = 12;
    for (const LogSummary& run : page.runs) id_width = std::max(id_width, run.execution_id.size());
    std::cout << padded("EXECUTION", id_width) << "  " << padded("STARTED", 24) << "  " << padded("STATUS", 15)
              << "  NODES  FAILED\n";
    for (const LogSummary& run : page.runs) {
        std::cout << padded(run.execution_id, id_width) << "  " << padded(run.timestamp_start, 24) << "  "
                  << padded(run.global_status, 15) << "  " << padded(std::to_string(run.nodes_executed), 5) << "  "
                  << run.nodes_failed << "\n";
    }
    if (page.next_cursor) {
        std::cout << "Older runs: orinth runs --store " << describe_log_store(options.store, 0) << " --before "
                  << *page.next_cursor << "\n";
    }
}

void list_runs(const RunsOptions& options) {
    if (!options.before.empty() && !is_cursor(options.before))
        stop("--before takes a cursor that an earlier page handed back, not \"" + options.before + "\"");
    auto store = open_log_store(options.store, default_memory_store_bytes);
    if (!store) stop("cannot open the log store " + describe_log_store(options.store, 0) + ": " + store.error());
    LogQuery query;
    query.limit = options.limit;
    // An empty string means the option was not given, so the query's field stays as it was rather
    // than filtering on an empty status.
    if (!options.status.empty()) query.status = options.status;
    if (!options.before.empty()) query.before = options.before;
    auto page = (*store)->list(query);
    if (!page) stop("cannot read the log store: " + page.error());
    if (options.json) {
        std::cout << write_json(run_page_json(*page)) << "\n";
    } else {
        print_table(*page, options);
    }
}

}  // namespace

void add_runs_command(CLI::App& app) {
    // The options are bound by reference and written after this function has returned; the
    // callback's copy of the pointer keeps them alive until then.
    auto options = std::make_shared<RunsOptions>();
    CLI::App* verb = app.add_subcommand("runs", "List the runs a log store keeps, newest first.");
    verb->add_option("--store", options->store, "The log store: sqlite:PATH or a postgresql:// URL")->required();
    verb->add_option("--limit", options->limit, "How many runs to show (at most 1000)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000}))
        ->capture_default_str();
    verb->add_option("--status", options->status, "Only runs with this global status")
        ->check(CLI::IsMember({"SUCCESS", "PARTIAL_FAILURE"}));
    verb->add_option("--before", options->before, "Runs older than this cursor (printed under a full page)");
    verb->add_flag("--json", options->json, "Print the page as JSON, as GET /executions answers it");
    verb->callback([options] { list_runs(*options); });
}

}  // namespace orinth::cli
