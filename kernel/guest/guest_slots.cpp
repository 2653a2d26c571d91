// Guest slots: a counter under a mutex and a queue of waiters, each woken through a channel of its
// own (thread-safe, so a release or a cancellation may come from any thread).
#include "kernel/guest/guest_slots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace orinth {
namespace {

namespace asio = boost::asio;

struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // under the slots' mutex
};

}  // namespace

struct GuestSlotState {
    explicit GuestSlotState(unsigned slots) : capacity(slots) {}
    const unsigned capacity;
    mutable std::mutex mutex;
    unsigned in_use = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) {
                --in_use;
                return;
            }
            // The slot passes straight to the longest waiter.
            next = std::move(waiting.front());
            waiting.pop_front();
            next->granted = true;
        }
        next->wake.try_send(boost::system::error_code{});
    }
};

GuestSlot::~GuestSlot() {
    if (slots_) slots_->release();
}

GuestSlots::GuestSlots(unsigned capacity) : state_(std::make_shared<GuestSlotState>(capacity)) {}

unsigned GuestSlots::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->in_use;
}

unsigned GuestSlots::waiting() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<unsigned>(state_->waiting.size());
}

asio::awaitable<GuestSlot> GuestSlots::take(std::shared_ptr<Cancellation> cancellation) {
    GuestSlotState& all = *state_;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(all.mutex);
        if (cancellation && cancellation->cancelled()) co_return GuestSlot();
        if (all.in_use < all.capacity) {
            ++all.in_use;
            co_return GuestSlot(state_);
        }
        all.waiting.push_back(waiter);
    }
    {
        CancelRegistration registration(cancellation, [waiter] { waiter->wake.try_send(boost::system::error_code{}); });
        co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    bool granted = false;
    {
        std::lock_guard lock(all.mutex);
        granted = waiter->granted;
        if (!granted) std::erase(all.waiting, waiter);
    }
    if (granted && cancellation && cancellation->cancelled()) {
        all.release();
        co_return GuestSlot();
    }
    co_return granted ? GuestSlot(state_) : GuestSlot();
}

}  // namespace orinth
