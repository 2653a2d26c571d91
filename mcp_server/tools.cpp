// The four tools: validate, execute, inspect and audit, and the dispatcher that picks one.
#include "mcp_server/tools.hpp"

#include <cstdio>

#include "kernel/audit/audit.hpp"

namespace orinth::mcp {
namespace {

// A text argument is present only as a string member of an object; anything else counts as absent.
const std::string* text_argument(const Json& arguments, std::string_view name) {
    if (!arguments.is_object()) return nullptr;
    auto member = arguments.find(name);
    if (member == arguments.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

boost::asio::awaitable<Result<Json>> execute_tool(Json arguments, std::shared_ptr<Service> service,
                                                  ProgressReport progress, std::shared_ptr<CallControl> control) {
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
    const std::string* level = text_argument(arguments, "safety_level");

    ExecutionConfig config;
    config.progress_stream = stderr;  // stdout carries protocol lines only
    if (progress) {
        config.on_node_done = [progress](const NodeTrace& trace, std::size_t finished,
                                         std::size_t total) {
            progress(finished, total, trace.node + ": " + std::string(trace.status.name()));
        };
    }
    if (control) config.cancellation = control->cancellation;
    // Arguments are named before they go to a coroutine: g++ 12 can destroy a temporary passed to
    // a coroutine twice.
    std::string source = *code;
    std::optional<std::string> level_name;
    if (level) level_name = *level;
    auto run = co_await service->execute_source(std::move(source), std::move(level_name), std::move(config));
    if (!run) co_return fail(run.error().message);
    if (run->store_error) {
        std::fprintf(stderr, "orinth_mcp: the log of %s was not kept: %s\n", run->log.sys.execution_id.c_str(),
                     run->store_error->c_str());
    }
    co_return to_json(run->log);
}

boost::asio::awaitable<Result<Json>> inspect_tool(Json arguments, std::shared_ptr<Service> service) {
    const std::string* id = text_argument(arguments, "execution_id");
    if (!id) co_return fail("Missing 'execution_id' argument");
    std::string key = *id;
    auto found = co_await service->find(std::move(key));
    if (!found) co_return fail("Log store unavailable: " + found.error());
    switch (found->state) {
        case LogLookup::State::Found: {
            auto log = read_json(*found->text);
            if (!log) co_return fail("Serialization error: " + log.error());
            co_return std::move(*log);
        }
        case LogLookup::State::Evicted:
            co_return Json{{"error", std::string(evicted_log_message)}, {"execution_id", *id}};
        case LogLookup::State::NotFound: break;
    }
    co_return Json{{"error", "Execution log not found"}, {"execution_id", *id}};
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

Result<ToolText> validate_tool(const Json& arguments, bool with_compact) {
    const std::string* code = text_argument(arguments, "code");
    if (!code) return fail("Missing 'code' argument");
    auto validation = validate_source(*code);
    ToolText answer;
    if (!validation) {
        Json refused{{"error", validation.error()}, {"valid", false}};
        answer.text = write_json_pretty(refused);
        if (with_compact) answer.compact = write_json(refused);
        return answer;
    }
    answer.text = validation_answer_text(*validation, true, 2);
    if (with_compact) answer.compact = validation_answer_text(*validation, true, 0);
    return answer;
}

boost::asio::awaitable<Result<Json>> handle_tool_call(std::string name, Json arguments,
                                                      std::shared_ptr<Service> service,
                                                      ProgressReport progress,
                                                      std::shared_ptr<CallControl> control) {
    if (name == "orinth_validate") {
        // tools/call takes the answer's text straight from validate_tool; this form is for
        // callers that want the value.
        auto answer = validate_tool(arguments, true);
        if (!answer) co_return fail(answer.error());
        co_return read_json(answer->compact);
    }
    if (name == "orinth_execute") {
        co_return co_await execute_tool(std::move(arguments), std::move(service), std::move(progress),
                                        std::move(control));
    }
    if (name == "orinth_inspect") co_return co_await inspect_tool(std::move(arguments), std::move(service));
    if (name == "orinth_audit") co_return co_await audit_tool(std::move(arguments));
    co_return fail("Unknown tool: " + name);
}

}  // namespace orinth::mcp
