// JsonRpcRequest: one incoming JSON-RPC message, read strictly from one input line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth::mcp {

struct JsonRpcRequest {
    std::string jsonrpc;          // read, never checked
    Json id;                      // null when absent
    std::string method;
    std::optional<Json> params;   // none when absent or null
};

// Reads one line as a request. Fails (with the reader's description) when the line is not one JSON
// object, when `jsonrpc` or `method` is missing or not a string, or when any of the four request
// members appears twice; other members are ignored.
Result<JsonRpcRequest> read_request(std::string_view line);

}  // namespace orinth::mcp
