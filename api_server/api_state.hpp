// ApiState: the HTTP server's store of execution logs, shared by every request handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/util/async_mutex.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

// A cheap, copyable handle: every copy refers to the same store, which lives as long as any copy.
// The lock is held for one insert or for one lookup with its conversion, never while code runs.
class ApiState {
public:
    explicit ApiState(boost::asio::any_io_executor executor);

    // Stores `log` under `execution_id`, replacing an earlier log with that id.
    boost::asio::awaitable<void> insert(std::string execution_id, ExecutionLog log) const;

    // Looks `execution_id` up (exact text) and, when found, converts the log with `convert`
    // while still holding the lock; nothing when the id is unknown.
    boost::asio::awaitable<std::optional<Json>> lookup(
        std::string execution_id, std::function<Json(const ExecutionLog&)> convert) const;

private:
    struct Store {
        explicit Store(boost::asio::any_io_executor executor) : mutex(std::move(executor)) {}
        AsyncMutex mutex;
        std::map<std::string, ExecutionLog, std::less<>> logs;
    };
    std::shared_ptr<Store> store_;
};

}  // namespace orinth
