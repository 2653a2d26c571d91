// The execution log: its records, their JSON form, and the clock and id helpers that fill them.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/executor/approval.hpp"
#include "kernel/guest/outcome.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/shared_json.hpp"
#include "kernel/util/boxed.hpp"

namespace orinth {

inline constexpr std::string_view host_agent_name = "Orinth_Kernel_v0.3";

struct ValidationResult {
    std::string assertion;  // text form of the assertion's condition
    bool passed = false;
    std::string action;     // "HALT", "RETRY" or "WARN"
    // For people: the condition as the program states it, "source", and the value of each address
    // it read when it was checked, "reads" (large ones cut as inputs are; left out when it read none).
    std::string source;
    Json reads = Json::object();
};

// One attempt of a node's code that crashed and was run again (`_retries`): which attempt, its
// error and the pause before the next one.
struct RetryRecord {
    std::uint32_t attempt = 0;
    std::string error;
    std::uint64_t backoff_ms = 0;
};

// A run holds one entry per node, and each moves a few times on its way into the log: the members
// that few entries have are boxed (a pointer's size when empty).
struct NodeTrace {
    std::string node;
    std::string intent;     // empty when the node has none
    std::string safety;     // display label of the declared level
    NodeStatus status = NodeStatus::Error;
    std::uint64_t duration_ms = 0;  // of the last attempt
    SharedJson output;  // shared with the ledger entries it was written to
    std::vector<ValidationResult> validation_results;
    // The optional members: left out of the JSON when empty.
    std::vector<std::string> depends_on;
    Boxed<std::string> osl_match;
    std::vector<std::string> osl_warnings;
    std::vector<std::string> heal_log;
    // What a viewer needs to show what flowed and when; also left out when empty.
    Json inputs = Json::object();  // resolved input values by address, large ones cut (input_preview)
    std::string code;              // the node's guest code as written in the program
    std::optional<std::uint64_t> start_offset_ms;  // start of the last attempt, from the execution's start
    Boxed<std::string> healed_code;  // the code of the last attempt, when healing gave it
    // What the guest of the last attempt wrote on standard error when it ran to its end (a failed
    // guest's error output is in its message instead), as stderr_for_trace gives it: "stderr".
    std::string guest_stderr;
    // For a node that went out through an egress proxy: what it allowed, reached and refused
    // (EgressProxy::report); null otherwise, and then not part of the JSON.
    Json egress;
    // How a person answered when the node was above the ceiling and the execution asked: "approval".
    Boxed<ApprovalDecision> approval;
    // The level the sandbox held the node's guest to, when it is not the one `safety` shows (a node
    // that declares none runs at the caller's ceiling): "sandbox_level".
    Boxed<std::string> sandbox_level;
    // The crashed attempts that `_retries` ran again, in order ("retries"; left out when empty).
    std::vector<RetryRecord> retries;
    // In a re-run, the id of the earlier run whose entry stands for this node (the entry, as that
    // run logged it, is `reused_entry`); its JSON is that entry with "reused_from" added.
    std::string reused_from;
    Json reused_entry;
    // For a node the cache covers: "hit" (the guest did not run; `cached_from` names the execution
    // whose result it took) or "miss"; empty otherwise, and then not part of the JSON.
    std::string cache;
    std::string cached_from;
    // Not part of the JSON: the node's outcome, how its guest failed when it did (the message is
    // also output["error"]), and when its last attempt started.
    bool failed = false;
    Boxed<GuestFailure> guest_failure;
    std::chrono::system_clock::time_point started{};
    // A node an earlier attempt of a resumed run finished: its entry exactly as it was kept, which
    // is then its JSON form.
    std::shared_ptr<const Json> kept = {};
};

// Input values whose compact JSON text is longer than this are cut in the trace entry.
inline constexpr std::size_t input_preview_bytes = 256;

// `value` itself when its compact JSON text is at most `input_preview_bytes` long; otherwise the
// marker object {"_orn_cut": <bytes of the whole text>, "preview": <its first bytes, cut on a
// character boundary>}. The ledger keeps the whole value; the trace only shows what went in.
Json input_preview(const Json& value);
// The same from the value's compact JSON text, when the caller has it already.
Json input_preview(const Json& value, std::string_view text);

// A guest's standard error is kept in its trace entry up to this many bytes.
inline constexpr std::size_t trace_stderr_bytes = 64 * 1024;

// `text` (valid UTF-8) without trailing white space; when longer than trace_stderr_bytes, its first
// bytes up to there (cut on a character boundary) and a last line saying it was cut: "\n… cut: the
// first 65536 of 70000 bytes are shown".
std::string stderr_for_trace(std::string_view text);

struct SysInfo {
    std::string execution_id;
    std::string host_agent{host_agent_name};
    std::string timestamp_start;
    std::string timestamp_end;
    std::string global_status;  // "SUCCESS" or "PARTIAL_FAILURE"
    // How many times the run was taken over by another worker; absent when never.
    std::optional<std::uint64_t> resumed = {};
    // A re-run names the run it repeats and where from: {"execution_id": …, "from": "0x08"}.
    std::optional<Json> rerun_of = {};
};

struct Telemetry {
    std::uint64_t total_duration_ms = 0;
    std::uint64_t nodes_executed = 0;
    std::uint64_t nodes_failed = 0;
};

struct ExecutionLog {
    // What the run was asked that it could not use (an input no node reads); the member is left
    // out of the JSON when there is none.
    std::vector<std::string> warnings;
    SysInfo sys;
    LedgerValues ledger;  // the final ledger, its values shared with the outputs that wrote them
    std::vector<NodeTrace> trace;
    Telemetry telemetry;
};

Json to_json(const ValidationResult& result);
Json to_json(const NodeTrace& trace);
Json to_json(const SysInfo& sys);
Json to_json(const Telemetry& telemetry);
Json to_json(const ExecutionLog& log);
// The final ledger as one JSON object (a copy of every value).
Json ledger_json(const LedgerValues& ledger);

// The log's JSON text, the same bytes as write_json (indent 0) or write_json_pretty (indent 2) of
// to_json(log), written from the records where they lie: the ledger and the outputs, which hold
// nearly all of a large log, are never copied into a document first.
std::string write_log_json(const ExecutionLog& log, int indent = 0);
// The same text written by `out` (which may write it as the content of a JSON string).
void write_log(JsonWriter& out, const ExecutionLog& log);

using WallClock = std::chrono::system_clock;

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that hold
// the time exactly: "2024-05-01T12:00:00.250+00:00".
std::string format_timestamp(WallClock::time_point time);

// Whole milliseconds from `start` to `end`; 0 when the wall clock stepped back in between (a
// duration is never negative and never wraps around).
std::uint64_t whole_ms_between(WallClock::time_point start, WallClock::time_point end);

// "exe_" + a new random version 4 UUID, lower-case with hyphens.
std::string new_execution_id();

}  // namespace orinth
