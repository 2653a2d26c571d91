// Starting a child now: posix_spawn of the program itself (a guest's launcher, or a plain child).
#pragma once

#include <string>
#include <vector>

#include "kernel/guest/started_child.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Spawns `program` (found on the search path) with `args` and `environment`, leading a process
// group of its own, its output streams on pipes, its standard input a pipe when `with_input`
// and /dev/null otherwise. The error is the operating system's text.
Result<StartedChild> start_cold(const std::string& program, const std::vector<std::string>& args,
                                char** environment, bool with_input);

// The operating system's text for an error number.
std::string os_error_text(int code);

}  // namespace orinth
