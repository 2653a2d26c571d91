// Request handling: reading the request, dispatching on the method, building the envelope.
#include "mcp_server/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mcp_server/catalogue.hpp"
#include "mcp_server/reference.hpp"
#include "mcp_server/resources.hpp"
#include "mcp_server/results.hpp"
#include "mcp_server/tasks.hpp"
#include "kernel/util/text.hpp"

namespace orinth::mcp {
namespace {

// How often a running execution tells a caller that asked for progress that it is still alive.
constexpr std::chrono::seconds heartbeat_interval{10};

// The `_meta` member of a stateless-era result, written once.
const std::string& server_info_member() {
    static const std::string text = [] {
        std::string member = R"("_meta":)";
        append_json(member, Json{{std::string(server_info_key), server_info()}});
        return member;
    }();
    return text;
}

// The validate tool's result written straight from the program tree into the response line: the
// answer indented as the content's text (escaped as it is written, never written and then escaped
// again) and, from 2025-06-18 on, compact as the structured content.
void append_validate_result(std::string& line, const ValidateFinding& found, ProtocolVersion version,
                            std::size_t source_bytes) {
    const bool structured = version >= ProtocolVersion::V2025_06_18;
    const bool stateless = version >= ProtocolVersion::V2026_07_28;
    // The indented text of a program's tree runs to about eight times its source, the compact one
    // to about five: one allocation for the whole line in the common case.
    line.reserve(line.size() + 256 + source_bytes * (structured ? 14 : 8));
    line.push_back('{');
    if (stateless) line += server_info_member() + ",";
    line += R"("content":[{"text":")";
    JsonWriter text(line, 2, JsonForm::string_content);
    write_validate_answer(text, found);
    line += R"(","type":"text"}])";
    if (stateless) line += R"(,"resultType":"complete")";
    if (structured) {
        line += R"(,"structuredContent":)";
        JsonWriter compact(line, 0);
        write_validate_answer(compact, found);
    }
    line.push_back('}');
}

// The size of a tools/call's code argument (0 when it has none).
std::size_t code_bytes(const Json& arguments) {
    if (!arguments.is_object()) return 0;
    auto code = arguments.find("code");
    return code != arguments.end() && code->is_string() ? code->get_ref<const std::string&>().size() : 0;
}

// The progress notifications of one call: one per finished node, and heartbeats in between that
// name the nodes running. `progress` only grows: a heartbeat takes a fraction of the way to the
// next whole node, a finished node the whole number.
class ProgressTracker : public ExecutionObserver {
public:
    ProgressTracker(Json token, LineSink notify)
        : token_(std::move(token)), notify_(std::move(notify)),
          started_(std::chrono::steady_clock::now()) {}

    void node_started(std::string_view node, std::size_t total) override {
        std::lock_guard lock(mutex_);
        total_ = total;
        running_.push_back(Running{std::string(node), std::chrono::steady_clock::now()});
    }

    void node_finished(const NodeTrace& trace, std::size_t finished, std::size_t total) override {
        std::lock_guard lock(mutex_);
        total_ = total;
        auto found = std::find_if(running_.begin(), running_.end(),
                                  [&](const Running& r) { return r.node == trace.node; });
        if (found != running_.end()) running_.erase(found);
        if (static_cast<double>(finished) <= last_) return;  // a concurrent node already counted
        finished_ = finished;
        beats_ = 0;
        send(static_cast<double>(finished), trace.node + ": " + std::string(trace.status.name()));
    }

    void heartbeat() {
        std::lock_guard lock(mutex_);
        ++beats_;
        // 1/2, 2/3, 3/4, ... of the way to the next node: always more, never the next whole.
        double value = static_cast<double>(finished_) +
                       static_cast<double>(beats_) / static_cast<double>(beats_ + 1);
        if (value <= last_) return;
        send(value, running_text(std::chrono::steady_clock::now()));
    }

private:
    struct Running {
        std::string node;
        std::chrono::steady_clock::time_point since;
    };

