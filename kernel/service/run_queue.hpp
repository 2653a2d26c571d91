// RunQueue: the background runs of a store without a run table (the memory store) — a bounded
// number carried out at once, the others waiting their turn client by client, and the bound on
// how many may be open at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/service/run_store.hpp"

namespace orinth {

class RunQueue {
public:
    // `at_once`: runs carried out at the same time (0: no limit); `bounds`: runs open (waiting or
    // running), in all and per client (0: no limit).
    RunQueue(std::size_t at_once, RunBounds bounds) : at_once_(at_once), bounds_(bounds) {}

    // Takes a place for a run of `client` within the bounds, and calls `start` (outside the lock)
    // at once when a run may begin now, else once its turn comes: the clients with waiting runs
    // take turns, one run each, so that one client's many runs never hold up another's. `start`
    // must not block; the run it begins calls `ended` when it is over.
    Admission submit(const std::string& client, std::function<void()> start);

    // A run that `start` began is over: the next waiting run begins (from the caller's thread).
    void ended(const std::string& client);

    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Client {
        std::size_t open = 0;                       // waiting + running
        std::deque<std::function<void()>> waiting;  // in submission order
    };

    // With the mutex held: the next run to begin, taken off its client's queue (empty: none).
    std::function<void()> next_locked();

    const std::size_t at_once_;
    const RunBounds bounds_;
    mutable std::mutex mutex_;
    std::size_t running_ = 0;
    std::size_t open_ = 0;
    std::size_t waiting_ = 0;
    std::unordered_map<std::string, Client> clients_;
    std::list<std::string> turns_;  // clients with waiting runs, the next to be served first
};

}  // namespace orinth
