// The run queue: counts under one mutex, a queue per client and a ring of clients' turns.
#include "kernel/service/run_queue.hpp"

namespace orinth {

// Admits runs within the bounds and decides when each one starts. A run that finds a free place
// starts from submit; the others wait in their client's queue until ended takes the next one
// through next_locked. With one place, runs A1, A2, A3 and then B1 start in the order A1, A2, B1,
// A3.
Admission RunQueue::submit(const std::string& client, std::function<void()> start) {
    {
        std::lock_guard lock(mutex_);
        if (bounds_.max_open_runs != 0 && open_ >= bounds_.max_open_runs) return Admission::Full;
        Client& mine = clients_[client];
        if (bounds_.max_open_runs_per_client != 0 && mine.open >= bounds_.max_open_runs_per_client)
            return Admission::ClientFull;
        ++mine.open;
        ++open_;
        if (at_once_ != 0 && running_ >= at_once_) {
            // A client joins the ring with its first waiting run only, so it stands there once
            // however many runs it has waiting.
            if (mine.waiting.empty()) turns_.push_back(client);
            mine.waiting.push_back(std::move(start));
            ++waiting_;
            return Admission::Accepted;
        }
        ++running_;
    }
    start();
    return Admission::Accepted;
}

void RunQueue::ended(const std::string& client) {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        --running_;
        --open_;
        if (auto found = clients_.find(client); found != clients_.end() && --found->second.open == 0)
            clients_.erase(found);
        next = next_locked();
        // The freed place is taken again under the same lock, so a submit in between cannot claim
        // it too.
        if (next) ++running_;
    }
    if (next) next();
}

std::function<void()> RunQueue::next_locked() {
    if (turns_.empty()) return {};
    std::string client = std::move(turns_.front());
    turns_.pop_front();
    Client& served = clients_.at(client);
    std::function<void()> next = std::move(served.waiting.front());
    served.waiting.pop_front();
    --waiting_;
    // A client with more waiting goes to the back of the ring: one run per turn.
    if (!served.waiting.empty()) turns_.push_back(std::move(client));
    return next;
}

std::size_t RunQueue::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t RunQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace orinth
