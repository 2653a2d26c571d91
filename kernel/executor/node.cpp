// One attempt of an action node and its retry loop.
#include "kernel/executor/node.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <random>
#include <vector>

#include "kernel/egress/egress_proxy.hpp"
#include "kernel/executor/eval.hpp"
#include "kernel/guest/guest_languages.hpp"
#include "kernel/executor/healer.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/analysis/node_policy.hpp"
#include "kernel/guest/runners.hpp"
#include "kernel/executor/safety.hpp"
#include "kernel/analysis/source_form.hpp"
#include "kernel/secrets/secret_store.hpp"

namespace orinth {
namespace {

// Why a node is not healed when its execution names no healer.
constexpr std::string_view no_healer = "no healer configured — self-healing disabled";

// Runs an action node from its gates to its final trace entry. An attempt passes through
// cancellation, the safety gate, the condition, input binding, the guest, ledger writes and
// assertions, in that order, and leaves through Attempt::finish at the first step that settles its
// status. The ledger is shared state: inputs and conditions read it, outputs are written before
// assertions so these can judge them, and a failed validation puts the old entries back. The retry
// loop reads the finished entry to decide whether to ask for repaired code and run the whole
// attempt again.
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

    // The entry itself, to be moved from once: the coroutine's result takes it straight from here.
    NodeTrace&& finish(NodeStatus status, SharedJson output, bool failed) && {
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

Json previews_of(const GuestInputs& inputs) {
    Json previews = Json::object();
    for (const auto& input : inputs.entries())
        previews[input.address] = input.text ? input_preview(*input.value, *input.text) : input_preview(*input.value);
    return previews;
}

// A crash that running the same code again may get past: not code or inputs that could not be
// handed over, nor a language without a runner, nor a cancelled run.
bool may_retry(const NodeTrace& trace, const ExecutionConfig& config) {
    if (trace.status != NodeStatus::ExecError || is_cancelled(config) || !trace.guest_failure) return false;
    const GuestFailureKind kind = trace.guest_failure->kind;
    return kind != GuestFailureKind::Refused && kind != GuestFailureKind::NotImplemented &&
           kind != GuestFailureKind::Cancelled;
}

// The last line of an error message that says something: a traceback's exception line, the
// runtime's error line. The whole message is in the failed attempt's output.
std::string last_line(std::string_view message) {
    while (!message.empty()) {
        std::size_t end = message.find_last_not_of(" \t\r\n");
        if (end == std::string_view::npos) break;
        message = message.substr(0, end + 1);
        std::size_t start = message.rfind('\n');
        std::string_view line = start == std::string_view::npos ? message : message.substr(start + 1);
        if (!line.starts_with("Node.js v")) return std::string(line);
        message = start == std::string_view::npos ? std::string_view() : message.substr(0, start);
    }
    return {};
}

// The pause before retry `attempt` (from 1): 100 ms doubled each time up to 10 s, of which a random
// half is taken away, so that nodes failing together do not come back together.
Milliseconds backoff(std::uint32_t attempt) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::int64_t full = std::min<std::int64_t>(10'000, 100ll << std::min<std::uint32_t>(attempt - 1, 20));
    std::uniform_int_distribution<std::int64_t> jitter(0, full / 2);
    return Milliseconds(full - jitter(random));
}

// Waits `pause`, or less when the execution is cancelled meanwhile.
boost::asio::awaitable<void> pause_for(Milliseconds pause, const ExecutionConfig& config) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!is_cancelled(config) && std::chrono::steady_clock::now() < until) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                          Milliseconds(50)));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// One attempt with `code` and, while it crashes, up to the node's `_retries` more of the same
// code; the final trace entry lists the crashed ones.
boost::asio::awaitable<NodeTrace> attempt_with_retries(const ActionNode& node, StateLedger& ledger,
                                                       const OslRegistry* registry, const ExecutionConfig& config,
                                                       std::string code, std::uint32_t retries) {
    std::vector<RetryRecord> records;
    NodeTrace result = co_await execute_single_node(node, ledger, registry, config, code);
    for (std::uint32_t attempt = 1; attempt <= retries && may_retry(result, config); ++attempt) {
        const Milliseconds pause = backoff(attempt);
        records.push_back(RetryRecord{attempt, last_line(result.guest_failure->message()),
                                      static_cast<std::uint64_t>(pause.count())});
        co_await pause_for(pause, config);
        if (is_cancelled(config)) break;
        result = co_await execute_single_node(node, ledger, registry, config, code);
    }
    result.retries = std::move(records);
    co_return result;
}

}  // namespace

