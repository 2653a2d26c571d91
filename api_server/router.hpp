// Routing: the route table, method checks, the cross-origin layer, the token and body rules.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_server/access_tokens.hpp"
#include "api_server/answer_stream.hpp"
#include "api_server/json_body.hpp"
#include "api_server/shared_text_body.hpp"
#include "api_server/stream_slots.hpp"
#include "kernel/service/service.hpp"

namespace orinth {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<SharedTextBody>;

// A router's answer. With `stream` set, the response holds only the status and header; the body
// is the stream's pieces (chunked on HTTP/1.1).
struct RoutedAnswer {
    HttpResponse response;
    std::shared_ptr<AnswerStream> stream;
    // The connection ends after this answer (a refused event stream: the connection it would
    // have held goes back at once, whatever the client does).
    bool close = false;
};

// A route as the API's description names it: "GET", "/executions/{id}", and whether it wants the
// token when one is set.
struct RouteName {
    std::string method;
    std::string path;
    bool protected_route = false;
};
std::vector<RouteName> route_names();

// What /mcp needs beyond the other routes.
struct McpOptions {
    // Execution logs longer than this go out to stateless-era requests as a summary.
    std::size_t result_bytes = 1024 * 1024;
    // Set when the server is an OAuth resource server: /mcp then takes the authorization
    // server's access tokens (besides the API token, when one is set), and the protected resource
    // metadata is served.
    std::shared_ptr<AccessTokens> access_tokens;
};

class Router {
public:
    // `runtime` is the compute pool's executor: parsing, validation, executions and log lookups
    // run there, never on the threads that accept connections and answer /health, so a request
    // that computes for long holds up no one else's transport.
    // With `api_token` set, every route that runs programs or reads their logs wants
    // "Authorization: Bearer <api_token>" (/metrics too).
    // A `metrics_only` router serves GET /metrics alone, without the token: it answers on a
    // listener of its own (ORINTH_METRICS_ADDRESS) that only the operator's scraper reaches.
    // Every answer is counted in the service's metrics by its route's pattern ("other" when no
    // route took it).
    // Without a token, those routes answer only this machine's own clients: a loopback peer, a
    // Host that names a loopback address or `bound_host` (what the server was told to listen on),
    // and no Origin but the server's own, so that no web page the user opens can run programs
    // here or read their logs, by its own name pointed at us (DNS rebinding) or by ours.
    // Event streams beyond `streams` (in all, or of one client address) are refused with 503 (the
    // server's cap) or 429 (the client's), with Retry-After, while other requests go on.
    Router(std::shared_ptr<Service> service, boost::asio::any_io_executor runtime,
           std::optional<std::string> api_token, bool metrics_only = false, McpOptions mcp = {},
           std::string bound_host = "127.0.0.1", EventStreamLimits streams = {});

    // The complete answer to one request. `body_status` and `transport_detail` say how reading the
    // body went; the body rules turn a failure there into the matching refusal.
    // `peer` is the client's address (for the bound on each client's queued runs).
    boost::asio::awaitable<RoutedAnswer> answer(HttpRequest request, BodyStatus body_status,
                                                std::string transport_detail, std::string peer = {}) const;

    // The refusal of a request whose header already decides it: a request to a protected route
    // without the token. The session answers it before reading any body, so unauthenticated
    // clients cannot make the server hold their bodies.
    // Without a token, the same for a request that is not from this machine's own clients.
    // `loopback_peer`: the connection comes from a loopback address.
    std::optional<HttpResponse> answer_before_body(const HttpRequest& head, bool loopback_peer) const;

private:
    bool authorized(const HttpRequest& request) const;
    // For /mcp on a resource server: the WWW-Authenticate challenge to refuse the request with
    // (401, or 403 for too little scope), or none when it may pass.
    boost::asio::awaitable<std::optional<std::pair<unsigned, std::string>>> mcp_refusal(
        const HttpRequest& request) const;
    void count(std::string_view route, const HttpResponse& response) const;
    bool own_client(const HttpRequest& head, bool loopback_peer) const;

    std::shared_ptr<Service> service_;
    boost::asio::any_io_executor runtime_;
    std::optional<std::string> api_token_;
    bool metrics_only_;
    McpOptions mcp_;
    std::string bound_host_;
    std::shared_ptr<StreamSlots> stream_slots_;
};

}  // namespace orinth
