// The tool catalogue answered to `tools/list`.
#pragma once

#include "kernel/json/json.hpp"

namespace orinth::mcp {

// The four tools with their descriptions and argument schemas: {"tools": [...]}.
Json handle_tools_list();

}  // namespace orinth::mcp
