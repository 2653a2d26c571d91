// The guest runners: run a node's Python, JavaScript or shell code in a child process and read
// back its result as one JSON value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/ast/enums.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Scripts longer than this go to the interpreter on standard input (Python through a one-line
// "-c" reader, "node -", "bun run -", "bash -s"): Linux refuses any single argument over 128 KiB.
inline constexpr std::size_t max_script_argument = 100'000;

// Runs `code` in `language` with `inputs` (an object: input address -> bound value) and gives the
// guest's result, or the runner's failure message. Waiting for the child does not block.
boost::asio::awaitable<Result<Json>> execute_guest(GuestLang language, std::string code, Json inputs);

// Whether the platform's lookup command finds `name` on the search path. Waits synchronously.
bool which_exists(const std::string& name);

// Removes the common indentation of guest code; a first line at column 0 (code written right after
// an opening brace) does not pull the strip width down to 0.
std::string dedent(std::string_view code);

// The generated scripts, exactly as the interpreters receive them.
std::string build_python_script(std::string_view code, const Json& inputs);
std::string build_js_script(std::string_view code, const Json& inputs);

// ORINTH_GUEST_TIMEOUT in whole seconds; none when unset, 0 or unreadable (no limit).
std::optional<unsigned> guest_timeout_seconds();

}  // namespace orinth
