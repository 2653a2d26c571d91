// One attempt of an action node and its retry loop.
#include "kernel/executor/node.hpp"

#include <algorithm>
#include <vector>

#include "kernel/egress/egress_proxy.hpp"
#include "kernel/executor/eval.hpp"
#include "kernel/executor/heal.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/executor/runners.hpp"
#include "kernel/executor/safety.hpp"
#include "kernel/lint/source_form.hpp"
#include "kernel/secrets/secret_store.hpp"
#include "kernel/settings/guest_settings.hpp"

namespace orinth {
namespace {

std::string_view action_name(const HaltAction& action) {
    switch (action.kind) {
        case HaltAction::Halt: return "HALT";
        case HaltAction::Retry: return "RETRY";
        case HaltAction::Warn: return "WARN";
    }
    return "HALT";
}

Json error_output(std::string message) {
    Json output = Json::object();
    output["error"] = std::move(message);
    return output;
}

// Builds the trace entry of an attempt as it finishes.
struct Attempt {
    NodeTrace trace;
    WallClock::time_point start;

    NodeTrace finish(NodeStatus status, SharedJson output, bool failed) && {
        trace.status = status;
        trace.output = std::move(output);
        trace.failed = failed;
        trace.duration_ms = whole_ms_between(start, WallClock::now());
        trace.started = start;
        return std::move(trace);
    }
};

bool is_cancelled(const ExecutionConfig& config) {
    return config.cancellation && config.cancellation->cancelled();
}

Json cancelled_output() {
    Json output = Json::object();
    output["reason"] = std::string(cancelled_text);
    return output;
}

// The node's inputs, read where they lie in the ledger: the ledger does not change while the
// node's guest is prepared and runs.
GuestInputs bind_inputs(const ActionNode& node, const StateLedger& ledger) {
    GuestInputs inputs;
    if (!node.inputs) return inputs;
    static const Json missing(nullptr);
    for (const auto& binding : *node.inputs) {
        if (binding.source.kind == InputSource::Ref) {
            const Json* value = ledger.find(binding.source.ref);
            inputs.bind(binding.address, value != nullptr ? *value : missing);
        } else {
            inputs.bind_owned(binding.address, binding.source.literal.to_json());
        }
    }
    return inputs;
}

// Every secret out of what a guest gave, before any of it reaches the ledger, the trace or a prompt.
void redact_guest_result(GuestResult& result, const Redactor& redactor) {
    if (redactor.empty()) return;
    if (result) {
        redactor.redact(result->value);
        redactor.redact(result->stderr_text);
    } else {
        redactor.redact(result.error().headline);
        redactor.redact(result.error().detail);
    }
}

// The code a trace entry and a repair prompt show: a secret pasted into a program stays out too.
void redact_trace_code(NodeTrace& trace, const Redactor& redactor) {
    if (redactor.empty()) return;
    redactor.redact(trace.code);
    if (trace.healed_code) redactor.redact(*trace.healed_code);
    for (auto& line : trace.heal_log) redactor.redact(line);
}

// A refused node keeps the gate's text, followed by why no one let it through.
std::string denial_text(const std::string& refusal, const ApprovalDecision& decision) {
    const std::string_view blocked = " Execution blocked.";
    std::string text = refusal.ends_with(blocked) ? refusal.substr(0, refusal.size() - blocked.size()) : refusal;
    if (decision.kind == ApprovalDecision::Kind::Timeout) return text + " No approval came in time.";
    text += " Approval denied";
    if (!decision.note.empty()) text += ": " + decision.note;
    return text + ".";
}

}  // namespace

std::uint32_t retry_budget(const ActionNode& node) {
    std::uint32_t budget = 0;
    if (!node.validation) return budget;
    for (const auto& assertion : *node.validation)
        if (assertion.on_fail.kind == HaltAction::Retry)
            budget = std::max(budget, assertion.on_fail.retry_count.value_or(3));
    return budget;
}

boost::asio::awaitable<NodeTrace> execute_single_node(const ActionNode& node, StateLedger& ledger,
                                                      const OslRegistry* registry,
                                                      const ExecutionConfig& config, std::string code) {
    Attempt attempt;
    NodeTrace& trace = attempt.trace;
    trace.node = node.id;
    if (node.meta && node.meta->intent) trace.intent = *node.meta->intent;
    trace.safety = std::string(safety_label(node));

    if (registry != nullptr && !trace.intent.empty()) {
        OslCheck check = registry->check(trace.intent, safety_short_form(node));
        trace.osl_match = std::move(check.osl_match);
        if (check.warning) {
            write_console_line(stderr, "  [OSL] " + *check.warning + "\n");
            trace.osl_warnings.push_back(std::move(*check.warning));
        }
    }

    attempt.start = WallClock::now();

    if (is_cancelled(config)) co_return std::move(attempt).finish(NodeStatus::Error, cancelled_output(), true);

    if (auto admitted = check_safety(node, config.auto_approve); !admitted) {
        if (!config.approvals)
            co_return std::move(attempt).finish(NodeStatus::Blocked, error_output(admitted.error()), true);
        ApprovalRequest request{node.id, trace.intent, trace.safety, std::string(config.auto_approve.label()),
                                node.code, Json::object(), admitted.error()};
        const GuestInputs inputs = bind_inputs(node, ledger);
        for (const auto& input : inputs.entries()) request.inputs[input.address] = input_preview(*input.value);
        ApprovalDecision decision = co_await config.approvals->decide(std::move(request));
        trace.approval = decision;
        // The wait is no part of the node's run: its duration starts once it may go on.
        attempt.start = WallClock::now();
        if (decision.kind == ApprovalDecision::Kind::Cancelled)
            co_return std::move(attempt).finish(NodeStatus::Error, cancelled_output(), true);
        if (!decision.allowed())
            co_return std::move(attempt).finish(NodeStatus::Blocked, error_output(denial_text(admitted.error(), decision)),
                                                true);
    }

    if (node.condition) {
        auto value = eval_expr(*node.condition, ledger);
        if (!value)
            co_return std::move(attempt).finish(
                NodeStatus::Error, error_output("Condition eval error: " + value.error()), true);
        if (!is_truthy(*value)) {
            Json output = Json::object();
            output["reason"] = "Condition evaluated to false";
            co_return std::move(attempt).finish(NodeStatus::Skipped, std::move(output), false);
        }
    }

    GuestInputs inputs = bind_inputs(node, ledger);
    for (const auto& input : inputs.entries())
        trace.inputs[input.address] = input.text ? input_preview(*input.value, *input.text) : input_preview(*input.value);

    if (config.progress_stream != nullptr) {
        std::string line = "  [EXEC] " + node.id + " — " + trace.intent + " [" + trace.safety + "]";
        if (trace.osl_match) line += " ✓ OSL:" + *trace.osl_match;
        line += "\n";
        write_console_line(config.progress_stream, line);
    }

    const SafetyLevel confined_to = guest_level(node, config.auto_approve);
    const SecretStore& secrets = secret_store();
    auto access = node_access(node, confined_to, secrets, guest_settings());
    if (!access) {
        trace.guest_failure = GuestFailure{GuestFailureKind::Refused, access.error(), {}};
        co_return std::move(attempt).finish(NodeStatus::ExecError, error_output(access.error()), true);
    }
    std::optional<sandbox::LevelIndex> level;
    if (guest_settings().sandbox != SandboxMode::Off) {
        level = confined_to;
        if (confined_to.label() != trace.safety) trace.sandbox_level = std::string(confined_to.label());
    }
    GuestRun guest(level, config.cancellation);
    guest.output_budget = config.output_budget;
    guest.granted = std::move(access->secrets);
    if (config.trace) guest.granted.push_back("TRACEPARENT=" + config.trace->node_traceparent(node.id));
    std::shared_ptr<EgressProxy> proxy;
    if (access->egress) {
        auto started = EgressProxy::start(co_await boost::asio::this_coro::executor, node.id, std::move(*access->egress),
                                          guest_settings());
        if (!started) {
            trace.guest_failure = GuestFailure{GuestFailureKind::Refused, started.error(), {}};
            co_return std::move(attempt).finish(NodeStatus::ExecError, error_output(started.error()), true);
        }
        proxy = std::move(*started);
        guest.egress_port = proxy->port();
        for (auto& variable : proxy->guest_variables()) guest.granted.push_back(std::move(variable));
    }
    auto result = co_await run_guest(node.language, std::move(code), std::move(inputs), std::move(guest));
    if (proxy) {
        proxy->stop();
        trace.egress = proxy->report();
    }
    redact_guest_result(result, secrets.redactor());
    if (!result && is_cancelled(config)) co_return std::move(attempt).finish(NodeStatus::Error, cancelled_output(), true);
    if (!result) {
        trace.guest_failure = result.error();
        co_return std::move(attempt).finish(NodeStatus::ExecError, error_output(result.error().message()), true);
    }
    // One value, however many addresses it is written to and whatever the trace entry shows.
    const SharedJson output(std::move(result->value));
    // Kept whatever the output's fate below: warnings a guest wrote explain a type or validation
    // failure too.
    trace.guest_stderr = stderr_for_trace(result->stderr_text);

    // What each output address held before this attempt wrote it: putting these back in reverse
    // order returns the ledger to its state before the writes, without copying the whole ledger.
    std::vector<StateLedger::SavedEntry> saved;
    if (node.outputs) {
        saved.reserve(node.outputs->size());
        for (const auto& binding : *node.outputs) {
            saved.push_back(ledger.save(binding.address));
            if (auto written = ledger.write_shared(binding.address, output, binding.declared_type); !written) {
                // The writes already made stand; only later bindings are skipped.
                Json failure = error_output(written.error());
                failure["raw_output"] = *output;
                co_return std::move(attempt).finish(NodeStatus::TypeError, std::move(failure), true);
            }
        }
    }

    bool validation_failed = false;
    if (node.validation) {
        for (const auto& assertion : *node.validation) {
            auto value = eval_expr(assertion.condition, ledger);
            const bool passed = value.has_value() && is_truthy(*value);
            ValidationResult result{assertion.condition.to_text(), passed, std::string(action_name(assertion.on_fail)),
                                    source_form(assertion.condition), Json::object()};
            for (const std::string& address : addresses_read(assertion.condition)) {
                const Json* read = ledger.find(address);
                result.reads[address] = read != nullptr ? input_preview(*read) : Json(nullptr);
            }
            trace.validation_results.push_back(std::move(result));
            if (passed) continue;
            if (assertion.on_fail.kind == HaltAction::Warn)
                write_console_line(stderr, "  [WARN] Validation warning in node " + node.id + "\n");
            else
                validation_failed = true;
        }
    }

    if (validation_failed) {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) ledger.restore(std::move(*it));
        co_return std::move(attempt).finish(NodeStatus::ValidationFailed, output, true);
    }
    co_return std::move(attempt).finish(NodeStatus::Completed, output, false);
}

