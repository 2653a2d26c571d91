// The Lens App's resource and the tools its page calls through the host.
#include "mcp_server/lens_app.hpp"

#include <string>

namespace orinth::mcp {
namespace {

// Builds the listing and the contents of an HTML page resource, and implements the two tools that
// look up a run and answer a node waiting for approval. Listing and contents share one metadata
// object, URI and MIME type, so they can't drift apart. The lookup tries the live run first, then
// the run table if there is one, then the stored log. Approval goes through the run table when
// there is one and otherwise through the live run. Both tools report bad arguments and failed
// calls as `fail` results.
Json app_meta() {
    return Json{{"ui", Json{{"csp", Json{{"connectDomains", Json::array()}, {"resourceDomains", Json::array()}}},
                            {"prefersBorder", true}}}};
}

}  // namespace

Json lens_app_listing() {
    return Json{{"_meta", app_meta()},
                {"description", "The run as a graph: nodes, dependencies, statuses, approvals"},
                {"mimeType", std::string(lens_app_mime_type)},
                {"name", "orinth-lens"},
                {"title", "Orinth Lens"},
                {"uri", std::string(lens_app_uri)}};
}

Json lens_app_contents() {
    // Built on the first call and kept for the life of the process; initialization of a
    // function-local static is thread-safe, so concurrent first calls do the replacement once.
    static const std::string page = [] {
        std::string text(LENS_HTML);
        const std::string_view opening = "<html lang=\"en\">";
        // The match is exact and only the first occurrence is replaced. If the opening tag in the
        // page is written differently, the text goes out without `data-mode` and no error is
        // raised.
        if (auto at = text.find(opening); at != std::string::npos)
            text.replace(at, opening.size(), "<html lang=\"en\" data-mode=\"mcp-app\">");
        return text;
    }();
    return Json{{"contents", Json::array({Json{{"_meta", app_meta()},
                                               {"mimeType", std::string(lens_app_mime_type)},
                                               {"text", page},
                                               {"uri", std::string(lens_app_uri)}}})}};
}

boost::asio::awaitable<Result<ToolValue>> live_tool(ToolCall call) {
    const std::string* id = text_argument(call.arguments, "execution_id");
    if (!id) co_return fail("Missing 'execution_id' argument");
    // A live run that ended without a failure is not answered here: it falls through to the
    // lookups below, which return its log. One that is still going or has failed is answered at
    // once.
    if (auto run = call.service->live(*id); run && (!run->ended() || run->failure())) {
        if (auto failure = run->failure()) co_return fail(*failure);
        co_return run->running_state();
    }
    if (call.service->run_table()) {
        // A run of a shared store, whichever process runs it.
        auto row = co_await call.service->run_record(*id);
        if (!row) co_return fail("Log store unavailable: " + row.error());
        if (*row && (*row)->error) co_return fail(*(*row)->error);
        // A row in another state, or no row at all, goes on to the log lookup.
        if (*row && ((*row)->state == RunState::Queued || (*row)->state == RunState::Running)) {
            auto state = co_await call.service->open_run_state(**row);
            if (!state) co_return fail("Log store unavailable: " + state.error());
            co_return std::move(*state);
        }
    }
    // A copy is moved into the lookup because `id` points into `call.arguments` and is read again
    // for the not-found answer.
    std::string key = *id;
    auto found = co_await call.service->find(std::move(key));
    if (!found) co_return fail("Log store unavailable: " + found.error());
    // An unknown execution is a successful result with an `error` member, unlike the `fail`
    // results around it, so callers must check for that member.
    if (found->state != LogLookup::State::Found) co_return Json{{"error", "Execution not found"}, {"execution_id", *id}};
    auto log = read_json(*found->text);
    if (!log) co_return fail("Serialization error: " + log.error());
    co_return std::move(*log);
}

boost::asio::awaitable<Result<ToolValue>> approve_tool(ToolCall call) {
    const std::string* id = text_argument(call.arguments, "execution_id");
    const std::string* node = text_argument(call.arguments, "node");
    const std::string* decision = text_argument(call.arguments, "decision");
    if (!id || !node) co_return fail("Missing 'execution_id' or 'node' argument");
    if (!decision || (*decision != "allow" && *decision != "deny")) co_return fail("decision must be allow or deny");
    const std::string* note = text_argument(call.arguments, "note");
    ApprovalDecision taken;
    if (call.service->run_table()) {
        // Taken into the node's row, whichever process runs it.
        taken = ApprovalDecision{*decision == "allow" ? ApprovalDecision::Kind::Allow : ApprovalDecision::Kind::Deny,
                                 note ? *note : "", format_timestamp(WallClock::now())};
        // Note and time come from `taken`, which also forms the reply, so what is passed to the
        // table and what the caller sees agree.
        auto answer = co_await call.service->decide(*id, *node, taken.allowed(), taken.note, taken.when);
        if (!answer) co_return fail("Log store unavailable: " + answer.error());
        if (*answer == DecisionAnswer::NotWaiting) co_return fail("Node " + *node + " is not waiting for approval");
        if (*answer != DecisionAnswer::Taken) co_return fail("Execution " + *id + " is not running");
        Json answered = to_json(taken);
        answered["execution_id"] = *id;
        answered["node"] = *node;
        co_return answered;
    }
    // Without a run table only a run live in this process can be answered.
    auto run = call.service->live(*id);
    if (!run || run->ended()) co_return fail("Execution " + *id + " is not running");
    if (!run->approvals() || run->approvals()->answer(*node, *decision == "allow", note ? *note : "", &taken) !=
                                 RunApprovals::Answer::Taken) {
        co_return fail("Node " + *node + " is not waiting for approval");
    }
    Json answer = to_json(taken);
    answer["execution_id"] = *id;
    answer["node"] = *node;
    co_return answer;
}

}  // namespace orinth::mcp
