// The endpoint handlers: thin calls into the kernel with fixed status codes and error texts.
#include "api_server/handlers.hpp"

#include <cstdio>
#include <exception>
#include <variant>

#include "api_server/syntax_reference.hpp"
#include "kernel/ast/enums.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {
namespace {

Json error_object(std::string message) {
    return Json::object({{"error", std::move(message)}});
}

// The log as the answer carries it. Converting a log the engine produced does not fail, but the
// answer must still be well-formed if it ever does (the log is kept in the store either way).
Json log_to_answer(const ExecutionLog& log) {
    try {
        return to_json(log);
    } catch (const std::exception&) {
        return error_object("serialization failed");
    }
}

}  // namespace

ApiAnswer json_answer(unsigned status, const Json& value) {
    return ApiAnswer{status, "application/json", write_json(value)};
}

ApiAnswer handle_health() {
    return json_answer(200, Json::object({{"service", "orinth-kernel"},
                                          {"status", "ok"},
                                          {"version", "0.3.0"}}));
}

ApiAnswer handle_grammar() {
    return json_answer(200, syntax_reference());
}

ApiAnswer handle_ui() {
    return ApiAnswer{200, "text/html; charset=utf-8", std::string(LENS_HTML)};
}

ApiAnswer handle_validate(const ValidateRequest& request) {
    auto program = parse_orinth(request.code);
    if (!program) {
        return json_answer(400, Json::object({{"error", program.error()}, {"valid", false}}));
    }
    // Only action nodes that stand directly in a root's block list count; nodes inside a parallel
    // block do not.
    std::uint64_t action_nodes = 0;
    for (const auto& root : program->roots) {
        for (const auto& block : root.blocks) {
            if (std::holds_alternative<ActionNode>(block)) ++action_nodes;
        }
    }
    Json answer = Json::object({{"action_nodes", action_nodes},
                                {"roots", static_cast<std::uint64_t>(program->roots.size())},
                                {"valid", true}});
    // Only when there is something to say: a clean program's answer stays as it always was.
    if (auto warnings = lint(*program); !warnings.empty()) answer["warnings"] = to_json(warnings);
    return json_answer(200, std::move(answer));
}

boost::asio::awaitable<ApiAnswer> handle_execute(ExecuteRequest request, ApiState state) {
    // The level is checked before the source is even parsed.
    std::string level_text = request.safety_level.value_or("l2");
    auto level = SafetyLevel::from_str(level_text);
    if (!level) co_return json_answer(400, error_object("Unknown safety level: " + level_text));

    auto program = parse_orinth(request.code);
    if (!program) co_return json_answer(400, error_object("Parse error: " + program.error()));

    ExecutionConfig config;
    config.registry_check = true;
    config.auto_approve = *level;
    config.progress_stream = stdout;
    Result<ExecutionLog> log = fail("");
    try {
        log = co_await execute_with_config(*std::move(program), std::move(config));
    } catch (const std::exception& error) {
        log = fail(error.what());
    }
    if (!log) co_return json_answer(500, error_object("Execution error: " + log.error()));

    std::string execution_id = log->sys.execution_id;
    Json answer = log_to_answer(*log);
    co_await state.insert(std::move(execution_id), *std::move(log));
    co_return json_answer(200, answer);
}

boost::asio::awaitable<ApiAnswer> handle_inspect(InspectRequest request, ApiState state) {
    std::function<Json(const ExecutionLog&)> convert = log_to_answer;
    auto found = co_await state.lookup(request.execution_id, std::move(convert));
    if (!found) {
        co_return json_answer(404, Json::object({{"error", "Execution log not found"},
                                                 {"execution_id", request.execution_id}}));
    }
    co_return json_answer(200, *found);
}

}  // namespace orinth
