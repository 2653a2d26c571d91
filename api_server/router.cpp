// The route table and everything that happens to a request between the transport and a handler.
#include "api_server/router.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <string_view>
#include <variant>
#include <vector>

#include "api_server/bearer_token.hpp"
#include "api_server/handlers.hpp"
#include "api_server/mcp_endpoint.hpp"
#include "api_server/url_text.hpp"
#include "kernel/util/runtime.hpp"

namespace orinth {
namespace http = boost::beast::http;

namespace {

// What a route's handler gets: the request's body as the transport read it, the path's `*`
// segments (decoded), the query, and the service.
struct RouteCall {
    RawBody body;
    std::vector<std::string> segments;
    std::string query;
    Service* service;
    // For the MCP endpoint: the request's headers, the service as its handlers share it, and how
    // large a log may go out whole.
    McpHeaders mcp_headers;
    std::shared_ptr<Service> shared_service;
    std::size_t mcp_result_bytes = 0;
    std::optional<TraceParent> trace_parent;  // from the `traceparent` header, when valid
    // For the protected resource metadata: its target path, and the resource server (or null).
    std::string path;
    const AccessTokens* access_tokens = nullptr;
    std::string peer;                          // the client's address
    std::optional<std::string> last_event_id;  // a reconnecting event stream's Last-Event-ID
};

using RouteHandler = boost::asio::awaitable<ApiAnswer> (*)(RouteCall call);

// RFC 9728: where a client learns which authorization server issues tokens for /mcp. Served only
// by a resource server, at the paths its resource identifier gives.
boost::asio::awaitable<ApiAnswer> protected_resource_metadata(RouteCall call) {
    if (call.access_tokens != nullptr) {
        for (const std::string& path : call.access_tokens->metadata_paths()) {
            if (path == call.path) co_return json_answer(200, call.access_tokens->resource_metadata());
        }
    }
    co_return json_answer(404, Json::object({{"error", "No protected resource metadata here"}}));
}

struct Route {
    http::verb method;     // a GET route also answers HEAD
    std::string_view path;  // a `*` segment stands for any one segment
    bool protected_route;   // wants the token when one is set
    bool computes;          // runs on the compute runtime instead of the transport's thread
    RouteHandler handler;
};

template <class Request>
boost::asio::awaitable<ApiAnswer> with_request(const RawBody& body,
                                               boost::asio::awaitable<ApiAnswer> (*handle)(Request, Service&),
                                               Service& service) {
    auto parsed = read_request<Request>(body);
    if (!parsed) co_return parsed.error();
    co_return co_await handle(*std::move(parsed), service);
}

// An execution request with the caller's trace position.
boost::asio::awaitable<ApiAnswer> execution_request(const RouteCall& call,
                                                    boost::asio::awaitable<ApiAnswer> (*handle)(ExecuteRequest, Service&)) {
    auto parsed = read_request<ExecuteRequest>(call.body);
    if (!parsed) co_return parsed.error();
    parsed->trace_parent = call.trace_parent;
    co_return co_await handle(*std::move(parsed), *call.service);
}

boost::asio::awaitable<ApiAnswer> inspect_by_body(InspectRequest request, Service& service) {
    return handle_inspect(std::move(request.execution_id), service);
}

const std::array<Route, 20> routes{{
    {http::verb::get, "/health", false, false, [](RouteCall) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_health();
     }},
    {http::verb::get, "/grammar", false, false, [](RouteCall) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_grammar();
     }},
    {http::verb::get, "/reference", false, false, [](RouteCall) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_reference();
     }},
    {http::verb::get, "/ui", false, false, [](RouteCall) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_ui();
     }},
    {http::verb::get, "/openapi.json", false, false, [](RouteCall) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_openapi();
     }},
    {http::verb::get, "/metrics", true, false, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return handle_metrics(*call.service);
     }},
    {http::verb::post, "/validate", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         auto parsed = read_request<ValidateRequest>(call.body);
         if (!parsed) co_return parsed.error();
         co_return handle_validate(*parsed, *call.service);
     }},
    {http::verb::post, "/execute", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await execution_request(call, handle_execute);
     }},
    {http::verb::post, "/inspect", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await with_request<InspectRequest>(call.body, inspect_by_body, *call.service);
     }},
    {http::verb::get, "/inspect/*", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_inspect(std::move(call.segments[0]), *call.service);
     }},
    {http::verb::get, "/executions", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_list(std::move(call.query), *call.service);
     }},
    {http::verb::post, "/executions", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         // JSON even where the body rules of the other POST routes answer text.
         auto parsed = read_request<ExecuteRequest>(call.body);
         if (!parsed) co_return as_json_answer(parsed.error());
         parsed->trace_parent = call.trace_parent;
         co_return co_await handle_start(*std::move(parsed), *call.service, std::move(call.peer));
     }},
    {http::verb::get, "/executions/*", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_execution(std::move(call.segments[0]), *call.service);
     }},
    {http::verb::delete_, "/executions/*", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_cancel(std::move(call.segments[0]), *call.service);
     }},
    {http::verb::post, "/executions/*/approvals", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         auto parsed = read_request<DecisionRequest>(call.body);
         if (!parsed) co_return as_json_answer(parsed.error());
         co_return co_await handle_decision(std::move(call.segments[0]), *std::move(parsed), *call.service);
     }},
    {http::verb::post, "/executions/*/rerun", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         auto parsed = read_request<RerunBody>(call.body);
         if (!parsed) co_return as_json_answer(parsed.error());
         co_return co_await handle_rerun(std::move(call.segments[0]), *std::move(parsed), *call.service);
     }},
    {http::verb::get, "/executions/*/events", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_events(std::move(call.segments[0]), *call.service, std::move(call.last_event_id));
     }},
    {http::verb::post, "/mcp", true, true, [](RouteCall call) -> boost::asio::awaitable<ApiAnswer> {
         co_return co_await handle_mcp(std::move(call.mcp_headers), std::move(call.body), std::move(call.shared_service),
                                       call.mcp_result_bytes);
     }},
    {http::verb::get, "/.well-known/oauth-protected-resource", false, false, protected_resource_metadata},
    {http::verb::get, "/.well-known/oauth-protected-resource/*", false, false, protected_resource_metadata},
}};