    static std::string seconds_since(std::chrono::steady_clock::time_point since,
                                     std::chrono::steady_clock::time_point now) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) + " s";
    }

    // "0x04 running 40 s", the longest-running first; a few nodes by name, the rest counted.
    std::string running_text(std::chrono::steady_clock::time_point now) const {
        constexpr std::size_t named = 3;
        std::string text;
        for (std::size_t i = 0; i < running_.size() && i < named; ++i) {
            if (i > 0) text += ", ";
            text += running_[i].node + " running " + seconds_since(running_[i].since, now);
        }
        if (running_.size() > named) text += " and " + std::to_string(running_.size() - named) + " more";
        if (!text.empty()) return text;
        // Between two nodes: nothing runs at this instant.
        text = "running " + seconds_since(started_, now);
        if (total_) text = std::to_string(finished_) + " of " + std::to_string(*total_) + " nodes finished, " + text;
        return text;
    }

    void send(double value, const std::string& message) {
        last_ = value;
        Json params{{"message", message}, {"progressToken", token_}};
        if (value == static_cast<double>(static_cast<std::uint64_t>(value))) {
            params["progress"] = static_cast<std::uint64_t>(value);
        } else {
            params["progress"] = value;
        }
        if (total_) params["total"] = static_cast<std::uint64_t>(*total_);
        std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":)";
        append_json(line, params);
        line.push_back('}');
        notify_(line);
    }

    Json token_;
    LineSink notify_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::vector<Running> running_;  // in the order they started
    std::size_t finished_ = 0;
    std::optional<std::size_t> total_;
    unsigned beats_ = 0;
    double last_ = -1;
};

// Sends heartbeats until the timer is cancelled.
boost::asio::awaitable<void> beat(std::shared_ptr<ProgressTracker> tracker,
                                  std::shared_ptr<boost::asio::steady_timer> timer,
                                  std::shared_ptr<std::atomic<bool>> done) {
    for (;;) {
        timer->expires_after(heartbeat_interval);
        boost::system::error_code error;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (done->load() || error) co_return;
        tracker->heartbeat();
    }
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

// The name of the tool a tools/call asks for; empty when there is none.
std::string tool_name(const std::optional<Json>& params) {
    if (!params || !params->is_object()) return {};
    auto member = params->find("name");
    if (member == params->end() || !member->is_string()) return {};
    return member->get<std::string>();
}

// Whether the arguments ask for a log's summary instead of the log.
bool summary_asked(const Json& arguments) {
    if (!arguments.is_object()) return false;
    auto member = arguments.find("summary");
    return member != arguments.end() && member->is_boolean() && member->get<bool>();
}

// Appends the call's result to `line`, the response line written so far. `version` is the one the
// request speaks; on the stateless era `envelope` says what its client declared.
boost::asio::awaitable<void> handle_tools_call(std::optional<Json> params, std::shared_ptr<Service> service,
                                               std::shared_ptr<Session> session,
                                               std::shared_ptr<CallControl> control, ProtocolVersion version,
                                               std::optional<Envelope> envelope, std::string& line) {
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
        // The host's trace, which the execution's spans continue.
        if (auto meta = call.find("_meta"); meta != call.end() && meta->is_object()) {
            if (auto parent = meta->find("traceparent"); parent != meta->end() && parent->is_string()) {
                if (auto position = parse_traceparent(parent->get<std::string>())) {
                    if (!control) control = std::make_shared<CallControl>();
                    control->trace_parent = position;
                }
            }
        }
    }
    const bool stateless = version >= ProtocolVersion::V2026_07_28;
    auto finish = [&](Json result) {
        append_json(line, stateless ? stateless_result(std::move(result)) : std::move(result));
    };
    if (name == "orinth_validate") {
        // Never suspends and reports no progress: its answer is written straight as text.
        if (auto found = validate_tool(arguments, *service)) {
            append_validate_result(line, *found, version, code_bytes(arguments));
        } else {
            Result<Json> refused = fail(found.error());
            finish(tool_result(refused, version));
        }
        co_return;
    }
    if (envelope && envelope->tasks && name == execute_tool_name) {
        // The client polls for the outcome: the execution runs in the background, and the answer
        // is the task (or the refusal a synchronous call would have had).
        auto task = co_await start_task(std::move(arguments), service);
        if (task) {
            append_json(line, *task);
        } else {
            finish(tool_result(task, version));
        }
        co_return;
    }
    ProgressReport progress;
    std::shared_ptr<boost::asio::steady_timer> timer;
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (auto token = progress_token(call); token && session->notify) {
        auto tracker = std::make_shared<ProgressTracker>(std::move(*token), session->notify);
        progress = tracker;
        if (const Tool* tool = find_tool(name); tool != nullptr && tool->reports_progress) {
            auto executor = co_await boost::asio::this_coro::executor;
            timer = std::make_shared<boost::asio::steady_timer>(executor);
            boost::asio::co_spawn(executor, beat(tracker, timer, done), boost::asio::detached);
        }
    }
    const Tool* tool = find_tool(name);
    const LogForm form{version, session->result_bytes, summary_asked(arguments)};
    auto outcome = co_await handle_tool_call(std::move(name), std::move(arguments), std::move(service),
                                             std::move(progress), std::move(control));
    done->store(true);
    if (timer) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (!outcome) {
        finish(tool_result(std::unexpected(std::move(outcome.error())), version));
    } else if (outcome->run) {
        append_log_result(line, *outcome->run, form);
    } else {
        Json& value = outcome->json;
        finish(tool != nullptr && tool->returns_log ? log_tool_result(value, form) : tool_result(std::move(value), version));
    }
}

