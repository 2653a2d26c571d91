// What a store that announces changes (PostgreSQL's NOTIFY) tells the followers of one run: each
// asks to be called once at the run's next change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orinth {

class RunSignals {
public:
    virtual ~RunSignals() = default;
    // Whether the store announces changes at all; where it does not, followers look again after a
    // short while.
    virtual bool listen() = 0;
    // Calls `wake` once, from any thread, at the run's next announced change.
    virtual std::uint64_t on_run_event(const std::string& execution_id, std::function<void()> wake) = 0;
    virtual void forget_run_event(const std::string& execution_id, std::uint64_t waiter) = 0;
};

}  // namespace orinth
