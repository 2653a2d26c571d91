// Orinth Lens as an MCP App: the `ui://` page a host that declares the Apps extension renders next
// to the results of the tools that show a run, and the two tools only that page calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"
#include "mcp_server/tools.hpp"

namespace orinth {
// The Lens page, compiled in from api_server/lens.html.
extern const std::string_view LENS_HTML;
}  // namespace orinth

namespace orinth::mcp {

inline constexpr std::string_view lens_app_uri = "ui://orinth/lens";
inline constexpr std::string_view lens_app_mime_type = "text/html;profile=mcp-app";

// The page's entry of resources/list.
Json lens_app_listing();

// resources/read of lens_app_uri: the page marked as an App (so it talks to its host instead of an
// HTTP server), with its content security policy: it loads nothing from anywhere.
Json lens_app_contents();

// orinth_live {execution_id}: a running execution's state (its plan, finished entries, the nodes
// that wait for approval), or the log once it is kept.
boost::asio::awaitable<Result<ToolValue>> live_tool(ToolCall call);

// orinth_approve {execution_id, node, decision: "allow" | "deny", note}: answers a waiting node once.
boost::asio::awaitable<Result<ToolValue>> approve_tool(ToolCall call);

}  // namespace orinth::mcp
