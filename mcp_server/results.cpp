// Tool results: text, structured content, and the summary of a log too large to send whole.
#include "mcp_server/results.hpp"

#include <map>

namespace orinth::mcp {

std::string execution_uri(std::string_view execution_id) {
    return std::string(execution_uri_prefix) + std::string(execution_id);
}

Json tool_result(const Result<Json>& outcome, ProtocolVersion version) {
    if (outcome) {
        Json result{{"content", Json::array({Json{{"text", write_json_pretty(*outcome)}, {"type", "text"}}})}};
        if (version >= ProtocolVersion::V2025_06_18 && outcome->is_object()) result["structuredContent"] = *outcome;
        return result;
    }
    return Json{{"content", Json::array({Json{{"text", "Error: " + outcome.error()}, {"type", "text"}}})},
                {"isError", true}};
}

bool is_execution_log(const Json& value) {
    return value.is_object() && value.contains("sys") && value.contains("trace");
}

Json log_summary(const Json& log) {
    std::map<std::string, std::uint64_t> counts;
    Json unfinished = Json::array();
    for (const Json& entry : log.value("trace", Json::array())) {
        std::string status = entry.value("status", "");
        ++counts[status];
        if (status == "COMPLETED") continue;
        Json item{{"node", entry.value("node", "")}, {"status", status}};
        if (auto output = entry.find("output"); output != entry.end() && output->is_object()) {
            if (auto error = output->find("error"); error != output->end() && error->is_string()) item["error"] = *error;
        }
        unfinished.push_back(std::move(item));
    }
    Json by_status = Json::object();
    for (const auto& [status, count] : counts) by_status[status] = count;
    const Json& sys = log.at("sys");
    return Json{{"log_uri", execution_uri(sys.value("execution_id", ""))},
                {"not_completed", std::move(unfinished)},
                {"status_counts", std::move(by_status)},
                {"sys", sys},
                {"telemetry", log.value("telemetry", Json::object())}};
}

Json log_tool_result(const Json& log, const LogForm& form) {
    if (!is_execution_log(log)) return tool_result(log, form.version);
    std::string text;
    if (!form.summary_asked) {
        text = write_json_pretty(log);
        if (form.version < ProtocolVersion::V2026_07_28 || text.size() <= form.summary_above) {
            Json result{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}};
            if (form.version >= ProtocolVersion::V2025_06_18) result["structuredContent"] = log;
            return result;
        }
    }
    // Too large to send whole, or the summary was asked for: what happened, and where the rest is.
    Json summary = log_summary(log);
    const std::string uri = summary["log_uri"];
    Json content = Json::array({Json{{"text", write_json_pretty(summary)}, {"type", "text"}}});
    if (form.version >= ProtocolVersion::V2025_06_18) {
        content.push_back(Json{{"description", "The whole execution log"},
                               {"mimeType", "application/json"},
                               {"name", log["sys"].value("execution_id", "")},
                               {"type", "resource_link"},
                               {"uri", uri}});
    }
    Json result{{"content", std::move(content)}};
    if (form.version >= ProtocolVersion::V2025_06_18) result["structuredContent"] = std::move(summary);
    return result;
}

}  // namespace orinth::mcp
