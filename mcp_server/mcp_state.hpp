// McpState: the server's store of execution logs, keyed by execution id, behind an async lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"
#include "kernel/util/async_mutex.hpp"

namespace orinth::mcp {

// Every log that the execute tool produced in this process. Entries are only added and read,
// never removed. The lock is held for one insert or one lookup with its conversion to JSON, never
// while anything else is awaited.
class McpState {
public:
    explicit McpState(boost::asio::any_io_executor executor);

    // Stores `log` under `execution_id`, replacing an entry with the same id.
    boost::asio::awaitable<void> insert(std::string execution_id, ExecutionLog log);

    // The log stored under exactly `execution_id`, converted to JSON while the lock is held;
    // none when there is no such entry.
    boost::asio::awaitable<std::optional<Result<Json>>> find_json(std::string execution_id);

private:
    AsyncMutex mutex_;
    std::map<std::string, ExecutionLog, std::less<>> logs_;
};

// The generic JSON value of a log, or the converter's message when it cannot be built.
Result<Json> log_to_json(const ExecutionLog& log);

}  // namespace orinth::mcp