std::optional<std::string> header_text(const HttpRequest& request, std::string_view name) {
    auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string(found->value());
}

McpHeaders mcp_headers_of(const HttpRequest& request) {
    return McpHeaders{header_text(request, "Origin"),           header_text(request, "Host"),
                      header_text(request, "Accept"),           header_text(request, "MCP-Protocol-Version"),
                      header_text(request, "Mcp-Method"),       header_text(request, "Mcp-Name")};
}

// The path and the query of the request target: an absolute-form target ("http://host/path")
// names its path after the authority.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto question = target.find('?');
    if (question == std::string_view::npos) return {target, {}};
    return {target.substr(0, question), target.substr(question + 1)};
}

// Whether `path` matches the route's path; the `*` segments (decoded) go to `segments`.
bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>& segments) {
    segments.clear();
    while (!pattern.empty() || !path.empty()) {
        if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        std::string_view want = pattern.substr(0, pattern.find('/'));
        std::string_view have = path.substr(0, path.find('/'));
        if (want == "*") {
            auto decoded = percent_decode(have);
            if (have.empty() || !decoded) return false;
            segments.push_back(*std::move(decoded));
        } else if (want != have) {
            return false;
        }
        pattern.remove_prefix(want.size());
        path.remove_prefix(have.size());
    }
    return true;
}

bool answers(const Route& route, http::verb method) {
    return route.method == method || (route.method == http::verb::get && method == http::verb::head);
}

struct Match {
    const Route* route = nullptr;        // the route for the path and method
    std::string allowed;                 // the path's methods, when only the method is wrong
    std::vector<std::string> segments;
};

// The route a metrics-only listener serves.
constexpr std::string_view metrics_path = "/metrics";

