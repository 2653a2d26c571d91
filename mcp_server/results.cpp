// Tool results: text, structured content, and the summary of a log too large to send whole.
#include "mcp_server/results.hpp"

#include <map>

#include "mcp_server/envelope.hpp"

namespace orinth::mcp {

// The inverse of read_resource, which cuts the prefix off again; the id is joined on unescaped.
std::string execution_uri(std::string_view execution_id) {
    return std::string(execution_uri_prefix) + std::string(execution_id);
}

// A failed tool call is still a result, marked with `isError`, and not a JSON-RPC error.
// Structured content needs 2025-06-18 or newer and an object; an array or a plain value is sent as
// text only. The version comparisons here and below rely on the enum being ordered oldest first.
Json tool_result(const Result<Json>& outcome, ProtocolVersion version) {
    if (outcome) {
        Json result{{"content", Json::array({Json{{"text", write_json_pretty(*outcome)}, {"type", "text"}}})}};
        if (version >= ProtocolVersion::V2025_06_18 && outcome->is_object()) result["structuredContent"] = *outcome;
        return result;
    }
    return Json{{"content", Json::array({Json{{"text", "Error: " + outcome.error()}, {"type", "text"}}})},
                {"isError", true}};
}

// Looks only for the two members, not at what they hold.
bool is_execution_log(const Json& value) {
    return value.is_object() && value.contains("sys") && value.contains("trace");
}

namespace {

// What a summary gathers from the trace: the count of entries by status, and the entries that did
// not complete.
class TraceTally {
public:
    // Counts every entry, then lists those with a status other than "COMPLETED", skipped ones
    // included. An output of {"error": "boom"} puts "boom" in the item; a {"reason": ...} output
    // or an error that is not a string adds nothing. `status` is moved into the item, so the count
    // and the comparison must come first.
    void add(std::string status, std::string_view node, const Json* output) {
        ++counts_[status];
        if (status == "COMPLETED") return;
        Json item{{"node", node}, {"status", std::move(status)}};
        if (output != nullptr && output->is_object()) {
            if (auto error = output->find("error"); error != output->end() && error->is_string()) item["error"] = *error;
        }
        unfinished_.push_back(std::move(item));
    }
    // An entry in its JSON form.
    void add(const Json& entry) {
        auto output = entry.find("output");
        add(entry.value("status", ""), entry.value("node", ""), output != entry.end() ? &*output : nullptr);
    }

    // Callable only on an rvalue because it moves the unfinished list out, which leaves the tally
    // spent.
    Json summary(const Json& sys, Json telemetry) && {
        Json by_status = Json::object();
        for (const auto& [status, count] : counts_) by_status[status] = count;
        return Json{{"log_uri", execution_uri(sys.value("execution_id", ""))},
                    {"not_completed", std::move(unfinished_)},
                    {"status_counts", std::move(by_status)},
                    {"sys", sys},
                    {"telemetry", std::move(telemetry)}};
    }

private:
    std::map<std::string, std::uint64_t> counts_;
    Json unfinished_ = Json::array();
};

// The result that stands for a log too large to send whole, or whose summary was asked for: what
// happened, and where the rest is.
Json summary_result(Json summary, ProtocolVersion version) {
    const std::string uri = summary["log_uri"];
    Json content = Json::array({Json{{"text", write_json_pretty(summary)}, {"type", "text"}}});
    // Older clients do not know `resource_link`; they still find the address as `log_uri` in the
    // text.
    if (version >= ProtocolVersion::V2025_06_18) {
        content.push_back(Json{{"description", "The whole execution log"},
                               {"mimeType", "application/json"},
                               {"name", summary["sys"].value("execution_id", "")},
                               {"type", "resource_link"},
                               {"uri", uri}});
    }
    Json result{{"content", std::move(content)}};
    // Moved last, after the text and the link have been read from it.
    if (version >= ProtocolVersion::V2025_06_18) result["structuredContent"] = std::move(summary);
    return result;
}

}  // namespace

// `sys` must be present, as `at` throws without it; a missing trace or telemetry counts as empty.
Json log_summary(const Json& log) {
    TraceTally tally;
    for (const Json& entry : log.value("trace", Json::array())) tally.add(entry);
    return std::move(tally).summary(log.at("sys"), log.value("telemetry", Json::object()));
}

Json log_summary(const ExecutionLog& log) {
    TraceTally tally;
    for (const NodeTrace& entry : log.trace) {
        // An entry may already be in JSON form, either kept or taken over from another run, and is
        // then tallied as it stands. Only the remaining case reads the entry's own fields, and
        // there `output` must be set because it is dereferenced.
        if (entry.kept) {
            tally.add(*entry.kept);
        } else if (!entry.reused_from.empty()) {
            tally.add(entry.reused_entry);
        } else {
            tally.add(std::string(entry.status.name()), entry.node, &*entry.output);
        }
    }
    return std::move(tally).summary(to_json(log.sys), to_json(log.telemetry));
}

Json log_tool_result(const Json& log, const LogForm& form) {
    if (!is_execution_log(log)) return tool_result(log, form.version);
    if (!form.summary_asked) {
        std::string text = write_json_pretty(log);
        // Versions before 2026-07-28 get the whole log whatever its length. From then on the limit
        // is inclusive: with summary_above at 1000, a text of 1000 bytes goes whole and one of
        // 1001 becomes a summary.
        if (form.version < ProtocolVersion::V2026_07_28 || text.size() <= form.summary_above) {
            Json result{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
            if (form.version >= ProtocolVersion::V2025_06_18) result["structuredContent"] = log;
            return result;
        }
    }
    return summary_result(log_summary(log), form.version);
}

// Makes the same choice as log_tool_result but appends the result to `line` as one JSON object,
// without first building the whole log as a JSON value. What `line` already holds is kept.
void append_log_result(std::string& line, const FinishedRun& run, const LogForm& form) {
    const bool structured = form.version >= ProtocolVersion::V2025_06_18;
    const bool stateless = form.version >= ProtocolVersion::V2026_07_28;
    // Only the stateless era sends a summary in place of a long log, and the length that decides
    // is the indented text's: that era writes the text first, the others straight into the line.
    bool summarise = form.summary_asked;
    std::string text;
    if (!summarise && stateless) {
        text = write_log_json(run.log, 2);
        summarise = text.size() > form.summary_above;
    }
    if (summarise) {
        Json result = summary_result(log_summary(run.log), form.version);
        append_json(line, stateless ? stateless_result(std::move(result)) : std::move(result));
        return;
    }
    // The object is written by hand from here on, so each optional member has to bring its own
    // comma.
    line.push_back('{');
    if (stateless) {
        line += R"("_meta":)";
        append_json(line, Json{{std::string(server_info_key), server_info()}});
        line.push_back(',');
    }
    line += R"("content":[{"text":)";
    if (stateless) {
        append_json_string(line, text);
    } else {
        // The log's JSON is itself the content of a string here: the quotes are written around it,
        // and the writer's string form fills in what lies between.
        line.push_back('"');
        JsonWriter indented(line, 2, JsonForm::string_content);
        write_log(indented, run.log);
        line.push_back('"');
    }
    line += R"(,"type":"text"}])";
    if (stateless) line += R"(,"resultType":"complete")";
    if (structured) {
        line += R"(,"structuredContent":)";
        // Goes in without quotes or escaping, so `run.text` has to be the JSON of this same log;
        // without it the log is written again, compactly.
        if (run.text) {
            line += *run.text;
        } else {
            JsonWriter compact(line, 0);
            write_log(compact, run.log);
        }
    }
    line.push_back('}');
}

}  // namespace orinth::mcp
