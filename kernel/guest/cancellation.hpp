// The cancellation handle of one execution: cancelling it kills every guest tree the execution has
// running and stops the nodes that have not finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace orinth {

// Shared by the caller (a signal handler's thread, a protocol request) and the execution's tasks;
// every member may be called from any thread.
class Cancellation {
public:
    // Marks the execution cancelled and runs every registered action once (each kills one guest
    // tree). Later calls do nothing.
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs `action` when cancel() is called, or at once when it has been already. The number
    // given back forgets the action again (before its guest is reaped).
    std::uint64_t on_cancel(std::function<void()> action);
    void forget(std::uint64_t registration);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> actions_;
};

// Forgets a registration when the scope ends.
class CancelRegistration {
public:
    CancelRegistration(std::shared_ptr<Cancellation> cancellation, std::function<void()> action)
        : cancellation_(std::move(cancellation)) {
        if (cancellation_) id_ = cancellation_->on_cancel(std::move(action));
    }
    ~CancelRegistration() {
        if (cancellation_) cancellation_->forget(id_);
    }
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;

private:
    std::shared_ptr<Cancellation> cancellation_;
    std::uint64_t id_ = 0;
};

}  // namespace orinth
