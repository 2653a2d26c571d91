// Fuzzes one MCP request line through the server's request handling, stopping short of running programs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kernel/json/json.hpp"
#include "kernel/util/text.hpp"
#include "mcp_server/handlers.hpp"
#include "kernel/executor/engine.hpp"
#include "kernel/service/service.hpp"
#include "mcp_server/request.hpp"
#include "mcp_server/tools.hpp"

using namespace orinth;

namespace {

// Tools that would start guest programs or call the Messages API. Their lines go through the
// request reader and, for execute, the same parse the tool does first (the validate tool), but
// never through the dispatcher.
bool reaches_outside(const mcp::JsonRpcRequest& request, Json* arguments) {
    if (request.method != "tools/call" || !request.params || !request.params->is_object()) return false;
    auto name = request.params->find("name");
    if (name == request.params->end() || !name->is_string()) return false;
    const auto& text = name->get_ref<const std::string&>();
    if (text != "orinth_execute" && text != "orinth_audit") return false;
    if (text == "orinth_execute") {
        auto member = request.params->find("arguments");
        *arguments = member == request.params->end() ? Json::object() : *member;
    }
    return true;
}

// A response line: one compact JSON-RPC object naming version 2.0 and carrying a result or an error.
void check_response(const std::string& response) {
    if (response.find('\n') != std::string::npos) std::abort();
    auto value = read_json(response);
    if (!value || !value->is_object()) std::abort();
    auto version = value->find("jsonrpc");
    if (version == value->end() || *version != "2.0") std::abort();
    if (!value->contains("id")) std::abort();
    if (value->contains("result") == value->contains("error")) std::abort();
}

// One engine for every input (it loads the intent catalogue once).
const SharedEngine& fuzz_engine() {
    static const SharedEngine engine = make_engine(EngineConfig{});
    return engine;
}

// The validate answer the tool would give, written as the text of a tool result, is the escaped
// form of the same answer written as JSON text.
void check_validate_answer(const Json& arguments) {
    const Service service(fuzz_engine(), nullptr);
    auto found = mcp::validate_tool(arguments, service);
    if (!found) return;
    std::string text;
    JsonWriter plain(text, 2);
    mcp::write_validate_answer(plain, *found);
    std::string content;
    JsonWriter escaped(content, 2, JsonForm::string_content);
    mcp::write_validate_answer(escaped, *found);
    std::string expected;
    append_json_string(expected, text);
    if (expected != "\"" + content + "\"") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // The stdio loop splits on line feeds and stops at a line that is not UTF-8.
    if (line.find('\n') != std::string::npos || !is_valid_utf8(line)) return 0;

    auto request = mcp::read_request(line);
    if (request) {
        Json arguments;
        if (reaches_outside(*request, &arguments)) {
            if (!arguments.is_null()) check_validate_answer(arguments);
            return 0;
        }
    }

    boost::asio::io_context runtime;
    // A service of its own for each input.
    auto service = std::make_shared<Service>(fuzz_engine(), nullptr);
    std::optional<std::string> response;
    bool finished = false;
    boost::asio::co_spawn(runtime, mcp::handle_line(line, service, mcp::LineSink{}),
                          [&](std::exception_ptr failure, std::optional<std::string> answer) {
                              if (failure) std::abort();
                              response = std::move(answer);
                              finished = true;
                          });
    runtime.run();
    if (!finished) std::abort();
    if (response) {
        if (request && !request->has_id) std::abort();  // a notification was answered
        check_response(*response);
    } else if (!trim_white_space(line).empty() &&
               !(request && (!request->has_id || request->method == "notifications/initialized"))) {
        std::abort();  // an answerable line went unanswered (a notification, without an id, never is)
    }
    return 0;
}
