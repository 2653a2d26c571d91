// The route table and everything that happens to a request between the transport and a handler.
#include "api_server/router.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>
#include <string_view>

#include "api_server/bearer_token.hpp"
#include "api_server/handlers.hpp"

namespace orinth {
namespace http = boost::beast::http;

namespace {

enum Route { health, grammar, validate, execute, inspect, ui };

struct RouteEntry {
    std::string_view path;
    Route route;
    bool post;  // POST route; otherwise a GET route, which also answers HEAD
};

constexpr std::array<RouteEntry, 6> route_table{{
    {"/health", health, false},
    {"/grammar", grammar, false},
    {"/validate", validate, true},
    {"/execute", execute, true},
    {"/inspect", inspect, true},
    {"/ui", ui, false},
}};

// The path of the request target: the query is not part of it, and an absolute-form target
// ("http://host/path") names its path after the authority.
std::string_view target_path(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find('?'));
}

const RouteEntry* find_route(std::string_view path) {
    for (const auto& entry : route_table) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

std::optional<std::string_view> header(const HttpRequest& request, http::field name) {
    auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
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
    response.set(http::field::content_type, answer.content_type);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    return response;
}

}  // namespace

Router::Router(ApiState state, boost::asio::any_io_executor runtime, std::optional<std::string> api_token)
    : state_(std::move(state)), runtime_(std::move(runtime)), api_token_(std::move(api_token)) {}

boost::asio::awaitable<HttpResponse> Router::answer(HttpRequest request, BodyStatus body_status,
                                                    std::string transport_detail) const {
    const unsigned version = request.version();
    HttpResponse response;
    // A preflight is the cross-origin layer's business alone: it is answered for any path and
    // never reaches a route, a handler or the token check.
    if (request.method() == http::verb::options &&
        request.find(http::field::access_control_request_method) != request.end()) {
        response = empty_response(http::status::ok, version);
        add_cross_origin_headers(response);
        co_return response;
    }

    const RouteEntry* entry = find_route(target_path(request.target()));
    const bool head = request.method() == http::verb::head;
    if (!entry) {
        response = empty_response(http::status::not_found, version);
    } else if (entry->post ? request.method() != http::verb::post
                           : request.method() != http::verb::get && !head) {
        response = empty_response(http::status::method_not_allowed, version);
        response.set(http::field::allow, entry->post ? "POST" : "GET,HEAD");
    } else {
        ApiAnswer answer;
        try {
            switch (entry->route) {
                case health: answer = handle_health(); break;
                case grammar: answer = handle_grammar(); break;
                case ui: answer = handle_ui(); break;
                default: {
                    RawBody body{header(request, http::field::content_type), request.body(), body_status,
                                 std::move(transport_detail)};
                    // Off the transport threads: the handler may parse, evaluate or convert for long.
                    auto work = call_post_handler(entry->route, request, body);
                    answer = co_await boost::asio::co_spawn(runtime_, std::move(work),
                                                            boost::asio::use_awaitable);
                }
            }
        } catch (const std::exception&) {
            // Nothing a request does may stop the server; a fault becomes a plain 500.
            answer = ApiAnswer{500, "text/plain; charset=utf-8", "Internal server error"};
        }
        const bool unauthorized = answer.status == 401;
        response = to_response(std::move(answer), version);
        if (unauthorized) response.set(http::field::www_authenticate, "Bearer");
        // HEAD: the same status and headers (Content-Length included), no body.
        if (head) response.body().clear();
    }
    add_cross_origin_headers(response);
    co_return response;
}

std::optional<HttpResponse> Router::answer_before_body(const HttpRequest& head) const {
    if (!api_token_ || head.method() != http::verb::post) return std::nullopt;
    const RouteEntry* entry = find_route(target_path(head.target()));
    if (!entry || !entry->post) return std::nullopt;
    auto authorization = header(head, http::field::authorization);
    if (authorization && bearer_token_matches(*authorization, *api_token_)) return std::nullopt;
    HttpResponse response = to_response(json_answer(401, Json::object({{"error", "unauthorized"}})), head.version());
    response.set(http::field::www_authenticate, "Bearer");
    add_cross_origin_headers(response);
    return response;
}

boost::asio::awaitable<ApiAnswer> Router::call_post_handler(int route, const HttpRequest& request,
                                                            const RawBody& body) const {
    if (api_token_) {
        auto authorization = header(request, http::field::authorization);
        if (!authorization || !bearer_token_matches(*authorization, *api_token_)) {
            co_return json_answer(401, Json::object({{"error", "unauthorized"}}));
        }
    }
    switch (route) {
        case validate: {
            auto parsed = read_request<ValidateRequest>(body);
            if (!parsed) co_return parsed.error();
            co_return handle_validate(*parsed);
        }
        case execute: {
            auto parsed = read_request<ExecuteRequest>(body);
            if (!parsed) co_return parsed.error();
            co_return co_await handle_execute(*std::move(parsed), state_);
        }
        default: {
            auto parsed = read_request<InspectRequest>(body);
            if (!parsed) co_return parsed.error();
            co_return co_await handle_inspect(*std::move(parsed), state_);
        }
    }
}

}  // namespace orinth