// A method's outcome as the response line.
std::string answer_line(const std::string& id, const std::expected<Json, RpcError>& outcome) {
    if (!outcome) return error_envelope(id, outcome.error());
    return result_envelope(id, write_json(*outcome));
}

// The stateless era: every request names its version and its client's capabilities, and nothing
// is remembered from one request to the next.
boost::asio::awaitable<std::string> answer_stateless(JsonRpcRequest request, std::shared_ptr<Service> service,
                                                     std::shared_ptr<Session> session,
                                                     std::shared_ptr<CallControl> control) {
    const std::string& method = request.method;
    const std::string& id = request.id_text;
    auto envelope = read_envelope(request.params);
    if (!envelope) co_return error_envelope(id, envelope.error());
    constexpr ProtocolVersion version = ProtocolVersion::V2026_07_28;
    if (method == "tools/call") {
        std::string line = result_envelope_start(id);
        co_await handle_tools_call(std::move(request.params), std::move(service), std::move(session),
                                   std::move(control), version, *envelope, line);
        line.push_back('}');
        co_return line;
    }
    if (method == "tools/list") co_return result_envelope(id, tools_list_text(version, envelope->apps));
    if (method == "server/discover") co_return result_envelope(id, discover_text());
    if (method == "resources/list") {
        co_return result_envelope(
            id, write_json(cacheable_result(resource_list(envelope->apps), catalogue_ttl_ms, "public")));
    }
    if (method == "resources/templates/list") {
        co_return result_envelope(id,
                                  write_json(cacheable_result(resource_templates(), catalogue_ttl_ms, "public")));
    }
    if (method == "resources/read") {
        auto read = co_await read_resource(std::move(request.params), std::move(service));
        if (!read) co_return error_envelope(id, read.error());
        // A kept log never changes, but it belongs to whoever ran it.
        co_return result_envelope(id, write_json(cacheable_result(*std::move(read), 0, "private")));
    }
    if (method == "prompts/list") {
        co_return result_envelope(id, write_json(cacheable_result(prompts_list(), catalogue_ttl_ms, "public")));
    }
    if (method == "prompts/get") co_return answer_line(id, get_prompt(request.params));
    if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update") {
        if (!envelope->tasks) co_return error_envelope(id, tasks_not_declared(method));
        if (method == "tasks/get") {
            const LogForm form{version, session->result_bytes, false};
            co_return answer_line(id, co_await get_task(std::move(request.params), std::move(service), form));
        }
        if (method == "tasks/update") {
            co_return answer_line(id, co_await update_task(std::move(request.params), std::move(service)));
        }
        co_return answer_line(id, co_await cancel_task(std::move(request.params), std::move(service)));
    }
    co_return error_envelope(id, method_not_found_code, "Method not found: " + method);
}

