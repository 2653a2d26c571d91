// The cap on guests running at once in one process: a node beyond it waits for a slot, without
// holding a worker thread, and stops waiting when its execution is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "kernel/executor/cancellation.hpp"

namespace orinth {

class GuestSlot {
public:
    GuestSlot() = default;
    explicit GuestSlot(bool held) : held_(held) {}
    GuestSlot(GuestSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    GuestSlot& operator=(GuestSlot&& other) noexcept {
        std::swap(held_, other.held_);
        return *this;
    }
    ~GuestSlot();
    // False when the wait ended because the execution was cancelled.
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

// Waits for one of the ORINTH_MAX_GUESTS slots; waiters are let in in arrival order.
boost::asio::awaitable<GuestSlot> take_guest_slot(std::shared_ptr<Cancellation> cancellation);

// Guests holding a slot now (for tests and the start line), and nodes waiting for one.
unsigned guests_running();
unsigned guests_waiting();

}  // namespace orinth
