// The endpoint handlers: thin calls into the service with fixed status codes and error texts.
#include "api_server/handlers.hpp"

#include <charconv>
#include <cstdio>

#include "api_server/event_stream.hpp"
#include "api_server/syntax_reference.hpp"
#include "api_server/url_text.hpp"
#include "kernel/reference/language_reference.hpp"
#include "kernel/service/run_page.hpp"

namespace orinth {
namespace {

// Turns requests into service calls and the service's results into answers with a status code and,
// mostly, a JSON body. An answer carries its content in one of three ways: its own text, a text
// shared with the service's result, or a stream. Handlers that take an execution id ask the run
// table first when the service has one, then in several cases the registry of live runs, and last
// the log store, so a run is found at whatever stage it is. A store that fails gives 503
// throughout, which keeps it apart from an id that is unknown (404) or a log that was evicted
// (410).
Json error_object(std::string message) {
    return Json::object({{"error", std::move(message)}});
}

ApiAnswer store_failure(const std::string& detail) {
    return json_answer(503, error_object("Log store unavailable: " + detail));
}

// The list's query: limit (1 up; larger than a page gives a full page), status, before.
// With a run table the status may also be RUNNING or QUEUED: the runs not finished yet.
std::expected<LogQuery, ApiAnswer> read_list_query(std::string_view query, bool open_runs) {
    // Parameters with other names are ignored, and when one is repeated the later value overwrites
    // the earlier. The first bad value ends the reading with a finished 400 answer, which
    // handle_list returns as it is.
    LogQuery wanted;
    for (const auto& [name, value] : query_parameters(query)) {
        if (name == "limit") {
            std::size_t limit = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
            // Refuses "", "abc", "-1", "12x" (reading stops before the x) and "0". The zero test
            // applies only to a successful read, because a number too large for size_t leaves
            // limit at 0 and must get past this point.
            if (value.empty() || ec == std::errc::invalid_argument || end != value.data() + value.size() ||
                (ec == std::errc() && limit == 0)) {
                return std::unexpected(json_answer(400, error_object("limit must be a whole number from 1 up")));
            }
            // A row of digits too long for size_t is still a valid wish for many entries, so it
            // becomes the largest value instead of an error.
            wanted.limit = ec == std::errc::result_out_of_range ? SIZE_MAX : limit;
        } else if (name == "status") {
            const bool open = value == "RUNNING" || value == "QUEUED";
            if (open_runs && value != "SUCCESS" && value != "PARTIAL_FAILURE" && !open) {
                return std::unexpected(
                    json_answer(400, error_object("status must be SUCCESS, PARTIAL_FAILURE, RUNNING or QUEUED")));
            }
            if (!open_runs && value != "SUCCESS" && value != "PARTIAL_FAILURE") {
                return std::unexpected(
                    json_answer(400, error_object("status must be SUCCESS or PARTIAL_FAILURE")));
            }
            wanted.status = value;
        } else if (name == "before") {
            // Checked here so that a made-up cursor is answered as the client's mistake and does
            // not reach the store.
            if (!is_cursor(value)) {
                return std::unexpected(json_answer(
                    400, error_object("before must be a cursor that an earlier page handed back")));
            }
            wanted.before = value;
        }
    }
    return wanted;
}

// A refused run: the client's fault 400, the store's 503, a bound 429 (with when to try again),
// the engine's 500.
ApiAnswer refusal_answer(const RunRefusal& refusal) {
    // The order decides when several flags are set: a store fault outranks busy, and busy outranks
    // client_fault.
    if (refusal.store_fault) return json_answer(503, error_object(refusal.message));
    if (refusal.busy) {
        ApiAnswer answer = json_answer(429, error_object(refusal.message));
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    }
    return json_answer(refusal.client_fault ? 400 : 500, error_object(refusal.message));
}

// A log the store could not keep is said in the answer's head, whatever its body.
constexpr const char* store_header = "Orinth-Log-Store";

}  // namespace

// The two nulls are the shared text and the stream; the body written here is the answer's only
// content.
ApiAnswer json_answer(unsigned status, const Json& value) {
    return ApiAnswer{status, "application/json", write_json(value), nullptr, nullptr};
}

ApiAnswer handle_health() {
    return json_answer(200, Json::object({{"service", "orinth-kernel"},
                                          {"status", "ok"},
                                          {"version", ORINTH_VERSION}}));
}

ApiAnswer handle_metrics(const Service& service) {
    // A service without metrics answers as if the path did not exist, with an empty body.
    if (!service.metrics()) return ApiAnswer{404, "text/plain; charset=utf-8", "", nullptr, nullptr};
    return ApiAnswer{200, "text/plain; version=0.0.4; charset=utf-8", service.metrics()->exposition(service.gauges()),
                     nullptr, nullptr};
}

ApiAnswer handle_openapi() {
    // Read once: the document is compiled in and never changes while the process runs.
    static const std::string text = [] {
        auto document = read_json(OPENAPI_JSON);
        if (!document) return write_json(Json::object({{"error", "OpenAPI document unreadable: " + document.error()}}));
        (*document)["info"]["version"] = ORINTH_VERSION;
        // The version in the document was just replaced by ORINTH_VERSION, the same value that
        // handle_health reports. C++ runs this initializer once even when the first requests come
        // together; the others wait for it.
        return write_json(*document);
    }();
    return ApiAnswer{200, "application/json", text, nullptr, nullptr};
}

ApiAnswer handle_grammar() {
    return json_answer(200, syntax_reference());
}

ApiAnswer handle_reference() {
    return ApiAnswer{200, "text/markdown; charset=utf-8", std::string(language_reference()), nullptr, nullptr};
}

ApiAnswer handle_ui() {
    return ApiAnswer{200, "text/html; charset=utf-8", std::string(LENS_HTML), nullptr, nullptr};
}

ApiAnswer handle_validate(const ValidateRequest& request, const Service& service) {
    auto validation = validate_source(request.code, service.lint_options());
    if (!validation) {
        // The error is moved into the rejection, so validation must not be read again on this
        // path.
        return ApiAnswer{400, "application/json",
                         rejection_answer_text(reject_source(request.code, std::move(validation.error()))), nullptr,
                         nullptr};
    }
    // Has to come before the answer text is written, or the warnings about the request itself
    // would be missing from it.
    add_request_warnings(*validation, request.request);
    return ApiAnswer{200, "application/json", validation_answer_text(*validation, false, 0), nullptr, nullptr};
}

// The request is taken by value because a coroutine can be suspended after its caller's variables
// are gone. The service is only referred to and must outlive every handler that is still waiting;
// the same holds for the coroutines below.
boost::asio::awaitable<ApiAnswer> handle_execute(ExecuteRequest request, Service& service) {
    // Nobody could answer: the caller learns the execution's id only from the finished log.
    if (request.ask_approval)
        co_return json_answer(400, error_object("approval \"ask\" needs a background execution: POST /executions"));
    ExecutionConfig config;
    config.progress_stream = stdout;
    config.trace_parent = request.trace_parent;
    request.options.apply_to(config);
    auto run = co_await service.execute_source(std::move(request.code), std::move(request.safety_level),
                                               std::move(config));
    if (!run) co_return refusal_answer(run.error());
    // The body stays empty and the answer shares the run's text, which avoids a second copy of a
    // log that may be large.
    ApiAnswer answer{200, "application/json", {}, run->text, nullptr};
    // The run itself succeeded, so the status stays 200 and the client still gets its log; the
    // header and the line on stderr tell that it cannot be fetched later. This reads the id from
    // run->log, so it must come before the log is dropped below.
    if (run->store_error) {
        std::fprintf(stderr, "orinth_api: the log of %s was not kept: %s\n", run->log.sys.execution_id.c_str(),
                     run->store_error->c_str());
        answer.headers.emplace_back(store_header, "not kept: " + *run->store_error);
    }
    // The answer is the kept text; the log's tree, which holds every value once more, goes now.
    run->text.reset();
    run->log = ExecutionLog();
    co_return answer;
}

boost::asio::awaitable<ApiAnswer> handle_inspect(std::string execution_id, Service& service) {
    auto found = co_await service.find(execution_id);
    if (!found) co_return store_failure(found.error());
    // Evicted and unknown ids are kept apart: 410 says that the log did exist, 404 that the store
    // has no trace of it.
    switch (found->state) {
        case LogLookup::State::Found: co_return ApiAnswer{200, "application/json", {}, found->text, nullptr};
        case LogLookup::State::Evicted:
            co_return json_answer(410, Json::object({{"error", std::string(evicted_log_message)},
                                                     {"execution_id", execution_id}}));
        case LogLookup::State::NotFound: break;
    }
    co_return json_answer(404, Json::object({{"error", "Execution log not found"}, {"execution_id", execution_id}}));
}

boost::asio::awaitable<ApiAnswer> handle_start(ExecuteRequest request, Service& service, std::string client) {
    ExecutionConfig config;
    config.progress_stream = stdout;
    config.trace_parent = request.trace_parent;
    request.options.apply_to(config);
    // Unlike handle_execute this passes ask_approval on, since the caller gets the id at once and
    // can answer through handle_decision.
    auto started = co_await service.start_source(std::move(request.code), std::move(request.safety_level),
                                                 std::move(config), request.ask_approval, std::move(client));
    if (!started) co_return refusal_answer(started.error());
    // The answer holds the id and no log; handle_execution, handle_events and handle_cancel take
    // that id from here.
    co_return json_answer(202, Json::object({{"execution_id", started->execution_id}, {"status", "RUNNING"}}));
}

boost::asio::awaitable<ApiAnswer> handle_rerun(std::string execution_id, RerunBody body, Service& service) {
    ExecutionConfig config;
    config.progress_stream = stdout;
    // execution_id is copied, not moved, because a refusal below still puts it into its answer.
    RerunRequest request{execution_id, std::nullopt, std::move(body.from), std::move(body.code),
                         std::move(body.safety_level), std::move(body.options)};
    auto run = co_await service.rerun(std::move(request), std::move(config));
    if (!run) {
        using Kind = RerunRefusal::Kind;
        const Kind kind = run.error().kind;
        // Kinds not listed fall through to 400, so a new kind that is not the client's fault needs
        // its own branch here.
        const unsigned status = kind == Kind::NotFound  ? 404
                                : kind == Kind::Evicted ? 410
                                : kind == Kind::StoreDown ? 503
                                : kind == Kind::Engine  ? 500
                                                        : 400;
        co_return json_answer(status, Json::object({{"error", run.error().message}, {"execution_id", execution_id}}));
    }
    co_return ApiAnswer{200, "application/json", {}, run->text, nullptr};
}

boost::asio::awaitable<ApiAnswer> handle_execution(std::string execution_id, Service& service) {
    if (service.run_table()) {
        auto run = co_await service.run_record(execution_id);
        // Two layers: the outer one fails when the store cannot be read, the inner one is empty
        // when the table has no such run. The second is no error, as the log may still be in the
        // store, where handle_inspect looks.
        if (!run) co_return store_failure(run.error());
        if (*run) {
            const RunRecord& record = **run;
            // Only an open run answers with its progress. One that ended with an error gives that
            // error as 500, and one that ended without gives its kept log through handle_inspect.
            if (record.state == RunState::Queued || record.state == RunState::Running) {
                auto progress = co_await service.open_run_state(record);
                if (!progress) co_return store_failure(progress.error());
                co_return json_answer(200, *progress);
            }
            if (record.error) {
                co_return json_answer(500, Json::object({{"error", *record.error}, {"execution_id", execution_id}}));
            }
        }
        co_return co_await handle_inspect(std::move(execution_id), service);
    }
    // A run whose log is kept answers from the store, even before it has left the registry.
    if (auto run = service.live(execution_id); run && (!run->ended() || run->failure())) {
        // A failed run is answered from the registry even after it has ended, because looking in
        // the store would lose the reason for the failure. store_fault picks 503 over 500.
        if (auto failure = run->failure()) {
            co_return json_answer(run->store_fault() ? 503 : 500,
                                  Json::object({{"error", *failure}, {"execution_id", execution_id}}));
        }
        co_return json_answer(200, run->running_state());
    }
    co_return co_await handle_inspect(std::move(execution_id), service);
}

namespace {

// The body is left empty; the session draws the content from the stream piece by piece.
ApiAnswer event_stream_answer(std::shared_ptr<AnswerStream> stream) {
    return ApiAnswer{200, "text/event-stream", {}, nullptr, std::move(stream)};
}

ApiAnswer unknown_execution(const std::string& execution_id) {
    return json_answer(404, Json::object({{"error", "Execution not found"}, {"execution_id", execution_id}}));
}

ApiAnswer finished_execution(const std::string& execution_id) {
    return json_answer(409, Json::object({{"error", "Execution already finished"}, {"execution_id", execution_id}}));
}

}  // namespace

boost::asio::awaitable<ApiAnswer> handle_events(std::string execution_id, Service& service,
                                                std::optional<std::string> last_event_id) {
    if (service.run_table()) {
        auto run = co_await service.run_record(execution_id);
        if (!run) co_return store_failure(run.error());
        if (*run) {
            // An id that is no number of ours is as good as none: the whole stream.
            std::uint64_t after = 0;
            if (last_event_id) {
                std::string_view text = *last_event_id;
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
                // from_chars stores what it could read, so "12x" leaves 12 in after. Without this
                // reset the client would silently miss the first twelve events.
                if (ec != std::errc() || end != text.data() + text.size()) after = 0;
            }
            // Moving the id is fine only because this branch returns; the lookups below still need
            // it when the table has no such run.
            co_return event_stream_answer(stored_event_stream(service, std::move(execution_id), after));
        }
    }
    // Live and fixed streams write no event ids, so last_event_id plays no part from here on and
    // the client gets the events from the first.
    if (auto run = service.live(execution_id)) co_return event_stream_answer(live_event_stream(std::move(run)));
    auto found = co_await service.find(execution_id);
    if (!found) co_return store_failure(found.error());
    switch (found->state) {
        case LogLookup::State::Found: {
            // A finished run has no events waiting, so they are rebuilt from its kept log. A log
            // that cannot be read back is a 500, not a store failure, as the store did deliver it.
            auto events = events_of_log(*found->text);
            if (!events) co_return json_answer(500, error_object("Serialization error: " + events.error()));
            co_return event_stream_answer(fixed_event_stream(*std::move(events)));
        }
        case LogLookup::State::Evicted:
            co_return json_answer(410, Json::object({{"error", std::string(evicted_log_message)},
                                                     {"execution_id", execution_id}}));
        case LogLookup::State::NotFound: break;
    }
    co_return unknown_execution(execution_id);
}

boost::asio::awaitable<ApiAnswer> handle_decision(std::string execution_id, DecisionRequest request,
                                                  Service& service) {
    // Both helpers refer to this coroutine's own parameters, which stay alive across its waits.
    auto not_waiting = [&] {
        return json_answer(409, Json::object({{"error", "Node is not waiting for approval"},
                                              {"execution_id", execution_id},
                                              {"node", request.node}}));
    };
    auto decided = [&](const ApprovalDecision& taken) {
        Json answer = to_json(taken);
        answer["execution_id"] = execution_id;
        answer["node"] = request.node;
        return json_answer(200, answer);
    };
    if (service.run_table()) {
        // Taken into the node's row, whichever instance runs the node: its worker reads it there.
        ApprovalDecision taken{request.allow ? ApprovalDecision::Kind::Allow : ApprovalDecision::Kind::Deny,
                               request.note, format_timestamp(WallClock::now())};
        // Note and time come from taken, the same object the answer is built from, so the client
        // sees exactly what was handed to the store.
        auto answer = co_await service.decide(execution_id, request.node, request.allow, taken.note, taken.when);
        if (!answer) co_return store_failure(answer.error());
        switch (*answer) {
            case DecisionAnswer::Taken: co_return decided(taken);
            case DecisionAnswer::NotWaiting: co_return not_waiting();
            case DecisionAnswer::RunOver: co_return finished_execution(execution_id);
            // An id the table does not know may still belong to a live run or a kept log, so the
            // search goes on below.
            case DecisionAnswer::NotFound: break;
        }
    }
    if (auto run = service.live(execution_id)) {
        if (run->ended()) co_return finished_execution(execution_id);
        ApprovalDecision taken;
        auto approvals = run->approvals();
        // A run without approvals and a node that is not waiting look the same to the client: 409.
        // On success answer fills in taken, which the reply then shows.
        if (!approvals || approvals->answer(request.node, request.allow, request.note, &taken) !=
                              RunApprovals::Answer::Taken) {
            co_return not_waiting();
        }
        co_return decided(taken);
    }
    auto found = co_await service.find(execution_id);
    if (!found) co_return store_failure(found.error());
    // Found and Evicted both mean that the run is over, so an evicted log gives 409 here and not
    // the 410 of handle_inspect.
    if (found->state == LogLookup::State::NotFound) co_return unknown_execution(execution_id);
    co_return finished_execution(execution_id);
}

boost::asio::awaitable<ApiAnswer> handle_cancel(std::string execution_id, Service& service) {
    if (service.run_table()) {
        // A flag in the run's row: whichever worker has the run sees it within a second.
        auto cancelled = co_await service.cancel_run(execution_id);
        if (!cancelled) co_return store_failure(cancelled.error());
        // 202 says that the cancel was asked for, not that the run has stopped. When the table
        // gives neither this answer nor AlreadyEnded, the live runs and the store are tried.
        if (*cancelled == CancelAnswer::Requested) {
            co_return json_answer(202, Json::object({{"execution_id", execution_id}, {"status", "CANCELLING"}}));
        }
        if (*cancelled == CancelAnswer::AlreadyEnded) co_return finished_execution(execution_id);
    }
    if (auto run = service.live(execution_id)) {
        if (run->ended()) co_return finished_execution(execution_id);
        // Only signals the run; the handler does not wait for it to end.
        run->cancellation()->cancel();
        co_return json_answer(202, Json::object({{"execution_id", execution_id}, {"status", "CANCELLING"}}));
    }
    auto found = co_await service.find(execution_id);
    if (!found) co_return store_failure(found.error());
    if (found->state == LogLookup::State::NotFound) co_return unknown_execution(execution_id);
    co_return finished_execution(execution_id);
}

ApiAnswer as_json_answer(ApiAnswer answer) {
    // JSON answers and streams pass through untouched; other text becomes the "error" member of a
    // JSON object under the same status.
    if (answer.content_type == "application/json" || answer.stream) return answer;
    // A shared text is copied because others may still hold it; the answer's own body can be
    // moved.
    std::string text = answer.shared_body ? *answer.shared_body : std::move(answer.body);
    return json_answer(answer.status, error_object(std::move(text)));
}

boost::asio::awaitable<ApiAnswer> handle_list(std::string query, Service& service) {
    const bool open_runs = service.run_table() != nullptr;
    auto wanted = read_list_query(query, open_runs);
    if (!wanted) co_return wanted.error();
    if (!open_runs) {
        auto page = co_await service.list(*std::move(wanted));
        if (!page) co_return store_failure(page.error());
        co_return json_answer(200, run_page_json(*page));
    }
    // The first page starts with the runs not finished yet, newest first, then the kept ones.
    const bool only_open = wanted->status && (*wanted->status == "RUNNING" || *wanted->status == "QUEUED");
    std::vector<RunRecord> unfinished;
    // Later pages leave the open runs out, since the first page has already shown them. A request
    // for RUNNING or QUEUED with a cursor therefore gets an empty page.
    if (!wanted->before) {
        // Caps what is read at once: a limit of 20 asks for 20, while the SIZE_MAX of an oversized
        // limit asks for 1000.
        auto open = co_await service.open_runs(std::min<std::size_t>(wanted->limit, 1000));
        if (!open) co_return store_failure(open.error());
        for (RunRecord& run : *open) {
            const char* status = run.state == RunState::Queued ? "QUEUED" : "RUNNING";
            // With status=QUEUED a running run is dropped here, and the other way round; without a
            // status both kinds stay.
            if (!wanted->status || !only_open || *wanted->status == status) unfinished.push_back(std::move(run));
        }
    }
    LogPage page;
    if (!only_open) {
        // Passed as a copy, unlike in the branch without a run table, because the status is read
        // once more below.
        auto kept = co_await service.list(*wanted);
        if (!kept) co_return store_failure(kept.error());
        page = *std::move(kept);
    }
    // A filter for SUCCESS or PARTIAL_FAILURE can match no open run, so those gathered above are
    // thrown away.
    if (wanted->status && !only_open) unfinished.clear();
    co_return json_answer(200, run_page_json(page, unfinished));
}

}  // namespace orinth
