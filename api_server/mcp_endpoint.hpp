// POST /mcp: the MCP server over Streamable HTTP. Each request stands alone (no session id is
// given or read), so any instance behind a load balancer answers any request: stateless-era
// requests by their envelope, requests of the initialize era by their MCP-Protocol-Version header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api_server/handlers.hpp"
#include "api_server/json_body.hpp"
#include "kernel/service/service.hpp"

namespace orinth {

// The request headers the endpoint reads.
struct McpHeaders {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    std::optional<std::string> accept;
    std::optional<std::string> protocol_version;  // MCP-Protocol-Version
    std::optional<std::string> method;            // Mcp-Method
    std::optional<std::string> name;              // Mcp-Name
};

// Whether a browser page from `origin` may call the endpoint: only a page of this machine
// (localhost, 127.0.0.1, [::1]). Requests without an Origin (hosts, SDKs) always may.
bool mcp_origin_allowed(const McpHeaders& headers);

// The answer to one POST: 202 for a notification; a JSON-RPC answer as JSON, or as a
// text/event-stream of its progress notifications and then the answer when the request asked
// for progress and accepts a stream; 400 (-32020) when the headers disagree with the body; 403
// for an origin that may not call; the body rules' refusals as JSON-RPC errors. Must run on the
// runtime's executor. A method the stateless era does not have is answered 404.
boost::asio::awaitable<ApiAnswer> handle_mcp(McpHeaders headers, RawBody body, std::shared_ptr<Service> service,
                                             std::size_t result_bytes);

}  // namespace orinth
