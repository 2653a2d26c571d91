// Tasks: an `orinth_execute` that a client following the tasks extension starts in the background
// and then polls (`tasks/get`) or stops (`tasks/cancel`). A task is the service's background
// execution of the same id, the one `POST /executions` starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>

#include "kernel/json/json.hpp"
#include "kernel/service/service.hpp"
#include "kernel/util/result.hpp"
#include "mcp_server/envelope.hpp"
#include "mcp_server/results.hpp"

namespace orinth::mcp {

// How long a finished task is promised to stay readable, and how often a client should ask.
inline constexpr std::uint64_t task_ttl_ms = 86'400'000;
inline constexpr std::uint64_t task_poll_interval_ms = 1000;

// Starts the execution `arguments` describe: the CreateTaskResult, or the tool error an
// execute call would answer (a missing code, an unknown level, a source that does not parse).
boost::asio::awaitable<Result<Json>> start_task(Json arguments, std::shared_ptr<Service> service);

// tasks/get: the task as it stands (working, completed with the tool result, failed, cancelled).
boost::asio::awaitable<std::expected<Json, RpcError>> get_task(std::optional<Json> params,
                                                               std::shared_ptr<Service> service, LogForm form);

// tasks/update: the answers to a task's input requests. An approval form answered "accept" with
// decision "allow" lets its node run; any other answer denies it.
boost::asio::awaitable<std::expected<Json, RpcError>> update_task(std::optional<Json> params,
                                                                  std::shared_ptr<Service> service);

// tasks/cancel: asks a running task to stop; a finished one stays as it is.
boost::asio::awaitable<std::expected<Json, RpcError>> cancel_task(std::optional<Json> params,
                                                                  std::shared_ptr<Service> service);

// The refusal of a task method by a request that did not declare the extension.
RpcError tasks_not_declared(std::string_view method);

}  // namespace orinth::mcp
