// The tool catalogue answered to `tools/list`.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/json/json.hpp"
#include "mcp_server/protocol_version.hpp"

namespace orinth::mcp {

// The tools of the tool table with their descriptions and argument schemas: {"tools": [...]}.
Json handle_tools_list();

// The catalogue as a client on `version` sees it, written as compact JSON (built once per
// version): from 2025-03-26 on each tool also has a title and hints about its effects, from
// 2025-06-18 on the schema of the object it returns (and the tools that answer a log take
// `summary`); on the stateless era the whole result, with its cache hints.
// With `apps` (the host declared the Apps extension), the tools that show a run name the Lens App in
// `_meta.ui.resourceUri` and the App's own tools are listed.
std::string_view tools_list_text(ProtocolVersion version, bool apps = false);

// How long a client may keep the catalogue and the server's self-description.
inline constexpr std::uint64_t catalogue_ttl_ms = 300'000;

}  // namespace orinth::mcp
