// The resources a client can read: the kept execution logs, `orinth://executions/{execution_id}`,
// and the language reference (mcp_server/reference).
// A new kind of resource is one row of the template table and a branch of read_resource.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "kernel/json/json.hpp"
#include "kernel/service/service.hpp"
#include "mcp_server/envelope.hpp"

namespace orinth::mcp {

// {"resourceTemplates": [...]}, as resources/templates/list answers it.
Json resource_templates();

// {"resources": [...]}: the language reference; no kept log is listed by name (they are many and
// come and go); a host with the Apps extension finds the Lens App here.
Json resource_list(bool apps = false);

// resources/read: {"contents": [{"mimeType", "text", "uri"}]}; -32602 with the `uri` for an
// address that names nothing.
boost::asio::awaitable<std::expected<Json, RpcError>> read_resource(std::optional<Json> params,
                                                                    std::shared_ptr<Service> service);

}  // namespace orinth::mcp
