// Request handling: reading the request, dispatching on the method, building the envelope.
#include "mcp_server/handlers.hpp"

#include <cstdint>

#include "mcp_server/catalogue.hpp"
#include "mcp_server/request.hpp"
#include "mcp_server/tools.hpp"
#include "kernel/util/text.hpp"

namespace orinth::mcp {
namespace {

constexpr int parse_error_code = -32700;
constexpr int method_not_found_code = -32601;

// A line of nothing but white space (Unicode's, as the reader of a line would trim it). Request
// lines start with "{", so the first byte that is not ASCII white space usually decides.
bool is_blank(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return true;
    if (static_cast<unsigned char>(line[first]) < 0x80) return false;
    return is_valid_utf8(line) && trim_white_space(line).empty();
}

// The MCP tool result around a tool's outcome: its JSON as indented text, or "Error: " + message.
Json tool_result(const Result<Json>& outcome) {
    if (outcome) {
        return Json{{"content", Json::array({Json{{"text", write_json_pretty(*outcome)},
                                                  {"type", "text"}}})}};
    }
    return Json{{"content", Json::array({Json{{"text", "Error: " + outcome.error()},
                                              {"type", "text"}}})},
                {"isError", true}};
}

std::string progress_notification(const Json& token, std::size_t finished, std::size_t total,
                                  const std::string& message) {
    Json params{{"message", message},
                {"progress", static_cast<std::uint64_t>(finished)},
                {"progressToken", token},
                {"total", static_cast<std::uint64_t>(total)}};
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":)";
    append_json(line, params);
    line.push_back('}');
    return line;
}

// The progress token of a tools/call, when the caller asked for progress (a string or a number).
std::optional<Json> progress_token(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return std::nullopt;
    auto token = meta->find("progressToken");
    if (token == meta->end() || !(token->is_string() || token->is_number())) return std::nullopt;
    return *token;
}

boost::asio::awaitable<Json> handle_tools_call(std::optional<Json> params,
                                               std::shared_ptr<McpState> state,
                                               LineSink notify) {
    Json call = params ? std::move(*params) : Json::object();
    std::string name;
    Json arguments = Json::object();
    if (call.is_object()) {
        if (auto member = call.find("name"); member != call.end() && member->is_string()) {
            name = member->get<std::string>();
        }
        if (auto member = call.find("arguments"); member != call.end()) {
            arguments = std::move(*member);
        }
    }
    ProgressReport progress;
    if (auto token = progress_token(call); token && notify) {
        progress = [token = std::move(*token), notify](std::size_t finished, std::size_t total,
                                                       const std::string& message) {
            notify(progress_notification(token, finished, total, message));
        };
    }
    auto outcome = co_await handle_tool_call(std::move(name), std::move(arguments),
                                             std::move(state), std::move(progress));
    co_return tool_result(outcome);
}

}  // namespace

Json handle_initialize(const Json&) {
    return Json{{"capabilities", Json{{"tools", Json::object()}}},
                {"protocolVersion", "2024-11-05"},
                {"serverInfo", Json{{"name", "orinth-kernel"}, {"version", "0.3.0"}}}};
}

std::string result_response(const Json& id, const Json& result) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    append_json(line, id);
    line += R"(,"result":)";
    append_json(line, result);
    line.push_back('}');
    return line;
}

std::string result_response_text(const Json& id, std::string_view result_json) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    append_json(line, id);
    line += R"(,"result":)";
    line += result_json;
    line.push_back('}');
    return line;
}

std::string error_response(const Json& id, int code, std::string_view message) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    append_json(line, id);
    line += R"(,"error":{"code":)";
    line += std::to_string(code);
    line += R"(,"message":)";
    append_json(line, Json(message));
    line += "}}";
    return line;
}

boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<McpState> state,
                                                               LineSink notify) {
    if (is_blank(line)) co_return std::nullopt;
    auto request = read_request(line);
    if (!request) co_return error_response(Json(), parse_error_code, "Parse error: " + request.error());

    const std::string& method = request->method;
    const Json& id = request->id;
    if (method == "tools/call") {
        Json result = co_await handle_tools_call(std::move(request->params), std::move(state),
                                                 std::move(notify));
        co_return result_response(id, result);
    }
    if (method == "tools/list") {
        // The catalogue never changes while the process runs: write it once, answer the same bytes.
        static const std::string catalogue = write_json(handle_tools_list());
        co_return result_response_text(id, catalogue);
    }
    if (method == "initialize") {
        co_return result_response(id, handle_initialize(request->params.value_or(Json())));
    }
    if (method == "notifications/initialized") co_return std::nullopt;
    // Every receiver must answer ping (MCP 2024-11-05); hosts restart servers that refuse it.
    if (method == "ping") co_return result_response(id, Json::object());
    co_return error_response(id, method_not_found_code, "Method not found: " + method);
}

}  // namespace orinth::mcp
