// The tool catalogue: names, descriptions and argument schemas of the four tools.
#include "mcp_server/catalogue.hpp"

#include <array>
#include <string>

#include "mcp_server/handlers.hpp"

namespace orinth::mcp {
namespace {

Json string_property(const char* description) {
    return Json{{"description", description}, {"type", "string"}};
}

Json tool(const char* name, const char* description, Json properties, const char* required) {
    return Json{{"description", description},
                {"inputSchema",
                 Json{{"properties", std::move(properties)},
                      {"required", Json::array({required})},
                      {"type", "object"}}},
                {"name", name}};
}

// What newer clients learn about one tool beyond its name and arguments.
struct ToolTraits {
    std::string_view name;
    std::string_view title;
    bool read_only;
    bool destructive;
    bool idempotent;
    bool open_world;
};

constexpr std::array<ToolTraits, 4> tool_traits = {{
    {"orinth_validate", "Validate Orinth code", true, false, true, false},
    {"orinth_execute", "Execute Orinth code", false, true, false, true},
    // Audit sends the log to a hosted model.
    {"orinth_audit", "Audit an execution log", true, false, false, true},
    {"orinth_inspect", "Inspect an execution log", true, false, true, false},
}};

Json object_schema(Json properties, Json required) {
    Json schema{{"properties", std::move(properties)}, {"type", "object"}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

Json typed(const char* type, const char* description) {
    return Json{{"description", description}, {"type", type}};
}

// The object each tool returns on success.
Json output_schema(std::string_view name) {
    if (name == "orinth_validate") {
        return object_schema(
            Json{{"valid", typed("boolean", "Whether the code parsed")},
                 {"error", typed("string", "The parser's message when it did not")},
                 {"roots", typed("integer", "Root blocks in the program")},
                 {"action_nodes", typed("integer", "Action nodes listed directly in a root")},
                 {"program", typed("object", "The parsed program")}},
            Json::array({"valid"}));
    }
    if (name == "orinth_audit") {
        return object_schema(Json{{"report", typed("string", "The audit report")}},
                             Json::array({"report"}));
    }
    // Execute returns the execution log; inspect the same, or an error object naming the id.
    Json log{{"sys", typed("object", "Execution id, program and safety settings")},
             {"trace", typed("array", "One entry per node attempt")},
             {"ledger", typed("object", "The state ledger")},
             {"telemetry", typed("object", "Timings and counts")}};
    if (name == "orinth_inspect") {
        log["error"] = typed("string", "Why no log was found");
        log["execution_id"] = typed("string", "The id that was asked for");
    }
    return object_schema(std::move(log), Json::array());
}

Json catalogue_for(ProtocolVersion version) {
    Json catalogue = handle_tools_list();
    if (version < ProtocolVersion::V2025_03_26) return catalogue;
    for (Json& tool : catalogue["tools"]) {
        const std::string& name = tool["name"].get_ref<const std::string&>();
        for (const ToolTraits& traits : tool_traits) {
            if (traits.name != name) continue;
            tool["title"] = traits.title;
            tool["annotations"] = Json{{"destructiveHint", traits.destructive},
                                       {"idempotentHint", traits.idempotent},
                                       {"openWorldHint", traits.open_world},
                                       {"readOnlyHint", traits.read_only},
                                       {"title", traits.title}};
            if (version >= ProtocolVersion::V2025_06_18) tool["outputSchema"] = output_schema(name);
        }
    }
    return catalogue;
}

}  // namespace

std::string_view tools_list_text(ProtocolVersion version) {
    // The catalogue never changes while the process runs: write it once per version.
    static const std::array<std::string, 4> texts = {
        write_json(catalogue_for(ProtocolVersion::V2024_11_05)),
        write_json(catalogue_for(ProtocolVersion::V2025_03_26)),
        write_json(catalogue_for(ProtocolVersion::V2025_06_18)),
        write_json(catalogue_for(ProtocolVersion::V2025_11_25)),
    };
    return texts[static_cast<std::size_t>(version)];
}

Json handle_tools_list() {
    Json tools = Json::array();
    tools.push_back(tool(
        "orinth_validate",
        "Validate Orinth (.orn) code without executing it. Returns parse results and identified issues.",
        Json{{"code", string_property("The Orinth code to validate")}}, "code"));

    Json safety_level = string_property(
        "Maximum auto-approved safety level: l0, l1, l2 (default), l3, l4");
    safety_level["default"] = "l2";
    tools.push_back(tool(
        "orinth_execute",
        "Execute Orinth (.orn) code. Parses, validates safety levels, runs guest language code in "
        "sandboxes, and returns a structured execution log with the state ledger.",
        Json{{"code", string_property("The Orinth code to execute")},
             {"safety_level", std::move(safety_level)}},
        "code"));

    tools.push_back(tool(
        "orinth_audit",
        "Audit an Orinth execution log with Claude. Returns a structured natural-language report: "
        "what ran, what succeeded, what was self-healed, and what was blocked by safety gates. Use "
        "after orinth_execute to close the AI-to-AI loop.",
        Json{{"execution_log",
              string_property("The execution log JSON string (output of orinth_execute, serialized)")}},
        "execution_log"));

    tools.push_back(tool(
        "orinth_inspect",
        "Inspect a previous execution log by its ID. Returns the full trace, ledger state, and "
        "telemetry.",
        Json{{"execution_id", string_property("The execution ID from a previous orinth_execute call")}},
        "execution_id"));

    return Json{{"tools", std::move(tools)}};
}

}  // namespace orinth::mcp