boost::asio::awaitable<std::string> answer_request(JsonRpcRequest request,
                                           std::shared_ptr<Service> service,
                                           std::shared_ptr<Session> session,
                                           std::shared_ptr<CallControl> control) {
    // The era is the request's own: the envelope makes it stateless. A connection that opened
    // that way keeps to it.
    const bool stateless = carries_envelope(request.params);
    Opening opened = Opening::none;
    session->opening.compare_exchange_strong(opened, stateless ? Opening::stateless : Opening::with_initialize);
    if (stateless) {
        co_return co_await answer_stateless(std::move(request), std::move(service), std::move(session),
                                            std::move(control));
    }
    const std::string& method = request.method;
    const std::string& id = request.id_text;
    if (session->opening.load() == Opening::stateless) co_return error_envelope(id, missing_envelope());
    if (method == "tools/call") {
        // The result goes straight into the line, after the envelope's start.
        std::string line = result_envelope_start(id);
        co_await handle_tools_call(std::move(request.params), std::move(service), session, std::move(control),
                                   session->version.load(), std::nullopt, line);
        line.push_back('}');
        co_return line;
    }
    if (method == "tools/list") {
        co_return result_envelope(id, tools_list_text(session->version.load(), session->apps.load()));
    }
    if (method == "initialize") {
        co_return result_envelope(
            id, write_json(handle_initialize(request.params.value_or(Json()), *session)));
    }
    // The kept logs a summary links to, for the versions whose results can link to them (the
    // capability is not announced: the answers to `initialize` stay as they were).
    if (method.starts_with("resources/") && session->version.load() >= ProtocolVersion::V2025_06_18) {
        if (method == "resources/templates/list") co_return result_envelope(id, write_json(resource_templates()));
        if (method == "resources/list") co_return result_envelope(id, write_json(resource_list(session->apps.load())));
        if (method == "resources/read") {
            co_return answer_line(id, co_await read_resource(std::move(request.params), std::move(service)));
        }
    }
    // The program-writing prompt, on the same terms (not announced by initialize either).
    if (method.starts_with("prompts/") && session->version.load() >= ProtocolVersion::V2025_06_18) {
        if (method == "prompts/list") co_return result_envelope(id, write_json(prompts_list()));
        if (method == "prompts/get") co_return answer_line(id, get_prompt(request.params));
    }
    // Every receiver must answer ping (MCP 2024-11-05); hosts restart servers that refuse it.
    if (method == "ping") co_return result_envelope(id, "{}");
    // Answered by nothing, as it always was, even when it carries an id.
    if (method == "notifications/initialized") co_return std::string();
    co_return error_envelope(id, method_not_found_code, "Method not found: " + method);
}

}  // namespace

bool is_blank(std::string_view line) {
    // A line of nothing but white space (Unicode's, as the reader of a line would trim it).
    // Request lines start with "{", so the first byte that is not ASCII white space usually
    // decides.
    std::size_t first = line.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return true;
    if (static_cast<unsigned char>(line[first]) < 0x80) return false;
    return is_valid_utf8(line) && trim_white_space(line).empty();
}

bool is_long_call(const JsonRpcRequest& request) {
    if (request.method != "tools/call") return false;
    const Tool* tool = find_tool(tool_name(request.params));
    return tool != nullptr && tool->long_running;
}

Json handle_initialize(const Json& params, Session& session) {
    static constexpr std::pair<std::string_view, ProtocolVersion> known[] = {
        {"2025-03-26", ProtocolVersion::V2025_03_26},
        {"2025-06-18", ProtocolVersion::V2025_06_18},
        {"2025-11-25", ProtocolVersion::V2025_11_25},
    };
    std::string_view answer = "2024-11-05";
    ProtocolVersion version = ProtocolVersion::V2024_11_05;
    if (params.is_object()) {
        auto asked = params.find("protocolVersion");
        if (asked != params.end() && asked->is_string()) {
            // A version this server does not know (a newer one, say) gets the newest it speaks with
            // `initialize`, so the client keeps titles, hints and schemas.
            answer = known[std::size(known) - 1].first;
            version = known[std::size(known) - 1].second;
            if (asked->get_ref<const std::string&>() == "2024-11-05") {
                answer = "2024-11-05";
                version = ProtocolVersion::V2024_11_05;
            }
            for (const auto& [text, value] : known) {
                if (asked->get_ref<const std::string&>() == text) {
                    answer = text;
                    version = value;
                }
            }
        }
    }
    session.version.store(version);
    if (params.is_object()) {
        const Json* extensions = nullptr;
        if (auto capabilities = params.find("capabilities"); capabilities != params.end() && capabilities->is_object())
            if (auto found = capabilities->find("extensions"); found != capabilities->end() && found->is_object())
                extensions = &*found;
        session.apps.store(extensions != nullptr && extensions->contains(apps_extension) &&
                           (*extensions)[std::string(apps_extension)].is_object());
    }
    // A host with the Apps extension reads the App's page with resources/read; to the others the
    // answer stays as it always was.
    if (session.apps.load()) {
        return Json{{"capabilities", Json{{"resources", Json::object()}, {"tools", Json::object()}}},
                    {"protocolVersion", answer},
                    {"serverInfo", server_info()}};
    }
    return Json{{"capabilities", Json{{"tools", Json::object()}}},
                {"protocolVersion", answer},
                {"serverInfo", server_info()}};
}

