// The JSON names of node statuses.
#include "kernel/guest/outcome.hpp"

#include <array>

namespace orinth {
namespace {

constexpr std::array<std::string_view, 7> status_names = {
    "COMPLETED", "SKIPPED", "BLOCKED", "ERROR", "EXEC_ERROR", "TYPE_ERROR", "VALIDATION_FAILED"};

}  // namespace

std::optional<NodeStatus> NodeStatus::from_str(std::string_view text) {
    for (std::size_t i = 0; i < status_names.size(); ++i)
        if (status_names[i] == text) return NodeStatus(static_cast<Value>(i));
    return std::nullopt;
}

std::string_view NodeStatus::name() const { return status_names[value_]; }

}  // namespace orinth
