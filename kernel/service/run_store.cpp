// The names of the run states as the run table and the answers spell them.
#include "kernel/service/run_store.hpp"

#include <array>
#include <utility>

namespace orinth {
namespace {

constexpr std::array<std::pair<RunState, std::string_view>, 4> names{{
    {RunState::Queued, "queued"},
    {RunState::Running, "running"},
    {RunState::Finished, "finished"},
    {RunState::Cancelled, "cancelled"},
}};

}  // namespace

std::string_view run_state_name(RunState state) {
    for (const auto& [value, name] : names) {
        if (value == state) return name;
    }
    return "queued";
}

std::optional<RunState> run_state_from_name(std::string_view name) {
    for (const auto& [value, text] : names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

}  // namespace orinth
