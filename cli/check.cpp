// `orinth check FILE`: parses a program and reports its shape, its tree as JSON, or the parse error,
// with the linter's warnings as "FILE:LINE:COL: warning: …" on standard error.
#include <iostream>
#include <memory>
#include <string>

#include "commands.hpp"
#include "kernel/json/json.hpp"
#include "kernel/lint/parse_hint.hpp"
#include "kernel/secrets/secret_store.hpp"
#include "kernel/service/run_options.hpp"
#include "kernel/service/service.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "source_file.hpp"

namespace orinth::cli {
namespace {

struct CheckOptions {
    std::string file;
    bool json = false;
    bool strict = false;
    std::string safety;
    std::vector<std::string> set;  // run inputs to check: "$price=20"
    std::string from;              // a re-run's start to check
};

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One root, three action nodes and no warnings give "OK: 1 root, 3 action nodes"; the warnings
// part is added only when there is at least one.
void print_counts(const Validation& validation) {
    std::cout << "OK: " << plural(validation.roots, "root", "roots") << ", "
              << plural(validation.action_nodes, "action node", "action nodes");
    if (!validation.warnings.empty()) std::cout << ", " << plural(validation.warnings.size(), "warning", "warnings");
    std::cout << "\n";
}

// The checked program, kept until the process ends: its memory goes back with the process at
// once, where taking a large tree apart node by node costs a twentieth of the check. Held from
// here it stays reachable, so leak checkers do not report it; volatile, as the compiler would
// drop a store that nothing reads.
const Validation* volatile kept_until_exit = nullptr;

void run_check(const CheckOptions& options) {
    auto source = read_source_file(options.file);
    if (!source) {
        std::cerr << "orinth: " << source.error() << "\n";
        throw CLI::RuntimeError(1);
    }
    // The secrets a run would have (a name missing from them is worth a warning), read as a run
    // reads them; a store that cannot be read gives no names.
    const EngineConfig& config = config_in_force();
    LintOptions lint_options;
    lint_options.secrets_min_level = config.secrets_min_level;
    const auto secrets = SecretStore::load(config.secrets_file.value_or(""), environ);
    const std::vector<std::string> secret_names = secrets ? secrets->names() : std::vector<std::string>();
    if (!secret_names.empty()) lint_options.secret_names = &secret_names;
    if (!options.safety.empty()) {
        auto level = SafetyLevel::from_str(options.safety);
        if (!level) {
            std::cerr << "orinth: Unknown safety level: " << options.safety << "\n";
            throw CLI::RuntimeError(exit_error);
        }
        lint_options.ceiling = *level;
        lint_options.ceiling_given = true;
    }
    auto validated = validate_source(*source, lint_options);
    if (!validated) {
        std::cerr << options.file << ": " << validated.error() << "\n";
        if (auto hint = parse_hint(*source)) std::cerr << "hint: " << *hint << "\n";
        throw CLI::RuntimeError(1);
    }
    Json request = Json::object();
    for (const std::string& assignment : options.set) {
        auto input = parse_input_assignment(assignment);
        if (!input) {
            std::cerr << "orinth: " << input.error() << "\n";
            throw CLI::RuntimeError(2);
        }
        request["inputs"][input->first] = std::move(input->second);
    }
    if (!options.from.empty()) request["from"] = options.from;
    add_request_warnings(*validated, request);
    const Validation* validation = new Validation(std::move(*validated));
    kept_until_exit = validation;
    const std::vector<LintWarning>& warnings = validation->warnings;
    // Written in pieces of about 64 KiB: standard error is unbuffered (one write per part of a
    // line otherwise), and a large program can have tens of thousands of warnings.
    std::string text;
    for (const LintWarning& warning : warnings) {
        if (text.size() >= 64 * 1024) {
            std::cerr << text;
            text.clear();
        }
        text += options.file;
        // A warning about the run's options has no place in the file.
        if (warning.line != 0) {
            text += ':';
            text += std::to_string(warning.line);
            text += ':';
            text += std::to_string(warning.column);
        }
        text += ": warning: ";
        text += warning.message;
        text += '\n';
    }
    std::cerr << text << std::flush;
    if (options.json) {
        std::cout << write_program_json(validation->program, true) << "\n";
    } else {
        print_counts(*validation);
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
    check->add_option("--safety", options->safety, "The ceiling the program will run under, as for orinth run "
        "(default l2): nodes that declare a higher level are reported");
    check->add_option("--set", options->set, "A run input to check ('$price=20'): a warning when no node reads it");
    check->add_option("--from", options->from, "A re-run's start to check: a warning when it names no node");
    check->callback([options] { run_check(*options); });
}

}  // namespace orinth::cli
