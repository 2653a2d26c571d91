// Cancelling an execution.
#include "kernel/guest/cancellation.hpp"

#include <vector>

namespace orinth {

// Takes the actions out under the lock but runs them after releasing it, so an action may itself
// call on_cancel() or forget() without locking mutex_ twice.
void Cancellation::cancel() {
    std::vector<std::function<void()>> actions;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& [id, action] : actions_) actions.push_back(std::move(action));
        actions_.clear();
    }
    for (auto& action : actions) action();
}

std::uint64_t Cancellation::on_cancel(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        // cancel() sets the flag under this lock, so an action is either stored before that or run
        // below.
        if (!cancelled()) {
            std::uint64_t id = next_++;
            actions_.emplace(id, std::move(action));
            return id;
        }
    }
    action();
    return 0;
}

void Cancellation::forget(std::uint64_t registration) {
    std::lock_guard lock(mutex_);
    actions_.erase(registration);
}

}  // namespace orinth
