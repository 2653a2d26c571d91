// The MCP answer of a finished run, written from the log's records: byte for byte the answer made
// from the log's JSON document, in every protocol version, whole or summarised.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "kernel/executor/log.hpp"
#include "mcp_server/envelope.hpp"
#include "mcp_server/results.hpp"

namespace orinth::mcp {
namespace {

NodeTrace entry(std::string node, NodeStatus status, Json output) {
    NodeTrace trace;
    trace.node = std::move(node);
    trace.intent = "transform";
    trace.safety = "L1";
    trace.status = status;
    trace.duration_ms = 3;
    trace.output = std::move(output);
    return trace;
}

// A log with what the writer treats apart: text that needs escapes (quotes, line breaks, control
// characters, non-ASCII), a failed entry with its error, an entry kept from an earlier attempt, an
// entry reused from an earlier run, and warnings.
ExecutionLog sample_log() {
    ExecutionLog log;
    log.warnings = {"input $unused is read by no node"};
    log.sys.execution_id = "exe_0d3c";
    log.sys.timestamp_start = "2027-01-03T00:00:00+00:00";
    log.sys.timestamp_end = "2027-01-03T00:00:01.250+00:00";
    log.sys.global_status = "PARTIAL_FAILURE";
    log.telemetry = Telemetry{.total_duration_ms = 1250, .nodes_executed = 4, .nodes_failed = 1};
    const Json text = "line \"one\"\n\tline two \x01 \xC3\xA9\xE2\x82\xAC \\ end";
    NodeTrace first = entry("0x01", NodeStatus::Completed, Json{{"rows", Json::array({1, -2, 2.5, text})}});
    first.code = "print(\"hi\")\n";
    first.inputs = Json{{"$in", text}};
    first.guest_stderr = "warning: \x1b[1mbold\x1b[0m";
    log.ledger.emplace("$rows", first.output);
    log.trace.push_back(std::move(first));
    log.trace.push_back(entry("0x02", NodeStatus::ExecError, Json{{"error", "Python execution failed:\nTraceback"}}));
    NodeTrace kept = entry("0x03", NodeStatus::Completed, nullptr);
    kept.kept = std::make_shared<const Json>(Json{{"node", "0x03"}, {"output", "earlier"}, {"status", "COMPLETED"}});
    log.trace.push_back(std::move(kept));
    NodeTrace reused = entry("0x04", NodeStatus::Completed, nullptr);
    reused.reused_from = "exe_earlier";
    reused.reused_entry = Json{{"node", "0x04"}, {"output", Json{{"error", "denied"}}}, {"status", "BLOCKED"}};
    log.trace.push_back(std::move(reused));
    log.ledger.emplace("$text", text);
    return log;
}

// The answer as the handlers wrote it from the log's JSON document.
std::string from_document(const ExecutionLog& log, const LogForm& form) {
    Json result = log_tool_result(to_json(log), form);
    std::string line;
    append_json(line, form.version >= ProtocolVersion::V2026_07_28 ? stateless_result(std::move(result)) : result);
    return line;
}

TEST(McpLogResult, RecordsGiveTheBytesOfTheDocument) {
    ExecutionLog log = sample_log();
    const std::size_t indented = write_log_json(log, 2).size();
    for (ProtocolVersion version : {ProtocolVersion::V2024_11_05, ProtocolVersion::V2025_03_26,
                                    ProtocolVersion::V2025_06_18, ProtocolVersion::V2025_11_25,
                                    ProtocolVersion::V2026_07_28}) {
        // Summary thresholds on both sides of the indented text's length, and exactly at it.
        for (std::size_t above : {std::size_t{64}, indented - 1, indented, std::size_t{1} << 20}) {
            for (bool summary : {false, true}) {
                for (bool with_text : {true, false}) {
                    const LogForm form{version, above, summary};
                    FinishedRun run{sample_log(), nullptr, std::nullopt};
                    if (with_text) run.text = std::make_shared<const std::string>(write_log_json(run.log));
                    std::string line;
                    append_log_result(line, run, form);
                    EXPECT_EQ(line, from_document(log, form))
                        << "version " << static_cast<int>(version) << ", summary above " << above
                        << (summary ? ", summary asked" : "") << (with_text ? ", kept text" : "");
                }
            }
        }
    }
}

// The summary lists every entry that did not complete, whichever form the entry takes.
TEST(McpLogResult, SummaryFromRecordsNamesWhatDidNotComplete) {
    const Json summary = log_summary(sample_log());
    EXPECT_EQ(summary["status_counts"], (Json{{"BLOCKED", 1}, {"COMPLETED", 2}, {"EXEC_ERROR", 1}}));
    EXPECT_EQ(summary["not_completed"],
              (Json::array({Json{{"error", "Python execution failed:\nTraceback"}, {"node", "0x02"}, {"status", "EXEC_ERROR"}},
                            Json{{"error", "denied"}, {"node", "0x04"}, {"status", "BLOCKED"}}})));
    EXPECT_EQ(summary["log_uri"], "orinth://executions/exe_0d3c");
}

}  // namespace
}  // namespace orinth::mcp
