// The tool catalogue: names, descriptions and argument schemas of the four tools.
#include "mcp_server/catalogue.hpp"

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

}  // namespace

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
