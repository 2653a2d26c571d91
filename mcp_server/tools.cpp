// The tools (validate, execute, audit, inspect, and the Lens App's live and approve) as rows of one
// table, and the dispatcher that picks one.
#include "mcp_server/tools.hpp"

#include <array>
#include <cstdio>

#include "kernel/audit/audit.hpp"
#include "mcp_server/lens_app.hpp"
#include "mcp_server/output_schemas.hpp"
#include "kernel/service/run_options.hpp"

namespace orinth::mcp {
namespace {


// Runs MCP tool calls by way of a constant table that pairs each tool name with its schema
// builders, its hints and the coroutine that does the work. A call enters through
// handle_tool_call, which packs arguments, service, observer and control into one ToolCall and
// awaits the handler of the matching row. The handlers here read their text arguments through
// text_argument, leave the work to the shared Service or to a kernel function, and answer a
// ToolValue: JSON, or a finished run. A failed Result carries only text for the client. The table
// is constant, so no state is kept here between calls.
boost::asio::awaitable<Result<ToolValue>> execute_tool(ToolCall call) {
    const Json& arguments = call.arguments;
    const ProgressReport& progress = call.progress;
    const std::string* code = text_argument(arguments, "code");
    if (!code) co_return fail("Missing 'code' argument");
    // A level that is given must name one: a number or an object is refused, never read as the
    // default (which is looser than the strictest levels a caller may have meant).
    if (arguments.is_object()) {
        // text_argument gives null both for a missing level and for one of the wrong type, so this
        // raw lookup tells them apart. {"safety_level": 3} fails with "Unknown safety level: 3"; a
        // JSON null goes on as if no level were given.
        auto given = arguments.find("safety_level");
        if (given != arguments.end() && !given->is_null() && !given->is_string()) {
            co_return fail("Unknown safety level: " + write_json(*given));
        }
    }
    // After the check above, null means that no level was given. The spelling of a given level is
    // not judged here; it goes to execute_source as it stands.
    const std::string* level = text_argument(arguments, "safety_level");
    auto options = read_run_options(arguments);
    if (!options) co_return fail(options.error());

    ExecutionConfig config;
    // The options go in first, so the stream, observer and cancellation set below hold whatever
    // apply_to wrote.
    options->apply_to(config);
    config.progress_stream = stderr;  // stdout carries protocol lines only
    config.observer = std::move(progress);
    // The control may be null, as it is by default in handle_tool_call; the config then keeps the
    // cancellation and trace parent it was made with. Otherwise the pointer is shared, so a cancel
    // from another thread reaches this run.
    if (call.control) {
        config.cancellation = call.control->cancellation;
        config.trace_parent = call.control->trace_parent;
    }
    // Arguments are named before they go to a coroutine: g++ 12 can destroy a temporary passed to
    // a coroutine twice.
    std::string source = *code;
    // An owned copy, because `level` points into the call's arguments. It stays nullopt when no
    // level was given, which leaves the choice to the service.
    std::optional<std::string> level_name;
    if (level) level_name = *level;
    auto run = co_await call.service->execute_source(std::move(source), std::move(level_name), std::move(config));
    if (!run) co_return fail(run.error().message);
    // A log that could not be stored does not fail the call: the program has run, and the client
    // still gets its log from `run`. Only the operator is told, on stderr.
    if (run->store_error) {
        std::fprintf(stderr, "orinth_mcp: the log of %s was not kept: %s\n", run->log.sys.execution_id.c_str(),
                     run->store_error->c_str());
    }
    co_return ToolValue(*std::move(run));
}

// Needs both the id and the starting point, and passes `from` on as plain text: whether it is
// "failed" or names a node is not decided here. An absent code or level leaves its field of the
// request unset.
boost::asio::awaitable<Result<ToolValue>> rerun_tool(ToolCall call) {
    const Json& arguments = call.arguments;
    const std::string* id = text_argument(arguments, "execution_id");
    if (!id) co_return fail("Missing 'execution_id' argument");
    const std::string* from = text_argument(arguments, "from");
    if (!from) co_return fail("Missing 'from' argument");
    auto options = read_run_options(arguments);
    if (!options) co_return fail(options.error());
    // The initialisers are positional, so a change to the order of RerunRequest's fields must be
    // matched here. Code and level are set by name below when they are given.
    RerunRequest request{*id, std::nullopt, *from, std::nullopt, std::nullopt, *std::move(options)};
    if (const std::string* code = text_argument(arguments, "code")) request.code = *code;
    if (const std::string* level = text_argument(arguments, "safety_level")) request.safety_level = *level;

    ExecutionConfig config;
    config.progress_stream = stderr;  // stdout carries protocol lines only
    // `call` is this coroutine's own parameter and its observer is not read again, so it can be
    // moved out.
    config.observer = std::move(call.progress);
    if (call.control) config.cancellation = call.control->cancellation;
    auto run = co_await call.service->rerun(std::move(request), std::move(config));
    if (!run) co_return fail(run.error().message);
    co_return ToolValue(*std::move(run));
}

// Tells two kinds of failure apart. A missing argument, an unavailable store or unreadable text is
// a tool error; an id without a readable log is a successful answer whose JSON holds "error" and
// the id asked for.
boost::asio::awaitable<Result<ToolValue>> inspect_tool(ToolCall call) {
    const std::string* id = text_argument(call.arguments, "execution_id");
    if (!id) co_return fail("Missing 'execution_id' argument");
    std::string key = *id;
    auto found = co_await call.service->find(std::move(key));
    if (!found) co_return fail("Log store unavailable: " + found.error());
    switch (found->state) {
        case LogLookup::State::Found: {
            // The lookup hands the log back as text, while this tool answers a value, so the text
            // is parsed here.
            auto log = read_json(*found->text);
            if (!log) co_return fail("Serialization error: " + log.error());
            co_return std::move(*log);
        }
        // Kept apart from NotFound, so that a client can tell a log that was dropped from an id
        // the store does not know.
        case LogLookup::State::Evicted:
            co_return Json{{"error", std::string(evicted_log_message)}, {"execution_id", *id}};
        case LogLookup::State::NotFound: break;
    }
    co_return Json{{"error", "Execution log not found"}, {"execution_id", *id}};
}

// The log must arrive as a string: a JSON object counts as missing. Its text is not parsed here
// but goes to the audit as it is, and the report comes back under the single member "report".
boost::asio::awaitable<Result<ToolValue>> audit_tool(ToolCall call) {
    const std::string* log = text_argument(call.arguments, "execution_log");
    if (!log) co_return fail("Missing 'execution_log' argument");
    std::string text = *log;
    auto report = co_await audit(call.service->engine().config(), std::move(text));
    if (!report) co_return fail("Audit failed: " + report.error());
    co_return Json{{"report", std::move(*report)}};
}

// tools/call writes the validate answer's text straight into its response line; this form is for
// callers that want the value.
boost::asio::awaitable<Result<ToolValue>> validate_handler(ToolCall call) {
    // The outer Result fails only when there is no code. A program that does not parse is still a
    // finding and continues below as an ordinary answer.
    auto found = validate_tool(call.arguments, *call.service);
    if (!found) co_return fail(found.error());
    std::string compact;
    JsonWriter out(compact, 0);
    // Writing the answer and reading it back costs a parse, but leaves its shape to the one writer
    // that the direct path uses too.
    write_validate_answer(out, *found);
    co_return read_json(compact);
}

Json string_property(const char* description) {
    return Json{{"description", description}, {"type", "string"}};
}

Json validate_arguments() { return Json{{"code", string_property("The Orinth code to validate")}}; }

Json execute_arguments() {
    Json safety_level = string_property("Maximum auto-approved safety level: l0, l1, l2 (default), l3, l4");
    // This default only informs the client. When no level is given, execute_tool passes none on.
    safety_level["default"] = "l2";
    return Json{{"code", string_property("The Orinth code to execute")}, {"safety_level", std::move(safety_level)}};
}

Json rerun_arguments() {
    // Starting from execute's properties keeps one description of safety_level for both tools.
    // Code is described anew because it may be omitted here.
    Json arguments = execute_arguments();
    arguments.erase("code");
    arguments["code"] = string_property("The program as it is now; omitted: the one the earlier run ran");
    arguments["execution_id"] = string_property("The id of the earlier run");
    arguments["from"] = string_property(
        "A node id (that node and what depends on it run again) or \"failed\" (what did not complete, and what "
        "depends on it); every other node's result is taken from the earlier run");
    return arguments;
}

Json audit_arguments() {
    return Json{{"execution_log",
                 string_property("The execution log JSON string (output of orinth_execute, serialized)")}};
}

Json inspect_arguments() {
    return Json{{"execution_id", string_property("The execution ID from a previous orinth_execute call")}};
}

Json live_arguments() {
    return Json{{"execution_id", string_property("The execution to show: its live state while it runs, its log after")}};
}

Json approve_arguments() {
    Json decision = string_property("allow or deny");
    decision["enum"] = Json::array({"allow", "deny"});
    return Json{{"decision", std::move(decision)},
                {"execution_id", string_property("The running execution")},
                {"node", string_property("The node that waits for approval")},
                {"note", string_property("Why, for the node's trace entry")}};
}

// Promises no more than an object, for the two app tools; a live answer, for one, can be a state
// or a whole log.
Json loose_object() { return Json{{"type", "object"}}; }

// Row order is catalogue order. The two booleans before a handler are long_running and
// reports_progress; those after it are returns_log, shows_run and app_only, which stay false when
// left out, as in the audit row. The size is written out, so a new row needs a larger number; a
// number too large would add rows with empty names and null handlers.
constexpr std::array<Tool, 7> tools = {{
    {"orinth_validate", "Validate Orinth code",
     "Validate Orinth (.orn) code without executing it. Returns parse results and identified issues.",
     validate_arguments, "code", validation_schema,
     ToolHints{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}, false, false,
     validate_handler},
    {"orinth_execute", "Execute Orinth code",
     "Execute Orinth (.orn) code. Parses, validates safety levels, runs guest language code in "
     "sandboxes, and returns a structured execution log with the state ledger.",
     execute_arguments, "code", execution_schema,
     ToolHints{.read_only = false, .destructive = true, .idempotent = false, .open_world = true}, true, true,
     execute_tool, true, true},
    // Audit sends the log to a hosted model.
    {"orinth_audit", "Audit an execution log",
     "Audit an Orinth execution log with Claude. Returns a structured natural-language report: "
     "what ran, what succeeded, what was self-healed, and what was blocked by safety gates. Use "
     "after orinth_execute to close the AI-to-AI loop.",
     audit_arguments, "execution_log", audit_schema,
     ToolHints{.read_only = true, .destructive = false, .idempotent = false, .open_world = true}, true, false,
     audit_tool},
    {"orinth_inspect", "Inspect an execution log",
     "Inspect a previous execution log by its ID. Returns the full trace, ledger state, and telemetry.",
     inspect_arguments, "execution_id", inspection_schema,
     ToolHints{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}, false, false,
     inspect_tool, true, true},
    // The Lens App follows a run and answers its approvals through these two.
    {"orinth_live", "Follow an execution",
     "The live state of an execution started in the background (its plan, finished nodes and the nodes "
     "waiting for approval), or its log once it has finished.",
     live_arguments, "execution_id", loose_object,
     ToolHints{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}, false, false,
     live_tool, false, false, true},
    {"orinth_approve", "Answer an approval",
     "Allow or deny a node of a running execution that waits for a person's approval; each node is answered once.",
     approve_arguments, "node", loose_object,
     ToolHints{.read_only = false, .destructive = false, .idempotent = false, .open_world = false}, false, false,
     approve_tool, false, false, true},
    {rerun_tool_name, "Re-run an execution",
     "Run a previous execution's program again from one node (that node and everything depending on it) or "
     "from what failed, taking every other node's result from the earlier run. Returns the new execution log.",
     rerun_arguments, "execution_id", execution_schema,
     ToolHints{.read_only = false, .destructive = true, .idempotent = false, .open_world = true}, true, true,
     rerun_tool, true, true},
}};

}  // namespace

// The pointer refers into `arguments` and is valid only while that value lives unchanged. An empty
// string counts as present: {"code": ""} gives a pointer, {"code": 5} gives null.
const std::string* text_argument(const Json& arguments, std::string_view name) {
    if (!arguments.is_object()) return nullptr;
    auto member = arguments.find(name);
    if (member == arguments.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

Result<ValidateFinding> validate_tool(const Json& arguments, const Service& service) {
    const std::string* code = text_argument(arguments, "code");
    if (!code) return fail("Missing 'code' argument");
    auto validated = validate_source(*code, service.lint_options());
    // std::unexpect puts the rejection in the error side of the inner ValidateFinding, so the
    // outer Result remains a success.
    if (!validated) return ValidateFinding(std::unexpect, reject_source(*code, std::move(validated.error())));
    // The whole argument object is needed here, as validate_source saw only the code.
    add_request_warnings(*validated, arguments);
    return ValidateFinding(std::move(*validated));
}

void write_validate_answer(JsonWriter& out, const ValidateFinding& found) {
    if (found) {
        write_validation_answer(out, *found, true);
        return;
    }
    write_rejection_answer(out, found.error());
}

std::span<const Tool> tool_table() { return tools; }

// The result points into the static table, so it stays valid for the life of the program and is
// not the caller's to free.
const Tool* find_tool(std::string_view name) {
    for (const Tool& tool : tools)
        if (tool.name == name) return &tool;
    return nullptr;
}

// Everything is taken by value, so the coroutine owns it across suspensions. An unknown name is
// refused before any of it is moved.
boost::asio::awaitable<Result<ToolValue>> handle_tool_call(std::string name, Json arguments,
                                                           std::shared_ptr<Service> service,
                                                           ProgressReport progress,
                                                           std::shared_ptr<CallControl> control) {
    const Tool* tool = find_tool(name);
    if (tool == nullptr) co_return fail("Unknown tool: " + name);
    ToolCall call{std::move(arguments), std::move(service), std::move(progress), std::move(control)};
    co_return co_await tool->handler(std::move(call));
}

}  // namespace orinth::mcp
