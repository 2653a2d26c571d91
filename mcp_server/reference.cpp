// The reference resource and the program-writing prompt, both built from the compiled-in guide.
#include "mcp_server/reference.hpp"

#include <string>

#include "kernel/reference/language_reference.hpp"

namespace orinth::mcp {
namespace {

// The list advertises this name and get_prompt compares against it, so what a client is told is
// what is accepted.
constexpr std::string_view prompt_name = "write_orinth_program";
constexpr std::string_view prompt_description =
    "Write an Orinth program for a task: the language guide, the catalogue of standard intents and a worked "
    "example, with the task to do";

}  // namespace

// `size` is taken from the same text that read_reference sends, so the listed length follows the
// guide when it changes. The address is the one read_resource compares against.
Json reference_resource() {
    return Json{{"description", "The Orinth language guide: blocks, values, types, expressions, safety levels, standard "
                                "intents, the guest script protocol and common mistakes, with programs that run"},
                {"mimeType", "text/markdown"},
                {"name", "language-reference"},
                {"size", language_reference().size()},
                {"title", "Orinth language reference"},
                {"uri", std::string(reference_uri)}};
}

// Type and address repeat those of the listing; a change to either belongs in both functions.
Json read_reference() {
    return Json{{"contents", Json::array({Json{{"mimeType", "text/markdown"},
                                               {"text", std::string(language_reference())},
                                               {"uri", std::string(reference_uri)}}})}};
}

// `task` is listed as not required, and get_prompt keeps to that by accepting a call without it.
Json prompts_list() {
    return Json{{"prompts",
                 Json::array({Json{{"arguments", Json::array({Json{{"description", "What the program should do"},
                                                                   {"name", "task"},
                                                                   {"required", false}}})},
                                   {"description", std::string(prompt_description)},
                                   {"name", std::string(prompt_name)},
                                   {"title", "Write an Orinth program"}}})}};
}

std::expected<Json, RpcError> get_prompt(const std::optional<Json>& params) {
    // The tests run from the outside in, so the name is looked up only in an object that has it
    // and converted only when it is a string.
    if (!params || !params->is_object() || !params->contains("name") || !(*params)["name"].is_string())
        return std::unexpected(RpcError{invalid_params_code, "Invalid params: name must be a string", std::nullopt});
    const std::string name = (*params)["name"];
    // The match is exact. The refused name also goes into the error's data, where a client can
    // read it without parsing the message.
    if (name != prompt_name)
        return std::unexpected(RpcError{invalid_params_code, "Unknown prompt: " + name, Json{{"name", name}}});
    // Stays empty when `arguments` is absent or null, or has no `task`; the prompt is then built
    // for an empty task.
    std::string task;
    if (auto arguments = params->find("arguments"); arguments != params->end() && !arguments->is_null()) {
        if (!arguments->is_object())
            return std::unexpected(RpcError{invalid_params_code, "Invalid params: arguments must be an object", std::nullopt});
        // A null `task` is not treated as missing: {"arguments": null} is accepted, {"arguments":
        // {"task": null}} is refused because null is not a string.
        if (auto given = arguments->find("task"); given != arguments->end()) {
            if (!given->is_string())
                return std::unexpected(RpcError{invalid_params_code, "Invalid params: task must be a string", std::nullopt});
            task = given->get<std::string>();
        }
    }
    // The guide and the task travel as one text in a single user message.
    return Json{{"description", std::string(prompt_description)},
                {"messages", Json::array({Json{{"content", Json{{"text", program_writing_prompt(task)}, {"type", "text"}}},
                                               {"role", "user"}}})}};
}

}  // namespace orinth::mcp
