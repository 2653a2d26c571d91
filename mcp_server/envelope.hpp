// The stateless era's per-request envelope: which era a request speaks, the checks of its `_meta`,
// and what every answer of that era carries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"

namespace orinth::mcp {

inline constexpr std::string_view stateless_version = "2026-07-28";
inline constexpr std::string_view protocol_version_key = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view client_capabilities_key = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view server_info_key = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view tasks_extension = "io.modelcontextprotocol/tasks";
// MCP Apps: a host that declares it renders the `ui://` pages tools name in their `_meta.ui`.
inline constexpr std::string_view apps_extension = "io.modelcontextprotocol/ui";

inline constexpr int invalid_params_code = -32602;
inline constexpr int header_mismatch_code = -32020;
inline constexpr int unsupported_version_code = -32022;

// A JSON-RPC error answer: code, message and the optional `data`.
struct RpcError {
    int code;
    std::string message;
    std::optional<Json> data;
};

// What a request of the stateless era says about its client.
struct Envelope {
    bool tasks = false;  // the client declared the tasks extension
    bool apps = false;   // the client declared the Apps extension
};

// Whether `params._meta` names a protocol version: such a request speaks the stateless era,
// whatever its method, and is judged by its envelope.
bool carries_envelope(const std::optional<Json>& params);

// The envelope of a request that carries one; -32602 when a required key is missing or of the
// wrong type, -32022 (with `supported` and `requested`) for a version this server does not speak.
std::expected<Envelope, RpcError> read_envelope(const std::optional<Json>& params);

// The refusal of a request without the envelope where the envelope is required.
RpcError missing_envelope();

// Who answers, as `initialize` and the stateless era's `_meta` name it.
Json server_info();

// A stateless-era result: `result` with `resultType` "complete" (unless it has one) and the server
// in its `_meta`.
Json stateless_result(Json result);

// The same for a result that clients may cache: also `ttlMs` and `cacheScope`.
Json cacheable_result(Json result, std::uint64_t ttl_ms, std::string_view scope);

}  // namespace orinth::mcp
