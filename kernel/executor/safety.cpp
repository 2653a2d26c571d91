// The safety gate and the two derived forms of a node's level.
#include "kernel/executor/safety.hpp"

#include <array>
#include <string>

namespace orinth {

std::optional<SafetyLevel> declared_level(const ActionNode& node) {
    if (!node.meta) return std::nullopt;
    // Fails closed: a text that names no level is read as the highest one.
    if (!node.meta->safety && node.meta->unknown_safety) return SafetyLevel::L4SystemRoot;
    return node.meta->safety;
}

SafetyLevel guest_level(const ActionNode& node, SafetyLevel ceiling) {
    return declared_level(node).value_or(ceiling);
}

Result<void> check_safety(const ActionNode& node, SafetyLevel ceiling) {
    auto level = declared_level(node);
    if (!level || *level <= ceiling) return {};
    std::string message;
    if (node.meta && !node.meta->safety && node.meta->unknown_safety)
        message = "Unknown safety level \"" + *node.meta->unknown_safety + "\" — treated as l4. ";
    message += "Node " + node.id + " requires ";
    message.append(level->label());
    message += " but auto-approve is set to ";
    message.append(ceiling.label());
    message += ". Execution blocked.";
    return fail(std::move(message));
}

std::string_view safety_label(const ActionNode& node) {
    return declared_level(node).value_or(SafetyLevel::L0Pure).label();
}

std::string_view safety_short_form(const ActionNode& node) {
    static constexpr std::array<std::string_view, 5> short_forms = {"l0", "l1", "l2", "l3", "l4"};
    return short_forms[declared_level(node).value_or(SafetyLevel::L0Pure)];
}

}  // namespace orinth
