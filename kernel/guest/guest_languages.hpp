// The guest languages that run in a process of their own, one row each: how the interpreter is
// found and started, how a node's code becomes its script, how its output is read, and how a
// repair prompt names the language. A new language is one row and its script builder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/guest/guest_inputs.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// How one interpreter is started.
struct Interpreter {
    std::string program;                   // found on the search path when started
    std::vector<std::string> inline_args;  // before the script, which follows as one argument
    std::vector<std::string> stdin_args;   // the whole command line when the script comes on standard input
    std::string spawn_name;                // in "Failed to spawn <name>: …"
    std::string failure_name;              // in "<name> execution failed:\n…"
    bool forks_warm;                       // may run on a warm interpreter (fork_server.hpp)
    bool starts_ahead;                     // may take an interpreter started ahead (prestarted.hpp)
};

// A node's code made ready for its interpreter.
struct GuestScript {
    std::string text;
    std::vector<std::string> environment;  // "NAME=value" entries the guest gets on top of its own
};

struct GuestLanguage {
    GuestLang language;
    std::string_view prompt_label;  // how a repair prompt names the language: "JavaScript"
    // Which interpreter runs the language under the current search path. Called through
    // interpreter_for, which remembers the answer until PATH changes.
    Interpreter (*find_interpreter)();
    // The script for `code` with `inputs` (input address -> bound value), or why the inputs
    // cannot be handed over.
    Result<GuestScript> (*build_script)(std::string_view code, const GuestInputs& inputs);
    // The result of a guest that ran to a successful end, from its standard output and standard
    // error (both decoded as UTF-8).
    Result<Json> (*read_output)(std::string_view out, std::string_view err);
    // Whether a failed guest's error output is trimmed of surrounding white space in its message.
    bool trims_error_output;
};

// Every row, in the order of GuestLang.
std::span<const GuestLanguage> guest_languages();

// The row of `language`; none for languages that start no process or have no runner yet.
const GuestLanguage* guest_language(GuestLang language);

// How a repair prompt names `language`: its row's label, or the language's own name when it has
// no row.
std::string_view language_label(GuestLang language);

// The interpreter of `row`: looked up once and again only when PATH has changed since; never
// starts a process.
Interpreter interpreter_for(const GuestLanguage& row);

// Whether `name` is an executable file in a folder of the search path. Never starts a process.
bool on_search_path(const std::string& name);

}  // namespace orinth
