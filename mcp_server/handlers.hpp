// Request handling: one input line in, at most one response line out, without any I/O of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "mcp_server/mcp_state.hpp"

namespace orinth::mcp {

// Writes one extra protocol line (a progress notification) while a request is being handled.
// May be called from any worker thread; lines are whole and carry no line feed.
using LineSink = std::function<void(std::string_view line)>;

// The answer to `initialize`; its parameters are ignored.
Json handle_initialize(const Json& params);

// Handles one input line (without its line feed): the compact response line to write, or nothing
// for blank lines and for notifications/initialized. `line` must stay alive until the returned
// awaitable completes.
boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<McpState> state,
                                                               LineSink notify);

// The envelopes, members in their declared order.
std::string result_response(const Json& id, const Json& result);
std::string error_response(const Json& id, int code, std::string_view message);
// A result that is already written as compact JSON by the kernel's writer.
std::string result_response_text(const Json& id, std::string_view result_json);

}  // namespace orinth::mcp
