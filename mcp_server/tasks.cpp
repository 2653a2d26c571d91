// Tasks over the service's background executions: started, read and cancelled by execution id.
#include "mcp_server/tasks.hpp"

#include <cstdio>

#include "kernel/guest/runners.hpp"

namespace orinth::mcp {
namespace {

// Null covers every way the text can be missing: no params at all, params that are not an object,
// no such member, or a member of another type. The pointer leads into `object`, so it holds only
// while that object lives unchanged.
const std::string* text_member(const std::optional<Json>& object, std::string_view name) {
    if (!object || !object->is_object()) return nullptr;
    auto member = object->find(name);
    if (member == object->end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

// The id goes back as the error's data, so a client with several tasks can tell which one is
// unknown.
RpcError task_not_found(const std::string& id) {
    return RpcError{invalid_params_code, "Task not found", Json{{"taskId", id}}};
}

// Answers absent params, params that are not an object and a taskId of another type alike, since
// text_member gives null for each.
RpcError missing_task_id() {
    return RpcError{invalid_params_code, "Invalid params: taskId must be a string", std::nullopt};
}

// The part that every state of a task shares; callers add what belongs to the status, such as
// `error`, `inputRequests` or `result`. For a task that has not completed or been cancelled they
// pass the creation time twice, so lastUpdatedAt moves only once a log supplies an end time.
Json task_fields(const std::string& id, std::string_view status, const std::string& created,
                 const std::string& updated) {
    return Json{{"createdAt", created},
                {"lastUpdatedAt", updated},
                {"pollIntervalMs", task_poll_interval_ms},
                {"status", status},
                {"taskId", id},
                {"ttlMs", task_ttl_ms}};
}

// A run that a cancellation stopped leaves the nodes it did not finish with the reason "Cancelled".
bool was_cancelled(const Json& log) {
    // A log without a trace counts as not cancelled. One entry with the reason is enough, even
    // when other nodes completed before the cancellation.
    for (const Json& entry : log.value("trace", Json::array())) {
        auto output = entry.find("output");
        if (output != entry.end() && output->is_object() && output->value("reason", "") == cancelled_text) return true;
    }
    return false;
}

// The key of a waiting node's input request; the answer comes back under the same key.
constexpr std::string_view approval_key_prefix = "approval-";

// One elicitation form per waiting node (as a running state lists them): allow or deny, and a note.
Json approval_requests(const Json& waiting_nodes) {
    // Starts as an empty object, so that no waiting nodes gives an empty result, which get_task
    // takes to mean that nothing is being asked.
    Json asks = Json::object();
    for (const Json& waiting : waiting_nodes) {
        const std::string node = waiting.value("node", "");
        std::string message = "Node " + node + " (" + waiting.value("intent", "") + ", " + waiting.value("level", "") +
                              ") is above the run's safety level. Allow it to run?\n\n" + waiting.value("code", "");
        // Only the decision is required; update_task reads a missing note as empty text.
        Json schema{{"properties", Json{{"decision", Json{{"enum", Json::array({"allow", "deny"})},
                                                          {"title", "Decision"},
                                                          {"type", "string"}}},
                                        {"note", Json{{"title", "Note"}, {"type", "string"}}}}},
                    {"required", Json::array({"decision"})},
                    {"type", "object"}};
        // The key carries the node's name to the client and back: node "n1" is asked under
        // "approval-n1", and update_task cuts the prefix off again to know which node the answer
        // is for.
        asks[std::string(approval_key_prefix) + node] =
            Json{{"method", "elicitation/create"},
                 {"params", Json{{"message", std::move(message)}, {"mode", "form"}, {"requestedSchema", std::move(schema)}}}};
    }
    return asks;
}

}  // namespace

// Hands approval answers to the run wherever it is: first a run live in this process, then the
// rows of a shared store. If neither takes them, the log store only decides between an empty
// success for a known id and "Task not found".
boost::asio::awaitable<std::expected<Json, RpcError>> update_task(std::optional<Json> params,
                                                                  std::shared_ptr<Service> service) {
    const std::string* given = text_member(params, "taskId");
    if (!given) co_return std::unexpected(missing_task_id());
    const std::string id = *given;
    // `params` can be read without a check here: text_member found a taskId, so it holds an
    // object.
    auto responses = params->find("inputResponses");
    if (responses == params->end() || !responses->is_object()) {
        co_return std::unexpected(
            RpcError{invalid_params_code, "Invalid params: inputResponses must be an object", std::nullopt});
    }
    // The approval answers among the responses: (node, allow, note).
    std::vector<std::tuple<std::string, bool, std::string>> decisions;
    for (const auto& [key, answer] : responses->items()) {
        // Responses under other keys, and answers that are not objects, are passed over without an
        // error, so they do not spoil the approvals sent along with them.
        if (!key.starts_with(approval_key_prefix) || !answer.is_object()) continue;
        const Json content = answer.value("content", Json::object());
        // Allowing takes both an "accept" action and an "allow" decision. Everything else becomes
        // a denial that is still passed on: "decline" denies, and so does "accept" with "deny" or
        // with no content.
        const bool allow = answer.value("action", "") == "accept" && content.is_object() &&
                           content.value("decision", "") == "allow";
        std::string note = content.is_object() && content.contains("note") && content["note"].is_string()
                               ? content["note"].get<std::string>()
                               : "";
        // The prefix is 9 characters long, so "approval-n1" yields the node "n1".
        decisions.emplace_back(key.substr(approval_key_prefix.size()), allow, std::move(note));
    }
    auto run = service->live(id);
    if (!run && service->run_table()) {
        // Taken into the nodes' rows; answers for nodes that do not wait (any more) change nothing.
        bool known = false;
        // Decisions are stored one at a time, so when the store fails midway those before the
        // failure have already been handed over. `known` becomes true once any of them is answered
        // with something other than NotFound; with no decisions it stays false and the lookup
        // below settles the answer.
        for (auto& [node, allow, note] : decisions) {
            std::string when = format_timestamp(WallClock::now());
            auto taken = co_await service->decide(id, node, allow, note, std::move(when));
            if (!taken) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + taken.error(), std::nullopt});
            known = known || *taken != DecisionAnswer::NotFound;
        }
        if (known) co_return stateless_result(Json::object());
    }
    if (!run) {
        // find takes a string of its own, because `id` is still needed for the error when nothing
        // is found.
        std::string key = id;
        auto found = co_await service->find(std::move(key));
        if (!found) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + found.error(), std::nullopt});
        if (found->state != LogLookup::State::Found) co_return std::unexpected(task_not_found(id));
        co_return stateless_result(Json::object());
    }
    // Answers for nodes that do not wait (any more) are dropped: each node is decided once.
    for (auto& [node, allow, note] : decisions) {
        // A run may have no approvals object; the answers are then dropped and the request still
        // succeeds.
        if (run->approvals()) run->approvals()->answer(node, allow, std::move(note), nullptr);
    }
    co_return stateless_result(Json::object());
}

