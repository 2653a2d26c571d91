// The guest runners: run a node's code in a child process (the languages are the rows of
// guest_languages.hpp) and read back its result as one JSON value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/guest/guest_host.hpp"
#include "kernel/guest/output_budget.hpp"
#include "kernel/ast/enums.hpp"
#include "kernel/guest/cancellation.hpp"
#include "kernel/guest/guest_inputs.hpp"
#include "kernel/guest/outcome.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Scripts longer than this go to the interpreter on standard input (Python through a one-line
// "-c" reader, "node -", "bun run -", "bash -s"): Linux refuses any single argument over 128 KiB.
inline constexpr std::size_t max_script_argument = 100'000;

// How one guest runs: the engine it runs on (its limits, its guest slots), the level it is
// confined to (none: ORINTH_SANDBOX=off), the handle that cancels it and the node's own time limit
// (the engine's limit still holds when it is shorter). A constructor, not an aggregate: see ChildRun.
struct GuestRun {
    explicit GuestRun(std::shared_ptr<GuestHost> on, std::optional<sandbox::LevelIndex> confined_to = std::nullopt,
                      std::shared_ptr<Cancellation> cancel = nullptr,
                      std::optional<std::chrono::milliseconds> limit = std::nullopt)
        : engine(std::move(on)), level(confined_to), cancellation(std::move(cancel)), timeout(limit) {}
    std::shared_ptr<GuestHost> engine;
    std::optional<sandbox::LevelIndex> level;
    std::shared_ptr<Cancellation> cancellation;
    // "NAME=value" the node receives on purpose: its secrets and its proxy settings.
    std::vector<std::string> granted;
    // The only TCP port the guest may connect to (its egress proxy's); none: as its level says.
    std::optional<std::uint16_t> egress_port;
    // What the execution's guests may still write together; empty: no bound beyond each guest's.
    std::shared_ptr<OutputBudget> output_budget;
    std::optional<std::chrono::milliseconds> timeout;
};

// The failure message of a guest that was cancelled.
inline constexpr std::string_view cancelled_text = "Cancelled";

// What a guest that ran to its end gave: its result, and what it wrote on standard error (decoded
// as UTF-8, invalid bytes replaced; empty for languages that start no process).
struct GuestOutput {
    Json value;
    std::string stderr_text;
};

// A guest's output, or how and why it failed.
using GuestResult = std::expected<GuestOutput, GuestFailure>;

// Runs `code` in `language` with `inputs` (input address -> bound value; the values must outlive
// the call) and gives the guest's result, or its failure. Waiting for the child does not block.
// Code with a NUL byte is refused before any process starts.
boost::asio::awaitable<GuestResult> run_guest(GuestLang language, std::string code, GuestInputs inputs,
                                              GuestRun guest);

// run_guest's result alone, or its failure's message.
boost::asio::awaitable<Result<Json>> execute_guest(GuestLang language, std::string code, GuestInputs inputs,
                                                   GuestRun guest);

// The longest "NAME=value" entry an environment can carry (Linux refuses a longer single string).
inline constexpr std::size_t max_environment_entry = 128 * 1024 - 1;

// A shell node's inputs as environment entries "NAME=value": NAME is sanitize_address(address),
// the value a string's text or any other value's compact JSON. Fails, naming the input, when one
// cannot be passed: a text holding a NUL byte, an entry longer than max_environment_entry, or a
// name that is not a shell variable name.
Result<std::vector<std::string>> shell_input_variables(const GuestInputs& inputs);

// Shell code with every reference to an input turned into a reference to its variable: "$s",
// "${s" and "${#s" become "$_orn_s", "${_orn_s" and "${#_orn_s" when $s is an input and the text
// after it cannot continue a variable name ("$sx" is left alone). "$$" and a backslash-escaped
// character are passed over.
std::string rewrite_shell_references(std::string_view code, const GuestInputs& inputs);

// Removes the common indentation of guest code; a first line at column 0 (code written right after
// an opening brace) does not pull the strip width down to 0.
std::string dedent(std::string_view code);

// Python code whose first line's indentation trimming took away (`indent`, as it stood in the
// source) gets it back when every later non-blank line is deeper: the code is one block (`with`,
// `for`, `while`, `if`…), and dedent then keeps its body one level down instead of stripping it
// to the first line's column. Any other code comes back as it is.
std::string with_first_line_indent(std::string_view code, std::string_view indent);

// The generated scripts, exactly as the interpreters receive them. In the Python script a return
// inside a block at the top of the code (not in a function) ends the code with that result.
std::string build_python_script(std::string_view code, const GuestInputs& inputs);
std::string build_js_script(std::string_view code, const GuestInputs& inputs);

// The line of a guest's script on which the node's own code starts when the node has
// `input_count` inputs, as a guest's error names lines of the script; none for a language that
// runs no script.
std::optional<std::size_t> first_code_line(GuestLang language, std::size_t input_count);

}  // namespace orinth
