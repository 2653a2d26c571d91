// The repair request to the Messages API and the reading of its answer.
#include "kernel/executor/heal.hpp"

#include "kernel/llm/messages_client.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

// Builds one request to the Messages API from a failed node's intent, code, assertion and output,
// and takes the repaired code from the reply. heal_node_code drives the sequence: read the key,
// render the prompt, wrap it in a request body, post it, then pick the first text out of the
// answer. Every stage that fails ends the coroutine with its own message. The body carries a
// single user turn, so the model knows only what the prompt tells it.
std::string_view language_label(GuestLang language) {
    switch (language) {
        case GuestLang::Shell: return "Shell";
        case GuestLang::JS: return "JavaScript";
        default: return "Python";
    }
}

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

std::string heal_prompt(std::string_view intent, GuestLang language, std::string_view code,
                        std::string_view failed_assertion, const Json& actual_output) {
    std::string rendered;
    // The output is only context for the model, so a failure to serialize it must not stop the
    // repair: the prompt then goes out with nothing after "Actual output was: ".
    try {
        rendered = write_json_pretty(actual_output);
    } catch (const std::exception&) {
        rendered.clear();
    }
    const std::string_view label = language_label(language);
    std::string prompt;
    prompt += "You are fixing a failing Orinth action node.\n\n";
    prompt += "Node intent: ";
    prompt += intent;
    prompt += "\nLanguage: ";
    prompt += label;
    prompt += "\n\nCode that failed:\n";
    prompt += code;
    prompt += "\n\nFailed validation assertion: ";
    prompt += failed_assertion;
    prompt += "\nActual output was: ";
    prompt += rendered;
    prompt += "\n\nReturn ONLY the corrected ";
    prompt += label;
    prompt += " code. No explanation, no markdown fences, no comments about what changed. The code "
              "must end with a return statement that produces the correct output.";
    return prompt;
}

// The arguments are taken by value so that they live in the coroutine frame. The string views
// handed to heal_prompt point into them and are no longer needed once the prompt is built, before
// the first suspension.
boost::asio::awaitable<Result<std::string>> heal_node_code(std::string intent, GuestLang language,
                                                           std::string code,
                                                           std::string failed_assertion,
                                                           Json actual_output) {
    auto key = llm::read_api_key();
    if (!key) co_return fail("ANTHROPIC_API_KEY not set — self-healing disabled");
    Json body = repair_request(heal_prompt(intent, language, code, failed_assertion, actual_output));
    auto reply = co_await llm::post_messages(std::move(body), std::move(*key));
    if (!reply) co_return fail("Healing API call failed: " + reply.error().message);
    auto answer = read_json(reply->body);
    if (!answer) co_return fail("Healing response parse failed: " + answer.error());
    const Json& value = *answer;
    // Each level is checked before it is entered, so JSON of another shape falls through to the
    // last return instead of throwing. A reply such as {"error": {}} has no "content" and ends
    // there, with its whole text in the message.
    if (value.is_object()) {
        auto content = value.find("content");
        if (content != value.end() && content->is_array() && !content->empty()) {
            const Json& first = content->front();
            if (first.is_object()) {
                auto text = first.find("text");
                if (text != first.end() && text->is_string())
                    co_return std::string(trim_white_space(text->get_ref<const std::string&>()));
            }
        }
    }
    co_return fail("Unexpected healing API response shape: " + write_json(value));
}

}  // namespace orinth
