// The four tools: validate, execute, inspect and audit, and the dispatcher that picks one.
#include "mcp_server/tools.hpp"

#include <cstdio>
#include <variant>

#include "kernel/ast/enums.hpp"
#include "kernel/audit/audit.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth::mcp {
namespace {

// A text argument is present only as a string member of an object; anything else counts as absent.
const std::string* text_argument(const Json& arguments, std::string_view name) {
    if (!arguments.is_object()) return nullptr;
    auto member = arguments.find(name);
    if (member == arguments.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

boost::asio::awaitable<Result<Json>> execute_tool(Json arguments, std::shared_ptr<McpState> state,
                                                  ProgressReport progress) {
    const std::string* code = text_argument(arguments, "code");
    if (!code) co_return fail("Missing 'code' argument");
    // A level that is given must name one: a number or an object is refused, never read as the
    // default (which is looser than the strictest levels a caller may have meant).
    if (arguments.is_object()) {
        auto given = arguments.find("safety_level");
        if (given != arguments.end() && !given->is_null() && !given->is_string()) {
            co_return fail("Unknown safety level: " + write_json(*given));
        }
    }
    const std::string* level_text = text_argument(arguments, "safety_level");
    std::string_view level_name = level_text ? std::string_view(*level_text) : "l2";
    auto level = SafetyLevel::from_str(level_name);
    if (!level) co_return fail("Unknown safety level: " + std::string(level_name));

    auto program = parse_orinth(*code);
    if (!program) co_return fail("Parse error: " + program.error());

    ExecutionConfig config;
    config.registry_check = true;
    config.auto_approve = *level;
    config.progress_stream = stderr;  // stdout carries protocol lines only
    if (progress) {
        config.on_node_done = [progress](const NodeTrace& trace, std::size_t finished,
                                         std::size_t total) {
            progress(finished, total, trace.node + ": " + trace.status);
        };
    }
    OrinthProgram owned = std::move(*program);
    auto log = co_await execute_with_config(std::move(owned), std::move(config));
    if (!log) co_return fail("Execution error: " + log.error());

    std::string execution_id = log->sys.execution_id;
    auto json = log_to_json(*log);
    if (!json) co_return fail("Serialization error: " + json.error());
    co_await state->insert(std::move(execution_id), std::move(*log));
    co_return std::move(*json);
}

boost::asio::awaitable<Result<Json>> inspect_tool(Json arguments, std::shared_ptr<McpState> state) {
    const std::string* id = text_argument(arguments, "execution_id");
    if (!id) co_return fail("Missing 'execution_id' argument");
    std::string key = *id;
    auto found = co_await state->find_json(std::move(key));
    if (!found) co_return Json{{"error", "Execution log not found"}, {"execution_id", *id}};
    if (!*found) co_return fail("Serialization error: " + found->error());
    co_return std::move(**found);
}

boost::asio::awaitable<Result<Json>> audit_tool(Json arguments) {
    const std::string* log = text_argument(arguments, "execution_log");
    if (!log) co_return fail("Missing 'execution_log' argument");
    std::string text = *log;
    auto report = co_await audit(std::move(text));
    if (!report) co_return fail("Audit failed: " + report.error());
    co_return Json{{"report", std::move(*report)}};
}

}  // namespace

Result<Json> validate_tool(const Json& arguments) {
    const std::string* code = text_argument(arguments, "code");
    if (!code) return fail("Missing 'code' argument");
    auto program = parse_orinth(*code);
    if (!program) return Json{{"error", program.error()}, {"valid", false}};

    // Only action nodes listed directly in a root count; those inside parallel blocks do not.
    std::uint64_t action_nodes = 0;
    for (const RootBlock& root : program->roots) {
        for (const Block& block : root.blocks) {
            if (std::holds_alternative<ActionNode>(block)) ++action_nodes;
        }
    }
    Json answer{{"action_nodes", action_nodes},
                {"program", to_json(*program)},
                {"roots", static_cast<std::uint64_t>(program->roots.size())},
                {"valid", true}};
    // Only when there is something to say: a clean program's answer stays as it always was.
    if (auto warnings = lint(*program); !warnings.empty()) answer["warnings"] = to_json(warnings);
    return answer;
}

boost::asio::awaitable<Result<Json>> handle_tool_call(std::string name, Json arguments,
                                                      std::shared_ptr<McpState> state,
                                                      ProgressReport progress,
                                                      std::shared_ptr<CallControl> control) {
    (void)control;
    if (name == "orinth_validate") co_return validate_tool(arguments);
    if (name == "orinth_execute") {
        co_return co_await execute_tool(std::move(arguments), std::move(state), std::move(progress));
    }
    if (name == "orinth_inspect") co_return co_await inspect_tool(std::move(arguments), std::move(state));
    if (name == "orinth_audit") co_return co_await audit_tool(std::move(arguments));
    co_return fail("Unknown tool: " + name);
}

}  // namespace orinth::mcp
