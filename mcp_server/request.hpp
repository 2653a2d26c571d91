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
    bool has_id = false;          // false for a notification (no `id` member at all)
    std::string id_text;          // the id as written back: compact JSON, integers with their own digits
    std::string method;
    std::optional<Json> params;   // none when absent or null
};

// Reads one line as a request. Fails (with the reader's description) when the line is not one JSON
// object, when `jsonrpc` or `method` is missing or not a string, or when any of the four request
// members appears twice; other members are ignored. An integer id too large for a machine number
// keeps the digits it was sent with in `id_text`.
Result<JsonRpcRequest> read_request(std::string_view line);

}  // namespace orinth::mcp
