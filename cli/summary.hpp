// The run summary for people: one table row per node, failure details, the global status.
#pragma once

#include <string>

#include "kernel/ast/program.hpp"
#include "kernel/executor/log.hpp"

namespace orinth::cli {

// The program a log came from, for failure lines that quote its assertions and place guest errors
// in its file.
struct SummarySource {
    const OrinthProgram* program = nullptr;
    std::string file;
};

// The summary of `log` as text lines: the table (node, intent, status, duration), one detail line
// per node that did not complete or skip, and the global status with the counters. `colour` adds
// ANSI colours (for a terminal). With `source`, a failed assertion reads as written, with the values
// it read, and a guest's error names its line in the program's file. `verbose` adds, under a node's
// row, what its guest wrote on standard error (control characters shown escaped).
std::string render_summary(const ExecutionLog& log, bool colour, const SummarySource* source = nullptr,
                           bool verbose = false);

// Text from a program or a guest made safe for a terminal: control characters (C0 but tab, DEL,
// C1) as escapes, so it cannot move the cursor, recolour or retitle the user's terminal.
std::string terminal_safe(std::string_view text);

// Whether text written to `fd` may carry colours: a terminal, and `no_color` (NO_COLOR set) false.
bool use_colour(int fd, bool no_color);

}  // namespace orinth::cli