Json input_previews(const ActionNode& node, const StateLedger& ledger) {
    return previews_of(bind_inputs(node, ledger));
}

std::uint32_t retry_budget(const ActionNode& node) {
    std::uint32_t budget = 0;
    if (!node.validation) return budget;
    // Counts are compared, not added: RETRY(1) beside a RETRY without a count gives 3, and
    // RETRY(0) alone gives 0.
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

    if (auto admitted = check_safety(node, config.safety_ceiling); !admitted) {
        if (!config.approvals)
            co_return std::move(attempt).finish(NodeStatus::Blocked, error_output(admitted.error()), true);
        ApprovalRequest request{node.id, trace.intent, trace.safety, std::string(config.safety_ceiling.label()),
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
        auto value = eval_expr(*node.condition, ledger, config.engine->eval_budget());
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
    trace.inputs = previews_of(inputs);

    if (config.progress_stream != nullptr) {
        std::string line = "  [EXEC] " + node.id + " — " + trace.intent + " [" + trace.safety + "]";
        if (trace.osl_match) line += " ✓ OSL:" + *trace.osl_match;
        line += "\n";
        write_console_line(config.progress_stream, line);
    }

    const SafetyLevel confined_to = guest_level(node, config.safety_ceiling);
    const SecretStore& secrets = config.engine->secrets();
    auto access = node_access(node, confined_to, secrets, config.engine->config());
    if (!access) {
        trace.guest_failure = GuestFailure{GuestFailureKind::Refused, access.error(), {}};
        co_return std::move(attempt).finish(NodeStatus::ExecError, error_output(access.error()), true);
    }
    std::optional<sandbox::LevelIndex> level;
    if (config.engine->config().sandbox != SandboxMode::Off) {
        level = confined_to;
        if (confined_to.label() != trace.safety) trace.sandbox_level = std::string(confined_to.label());
    }
    GuestRun guest(config.engine, level, config.cancellation, node_policy(node).timeout);
    guest.output_budget = config.output_budget;
    guest.granted = std::move(access->secrets);
    // A kept result stands for the guest: it saw the same code, inputs, level, interpreter and
    // environment (the trace's own TRACEPARENT, new each run, left out).
    std::optional<std::string> cache_key;
    std::optional<CachedResult> hit;
    const std::optional<Milliseconds> ttl = config.cache ? cache_ttl(node, config.cache_requested) : std::nullopt;
    if (ttl) {
        cache_key = node_cache_key(node, code, inputs, trace.safety, guest.granted);
        std::string wanted = *cache_key;  // named: g++ 12 and temporaries handed to a coroutine
        hit = co_await config.cache->find(std::move(wanted));
        trace.cache = hit ? "hit" : "miss";
        if (hit) trace.cached_from = hit->execution_id;
    }
    if (config.trace) guest.granted.push_back("TRACEPARENT=" + config.trace->node_traceparent(node.id));
    std::shared_ptr<EgressProxy> proxy;
    if (access->egress && !hit) {
        auto started = EgressProxy::start(co_await boost::asio::this_coro::executor, node.id, std::move(*access->egress),
                                          config.engine->config());
        if (!started) {
            trace.guest_failure = GuestFailure{GuestFailureKind::Refused, started.error(), {}};
            co_return std::move(attempt).finish(NodeStatus::ExecError, error_output(started.error()), true);
        }
        proxy = std::move(*started);
        guest.egress_port = proxy->port();
        for (auto& variable : proxy->guest_variables()) guest.granted.push_back(std::move(variable));
    }
    GuestResult result = GuestOutput{};
    if (hit) result->value = std::move(hit->output);
    else result = co_await run_guest(node.language, std::move(code), std::move(inputs), std::move(guest));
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
            auto value = eval_expr(assertion.condition, ledger, config.engine->eval_budget());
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
    if (cache_key && !hit) {
        // Named before they go to the coroutine: g++ 12 destroys a braced temporary passed to one twice.
        CachedResult kept{*output, config.execution_id};
        co_await config.cache->keep(std::move(*cache_key), std::move(kept), *ttl);
    }
    co_return std::move(attempt).finish(NodeStatus::Completed, output, false);
}

boost::asio::awaitable<NodeTrace> run_node_with_retry(const ActionNode& node, StateLedger& ledger,
                                                      const OslRegistry* registry,
                                                      const ExecutionConfig& config) {
    const std::uint32_t retries = node_policy(node).retries;
    // Whatever RETRY(n) asks, a node gets at most the server's number of healing attempts. A crash
    // sent to healing (heal_errors) has the budget of a RETRY without count when the node names none.
    const std::uint32_t assertion_budget = retry_budget(node);
    const std::uint32_t crash_budget = assertion_budget > 0 ? assertion_budget : 3;
    const std::uint32_t budget = std::min<std::uint32_t>(config.heal_errors ? crash_budget : assertion_budget,
                                                         config.engine->config().heal_attempts_max);
    // The code of the latest attempt once healing replaced it; until then the node's own.
    std::string code;
    std::vector<std::string> heal_log;
    bool healed = false;
    std::string first_code =
        node.language == GuestLang::Python ? with_first_line_indent(node.code, node.code_indent) : node.code;
    NodeTrace result = co_await attempt_with_retries(node, ledger, registry, config, std::move(first_code), retries);
    for (std::uint32_t attempt = 0; attempt < budget;) {
        ++attempt;
        if (!result.failed || is_cancelled(config)) break;
        const std::string prefix = "[attempt " + std::to_string(attempt) + "] ";
        std::string failure;
        if (result.status == NodeStatus::ValidationFailed) {
            auto failed = std::find_if(result.validation_results.begin(), result.validation_results.end(),
                                       [](const ValidationResult& r) { return !r.passed && r.action == "RETRY"; });
            if (failed == result.validation_results.end() || assertion_budget < attempt) break;
            heal_log.push_back(prefix + "validation failed on: " + failed->assertion);
            failure = failed->assertion;
        } else if (config.heal_errors && may_retry(result, config)) {
            const std::string error = result.guest_failure->message();
            heal_log.push_back(prefix + "execution failed: " + last_line(error));
            failure = error;
        } else {
            break;
        }

        RepairRequest request{.intent = node.meta && node.meta->intent ? *node.meta->intent : "unknown intent",
                              .language = node.language,
                              .language_label = language_label(node.language),
                              .code = healed ? code : node.code,
                              .failure = std::move(failure),
                              .actual_output = *result.output};
        config.engine->secrets().redactor().redact(request.code);
        // An if, not ?:: g++ 12 miscompiles a co_await inside a conditional expression (it crashed).
        Result<std::string> repaired = fail(std::string(no_healer));
        if (config.healer) repaired = co_await config.healer->repair(std::move(request));
        if (!repaired) {
            heal_log.push_back(prefix + "healing unavailable: " + repaired.error());
            break;
        }
        heal_log.push_back(prefix + "LLM healing applied");
        code = std::move(*repaired);
        healed = true;
        std::vector<RetryRecord> earlier = std::move(result.retries);
        result = co_await attempt_with_retries(node, ledger, registry, config, code, retries);
        earlier.insert(earlier.end(), result.retries.begin(), result.retries.end());
        result.retries = std::move(earlier);
    }
    result.heal_log = std::move(heal_log);
    result.code = node.code;
    if (healed) result.healed_code = std::move(code);
    redact_trace_code(result, config.engine->secrets().redactor());
    co_return std::move(result);
}

}  // namespace orinth