// The data has the nested shape of the capability the client must declare: "extensions" holding
// the extension's name with an empty object.
RpcError tasks_not_declared(std::string_view method) {
    return RpcError{-32021,
                    std::string(method) + " requires the request to declare the \"" + std::string(tasks_extension) +
                        "\" extension capability",
                    Json{{"requiredCapabilities", Json{{"extensions", Json{{tasks_extension, Json::object()}}}}}}};
}

// Checks the arguments, starts the run in the background and answers at once with a "working" task
// whose taskId is the execution id. Failures are plain messages here, not RpcErrors as in the
// other task methods.
boost::asio::awaitable<Result<Json>> start_task(Json arguments, std::shared_ptr<Service> service) {
    const std::optional<Json> given(std::move(arguments));
    const std::string* code = text_member(given, "code");
    if (!code) co_return fail("Missing 'code' argument");
    if (given->is_object()) {
        // text_member gives null for a level of the wrong type just as for none, so the type is
        // checked first: 3 is refused instead of passing as "no level given", while null does
        // count as not given.
        auto level = given->find("safety_level");
        if (level != given->end() && !level->is_null() && !level->is_string()) {
            co_return fail("Unknown safety level: " + write_json(*level));
        }
    }
    std::optional<std::string> level;
    if (const std::string* named = text_member(given, "safety_level")) level = *named;
    const std::string* approval = text_member(given, "approval");
    if (approval && *approval != "ask") co_return fail("approval must be \"ask\"");
    std::string source = *code;
    ExecutionConfig config;
    // Standard output carries the protocol's lines in the stdio loop, so progress text has to go
    // elsewhere or it would mix with the answers.
    config.progress_stream = stderr;
    auto started = co_await service->start_source(std::move(source), std::move(level), std::move(config),
                                                  approval != nullptr);
    if (!started) co_return fail(started.error().message);
    std::string now = format_timestamp(WallClock::now());
    // The run's own start time is preferred, so createdAt agrees with what get_task reports for
    // the live run later; the clock's time serves when the run is not live here.
    if (auto run = service->live(started->execution_id)) now = run->started_at();
    Json task = task_fields(started->execution_id, "working", now, now);
    task["resultType"] = "task";
    co_return stateless_result(std::move(task));
}

