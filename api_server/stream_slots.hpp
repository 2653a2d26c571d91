// The cap on event streams open at once, in all and per client: a stream holds its connection for
// as long as the run lasts, so streams alone must never fill the connection cap.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace orinth {

struct EventStreamLimits {
    std::size_t total = SIZE_MAX;
    std::size_t per_client = SIZE_MAX;
};

// A quarter of the connections (at least one, and always fewer than the connections when there are
// two or more), each client half of that.
EventStreamLimits default_event_stream_limits(std::size_t max_connections);

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
public:
    explicit StreamSlots(EventStreamLimits limits) : limits_(limits) {}

    // Why a stream was not let in.
    enum class Refusal { Total, Client };

    // A slot for one more stream of `client`, given back when the last copy of the handle goes.
    // Thread-safe.
    std::variant<std::shared_ptr<void>, Refusal> take(const std::string& client);

    const EventStreamLimits& limits() const { return limits_; }
    std::size_t open() const;

private:
    void give_back(const std::string& client);

    const EventStreamLimits limits_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<std::string, std::size_t> by_client_;
};

}  // namespace orinth
