// The repair request to the Messages API and the reading of its answer.
#include "kernel/llm/messages_healer.hpp"

#include "kernel/llm/messages_client.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

// Makes one model call per failed node and reads replacement code out of the reply.
// MessagesHealer::repair drives it: it takes the key from the engine's configuration, has
// heal_prompt write the prompt, wraps that here as a single user message, posts it, and passes the
// first content block's text through strip_code_fence. Each step that yields nothing usable ends
// the call with a failed Result that says which step it was. No state is kept between calls.
Json repair_request(std::string prompt) {
    Json message = Json::object();
    message["content"] = std::move(prompt);
    message["role"] = "user";
    Json body = Json::object();
    body["max_tokens"] = 1024u;
    body["messages"] = Json::array({std::move(message)});
    body["model"] = std::string(llm::messages_model);
    return body;
}

}  // namespace

std::string strip_code_fence(std::string_view text) {
    text = trim_white_space(text);
    // Two fences take six bytes, so a shorter text cannot be wrapped. This and every later refusal
    // return the text already trimmed.
    if (!text.starts_with("```") || text.size() < 6) return std::string(text);
    std::size_t first_break = text.find('\n');
    if (first_break == std::string_view::npos) return std::string(text);
    // The opening line holds the fence and at most a language tag: one word, no other backquote.
    std::string_view tag = trim_white_space(text.substr(3, first_break - 3));
    if (tag.find_first_of("` \t") != std::string_view::npos) return std::string(text);
    std::string_view rest = text.substr(first_break + 1);
    // The text was trimmed at the start, so a closing fence can only be its last three bytes.
    if (!rest.ends_with("```")) return std::string(text);
    std::string_view body = rest.substr(0, rest.size() - 3);
    // The closing fence stands on a line of its own.
    std::size_t last_break = body.find_last_of('\n');
    // For "```python\nreturn 1\n```" the body is "return 1\n" and this line is empty, so the fence
    // goes. A last line "x = 1```" leaves "x = 1" here and the text stays as it is.
    std::string_view closing_line = last_break == std::string_view::npos ? body : body.substr(last_break + 1);
    if (!trim_white_space(closing_line).empty()) return std::string(text);
    return std::string(trim_white_space(body));
}

std::string heal_prompt(const RepairRequest& request) {
    std::string rendered;
    // An output that cannot be written as JSON leaves its place in the prompt empty instead of
    // stopping the repair.
    try {
        rendered = write_json_pretty(request.actual_output);
    } catch (const std::exception&) {
        rendered.clear();
    }
    const std::string_view label = request.language_label;
    std::string prompt;
    prompt += "You are fixing a failing Orinth action node.\n\n";
    prompt += "Node intent: ";
    prompt += request.intent;
    prompt += "\nLanguage: ";
    prompt += label;
    prompt += "\n\nCode that failed:\n";
    prompt += request.code;
    prompt += "\n\nFailed validation assertion: ";
    prompt += request.failure;
    prompt += "\nActual output was: ";
    prompt += rendered;
    prompt += "\n\nReturn ONLY the corrected ";
    prompt += label;
    prompt += " code. No explanation, no markdown fences, no comments about what changed. The code "
              "must end with a return statement that produces the correct output.";
    return prompt;
}

boost::asio::awaitable<Result<std::string>> MessagesHealer::repair(RepairRequest request) const {
    const EngineConfig& config = engine_->config();
    auto key = llm::read_api_key(config);
    if (!key) co_return fail("ANTHROPIC_API_KEY not set — self-healing disabled");
    Json body = repair_request(heal_prompt(request));
    auto reply = co_await llm::post_messages(config, std::move(body), std::move(*key));
    if (!reply) co_return fail("Healing API call failed: " + reply.error().message);
    // The HTTP status is not consulted. A JSON reply without a content array, whatever its status,
    // reaches the last failure below, which quotes the whole body.
    auto answer = read_json(reply->body);
    if (!answer) co_return fail("Healing response parse failed: " + answer.error());
    const Json& value = *answer;
    if (value.is_object()) {
        auto content = value.find("content");
        // The emptiness test has to come before front(), which is undefined on an empty array.
        if (content != value.end() && content->is_array() && !content->empty()) {
            const Json& first = content->front();
            if (first.is_object()) {
                auto text = first.find("text");
                if (text != first.end() && text->is_string())
                    co_return strip_code_fence(text->get_ref<const std::string&>());
            }
        }
    }
    co_return fail("Unexpected healing API response shape: " + write_json(value));
}

}  // namespace orinth
