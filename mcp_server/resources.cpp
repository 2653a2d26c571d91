// The resource table and resources/read.
#include "mcp_server/resources.hpp"

#include "mcp_server/lens_app.hpp"
#include "mcp_server/reference.hpp"
#include "mcp_server/results.hpp"

namespace orinth::mcp {
namespace {

// Serves both an address of no known kind and an execution id without a log, so a client sees the
// same error for either.
RpcError not_found(const std::string& uri) {
    return RpcError{invalid_params_code, "Resource not found: " + uri, Json{{"uri", uri}}};
}

}  // namespace

// Built from the prefix that read_resource strips, so an address made from the template leads back
// to the same id.
Json resource_templates() {
    return Json{{"resourceTemplates",
                 Json::array({Json{{"description", "The whole log of an execution, as orinth_inspect gives it"},
                                   {"mimeType", "application/json"},
                                   {"name", "execution-log"},
                                   {"title", "Execution log"},
                                   {"uriTemplate", std::string(execution_uri_prefix) + "{execution_id}"}}})}};
}

// The flag changes only the listing; read_resource answers the Lens App's address either way.
Json resource_list(bool apps) {
    Json resources = Json::array({reference_resource()});
    if (apps) resources.push_back(lens_app_listing());
    return Json{{"resources", std::move(resources)}};
}

// Both arguments are taken by value so that the coroutine owns them while it is suspended in the
// lookup.
boost::asio::awaitable<std::expected<Json, RpcError>> read_resource(std::optional<Json> params,
                                                                    std::shared_ptr<Service> service) {
    if (!params || !params->is_object() || !params->contains("uri") || !(*params)["uri"].is_string()) {
        co_return std::unexpected(RpcError{invalid_params_code, "Invalid params: uri must be a string", std::nullopt});
    }
    const std::string uri = (*params)["uri"];
    if (uri == lens_app_uri) co_return lens_app_contents();
    if (uri == reference_uri) co_return read_reference();
    // The bare prefix names no execution and is refused before the store is asked.
    if (!uri.starts_with(execution_uri_prefix) || uri.size() == execution_uri_prefix.size()) {
        co_return std::unexpected(not_found(uri));
    }
    // The rest of the address is the id exactly as sent, with no decoding.
    std::string id = uri.substr(execution_uri_prefix.size());
    auto found = co_await service->find(std::move(id));
    // A lookup that fails is an internal error (-32603); one that works but finds no log is the
    // client's -32602.
    if (!found) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + found.error(), std::nullopt});
    if (found->state != LogLookup::State::Found) co_return std::unexpected(not_found(uri));
    co_return Json{{"contents",
                    Json::array({Json{{"mimeType", "application/json"}, {"text", *found->text}, {"uri", uri}}})}};
}

}  // namespace orinth::mcp
