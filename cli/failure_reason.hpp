// One readable line for why a node failed: an assertion with the values it read, or the line of a
// guest's error output that names the error, placed in the program's file when it can be.
#pragma once

#include <string>
#include <string_view>

#include "kernel/ast/program.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"

namespace orinth::cli {

// "ASSERT $balance >= 0 OR HALT — $balance = -7.5": the assertion in source form and the value of
// every address it reads as the node saw it (its own outputs as the guest returned them, the rest
// from the ledger).
std::string assertion_reason(const Assertion& assertion, const ActionNode& node, const NodeTrace& trace,
                             const LedgerValues& ledger);

// From a guest's failure: for a guest that ran, its headline ("Python execution failed:") and the
// line of its error output that names the error ("TypeError: …", the last line of a Python
// traceback), followed by " (FILE:LINE)" when the error points into the node's code as the program
// file holds it; for any other failure its message on one line.
std::string guest_failure_reason(const GuestFailure& failure, const ActionNode* node, std::size_t input_count,
                                 bool code_was_healed, std::string_view file);

}  // namespace orinth::cli
