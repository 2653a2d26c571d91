// The configuration in force, and every one put in force before it.
#include "kernel/settings/config_in_force.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace orinth {
namespace {

struct InForce {
    std::mutex mutex;
    // Kept, not replaced: a part that read a reference while another was put in force still holds
    // a whole configuration. Programs put one in force; tests a handful.
    std::deque<EngineConfig> all{EngineConfig{}};
    std::atomic<const EngineConfig*> current{&all.front()};
};

InForce& in_force() {
    static InForce state;
    return state;
}

}  // namespace

const EngineConfig& config_in_force() { return *in_force().current.load(std::memory_order_acquire); }

void put_config_in_force(EngineConfig config) {
    InForce& state = in_force();
    std::lock_guard lock(state.mutex);
    state.all.push_back(std::move(config));
    state.current.store(&state.all.back(), std::memory_order_release);
}

}  // namespace orinth
