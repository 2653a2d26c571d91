// The tool table and handle_tool_call, the dispatcher behind `tools/call`.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <optional>

#include "kernel/guest/cancellation.hpp"
#include "kernel/executor/observer.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"
#include "kernel/service/service.hpp"
#include "kernel/executor/trace_context.hpp"

namespace orinth::mcp {

// Told when each node of a running program starts and finishes (from any worker thread).
using ProgressReport = std::shared_ptr<ExecutionObserver>;

// Shared by one running tool call and whoever may cancel it (a notifications/cancelled, the end
// of input); every member may be used from any thread.
struct CallControl {
    std::atomic<bool> cancelled{false};
    // Stops the call's execution (its guests are killed, unfinished nodes end "Cancelled").
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    // The caller's trace position (`_meta.traceparent`); set before the call starts, read only.
    std::optional<TraceParent> trace_parent;
};

// What a tool gives back: a JSON value, or a run that has just finished, whose log goes into the
// answer from its records and its kept text: a log can be many megabytes, and a copy of it as one
// JSON document would be several times that again.
struct ToolValue {
    ToolValue(Json value) : json(std::move(value)) {}  // NOLINT: implicit, as handlers return JSON
    explicit ToolValue(FinishedRun finished) : run(std::move(finished)) {}

    Json json;                      // null when `run` is set
    std::optional<FinishedRun> run;
};

// What one call of a tool gets.
struct ToolCall {
    Json arguments;
    std::shared_ptr<Service> service;
    ProgressReport progress;               // may be empty
    std::shared_ptr<CallControl> control;  // may be null
};

// What a client learns about a tool's effects (from protocol version 2025-03-26 on).
struct ToolHints {
    bool read_only;
    bool destructive;
    bool idempotent;
    bool open_world;
};

// One tool: its catalogue entry and its handler. A new tool is one row of tool_table().
struct Tool {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    Json (*input_properties)();  // the argument schema's "properties"
    std::string_view required;   // the one argument that must be given
    Json (*output_schema)();     // the object a success returns
    ToolHints hints;
    bool long_running;      // may run for long: the stdio loop runs it beside the reading of input
    bool reports_progress;  // tells a caller that asked for progress about each finished node
    boost::asio::awaitable<Result<ToolValue>> (*handler)(ToolCall call);
    bool returns_log = false;  // answers an execution log: summarised when it is large or asked to be
    bool shows_run = false;    // a host with the Apps extension shows its result in the Lens App
    bool app_only = false;     // listed only for a host with the Apps extension, for the App's own calls
};

// A text argument is present only as a string member of an object; anything else counts as absent.
const std::string* text_argument(const Json& arguments, std::string_view name);

// Every tool, in catalogue order.
std::span<const Tool> tool_table();

// The tool that runs a program: with the tasks extension it may run as a task.
inline constexpr std::string_view execute_tool_name = "orinth_execute";

// Re-runs an earlier execution; listed to clients of 2025-06-18 and later.
inline constexpr std::string_view rerun_tool_name = "orinth_rerun";

// The tool named `name` (exact, case-sensitive); null when there is none.
const Tool* find_tool(std::string_view name);

// Runs the tool `name` (exact, case-sensitive) with `arguments`. A success carries the tool's value;
// an error carries the text that the client reads after "Error: ". `progress` may be empty; only
// the execute tool reports progress.
boost::asio::awaitable<Result<ToolValue>> handle_tool_call(std::string name, Json arguments,
                                                      std::shared_ptr<Service> service,
                                                      ProgressReport progress,
                                                      std::shared_ptr<CallControl> control = nullptr);

// What the validate tool found: the program's validation, or the parser's message with its hint.
using ValidateFinding = std::expected<Validation, ParseRejection>;

// The validate tool alone; it never suspends, so the dispatcher calls it directly. Fails only for
// a call without code.
Result<ValidateFinding> validate_tool(const Json& arguments, const Service& service);

// The validate tool's answer for what it found, written straight from the program tree: the
// validation answer with the program, or {"error", "hint" when there is one, "valid": false}.
void write_validate_answer(JsonWriter& out, const ValidateFinding& found);

}  // namespace orinth::mcp
