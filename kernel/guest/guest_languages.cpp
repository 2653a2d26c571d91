// The table of guest languages and the lookup of their interpreters.
#include "kernel/guest/guest_languages.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "kernel/guest/runners.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

// Not "python -": CPython's reader of a script on standard input is quadratic in the length of a
// line, and a large input is one long line (10 MB: ~50 s instead of ~0.5 s). This bootstrap reads
// the same bytes and runs them as "-c" would, under the same file name.
constexpr std::string_view read_script_from_stdin =
    "import sys;exec(compile(sys.stdin.buffer.read(),'<string>','exec'))";

Interpreter python_interpreter() {
    return Interpreter{.program = "python",
                       .inline_args = {"-c"},
                       .stdin_args = {"-c", std::string(read_script_from_stdin)},
                       .spawn_name = "Python",
                       .failure_name = "Python",
                       .forks_warm = true,
                       .starts_ahead = false};
}

// bun when it is installed, node otherwise.
Interpreter js_interpreter() {
    if (on_search_path("bun"))
        return Interpreter{.program = "bun",
                           .inline_args = {"-e"},
                           .stdin_args = {"run", "-"},
                           .spawn_name = "bun",
                           .failure_name = "bun",
                           .forks_warm = false,
                           .starts_ahead = false};
    return Interpreter{.program = "node",
                       .inline_args = {"-e"},
                       .stdin_args = {"-"},
                       .spawn_name = "node",
                       .failure_name = "node",
                       .forks_warm = false,
                       .starts_ahead = true};
}

Interpreter shell_interpreter() {
    return Interpreter{.program = "bash",
                       .inline_args = {"-c"},
                       .stdin_args = {"-s"},
                       .spawn_name = "shell",
                       .failure_name = "Shell",
                       .forks_warm = false,
                       .starts_ahead = false};
}

Result<GuestScript> python_script(std::string_view code, const GuestInputs& inputs) {
    return GuestScript{build_python_script(code, inputs), {}};
}

Result<GuestScript> js_script(std::string_view code, const GuestInputs& inputs) {
    return GuestScript{build_js_script(code, inputs), {}};
}

// The inputs reach the code as environment variables, and its references to them are rewritten to
// those variables.
Result<GuestScript> shell_script(std::string_view code, const GuestInputs& inputs) {
    auto variables = shell_input_variables(inputs);
    if (!variables) return fail(std::move(variables.error()));
    return GuestScript{rewrite_shell_references(code, inputs), std::move(*variables)};
}

// The result of a guest that printed its value as JSON.
Result<Json> printed_json(std::string_view out, std::string_view failure_prefix) {
    std::string_view output = trim_white_space(out);
    if (output.empty() || output == "null") return Json(nullptr);
    auto value = read_json(output);
    if (!value)
        return fail(std::string(failure_prefix) + value.error() + " (output was: " + std::string(output) + ")");
    return std::move(*value);
}

Result<Json> python_output(std::string_view out, std::string_view) {
    return printed_json(out, "Python output is not valid JSON: ");
}

Result<Json> js_output(std::string_view out, std::string_view) {
    return printed_json(out, "JS output is not valid JSON: ");
}

// A shell node's result is what it printed on each stream.
Result<Json> shell_output(std::string_view out, std::string_view err) {
    Json value = Json::object();
    value["exit_code"] = json_int(0);
    value["stderr"] = std::string(trim_white_space(err));
    value["stdout"] = std::string(trim_white_space(out));
    return value;
}

constexpr std::array<GuestLanguage, 3> rows = {{
    {.language = GuestLang::Python, .prompt_label = "Python", .find_interpreter = python_interpreter,
     .build_script = python_script, .read_output = python_output, .trims_error_output = false},
    {.language = GuestLang::JS, .prompt_label = "JavaScript", .find_interpreter = js_interpreter,
     .build_script = js_script, .read_output = js_output, .trims_error_output = false},
    {.language = GuestLang::Shell, .prompt_label = "Shell", .find_interpreter = shell_interpreter,
     .build_script = shell_script, .read_output = shell_output, .trims_error_output = true},
}};

// The interpreters found under one value of PATH.
struct FoundInterpreters {
    std::optional<std::string> path;  // none: PATH unset
    std::array<std::optional<Interpreter>, rows.size()> by_row;
};

}  // namespace

std::span<const GuestLanguage> guest_languages() { return rows; }

const GuestLanguage* guest_language(GuestLang language) {
    for (const GuestLanguage& row : rows)
        if (row.language == language) return &row;
    return nullptr;
}

std::string_view language_label(GuestLang language) {
    const GuestLanguage* row = guest_language(language);
    return row != nullptr ? row->prompt_label : language.name();
}

Interpreter interpreter_for(const GuestLanguage& row) {
    static std::mutex mutex;
    static FoundInterpreters found;
    if (&row < rows.data() || &row >= rows.data() + rows.size()) return row.find_interpreter();
    const auto index = static_cast<std::size_t>(&row - rows.data());
    std::optional<std::string> path = config_in_force().host_environment.path;
    std::lock_guard lock(mutex);
    if (found.path != path) {
        found.path = std::move(path);
        found.by_row = {};
    }
    std::optional<Interpreter>& cached = found.by_row[index];
    if (!cached) cached = row.find_interpreter();
    return *cached;
}

bool on_search_path(const std::string& name) { return sandbox::find_program(name).has_value(); }

}  // namespace orinth
