// Lint of a node's failure settings: `_retries`, `_timeout` and `_cache` values the engine cannot
// read, and would therefore ignore.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/lint/lint.hpp"

namespace orinth {

// Appends one warning per unreadable extra of `node`, at the node.
void check_failure_settings(const ActionNode& node, std::vector<LintWarning>& out);

// Warnings about what a run request would ask of `program` (no position in the source): each
// input address no node reads ("Input $x is not read by any node"), and a re-run `from` that
// names no node ("Re-run from 0x99: the program has no such node").
std::vector<LintWarning> request_warnings(const OrinthProgram& program, const Json& inputs,
                                          std::optional<std::string_view> from);

}  // namespace orinth
