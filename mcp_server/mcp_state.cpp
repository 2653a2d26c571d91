// The log store of the MCP server.
#include "mcp_server/mcp_state.hpp"

#include <exception>

namespace orinth::mcp {

McpState::McpState(boost::asio::any_io_executor executor) : mutex_(std::move(executor)) {}

boost::asio::awaitable<void> McpState::insert(std::string execution_id, ExecutionLog log) {
    auto guard = co_await mutex_.lock();
    logs_.insert_or_assign(std::move(execution_id), std::move(log));
}

boost::asio::awaitable<std::optional<Result<Json>>> McpState::find_json(std::string execution_id) {
    auto guard = co_await mutex_.lock();
    auto entry = logs_.find(execution_id);
    if (entry == logs_.end()) co_return std::nullopt;
    co_return log_to_json(entry->second);
}

Result<Json> log_to_json(const ExecutionLog& log) {
    // The converter builds plain JSON values; the only way it can fail is by throwing (a JSON
    // library error or running out of memory), which must not take the server down.
    try {
        return to_json(log);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

}  // namespace orinth::mcp
