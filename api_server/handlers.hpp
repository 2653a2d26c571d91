// The endpoint handlers: each turns a request into an answer, without touching sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_server/answer_stream.hpp"
#include "api_server/requests.hpp"
#include "kernel/json/json.hpp"
#include "kernel/service/service.hpp"

namespace orinth {

// The Lens page, compiled in from api_server/lens.html.
extern const std::string_view LENS_HTML;
// The API's description, compiled in from docs/openapi.json.
extern const std::string_view OPENAPI_JSON;

// What a handler answers: the transport adds the cross-origin headers and the framing.
struct ApiAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    // When set, the body instead: a kept log goes out from the store's one copy of its text.
    std::shared_ptr<const std::string> shared_body;
    // When set, the body is written piece by piece as the stream gives it (no length is known).
    std::shared_ptr<AnswerStream> stream;
    // Further header fields of the answer (Retry-After, Orinth-Log-Store).
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A JSON answer, written compactly with sorted members.
ApiAnswer json_answer(unsigned status, const Json& value);

ApiAnswer handle_health();
ApiAnswer handle_grammar();
// The language guide as Markdown, the same text as docs/language.md and the MCP resource.
ApiAnswer handle_reference();
// The API's OpenAPI 3.1 description, with this build's version.
ApiAnswer handle_openapi();
ApiAnswer handle_ui();
ApiAnswer handle_validate(const ValidateRequest& request, const Service& service);
// The service's metrics in the Prometheus text format; 404 when it counts nothing.
ApiAnswer handle_metrics(const Service& service);
// The coroutine handlers take their request by value: pass a named or moved request, not a
// brace-initialised temporary (g++ 12 destroys such an aggregate temporary twice in a coroutine
// call). Must run on the runtime's executor: an execution starts its concurrent tasks there.
boost::asio::awaitable<ApiAnswer> handle_execute(ExecuteRequest request, Service& service);
// The kept log of `execution_id`, as /execute answered it.
boost::asio::awaitable<ApiAnswer> handle_inspect(std::string execution_id, Service& service);
// Starts the program in the background: 202 {"execution_id", "status": "RUNNING"}; a level or
// source refused answers as handle_execute does.
// `client` names who asks (the peer's address), for the bound on each client's queued runs; over a
// bound: 429 with Retry-After.
boost::asio::awaitable<ApiAnswer> handle_start(ExecuteRequest request, Service& service, std::string client = {});
// POST /executions/{id}/rerun: the new run's log (200), as /execute answers it; 404 / 410 for an
// unknown or evicted run, 400 for a `from` that names no node, no program kept or given, or a
// level or source refused; every error as {"error": …, "execution_id": …}.
boost::asio::awaitable<ApiAnswer> handle_rerun(std::string execution_id, RerunBody body, Service& service);
// A background execution: its progress while it runs, its log (as handle_inspect) once kept.
boost::asio::awaitable<ApiAnswer> handle_execution(std::string execution_id, Service& service);
// Its events as a text/event-stream; a finished one's rebuilt from its log.
// A run of a shared store's events come from the store, numbered; `last_event_id` (a reconnecting
// client's Last-Event-ID) skips what it has seen.
boost::asio::awaitable<ApiAnswer> handle_events(std::string execution_id, Service& service,
                                                std::optional<std::string> last_event_id = std::nullopt);
// A person's decision for a node that waits: 200 {"decision", "execution_id", "node", "note",
// "when"}; 409 when the node does not wait (or no longer) or the run is over; 404 for no such run.
boost::asio::awaitable<ApiAnswer> handle_decision(std::string execution_id, DecisionRequest request,
                                                  Service& service);
// Cancels a running execution: 202; 409 when it has finished, 404 when there is no such run.
boost::asio::awaitable<ApiAnswer> handle_cancel(std::string execution_id, Service& service);
// The answer itself when it is JSON; a plain-text refusal becomes {"error": text}.
ApiAnswer as_json_answer(ApiAnswer answer);
// Kept runs, newest first; `query` is the request target's query ("limit=…&status=…&before=…").
boost::asio::awaitable<ApiAnswer> handle_list(std::string query, Service& service);

}  // namespace orinth
