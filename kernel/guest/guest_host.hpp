// What guests run on: the configuration they start under (limits, sandbox, interpreters) and the
// slots that bound how many run at once. The engine is one (Engine derives from it); the guest
// layer needs nothing more of the engine than this.
#pragma once

#include "kernel/guest/guest_slots.hpp"
#include "kernel/settings/engine_config.hpp"

namespace orinth {

class GuestHost {
public:
    explicit GuestHost(EngineConfig config) : config_(std::move(config)), guest_slots_(config_.max_guests) {}
    GuestHost(const GuestHost&) = delete;
    GuestHost& operator=(const GuestHost&) = delete;

    const EngineConfig& config() const { return config_; }
    GuestSlots& guest_slots() { return guest_slots_; }
    const GuestSlots& guest_slots() const { return guest_slots_; }

protected:
    ~GuestHost() = default;

private:
    // Declared first: the slots are made from it.
    const EngineConfig config_;
    GuestSlots guest_slots_;
};

}  // namespace orinth
