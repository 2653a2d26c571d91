// The names of the run states as the run table and the answers spell them.
#include "kernel/service/run_store.hpp"

#include <array>
#include <utility>

#include "kernel/json/json.hpp"

namespace orinth {
namespace {

// Translates run states to and from their names through one table, and folds a run's kept events
// into its progress.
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

void add_to_progress(RunProgress& progress, std::string_view name, std::string_view data, const std::string* trace) {
    // Text that is not a JSON object, or has no string under "node", gives an empty name instead
    // of an error.
    auto node_of = [](std::string_view text) -> std::string {
        auto value = read_json(text);
        if (!value || !value->is_object()) return {};
        auto node = value->find("node");
        return node != value->end() && node->is_string() ? node->get<std::string>() : std::string();
    };
    // A trace entry decides the case whatever the event is called; the name is looked at only
    // without one.
    if (trace != nullptr) {
        const std::string node = node_of(*trace);
        // Removes every equal name, so a node started twice, as after a takeover, leaves the list
        // with one finish.
        std::erase(progress.running, node);
        progress.finished.push_back(*trace);
    } else if (name == "node_started") {
        progress.running.push_back(node_of(data));
    }
}

std::optional<RunState> run_state_from_name(std::string_view name) {
    for (const auto& [value, text] : names) {
        if (text == name) return value;
    }
    return std::nullopt;
}

}  // namespace orinth
