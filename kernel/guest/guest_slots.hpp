// The cap on guests running at once under one engine: a node beyond it waits for a slot, without
// holding a worker thread, and stops waiting when its execution is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "kernel/guest/cancellation.hpp"

namespace orinth {

struct GuestSlotState;

// One slot held; given back when it goes.
class GuestSlot {
public:
    GuestSlot() = default;
    explicit GuestSlot(std::shared_ptr<GuestSlotState> slots) : slots_(std::move(slots)) {}
    GuestSlot(GuestSlot&& other) noexcept = default;
    GuestSlot& operator=(GuestSlot&& other) noexcept {
        std::swap(slots_, other.slots_);
        return *this;
    }
    ~GuestSlot();
    // False when the wait ended because the execution was cancelled.
    explicit operator bool() const { return slots_ != nullptr; }

private:
    std::shared_ptr<GuestSlotState> slots_;
};

// `capacity` slots (ORINTH_MAX_GUESTS); waiters are let in in arrival order.
class GuestSlots {
public:
    explicit GuestSlots(unsigned capacity);

    boost::asio::awaitable<GuestSlot> take(std::shared_ptr<Cancellation> cancellation);

    // Guests holding a slot now (for tests and the metrics), and nodes waiting for one.
    unsigned running() const;
    unsigned waiting() const;

private:
    // Shared with the slots handed out, which give themselves back to it.
    std::shared_ptr<GuestSlotState> state_;
};

}  // namespace orinth
