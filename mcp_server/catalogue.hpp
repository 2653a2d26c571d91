// The tool catalogue answered to `tools/list`.
#pragma once

#include <string_view>

#include "kernel/json/json.hpp"

namespace orinth::mcp {

// The tools of the tool table with their descriptions and argument schemas: {"tools": [...]}.
Json handle_tools_list();

enum class ProtocolVersion;

// The catalogue as a client on `version` sees it, written as compact JSON (built once per
// version): from 2025-03-26 on each tool also has a title and hints about its effects, from
// 2025-06-18 on the schema of the object it returns.
std::string_view tools_list_text(ProtocolVersion version);

}  // namespace orinth::mcp