Match find_route(std::string_view path, http::verb method, bool metrics_only) {
    Match match;
    std::vector<std::string> segments;
    for (const Route& route : routes) {
        if (metrics_only && route.path != metrics_path) continue;
        if (!matches(route.path, path, segments)) continue;
        if (answers(route, method)) {
            match.route = &route;
            match.segments = std::move(segments);
            return match;
        }
        if (!match.allowed.empty()) match.allowed += ",";
        match.allowed += route.method == http::verb::get ? "GET,HEAD" : std::string(http::to_string(route.method));
    }
    return match;
}

std::optional<std::string_view> header(const HttpRequest& request, http::field name) {
    auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
    auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string(found->value().data(), found->value().size());
}

constexpr std::string_view events_path = "/executions/*/events";

// An event stream that holds its slot until the stream is done with.
class SlotStream : public AnswerStream {
public:
    SlotStream(std::shared_ptr<AnswerStream> inner, std::shared_ptr<void> slot)
        : inner_(std::move(inner)), slot_(std::move(slot)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override { return inner_->next(); }

private:
    std::shared_ptr<AnswerStream> inner_;
    std::shared_ptr<void> slot_;
};

// The server's streams are all taken (503: try this server later, or another); this client holds
// its share (429). A client that follows a run can poll it meanwhile.
ApiAnswer stream_refusal(StreamSlots::Refusal refusal, const EventStreamLimits& limits) {
    const bool total = refusal == StreamSlots::Refusal::Total;
    std::string message =
        total ? "Too many event streams: " + std::to_string(limits.total) + " are open (ORINTH_MAX_EVENT_STREAMS)"
              : "Too many event streams: this client has " + std::to_string(limits.per_client) +
                    " open (ORINTH_MAX_EVENT_STREAMS_PER_CLIENT)";
    ApiAnswer answer = json_answer(total ? 503 : 429, Json::object({{"error", std::move(message)}}));
    answer.headers.emplace_back("Retry-After", "5");
    return answer;
}

// The fully permissive cross-origin policy, on every answer of the router.
void add_cross_origin_headers(HttpResponse& response) {
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
    response.set(http::field::access_control_expose_headers, "*");
}

HttpResponse empty_response(http::status status, unsigned version) {
    HttpResponse response(status, version);
    response.content_length(0);
    return response;
}

HttpResponse to_response(ApiAnswer answer, unsigned version) {
    HttpResponse response(static_cast<http::status>(answer.status), version);
    // An answer without a body (a 202) names no media type.
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (answer.stream) {
        // The body follows piece by piece: chunked on HTTP/1.1, up to the connection's end before.
        response.set(http::field::cache_control, "no-cache");
        if (version >= 11) response.chunked(true);
        return response;
    }
    response.body() = answer.shared_body ? std::move(answer.shared_body)
                                         : std::make_shared<const std::string>(std::move(answer.body));
    response.prepare_payload();
    if (answer.status == 401) response.set(http::field::www_authenticate, "Bearer");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    return response;
}

ApiAnswer unauthorized() { return json_answer(401, Json::object({{"error", "unauthorized"}})); }

ApiAnswer not_own_client() {
    return json_answer(403, Json::object({{"error", "forbidden: without ORINTH_API_TOKEN, programs run and logs "
                                                    "are read only for clients on this machine, from this "
                                                    "server's own pages"}}));
}

// "name" or "name:port" -> name ("[::1]:3737" -> "[::1]").
std::string_view host_name(std::string_view host) {
    if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

}  // namespace

std::vector<RouteName> route_names() {
    std::vector<RouteName> names;
    for (const Route& route : routes) {
        std::string path;
        std::string_view rest = route.path;
        while (!rest.empty()) {
            auto star = rest.find('*');
            path += rest.substr(0, star);
            if (star == std::string_view::npos) break;
            path += "{id}";
            rest.remove_prefix(star + 1);
        }
        names.push_back({std::string(http::to_string(route.method)), std::move(path), route.protected_route});
    }
    return names;
}

Router::Router(std::shared_ptr<Service> service, boost::asio::any_io_executor runtime,
               std::optional<std::string> api_token, bool metrics_only, McpOptions mcp,
               std::string bound_host, EventStreamLimits streams)
    : service_(std::move(service)),
      runtime_(std::move(runtime)),
      api_token_(std::move(api_token)),
      metrics_only_(metrics_only),
      mcp_(std::move(mcp)),
      bound_host_(std::move(bound_host)),
      stream_slots_(std::make_shared<StreamSlots>(streams)) {}

boost::asio::awaitable<std::optional<std::pair<unsigned, std::string>>> Router::mcp_refusal(
    const HttpRequest& request) const {
    const auto& tokens = mcp_.access_tokens;
    auto authorization = header(request, http::field::authorization);
    if (!authorization) co_return std::pair{401u, tokens->challenge()};
    if (api_token_ && bearer_token_matches(*authorization, *api_token_)) co_return std::nullopt;
    std::string_view value = *authorization;
    if (value.size() < 7 || !boost::beast::iequals(value.substr(0, 7), "Bearer ")) {
        co_return std::pair{401u, tokens->invalid_token_challenge()};
    }
    const std::string token(value.substr(7));
    TokenVerdict verdict = tokens->check(token, std::chrono::system_clock::now());
    if (verdict == TokenVerdict::unknown_key && tokens->may_refresh()) {
        // A key the server has not seen: the authorization server may have rotated its keys.
        auto refreshed = co_await run_blocking([tokens] { return tokens->refresh_keys(); });
        if (refreshed) verdict = tokens->check(token, std::chrono::system_clock::now());
    }
    switch (verdict) {
        case TokenVerdict::valid: co_return std::nullopt;
        case TokenVerdict::insufficient_scope: co_return std::pair{403u, tokens->scope_challenge()};
        case TokenVerdict::invalid:
        case TokenVerdict::unknown_key: break;
    }
    co_return std::pair{401u, tokens->invalid_token_challenge()};
}

void Router::count(std::string_view route, const HttpResponse& response) const {
    if (const auto& metrics = service_->metrics()) metrics->http_request(route, response.result_int());
}

bool Router::own_client(const HttpRequest& head, bool loopback_peer) const {
    if (!loopback_peer) return false;
    auto host = header(head, http::field::host);
    auto origin = header(head, http::field::origin);
    // Browsers always name the host: a request without one (HTTP/1.0) is no web page's.
    if (!host) return !origin;
    const std::string_view name = host_name(*host);
    const bool known = name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == bound_host_;
    if (!known) return false;
    // A browser names the page a request comes from; only our own pages (the Lens) may call us.
    return !origin || *origin == "http://" + std::string(*host);
}

bool Router::authorized(const HttpRequest& request) const {
    // The metrics listener is apart from the API: whoever may reach its address may read them.
    if (!api_token_ || metrics_only_) return true;
    auto authorization = header(request, http::field::authorization);
    return authorization && bearer_token_matches(*authorization, *api_token_);
}

boost::asio::awaitable<RoutedAnswer> Router::answer(HttpRequest request, BodyStatus body_status,
                                                    std::string transport_detail, std::string peer) const {
    const unsigned version = request.version();
    RoutedAnswer routed;
    HttpResponse& response = routed.response;
    // A preflight is the cross-origin layer's business alone: it is answered for any path and
    // never reaches a route, a handler or the token check.
    if (request.method() == http::verb::options &&
        request.find(http::field::access_control_request_method) != request.end()) {
        response = empty_response(http::status::ok, version);
        add_cross_origin_headers(response);
        count("other", response);
        co_return routed;
    }

    auto [path, query] = split_target(request.target());
    Match match = find_route(path, request.method(), metrics_only_);
    if (!match.route && match.allowed.empty()) {
        response = empty_response(http::status::not_found, version);
    } else if (!match.route) {
        response = empty_response(http::status::method_not_allowed, version);
        response.set(http::field::allow, match.allowed);
    } else {
        const Route& route = *match.route;
        ApiAnswer answer;
        std::string challenge;  // the resource server's WWW-Authenticate, when /mcp was refused
        std::variant<std::shared_ptr<void>, StreamSlots::Refusal> slot;  // an event stream's
        try {
            RouteCall call{RawBody{header(request, http::field::content_type), request.body(), body_status,
                                   std::move(transport_detail)},
                           std::move(match.segments), std::string(query), service_.get(), {}, nullptr, 0, std::nullopt,
                           std::string(path), mcp_.access_tokens.get(), std::move(peer),
                           header(request, "Last-Event-ID")};
            const bool mcp_route = route.path == "/mcp";
            if (mcp_route) {
                call.mcp_headers = mcp_headers_of(request);
                call.shared_service = service_;
                call.mcp_result_bytes = mcp_.result_bytes;
            }
            if (auto traceparent = request.find("traceparent"); traceparent != request.end())
                call.trace_parent = parse_traceparent(std::string_view(traceparent->value().data(), traceparent->value().size()));
            std::optional<std::pair<unsigned, std::string>> refusal;
            if (mcp_route && mcp_.access_tokens) refusal = co_await mcp_refusal(request);
            if (refusal) {
                challenge = refusal->second;
                answer = refusal->first == 401 ? unauthorized()
                                               : json_answer(403, Json::object({{"error", "insufficient_scope"}}));
            } else if (route.protected_route && !(mcp_route && mcp_.access_tokens) && !authorized(request)) {
                answer = unauthorized();
            } else if (route.path == events_path &&
                       std::holds_alternative<StreamSlots::Refusal>(slot = stream_slots_->take(call.peer))) {
                answer = stream_refusal(std::get<StreamSlots::Refusal>(slot), stream_slots_->limits());
                routed.close = true;
            } else if (route.computes) {
                // Off the transport threads: the handler may parse, evaluate or convert for long.
                answer = co_await boost::asio::co_spawn(runtime_, route.handler(std::move(call)),
                                                        boost::asio::use_awaitable);
            } else {
                answer = co_await route.handler(std::move(call));
            }
            // The slot goes with the stream; an answer without one (an unknown run) gives it back.
            if (auto* held = std::get_if<std::shared_ptr<void>>(&slot); held && route.path == events_path && answer.stream)
                answer.stream = std::make_shared<SlotStream>(std::move(answer.stream), std::move(*held));
        } catch (const std::exception&) {
            // Nothing a request does may stop the server; a fault becomes a plain 500.
            answer = ApiAnswer{500, "text/plain; charset=utf-8", "Internal server error", nullptr, nullptr};
        }
        std::shared_ptr<AnswerStream> stream = answer.stream;
        response = to_response(std::move(answer), version);
        if (!challenge.empty()) response.set(http::field::www_authenticate, challenge);
        // HEAD: the same status and headers (Content-Length included), no body.
        if (request.method() == http::verb::head) {
            response.body() = nullptr;
            // A streamed body has no length to announce; its head says nothing of chunks either.
            if (stream) response.chunked(false);
        } else {
            routed.stream = std::move(stream);
        }
    }
    add_cross_origin_headers(response);
    count(match.route ? match.route->path : "other", response);
    co_return routed;
}

std::optional<HttpResponse> Router::answer_before_body(const HttpRequest& head, bool loopback_peer) const {
    if (metrics_only_) return std::nullopt;
    Match match = find_route(split_target(head.target()).first, head.method(), false);
    if (mcp_.access_tokens && match.route && match.route->path == "/mcp") {
        // Remote clients with access tokens: a token is checked once the request is in (a key may
        // have to be fetched); a request without any is refused at once, with where to get one.
        if (head.find(http::field::authorization) != head.end()) return std::nullopt;
        HttpResponse response = to_response(unauthorized(), head.version());
        response.set(http::field::www_authenticate, mcp_.access_tokens->challenge());
        add_cross_origin_headers(response);
        count(match.route->path, response);
        return response;
    }
    if (!match.route || !match.route->protected_route) return std::nullopt;
    if (api_token_ ? authorized(head) : own_client(head, loopback_peer)) return std::nullopt;
    HttpResponse response = to_response(api_token_ ? unauthorized() : not_own_client(), head.version());
    add_cross_origin_headers(response);
    count(match.route->path, response);
    return response;
}

}  // namespace orinth
