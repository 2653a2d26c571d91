// The run summary for people: one table row per node, failure details, the global status.
#pragma once

#include <string>

#include "kernel/executor/log.hpp"

namespace orinth::cli {

// The summary of `log` as text lines: the table (node, intent, status, duration), one detail line
// per node that did not complete or skip, and the global status with the counters. `colour` adds
// ANSI colours (for a terminal).
std::string render_summary(const ExecutionLog& log, bool colour);

// Whether text written to `fd` may carry colours: a terminal, and NO_COLOR not set.
bool use_colour(int fd);

}  // namespace orinth::cli
