// Tool results as a client reads them: the answer as text (and structured from 2025-06-18 on), and
// for a large execution log a summary with a link to the whole log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/service/service.hpp"
#include "kernel/util/result.hpp"
#include "mcp_server/protocol_version.hpp"

namespace orinth::mcp {

// The address under which resources/read gives a kept log: "orinth://executions/<id>".
std::string execution_uri(std::string_view execution_id);
inline constexpr std::string_view execution_uri_prefix = "orinth://executions/";

// The MCP tool result around a tool's outcome: its JSON as indented text, or "Error: " + message
// with `isError`. From 2025-06-18 on a success also goes out as structured content.
Json tool_result(const Result<Json>& outcome, ProtocolVersion version);

// How a log goes out: whole, or summarised when the caller asked for it or, on the stateless era,
// when its text would be longer than `summary_above` bytes.
struct LogForm {
    ProtocolVersion version;
    std::size_t summary_above;
    bool summary_asked = false;
};

// The tool result for an execution log (execute, inspect): the whole log, or its summary and a
// `resource_link` to the log.
Json log_tool_result(const Json& log, const LogForm& form);

// The same result for a run that has just finished, appended to `line` (wrapped as the stateless
// era wants it when `form` speaks it): the same bytes as the log's JSON form would give, written
// from the log's records and its compact text.
void append_log_result(std::string& line, const FinishedRun& run, const LogForm& form);

// What a summary keeps of a log: `sys`, `telemetry`, the count of trace entries by status, the
// entries that did not complete (node, status and why), and `log_uri`.
Json log_summary(const Json& log);
Json log_summary(const ExecutionLog& log);

// Whether a tool's value is an execution log (an inspect that found nothing is not).
bool is_execution_log(const Json& value);

}  // namespace orinth::mcp
