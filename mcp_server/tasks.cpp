// Tasks over the service's background executions: started, read and cancelled by execution id.
#include "mcp_server/tasks.hpp"

#include <cstdio>

#include "kernel/executor/runners.hpp"

namespace orinth::mcp {
namespace {

const std::string* text_member(const std::optional<Json>& object, std::string_view name) {
    if (!object || !object->is_object()) return nullptr;
    auto member = object->find(name);
    if (member == object->end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

RpcError task_not_found(const std::string& id) {
    return RpcError{invalid_params_code, "Task not found", Json{{"taskId", id}}};
}

RpcError missing_task_id() {
    return RpcError{invalid_params_code, "Invalid params: taskId must be a string", std::nullopt};
}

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
    for (const Json& entry : log.value("trace", Json::array())) {
        auto output = entry.find("output");
        if (output != entry.end() && output->is_object() && output->value("reason", "") == cancelled_text) return true;
    }
    return false;
}

}  // namespace

RpcError tasks_not_declared(std::string_view method) {
    return RpcError{-32021,
                    std::string(method) + " requires the request to declare the \"" + std::string(tasks_extension) +
                        "\" extension capability",
                    Json{{"requiredCapabilities", Json{{"extensions", Json{{tasks_extension, Json::object()}}}}}}};
}

boost::asio::awaitable<Result<Json>> start_task(Json arguments, std::shared_ptr<Service> service) {
    const std::optional<Json> given(std::move(arguments));
    const std::string* code = text_member(given, "code");
    if (!code) co_return fail("Missing 'code' argument");
    if (given->is_object()) {
        auto level = given->find("safety_level");
        if (level != given->end() && !level->is_null() && !level->is_string()) {
            co_return fail("Unknown safety level: " + write_json(*level));
        }
    }
    std::optional<std::string> level;
    if (const std::string* named = text_member(given, "safety_level")) level = *named;
    std::string source = *code;
    ExecutionConfig config;
    config.progress_stream = stderr;
    auto started = co_await service->start_source(std::move(source), std::move(level), std::move(config));
    if (!started) co_return fail(started.error().message);
    std::string now = format_timestamp(WallClock::now());
    if (auto run = service->live(started->execution_id)) now = run->started_at();
    Json task = task_fields(started->execution_id, "working", now, now);
    task["resultType"] = "task";
    co_return stateless_result(std::move(task));
}

boost::asio::awaitable<std::expected<Json, RpcError>> get_task(std::optional<Json> params,
                                                               std::shared_ptr<Service> service, LogForm form) {
    const std::string* given = text_member(params, "taskId");
    if (!given) co_return std::unexpected(missing_task_id());
    const std::string id = *given;
    if (auto run = service->live(id); run && (!run->ended() || run->failure())) {
        const std::string& started = run->started_at();
        if (auto failure = run->failure()) {
            Json task = task_fields(id, "failed", started, started);
            task["error"] = Json{{"code", -32603}, {"message", *failure}};
            co_return stateless_result(std::move(task));
        }
        LiveRun::Progress progress = run->progress();
        Json task = task_fields(id, "working", started, started);
        task["statusMessage"] = std::to_string(progress.finished) + " of " + std::to_string(progress.total) +
                                " nodes finished";
        co_return stateless_result(std::move(task));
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
    if (was_cancelled(*log)) co_return stateless_result(task_fields(id, "cancelled", created, ended));
    Json task = task_fields(id, "completed", created, ended);
    task["result"] = stateless_result(log_tool_result(*log, form));
    co_return stateless_result(std::move(task));
}

boost::asio::awaitable<std::expected<Json, RpcError>> cancel_task(std::optional<Json> params,
                                                                  std::shared_ptr<Service> service) {
    const std::string* given = text_member(params, "taskId");
    if (!given) co_return std::unexpected(missing_task_id());
    const std::string id = *given;
    if (auto run = service->live(id)) {
        if (!run->ended()) run->cancellation()->cancel();
        co_return stateless_result(Json::object());
    }
    std::string key = id;
    auto found = co_await service->find(std::move(key));
    if (!found) co_return std::unexpected(RpcError{-32603, "Log store unavailable: " + found.error(), std::nullopt});
    if (found->state != LogLookup::State::Found) co_return std::unexpected(task_not_found(id));
    // Finished already: cancelling it changes nothing.
    co_return stateless_result(Json::object());
}

}  // namespace orinth::mcp