std::string_view discover_text() {
    static const std::string text = write_json(cacheable_result(
        Json{{"capabilities", Json{{"extensions", Json{{std::string(tasks_extension), Json::object()}}},
                                   {"prompts", Json::object()},
                                   {"resources", Json::object()},
                                   {"tools", Json::object()}}},
             {"supportedVersions", Json::array({stateless_version})}},
        catalogue_ttl_ms, "public"));
    return text;
}

std::string result_envelope_start(std::string_view id_json) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += id_json;
    line += R"(,"result":)";
    return line;
}

std::string result_envelope(std::string_view id_json, std::string_view result_json) {
    std::string line = result_envelope_start(id_json);
    line += result_json;
    line.push_back('}');
    return line;
}

std::string error_envelope(std::string_view id_json, int code, std::string_view message) {
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += id_json;
    line += R"(,"error":{"code":)";
    line += std::to_string(code);
    line += R"(,"message":)";
    append_json(line, Json(message));
    line += "}}";
    return line;
}

std::string error_envelope(std::string_view id_json, const RpcError& error) {
    if (!error.data) return error_envelope(id_json, error.code, error.message);
    std::string line = R"({"jsonrpc":"2.0","id":)";
    line += id_json;
    line += R"(,"error":{"code":)";
    line += std::to_string(error.code);
    line += R"(,"data":)";
    append_json(line, *error.data);
    line += R"(,"message":)";
    append_json(line, Json(error.message));
    line += "}}";
    return line;
}

std::string result_response(const Json& id, const Json& result) {
    return result_envelope(write_json(id), write_json(result));
}

std::string result_response_text(const Json& id, std::string_view result_json) {
    return result_envelope(write_json(id), result_json);
}

std::string error_response(const Json& id, int code, std::string_view message) {
    return error_envelope(write_json(id), code, message);
}

boost::asio::awaitable<std::string> handle_request(JsonRpcRequest request,
                                                   std::shared_ptr<Service> service,
                                                   std::shared_ptr<Session> session,
                                                   std::shared_ptr<CallControl> control) {
    // The one place where a fault in handling a request (a tool that threw, say) becomes the
    // request's error answer; the server goes on with the next line.
    const std::string id = request.id_text;
    try {
        co_return co_await answer_request(std::move(request), std::move(service), std::move(session),
                                          std::move(control));
    } catch (const std::exception& error) {
        co_return error_envelope(id, internal_error_code, std::string("Internal error: ") + error.what());
    }
}

boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<Service> service,
                                                               std::shared_ptr<Session> session) {
    if (is_blank(line)) co_return std::nullopt;
    if (!is_valid_utf8(line)) {
        co_return error_envelope("null", parse_error_code, "Parse error: the line is not valid UTF-8");
    }
    auto request = read_request(line);
    if (!request) co_return error_envelope("null", parse_error_code, "Parse error: " + request.error());
    // A notification (no id member at all) is never answered, whatever its method.
    if (!request->has_id) co_return std::nullopt;
    std::string response = co_await handle_request(std::move(*request), std::move(service),
                                                   std::move(session), nullptr);
    if (response.empty()) co_return std::nullopt;
    co_return response;
}

boost::asio::awaitable<std::optional<std::string>> handle_line(const std::string& line,
                                                               std::shared_ptr<Service> service,
                                                               LineSink notify) {
    co_return co_await handle_line(line, std::move(service), std::make_shared<Session>(std::move(notify)));
}

}  // namespace orinth::mcp