// Looks for the task's state from the most immediate source to the last: the live run, the row in
// a shared store, then the finished log. `form` matters only for a completed task, whose result
// holds the log.
boost::asio::awaitable<std::expected<Json, RpcError>> get_task(std::optional<Json> params,
                                                               std::shared_ptr<Service> service, LogForm form) {
    const std::string* given = text_member(params, "taskId");
    if (!given) co_return std::unexpected(missing_task_id());
    const std::string id = *given;
    // A run that ended without a failure is passed over even if still live, because its result is
    // read from the stored log below. A failed one is answered here with its message.
    if (auto run = service->live(id); run && (!run->ended() || run->failure())) {
        const std::string& started = run->started_at();
        if (auto failure = run->failure()) {
            Json task = task_fields(id, "failed", started, started);
            task["error"] = Json{{"code", -32603}, {"message", *failure}};
            co_return stateless_result(std::move(task));
        }
        LiveRun::Progress progress = run->progress();
        // Waiting approvals are reported before progress, so a run with one waiting node reads
        // "input_required" even while its other nodes go on.
        if (Json asks = approval_requests(run->approvals() ? run->approvals()->waiting() : Json::array());
            !asks.empty()) {
            Json task = task_fields(id, "input_required", started, started);
            task["inputRequests"] = std::move(asks);
            task["statusMessage"] = "A node waits for your approval";
            co_return stateless_result(std::move(task));
        }
        Json task = task_fields(id, "working", started, started);
        task["statusMessage"] = std::to_string(progress.finished) + " of " + std::to_string(progress.total) +
                                " nodes finished";
        co_return stateless_result(std::move(task));
    }
    // On a shared store the run's row answers, whichever process runs it.
    if (service->run_table()) {
        auto row = co_await service->run_record(id);
        if (!row) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + row.error(), std::nullopt});
        // A row with an error is answered here whatever its state; a row that is neither queued
        // nor running and has no error falls through to the log, as does an id without a row.
        if (*row && ((*row)->state == RunState::Queued || (*row)->state == RunState::Running || (*row)->error)) {
            // Refers into `row`, which stays in the coroutine's frame, so the record remains valid
            // across the wait below.
            const RunRecord& record = **row;
            const std::string created = format_timestamp(WallClock::time_point(std::chrono::milliseconds(record.created_ms)));
            if (record.error) {
                Json task = task_fields(id, "failed", created, created);
                task["error"] = Json{{"code", -32603}, {"message", *record.error}};
                co_return stateless_result(std::move(task));
            }
            // Its waiting nodes are rows of the store, whichever process runs them.
            auto state = co_await service->open_run_state(record);
            if (!state) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + state.error(), std::nullopt});
            if (Json asks = approval_requests(state->value("waiting_for_approval", Json::array())); !asks.empty()) {
                Json task = task_fields(id, "input_required", created, created);
                task["inputRequests"] = std::move(asks);
                task["statusMessage"] = "A node waits for your approval";
                co_return stateless_result(std::move(task));
            }
            Json task = task_fields(id, "working", created, created);
            task["statusMessage"] = std::to_string(record.nodes_finished) + " of " +
                                    std::to_string(record.nodes_total) + " nodes finished";
            co_return stateless_result(std::move(task));
        }
    }
    std::string key = id;
    auto found = co_await service->find(std::move(key));
    if (!found) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + found.error(), std::nullopt});
    if (found->state != LogLookup::State::Found) co_return std::unexpected(task_not_found(id));
    auto log = read_json(*found->text);
    if (!log) co_return std::unexpected(RpcError{-32603, "Serialization error: " + log.error(), std::nullopt});
    const Json& sys = (*log)["sys"];
    const std::string created = sys.value("timestamp_start", "");
    const std::string ended = sys.value("timestamp_end", "");
    // Checked before completion, since a cancelled run leaves a log too; such a task goes out
    // without a `result`.
    if (was_cancelled(*log)) co_return stateless_result(task_fields(id, "cancelled", created, ended));
    Json task = task_fields(id, "completed", created, ended);
    // The inner wrapping makes the same tool result a direct call would give, the outer one makes
    // the task's answer. A log whose text is longer than `form.summary_above` bytes goes in as a
    // summary with a link.
    task["result"] = stateless_result(log_tool_result(*log, form));
    co_return stateless_result(std::move(task));
}

// The empty success says that the request was taken, not that the run has stopped; get_task shows
// "cancelled" once the finished log carries the reason.
boost::asio::awaitable<std::expected<Json, RpcError>> cancel_task(std::optional<Json> params,
                                                                  std::shared_ptr<Service> service) {
    const std::string* given = text_member(params, "taskId");
    if (!given) co_return std::unexpected(missing_task_id());
    const std::string id = *given;
    if (auto run = service->live(id)) {
        // A run that has ended is left alone, and the caller gets the same empty answer.
        if (!run->ended()) run->cancellation()->cancel();
        co_return stateless_result(Json::object());
    }
    if (service->run_table()) {
        // A flag in the run's row, seen by whichever worker has the run.
        auto cancelled = co_await service->cancel_run(id);
        if (!cancelled) {
            co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + cancelled.error(), std::nullopt});
        }
        // NotFound is not yet an error: a run without a row may still have a log, which the lookup
        // below checks.
        if (*cancelled != CancelAnswer::NotFound) co_return stateless_result(Json::object());
    }
    std::string key = id;
    auto found = co_await service->find(std::move(key));
    if (!found) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + found.error(), std::nullopt});
    if (found->state != LogLookup::State::Found) co_return std::unexpected(task_not_found(id));
    // Finished already: cancelling it changes nothing.
    co_return stateless_result(Json::object());
}

}  // namespace orinth::mcp
