// `orinth check FILE`: parses a program and reports its shape, its tree as JSON, or the parse error,
// with the linter's warnings as "FILE:LINE:COL: warning: …" on standard error.
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "kernel/json/json.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/parse.hpp"
#include "source_file.hpp"

namespace orinth::cli {
namespace {

struct CheckOptions {
    std::string file;
    bool json = false;
    bool strict = false;
};

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print_counts(const OrinthProgram& program, std::size_t warnings) {
    // Counted like the validate answers of the servers: action blocks directly in a root,
    // not those inside a parallel block.
    std::size_t actions = 0;
    for (const RootBlock& root : program.roots)
        for (const Block& block : root.blocks) actions += std::holds_alternative<ActionNode>(block);
    std::cout << "OK: " << plural(program.roots.size(), "root", "roots") << ", "
              << plural(actions, "action node", "action nodes");
    if (warnings > 0) std::cout << ", " << plural(warnings, "warning", "warnings");
    std::cout << "\n";
}

void run_check(const CheckOptions& options) {
    auto source = read_source_file(options.file);
    if (!source) {
        std::cerr << "orinth: " << source.error() << "\n";
        throw CLI::RuntimeError(1);
    }
    auto program = parse_orinth(*source);
    if (!program) {
        std::cerr << options.file << ": " << program.error() << "\n";
        throw CLI::RuntimeError(1);
    }
    std::vector<LintWarning> warnings = lint(*program);
    for (const LintWarning& warning : warnings)
        std::cerr << options.file << ":" << warning.line << ":" << warning.column << ": warning: " << warning.message
                  << "\n";
    std::cerr << std::flush;
    if (options.json) {
        std::cout << write_json_pretty(to_json(*program)) << "\n";
    } else {
        print_counts(*program, warnings.size());
    }
    if (options.strict && !warnings.empty()) throw CLI::RuntimeError(1);
}

}  // namespace

void add_check_command(CLI::App& app) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App* check = app.add_subcommand("check", "Parse an Orinth program and report its shape or the parse error; warnings about what will not "
        "run as written go to standard error");
    check->add_option("FILE", options->file, "Orinth source file (.orn)")->required();
    check->add_flag("--json", options->json, "Print the program tree as indented JSON");
    check->add_flag("--strict", options->strict, "Exit with status 1 when there is a warning");
    check->callback([options] { run_check(*options); });
}

}  // namespace orinth::cli
