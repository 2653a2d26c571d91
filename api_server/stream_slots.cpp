// Stream slots: one count in all and one per client address, under a mutex.
#include "api_server/stream_slots.hpp"

#include <algorithm>

namespace orinth {

EventStreamLimits default_event_stream_limits(std::size_t max_connections) {
    EventStreamLimits limits;
    limits.total = std::max<std::size_t>(1, max_connections / 4);
    limits.per_client = std::max<std::size_t>(1, limits.total / 2);
    return limits;
}

std::variant<std::shared_ptr<void>, StreamSlots::Refusal> StreamSlots::take(const std::string& client) {
    {
        std::lock_guard lock(mutex_);
        if (open_ >= limits_.total) return Refusal::Total;
        std::size_t& mine = by_client_[client];
        if (mine >= limits_.per_client) return Refusal::Client;
        ++mine;
        ++open_;
    }
    // The handle keeps the slots alive: a stream may end after the router that let it in.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), client](void*) { self->give_back(client); });
}

std::size_t StreamSlots::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void StreamSlots::give_back(const std::string& client) {
    std::lock_guard lock(mutex_);
    --open_;
    auto found = by_client_.find(client);
    if (found != by_client_.end() && --found->second == 0) by_client_.erase(found);
}

}  // namespace orinth