boost::asio::awaitable<NodeTrace> run_node_with_retry(const ActionNode& node, StateLedger& ledger,
                                                      const OslRegistry* registry,
                                                      const ExecutionConfig& config) {
    // Whatever RETRY(n) asks, a node gets at most the server's number of healing attempts.
    const std::uint32_t budget = std::min<std::uint32_t>(retry_budget(node), guest_settings().heal_attempts_max);
    // The code of the latest attempt once healing replaced it; until then the node's own.
    std::string code;
    std::vector<std::string> heal_log;
    bool healed = false;
    std::string first_code =
        node.language == GuestLang::Python ? with_first_line_indent(node.code, node.code_indent) : node.code;
    NodeTrace result = co_await execute_single_node(node, ledger, registry, config, std::move(first_code));
    for (std::uint32_t attempt = 0; attempt < budget;) {
        ++attempt;
        if (!result.failed || result.status != NodeStatus::ValidationFailed || is_cancelled(config)) break;
        auto failed = std::find_if(result.validation_results.begin(), result.validation_results.end(),
                                   [](const ValidationResult& r) { return !r.passed && r.action == "RETRY"; });
        if (failed == result.validation_results.end()) break;
        const std::string prefix = "[attempt " + std::to_string(attempt) + "] ";
        heal_log.push_back(prefix + "validation failed on: " + failed->assertion);

        std::string intent = node.meta && node.meta->intent ? *node.meta->intent : "unknown intent";
        std::string assertion = failed->assertion;
        Json failed_output = *result.output;
        std::string failed_code = healed ? code : node.code;
        secret_redactor().redact(failed_code);
        auto repaired = co_await heal_node_code(std::move(intent), node.language, std::move(failed_code),
                                                std::move(assertion), std::move(failed_output));
        if (!repaired) {
            heal_log.push_back(prefix + "healing unavailable: " + repaired.error());
            break;
        }
        heal_log.push_back(prefix + "LLM healing applied");
        code = std::move(*repaired);
        healed = true;
        result = co_await execute_single_node(node, ledger, registry, config, code);
    }
    result.heal_log = std::move(heal_log);
    result.code = node.code;
    if (healed) result.healed_code = std::move(code);
    redact_trace_code(result, secret_redactor());
    co_return std::move(result);
}

}  // namespace orinth
