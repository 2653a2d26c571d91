// Reading the POST bodies into their request types.
#include "api_server/requests.hpp"

#include <fmt/format.h>

namespace orinth {
namespace {

// Run first by each from_json, so that a body such as an array is reported as the wrong type and
// not as lacking its first field.
Result<void> expect_object(const Json& body) {
    if (!body.is_object()) return fail(fmt::format("invalid type: {}, expected an object", json_type_name(body)));
    return {};
}

// A null member is a wrong type here, unlike in optional_string. An empty string is accepted.
Result<std::string> required_string(const Json& body, const char* name) {
    auto member = body.find(name);
    if (member == body.end()) return fail(fmt::format("missing field `{}`", name));
    if (!member->is_string())
        return fail(fmt::format("{}: invalid type: {}, expected a string", name, json_type_name(*member)));
    return member->get<std::string>();
}

// Absent and null both succeed with an empty optional; only another type fails. Callers therefore
// test the result first and the optional inside it afterwards.
Result<std::optional<std::string>> optional_string(const Json& body, const char* name) {
    auto member = body.find(name);
    if (member == body.end() || member->is_null()) return std::optional<std::string>();
    if (!member->is_string())
        return fail(fmt::format("{}: invalid type: {}, expected a string or null", name,
                                json_type_name(*member)));
    return std::optional<std::string>(member->get<std::string>());
}

}  // namespace

Result<ValidateRequest> ValidateRequest::from_json(const Json& body) {
    if (auto ok = expect_object(body); !ok) return fail(ok.error());
    auto code = required_string(body, "code");
    if (!code) return fail(code.error());
    // Only members that are present are copied, unchecked and with their JSON type kept, so an
    // explicit null stays distinct from an absent member.
    Json request = Json::object();
    for (const char* name : {"inputs", "from"})
        if (auto member = body.find(name); member != body.end()) request[name] = *member;
    return ValidateRequest{*std::move(code), std::move(request)};
}

Result<ExecuteRequest> ExecuteRequest::from_json(const Json& body) {
    if (auto ok = expect_object(body); !ok) return fail(ok.error());
    auto code = required_string(body, "code");
    if (!code) return fail(code.error());
    auto level = optional_string(body, "safety_level");
    if (!level) return fail(level.error());
    auto approval = optional_string(body, "approval");
    if (!approval) return fail(approval.error());
    // The first star opens the result, the second the optional inside it. Since anything but "ask"
    // is refused here, has_value() below is enough to mean that approval was asked for.
    if (*approval && **approval != "ask")
        return fail(fmt::format("approval: unknown variant `{}`, expected `ask`", **approval));
    // Run options sit beside "code" at the top level of the body, so the whole body is passed on.
    auto options = read_run_options(body);
    if (!options) return fail(options.error());
    return ExecuteRequest{*std::move(code), *std::move(level), approval->has_value(), *std::move(options)};
}

// Fields are checked in order and the first failure is returned: a body with only "decision" set
// to "maybe" is told that `node` is missing, not that the decision is unknown.
Result<DecisionRequest> DecisionRequest::from_json(const Json& body) {
    if (auto ok = expect_object(body); !ok) return fail(ok.error());
    auto node = required_string(body, "node");
    if (!node) return fail(node.error());
    auto decision = required_string(body, "decision");
    if (!decision) return fail(decision.error());
    // The match is exact, so "Allow" is refused. It also makes the boolean below sound: whatever
    // is not "allow" there can only be "deny".
    if (*decision != "allow" && *decision != "deny")
        return fail(fmt::format("decision: unknown variant `{}`, expected `allow` or `deny`", *decision));
    auto note = optional_string(body, "note");
    if (!note) return fail(note.error());
    return DecisionRequest{*std::move(node), *decision == "allow", note->value_or("")};
}

// Only `from` is required. An absent or null `code` or `safety_level` is handed on as an empty
// optional, which keeps "not given" apart from an empty string.
Result<RerunBody> RerunBody::from_json(const Json& body) {
    if (auto ok = expect_object(body); !ok) return fail(ok.error());
    auto from = required_string(body, "from");
    if (!from) return fail(from.error());
    auto code = optional_string(body, "code");
    if (!code) return fail(code.error());
    auto level = optional_string(body, "safety_level");
    if (!level) return fail(level.error());
    auto options = read_run_options(body);
    if (!options) return fail(options.error());
    return RerunBody{*std::move(from), *std::move(code), *std::move(level), *std::move(options)};
}

// Only the type of the id is checked here; an empty id passes.
Result<InspectRequest> InspectRequest::from_json(const Json& body) {
    if (auto ok = expect_object(body); !ok) return fail(ok.error());
    auto id = required_string(body, "execution_id");
    if (!id) return fail(id.error());
    return InspectRequest{*std::move(id)};
}

}  // namespace orinth
