// `orinth audit LOG`: asks the hosted model for the plain-English audit report of a saved log.
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "commands.hpp"
#include "kernel/audit/audit.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/json/json.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "source_file.hpp"

namespace orinth::cli {
namespace {

[[noreturn]] void stop(const std::string& message) {
    std::cerr << "orinth: " << message << "\n";
    throw CLI::RuntimeError(exit_error);
}

void audit_log(const std::string& path) {
    auto text = read_source_file(path);
    if (!text) stop(text.error());
    // The report costs a request to the hosted model: a file that is not even JSON (a program
    // given by mistake, say) is refused here rather than sent.
    if (auto parsed = read_json(*text); !parsed) stop(path + " is not a JSON execution log: " + parsed.error());
    Result<std::string> report;
    try {
        std::string log = *std::move(text);
        report = run_on_threads<Result<std::string>>([&]() { return audit(config_in_force(), std::move(log)); }, 2);
    } catch (const std::exception& failure) {
        report = fail(failure.what());
    }
    if (!report) stop("Audit failed: " + report.error());
    std::cout << *report << "\n" << std::flush;
}

}  // namespace

void add_audit_command(CLI::App& app) {
    auto path = std::make_shared<std::string>();
    CLI::App* verb = app.add_subcommand(
        "audit", "Print a plain-English audit report of an execution log, written by Claude "
                 "(needs ANTHROPIC_API_KEY)");
    verb->add_option("LOG", *path, "Execution log, for example output.orn.json")->required();
    verb->callback([path] { audit_log(*path); });
}

}  // namespace orinth::cli
