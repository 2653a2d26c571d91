// The safety gate: a node's declared level against the execution's auto-approve ceiling.
#pragma once

#include <optional>
#include <string_view>

#include "kernel/ast/program.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// The "_safety" of the node's meta section, when it has one; L4 for a text that names no level.
std::optional<SafetyLevel> declared_level(const ActionNode& node);

// The level a node's guest is confined to: the one it declares, or else the caller's ceiling it
// was admitted under (it may do at most what the caller approved).
SafetyLevel guest_level(const ActionNode& node, SafetyLevel ceiling);

// Admits a node whose declared level is at most `ceiling` (or that declares none); otherwise
// "Node <id> requires <label> but auto-approve is set to <label>. Execution blocked.", after
// "Unknown safety level "<text>" — treated as l4. " for a text that names no level.
Result<void> check_safety(const ActionNode& node, SafetyLevel ceiling);

// Display label of the node's level for trace entries: "L2 (State-Mod)"; "L0 (Pure)" when none.
std::string_view safety_label(const ActionNode& node);

// Short form of the node's level for the registry check: "l0".."l4"; "l0" when none.
std::string_view safety_short_form(const ActionNode& node);

}  // namespace orinth
