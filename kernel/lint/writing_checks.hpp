// The linter's checks of how a node is written: inputs, guest code and the level it declares.
#pragma once

#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/lint/lint.hpp"

namespace orinth {

// `$p: $price`: an input bound to the text of an address where Ref($price) was meant.
void check_bare_address_inputs(const ActionNode& node, std::vector<LintWarning>& out);

// An input's address written inside a string of Python or JavaScript code: the rewriting makes
// it the variable's name there, not its value.
void check_inputs_in_strings(const ActionNode& node, std::vector<LintWarning>& out);

// Python code with no return (its result is null), and print to standard output, where only the
// result may stand.
void check_python_result(const ActionNode& node, std::vector<LintWarning>& out);

// A declared level above the ceiling the program will run under: the node ends BLOCKED.
void check_level_ceiling(const ActionNode& node, SafetyLevel ceiling, bool default_ceiling,
                         std::vector<LintWarning>& out);

}  // namespace orinth
