// Request handling: one request in, at most one response line out, without any I/O of its own.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/service/service.hpp"
#include "mcp_server/envelope.hpp"
#include "mcp_server/protocol_version.hpp"
#include "mcp_server/request.hpp"
#include "mcp_server/tools.hpp"

namespace orinth::mcp {

// Writes one extra protocol line (a progress notification) while a request is being handled.
// May be called from any worker thread; lines are whole and carry no line feed.
using LineSink = std::function<void(std::string_view line)>;

// How the first request of a connection opened it: with the stateless era's envelope, the
// connection keeps to that era (a request without the envelope is refused); otherwise requests
// without it are served as the versions with `initialize` serve them.
enum class Opening { none, with_initialize, stateless };

// Execution logs whose indented text is longer than this go out as a summary on the stateless era.
inline constexpr std::size_t default_result_bytes = 1024 * 1024;

// What the requests of one connection share. An HTTP request is a connection of its own.
struct Session {
    explicit Session(LineSink notify_, std::size_t result_bytes_ = default_result_bytes)
        : notify(std::move(notify_)), result_bytes(result_bytes_) {}
    LineSink notify;  // may be empty
    std::size_t result_bytes;
    // What `initialize` agreed on; 2024-11-05 until a client asks for a newer version.
    std::atomic<ProtocolVersion> version{ProtocolVersion::V2024_11_05};
    std::atomic<Opening> opening{Opening::none};
    // The client declared the Apps extension when it initialized.
    std::atomic<bool> apps{false};
};

inline constexpr int parse_error_code = -32700;
inline constexpr int invalid_request_code = -32600;
inline constexpr int method_not_found_code = -32601;
inline constexpr int internal_error_code = -32603;

// The answer to `initialize`: the version the client asks for when this server speaks it with
// `initialize`; the newest of those when it asks for another; 2024-11-05 when it names none.
// Records the version in `session`.
Json handle_initialize(const Json& params, Session& session);

// The answer to server/discover, written once: the stateless version, the capabilities with the
// tasks extension, the server in `_meta`, and how long a client may keep it.
std::string_view discover_text();

// Whether a line holds nothing but white space (such lines get no answer).
bool is_blank(std::string_view line);

// Whether the request is a tools/call whose tool may run for long (execute, audit): the stdio
// loop runs those beside the reading of further input.
bool is_long_call(const JsonRpcRequest& request);

// Handles one request that carries an id: the compact response line, or an empty text for
// notifications/initialized, which is never answered. `control` lets a running
// execution be cancelled; it may be null. Never throws: a fault while handling the request is
// answered as an internal error (-32603, "Internal error: " and what went wrong).
boost::asio::awaitable<std::string> handle_request(JsonRpcRequest request,
                                                   std::shared_ptr<Service> service,
                                                   std::shared_ptr<Session> session,
                                                   std::shared_ptr<CallControl> control);

// Handles one input line (without its line feed) completely: the response line, or nothing for
// blank lines and notifications. `line` must stay alive until the returned awaitable completes.
boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<Service> service,
                                                               std::shared_ptr<Session> session);
// The same on a session of its own (a 2024-11-05 client).
boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<Service> service,
                                                               LineSink notify);

// The envelopes, members in their declared order.
std::string result_response(const Json& id, const Json& result);
std::string error_response(const Json& id, int code, std::string_view message);
// A result that is already written as compact JSON by the kernel's writer.
std::string result_response_text(const Json& id, std::string_view result_json);
// The same with the id already written as JSON text.
std::string result_envelope(std::string_view id_json, std::string_view result_json);
// The envelope up to its result ({"jsonrpc":"2.0","id":<id>,"result":), for a result written
// straight after it; the line then ends with "}".
std::string result_envelope_start(std::string_view id_json);
std::string error_envelope(std::string_view id_json, int code, std::string_view message);
// An error with its `data` member.
std::string error_envelope(std::string_view id_json, const RpcError& error);

}  // namespace orinth::mcp
