// The audit: one Messages API request carrying the log and the fixed system prompt.
#include "kernel/audit/audit.hpp"

#include "kernel/json/json.hpp"
#include "kernel/llm/messages_client.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

Json request_body(std::string_view execution_log) {
    return Json{{"max_tokens", 4096},
                {"messages", Json::array({Json{{"content", execution_log}, {"role", "user"}}})},
                {"model", llm::messages_model},
                {"system", AUDIT_SYSTEM_PROMPT}};
}

}  // namespace

std::string audit_request_body(std::string_view execution_log) {
    return write_json(request_body(execution_log));
}

boost::asio::awaitable<Result<std::string>> audit(const EngineConfig& config, std::string execution_log) {
    auto key = llm::read_api_key(config);
    if (!key) co_return fail("ANTHROPIC_API_KEY not set — audit requires Claude API access");

    Json body = request_body(execution_log);
    auto reply = co_await llm::post_messages(config, std::move(body), std::move(*key));
    if (!reply) {
        // A failure after the head arrived is a failure to read the body.
        const char* prefix = reply.error().after_head ? "Audit response parse failed: "
                                                      : "Audit API call failed: ";
        co_return fail(prefix + reply.error().message);
    }

    // The status code is not looked at: an error status normally carries an `error` member.
    auto answer = read_json(reply->body);
    if (!answer) co_return fail("Audit response parse failed: " + answer.error());

    if (answer->is_object()) {
        if (auto error = answer->find("error"); error != answer->end()) {
            co_return fail("Anthropic API error: " + write_json(*error));
        }
    }
    const Json* text = nullptr;
    if (answer->is_object()) {
        auto content = answer->find("content");
        if (content != answer->end() && content->is_array() && !content->empty() &&
            content->front().is_object()) {
            auto member = content->front().find("text");
            if (member != content->front().end() && member->is_string()) text = &*member;
        }
    }
    if (!text) co_return fail("Unexpected API response shape: " + write_json(*answer));
    // The reader only gives valid UTF-8 strings, as trimming needs.
    co_return std::string(trim_white_space(text->get_ref<const std::string&>()));
}

}  // namespace orinth
