// The tool catalogue, written from the rows of the tool table.
#include "mcp_server/catalogue.hpp"

#include <array>
#include <string>

#include "mcp_server/envelope.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/lens_app.hpp"

namespace orinth::mcp {
namespace {

// The run options orinth_execute takes, listed to clients of 2025-06-18 and later (the catalogue of
// the earlier revisions stays as those clients have always seen it).
void add_run_options(Json& properties) {
    Json on_failure{{"default", "continue"},
                    {"description", "What becomes of a node that reads an output of a node that did not complete: "
                                    "continue (it runs, reading null) or skip (it is SKIPPED, naming that node)"},
                    {"enum", Json::array({"continue", "skip"})},
                    {"type", "string"}};
    properties["cache"] = Json{{"default", false},
                               {"description", "Let nodes declared at L0/L1 take a kept result (the node cache)"},
                               {"type", "boolean"}};
    properties["heal_errors"] = Json{{"default", false},
                                     {"description", "Send a crashed node's code and error to self-healing"},
                                     {"type", "boolean"}};
    properties["inputs"] = Json{{"description", "Values by address (\"$price\": 20) written into the ledger before "
                                                "the first node runs, over the first root's ::CTX entries"},
                                {"type", "object"}};
    properties["on_failure"] = std::move(on_failure);
}

// Builds one entry in stages: first the arguments, then the parts that depend on the client. The
// version tests use >=, so the enumerators of ProtocolVersion must stay in chronological order. No
// test names 2025-11-25, so its entries equal those of 2025-06-18.
Json catalogue_entry(const Tool& tool, ProtocolVersion version, bool apps) {
    Json properties = tool.input_properties();
    // Execute and rerun share these run options, while approval below goes to execute alone.
    // Clients of 2025-03-26 and earlier get the plain properties for execute, and catalogue_for
    // leaves rerun out for them.
    if ((tool.name == execute_tool_name || tool.name == rerun_tool_name) && version >= ProtocolVersion::V2025_06_18)
        add_run_options(properties);
    // A node above the ceiling can wait for a person only where the run outlives the call: a task.
    if (tool.name == execute_tool_name && version >= ProtocolVersion::V2026_07_28) {
        properties["approval"] = Json{{"description",
                                       "ask: with the tasks extension, a node above the level waits for your "
                                       "decision (the task asks for input) instead of ending BLOCKED"},
                                      {"enum", Json::array({"ask"})},
                                      {"type", "string"}};
    }
    // Offered by the tool's returns_log flag, not by its name. The call handler reads this
    // argument through summary_asked, where only a boolean true counts.
    if (tool.returns_log && version >= ProtocolVersion::V2025_06_18) {
        properties["summary"] = Json{{"default", false},
                                     {"description",
                                      "Answer a summary (status, counts, the nodes that did not complete) and a "
                                      "link to the whole log instead of the log itself"},
                                     {"type", "boolean"}};
    }
    // The properties are moved into the schema here, so an option added after this point would be
    // lost. Each tool names a single required argument, wrapped in an array because JSON Schema
    // expects a list.
    Json entry{{"description", tool.description},
               {"inputSchema",
                Json{{"properties", std::move(properties)},
                     {"required", Json::array({tool.required})},
                     {"type", "object"}}},
               {"name", tool.name}};
    // Set before the return for early versions, so a client of 2024-11-05 that is served with apps
    // still gets the page's address.
    if (apps && (tool.shows_run || tool.app_only)) {
        Json ui{{"resourceUri", std::string(lens_app_uri)}};
        if (tool.app_only) ui["visibility"] = Json::array({"app"});
        entry["_meta"] = Json{{"ui", std::move(ui)}};
    }
    // An entry for 2024-11-05 ends here with description, inputSchema and name, plus _meta where
    // the App applies. One for 2025-03-26 goes on to gain title and annotations, but no
    // outputSchema.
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

// A host without the Apps extension sees the catalogue as it was: no `_meta.ui`, no App tools.
Json catalogue_for(ProtocolVersion version, bool apps = false) {
    Json tools = Json::array();
    // The entries keep the order of the tool table. The two conditions are independent: an
    // app_only tool needs apps, and the rerun tool needs 2025-06-18 or later even when apps is
    // true.
    for (const Tool& tool : tool_table())
        if ((apps || !tool.app_only) && (tool.name != rerun_tool_name || version >= ProtocolVersion::V2025_06_18))
            tools.push_back(catalogue_entry(tool, version, apps));
    return Json{{"tools", std::move(tools)}};
}

}  // namespace

// The view points into strings with static storage, so callers may keep it without copying the
// text.
std::string_view tools_list_text(ProtocolVersion version, bool apps) {
    // The catalogue never changes while the process runs: write it once per version, with and
    // without the App.
    auto texts_for = [](bool with_apps) {
        // The position in this array is the numeric value of the version, since the lookup below
        // casts the enumerator to an index: 2025-06-18 must be 2 and 2026-07-28 must be 4. A new
        // version needs its text at the matching place and a larger array. Only the last text goes
        // through cacheable_result, because the stateless handler puts it into the response line
        // as it is.
        return std::array<std::string, 5>{
            write_json(catalogue_for(ProtocolVersion::V2024_11_05, with_apps)),
            write_json(catalogue_for(ProtocolVersion::V2025_03_26, with_apps)),
            write_json(catalogue_for(ProtocolVersion::V2025_06_18, with_apps)),
            write_json(catalogue_for(ProtocolVersion::V2025_11_25, with_apps)),
            write_json(cacheable_result(catalogue_for(ProtocolVersion::V2026_07_28, with_apps), catalogue_ttl_ms,
                                        "public")),
        };
    };
    // Both sets are built on the first call, whichever one it asks for. Initialisation of local
    // statics is thread-safe, so concurrent first requests wait for one build and afterwards only
    // read.
    static const std::array<std::string, 5> plain = texts_for(false);
    static const std::array<std::string, 5> with_app = texts_for(true);
    return (apps ? with_app : plain)[static_cast<std::size_t>(version)];
}

// The earliest form as a Json value, without the App and built anew on each call, unlike the kept
// texts above.
Json handle_tools_list() { return catalogue_for(ProtocolVersion::V2024_11_05); }

}  // namespace orinth::mcp
