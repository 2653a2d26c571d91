// The tool catalogue, written from the rows of the tool table.
#include "mcp_server/catalogue.hpp"

#include <array>
#include <string>

#include "mcp_server/envelope.hpp"
#include "mcp_server/handlers.hpp"

namespace orinth::mcp {
namespace {

Json catalogue_entry(const Tool& tool, ProtocolVersion version) {
    Json properties = tool.input_properties();
    if (tool.returns_log && version >= ProtocolVersion::V2025_06_18) {
        properties["summary"] = Json{{"default", false},
                                     {"description",
                                      "Answer a summary (status, counts, the nodes that did not complete) and a "
                                      "link to the whole log instead of the log itself"},
                                     {"type", "boolean"}};
    }
    Json entry{{"description", tool.description},
               {"inputSchema",
                Json{{"properties", std::move(properties)},
                     {"required", Json::array({tool.required})},
                     {"type", "object"}}},
               {"name", tool.name}};
    if (version < ProtocolVersion::V2025_03_26) return entry;
    entry["title"] = tool.title;
    entry["annotations"] = Json{{"destructiveHint", tool.hints.destructive},
                                {"idempotentHint", tool.hints.idempotent},
                                {"openWorldHint", tool.hints.open_world},
                                {"readOnlyHint", tool.hints.read_only},
                                {"title", tool.title}};
    if (version >= ProtocolVersion::V2025_06_18) entry["outputSchema"] = tool.output_schema();
    return entry;
}

Json catalogue_for(ProtocolVersion version) {
    Json tools = Json::array();
    for (const Tool& tool : tool_table()) tools.push_back(catalogue_entry(tool, version));
    return Json{{"tools", std::move(tools)}};
}

}  // namespace

std::string_view tools_list_text(ProtocolVersion version) {
    // The catalogue never changes while the process runs: write it once per version.
    static const std::array<std::string, 5> texts = {
        write_json(catalogue_for(ProtocolVersion::V2024_11_05)),
        write_json(catalogue_for(ProtocolVersion::V2025_03_26)),
        write_json(catalogue_for(ProtocolVersion::V2025_06_18)),
        write_json(catalogue_for(ProtocolVersion::V2025_11_25)),
        write_json(cacheable_result(catalogue_for(ProtocolVersion::V2026_07_28), catalogue_ttl_ms, "public")),
    };
    return texts[static_cast<std::size_t>(version)];
}

Json handle_tools_list() { return catalogue_for(ProtocolVersion::V2024_11_05); }

}  // namespace orinth::mcp
