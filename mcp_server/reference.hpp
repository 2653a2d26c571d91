// The language reference a client can read and the prompt that asks a model to write a program:
// the resource `orinth://reference/language` and the prompt `write_orinth_program`.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kernel/json/json.hpp"
#include "mcp_server/envelope.hpp"

namespace orinth::mcp {

inline constexpr std::string_view reference_uri = "orinth://reference/language";

// The reference as resources/list lists it.
Json reference_resource();

// resources/read of the reference: {"contents": [{"mimeType": "text/markdown", "text", "uri"}]}.
Json read_reference();

// {"prompts": [...]}, as prompts/list answers it.
Json prompts_list();

// prompts/get: {"description", "messages": [one user message]}; -32602 for a name that is no
// prompt or an argument that is not a string.
std::expected<Json, RpcError> get_prompt(const std::optional<Json>& params);

}  // namespace orinth::mcp
