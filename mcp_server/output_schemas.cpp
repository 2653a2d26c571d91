// The output schemas, built from small pieces: each member typed, statuses as enums, trace entries
// as objects. Objects stay open to members a newer engine adds. No `$schema`: the keywords are
// those that JSON Schema 2020-12 (the dialect MCP assumes) and draft 7 (which older clients
// compile with) read alike.
#include "mcp_server/output_schemas.hpp"

namespace orinth::mcp {
namespace {

// The leaf piece: a type and its description, with no further limit. typed("object", ...) names no
// properties, so any object fits it; the ledger, a node's inputs and the parsed program are
// described that way.
Json typed(const char* type, const char* description) {
    return Json{{"description", description}, {"type", type}};
}

// `enum` compares whole texts, case included, so "Completed" does not fit a list that holds
// "COMPLETED". A value missing from the list makes each answer that carries it fail its schema, so
// a new status has to be added here too.
Json one_of_texts(std::initializer_list<const char*> values, const char* description) {
    Json list = Json::array();
    for (const char* value : values) list.push_back(value);
    return Json{{"description", description}, {"enum", std::move(list)}, {"type", "string"}};
}

// No minimum length is set, so an empty array fits. `items` is taken by value and moved, which
// lets a nested schema pass through without a copy.
Json list_of(Json items, const char* description) {
    return Json{{"description", description}, {"items", std::move(items)}, {"type", "array"}};
}

// A property left out of `required` is optional, but must fit its schema when it is present.
// Nothing checks the two lists against each other: a name misspelt in `required` would demand a
// member that no answer has.
Json object_of(Json properties, std::initializer_list<const char*> required, const char* description) {
    Json schema{{"description", description}, {"properties", std::move(properties)}, {"type", "object"}};
    // With no required names the keyword is left out, which means the same as an empty list.
    if (required.size() > 0) {
        Json names = Json::array();
        for (const char* name : required) names.push_back(name);
        schema["required"] = std::move(names);
    }
    return schema;
}

// Zero is allowed: 0 and 12 fit, -1 and 1.5 do not.
Json count(const char* description) {
    Json schema = typed("integer", description);
    schema["minimum"] = 0;
    return schema;
}

// Shared by the trace entries, the summary's list of unfinished nodes and the keys of its status
// counts, so one change here reaches all three.
Json node_status() {
    return one_of_texts({"COMPLETED", "SKIPPED", "BLOCKED", "ERROR", "EXEC_ERROR", "TYPE_ERROR", "VALIDATION_FAILED"},
                        "How the node ended");
}

Json global_status() {
    return one_of_texts({"SUCCESS", "PARTIAL_FAILURE"}, "SUCCESS when every node completed");
}

// Used by both the log and its summary, so a member required here is required in both. The times
// are checked as strings only; the RFC 3339 form is stated in the description and not enforced.
Json sys_schema() {
    return object_of(Json{{"execution_id", typed("string", "The execution's id: exe_ and a UUID")},
                          {"global_status", global_status()},
                          {"host_agent", typed("string", "The engine that ran it")},
                          {"timestamp_end", typed("string", "When it ended (RFC 3339)")},
                          {"timestamp_start", typed("string", "When it started (RFC 3339)")}},
                     {"execution_id", "global_status", "host_agent", "timestamp_end", "timestamp_start"},
                     "The execution's id, times and outcome");
}

// Like the `sys` piece, this is part of both the log and the summary, and its four members are
// required in each.
Json telemetry_schema() {
    return object_of(Json{{"nodes_executed", count("Nodes that ran")},
                          {"nodes_failed", count("Nodes that did not complete")},
                          {"nodes_skipped", count("Nodes skipped")},
                          {"total_duration_ms", count("Wall time of the whole execution")}},
                     {"nodes_executed", "nodes_failed", "nodes_skipped", "total_duration_ms"}, "Counts and timings");
}

Json trace_entry_schema() {
    Json texts = list_of(typed("string", "One line"), "Lines of text");
    // Only the seven members in the required list must be there; the healing, intent match and
    // guest members may be missing. `output` has no `type` because a node may produce any JSON
    // value. `validation_results` has to be present even for a node without assertions, where an
    // empty list fits.
    return object_of(
        Json{{"code", typed("string", "The node's guest code as written")},
             {"depends_on", list_of(typed("string", "A node id"), "The nodes whose outputs it read")},
             {"duration_ms", count("Duration of the last attempt")},
             {"heal_log", list_of(typed("string", "One healing step"), "What self-healing did")},
             {"healed_code", typed("string", "The code of the last attempt, when healing gave it")},
             {"inputs", typed("object", "Resolved input values by address (large ones cut)")},
             {"intent", typed("string", "The declared intent; empty when none")},
             {"node", typed("string", "The node's id")},
             {"osl_match", typed("string", "The standard intent it matched")},
             {"osl_warnings", list_of(typed("string", "A warning"), "Intent check warnings")},
             {"output", Json{{"description", "What the node produced, or {error} / {reason} when it did not"}}},
             {"safety", typed("string", "The declared safety level")},
             {"start_offset_ms", count("Start of the last attempt, from the execution's start")},
             {"status", node_status()},
             {"stderr", typed("string", "What the guest wrote on standard error")},
             {"validation_results",
              list_of(object_of(Json{{"action", one_of_texts({"HALT", "RETRY", "WARN"}, "What a failure does")},
                                     {"assertion", typed("string", "The assertion's condition")},
                                     {"passed", typed("boolean", "Whether it held")}},
                                {"action", "assertion", "passed"}, "One assertion's result"),
                      "The node's assertions")}},
        {"duration_ms", "intent", "node", "output", "safety", "status", "validation_results"},
        "One node's attempt");
}

// `ledger` and `trace` are required here and absent from the summary, which is what keeps the two
// apart where they are offered as alternatives.
Json log_schema() {
    return object_of(Json{{"ledger", typed("object", "The final state ledger: address to value")},
                          {"sys", sys_schema()},
                          {"telemetry", telemetry_schema()},
                          {"trace", list_of(trace_entry_schema(), "One entry per node, in the order they ended")}},
                     {"ledger", "sys", "telemetry", "trace"}, "The execution log");
}

Json summary_schema() {
    // A map from status to count: `propertyNames` checks the keys and `additionalProperties` the
    // values. {"COMPLETED": 3, "ERROR": 1} fits, {"DONE": 1} fails on its key. No status is
    // required, since one that did not occur is simply not a key.
    Json by_status{{"additionalProperties", count("Entries with this status")},
                   {"description", "Trace entries by status"},
                   {"propertyNames", node_status()},
                   {"type", "object"}};
    // The description speaks of one node's end, not of a key in this map; the enum and the type
    // that check the key stay.
    by_status["propertyNames"].erase("description");
    // `error` is optional because the tally in results.cpp adds it only when the node's output
    // holds an error text.
    return object_of(
        Json{{"log_uri", typed("string", "Where resources/read gives the whole log: orinth://executions/{id}")},
             {"not_completed", list_of(object_of(Json{{"error", typed("string", "Why, when the node said")},
                                                      {"node", typed("string", "The node's id")},
                                                      {"status", node_status()}},
                                                 {"node", "status"}, "A node that did not complete"),
                                       "The nodes that did not complete")},
             {"status_counts", std::move(by_status)},
             {"sys", sys_schema()},
             {"telemetry", telemetry_schema()}},
        {"log_uri", "not_completed", "status_counts", "sys", "telemetry"},
        "A summary of a log too large to send whole (or asked for)");
}

}  // namespace

Json validation_schema() {
    Json warning = object_of(Json{{"column", count("Column, from 1, in characters")},
                                  {"line", count("Line, from 1")},
                                  {"message", typed("string", "What will not run as written")}},
                             {"column", "line", "message"}, "A finding of the linter");
    // `valid` is required in both branches and fixed to true here and false in the other, so an
    // answer can fit only one of them.
    Json valid = object_of(Json{{"action_nodes", count("Action nodes listed directly in a root")},
                                {"program", typed("object", "The parsed program tree")},
                                {"roots", count("Root blocks in the program")},
                                {"valid", Json{{"const", true}}},
                                {"warnings", list_of(std::move(warning), "Present only when there is one")}},
                           {"action_nodes", "program", "roots", "valid"}, "The program parsed");
    Json invalid = object_of(Json{{"error", typed("string", "The parser's positioned message")},
                                  {"hint", typed("string", "What to write instead, when the mistake has a known fix")},
                                  {"valid", Json{{"const", false}}}},
                             {"error", "valid"}, "The program did not parse");
    // `oneOf` accepts a value that fits exactly one branch. The `type` beside it repeats what both
    // branches say, because MCP 2025-06-18 describes an output schema as an object at its root.
    return Json{{"oneOf", Json::array({std::move(valid), std::move(invalid)})}, {"type", "object"}};
}

// Objects are open to extra members, so the required ones must separate the branches: a whole log
// has no `log_uri` or `status_counts`, and a summary has no `ledger` or `trace`. A log carrying
// the members of both would fit two branches and fail `oneOf`.
Json execution_schema() {
    return Json{{"oneOf", Json::array({log_schema(), summary_schema()})}, {"type", "object"}};
}

Json inspection_schema() {
    // Both members sit at the top level. A log and a summary hold their `execution_id` inside
    // `sys`, so neither fits this branch by accident.
    Json missing = object_of(Json{{"error", typed("string", "Why no log was found")},
                                  {"execution_id", typed("string", "The id that was asked for")}},
                             {"error", "execution_id"}, "No kept log has this id");
    return Json{{"oneOf", Json::array({log_schema(), summary_schema(), std::move(missing)})}, {"type", "object"}};
}

Json audit_schema() {
    return object_of(Json{{"report", typed("string", "The audit report in plain English")}}, {"report"}, "The audit");
}

}  // namespace orinth::mcp
