// The execution driver: seeds the ledger, orders each root, runs its levels (several nodes of a
// level concurrently on overlay ledgers) and assembles the execution log.
#include "kernel/executor/driver.hpp"

#include <mutex>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/executor/ledger.hpp"
#include "kernel/executor/node.hpp"
#include "kernel/analysis/inputs_read.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/analysis/source_form.hpp"
#include "kernel/executor/safety.hpp"
#include "kernel/executor/task_join.hpp"
#include "kernel/registry/registry.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// Reports nodes to the caller's observer; tasks of one level start and finish on several threads.
class Progress {
public:
    // `finished` nodes finished before (in an earlier attempt of a resumed run).
    Progress(const ExecutionConfig& config, std::size_t total, std::size_t finished)
        : config_(config), total_(total), finished_(finished) {}
    void node_started(const ActionNode& node) {
        if (config_.observer) config_.observer->node_started(node.id, total_);
    }
    // The count is taken and handed over under one lock, so the observer sees the counts in
    // order: two nodes finishing at once could otherwise report 2 before 1.
    void node_done(const NodeTrace& trace) {
        if (!config_.observer) return;
        std::lock_guard lock(finishing_);
        config_.observer->node_finished(trace, ++finished_, total_);
    }

private:
    const ExecutionConfig& config_;
    std::size_t total_;
    std::mutex finishing_;
    std::size_t finished_;
};

// A journaled run's bookkeeping: entries are completed (depends_on, start offset) and kept as soon
// as their node finishes, before the node counts as done.
struct Journaling {
    NodeJournal* journal = nullptr;  // null: nothing is kept
    WallClock::time_point start;
    const RootSchedule* schedule = nullptr;            // of the current root
    const std::vector<const ActionNode*>* nodes = nullptr;
    std::uint64_t first_ordinal = 0;               // of the current root's first node

    void complete(NodeTrace& entry, std::uint32_t position) const {
        const auto producers = schedule->producers_of(position);
        entry.depends_on.reserve(producers.size());
        for (std::uint32_t producer : producers) entry.depends_on.push_back((*nodes)[producer]->id);
        entry.start_offset_ms = whole_ms_between(start, entry.started);
    }

    const JournaledNode* finished(std::uint32_t position) const {
        return journal ? journal->finished(first_ordinal + position) : nullptr;
    }

    asio::awaitable<void> keep(NodeTrace& entry, std::uint32_t position, const StateLedger& overlay) const {
        complete(entry, position);
        co_await journal->keep(first_ordinal + position, entry, overlay);
    }
};

// The entry of a node an earlier attempt finished, as it was kept.
NodeTrace restored_entry(const ActionNode& node, const JournaledNode& kept) {
    NodeTrace entry;
    entry.node = node.id;
    entry.failed = kept.failed;
    // What readers of the entry (summaries, the command line) look at besides its JSON.
    if (auto status = kept.trace.find("status"); status != kept.trace.end() && status->is_string())
        entry.status = NodeStatus::from_str(status->get_ref<const std::string&>()).value_or(NodeStatus::Error);
    if (auto output = kept.trace.find("output"); output != kept.trace.end()) entry.output = *output;
    if (auto duration = kept.trace.find("duration_ms"); duration != kept.trace.end() && duration->is_number_unsigned())
        entry.duration_ms = duration->get<std::uint64_t>();
    entry.kept = std::make_shared<const Json>(kept.trace);
    return entry;
}

// The entry of a node that must not run because the run was stopped.
NodeTrace stopped_entry(const ActionNode& node, const std::string& reason) {
    NodeTrace entry;
    entry.node = node.id;
    if (node.meta && node.meta->intent) entry.intent = *node.meta->intent;
    entry.safety = std::string(safety_label(node));
    entry.status = NodeStatus::Error;
    entry.output = Json::object({{"reason", reason}});
    entry.failed = true;
    entry.started = WallClock::now();
    return entry;
}

// The writes an earlier attempt kept for a node, put back into the ledger.
void restore_writes(StateLedger& ledger, const JournaledNode& kept) {
    if (!kept.writes.is_object()) return;
    for (const auto& [address, value] : kept.writes.items()) (void)ledger.write(address, value);
}

// What a concurrent node task hands back: its trace entry and the overlay holding exactly the
// writes of its node that still stand.
struct TaskResult {
    NodeTrace trace;
    StateLedger ledger;
};

// Everything a task borrows lives in the driver's frame, which waits for every task to end.
asio::awaitable<TaskResult> run_node_task(const ActionNode* node, std::uint32_t position, const StateLedger* shared,
                                          const OslRegistry* registry, const ExecutionConfig* config,
                                          Progress* progress, const Journaling* journaling) {
    // Start on the runtime's queue rather than inline on the spawning thread, so the level's
    // tasks are all under way before any of them reaches its child process.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (journaling->journal) co_await journaling->journal->starting(journaling->first_ordinal + position, node->id);
    progress->node_started(*node);
    TaskResult result;
    // The level's starting ledger is read through, never copied: starting a task costs the same
    // however large the ledger is.
    result.ledger = StateLedger::overlay_on(*shared);
    result.trace = co_await run_node_with_retry(*node, result.ledger, registry, *config);
    if (journaling->journal) co_await journaling->keep(result.trace, position, result.ledger);
    progress->node_done(result.trace);
    co_return std::move(result);
}

// Which outputs stand unwritten because their node did not complete: address -> that node and its
// status. A node that completes later and writes the address takes it off again.
class Unfinished {
public:
    void record(const ActionNode& node, const NodeTrace& trace) {
        if (!node.outputs) return;
        for (const auto& binding : *node.outputs) {
            if (trace.status == NodeStatus::Completed)
                by_address_.erase(binding.address);
            else
                by_address_.insert_or_assign(binding.address, Upstream{node.id, trace.status});
        }
    }

    // The trace entry of `node` when one of its ::IN references reads an unfinished output.
    std::optional<NodeTrace> skip(const ActionNode& node) const {
        if (!node.inputs) return std::nullopt;
        for (const auto& binding : *node.inputs) {
            if (binding.source.kind != InputSource::Ref) continue;
            auto found = by_address_.find(binding.source.ref);
            if (found == by_address_.end()) continue;
            const Upstream& upstream = found->second;
            NodeTrace trace;
            trace.node = node.id;
            if (node.meta && node.meta->intent) trace.intent = *node.meta->intent;
            trace.safety = std::string(safety_label(node));
            trace.status = NodeStatus::Skipped;
            trace.started = WallClock::now();
            trace.code = node.code;
            Json output = Json::object();
            output["reason"] = "Upstream node " + upstream.node + " did not complete (" +
                               std::string(upstream.status.name()) + ")";
            output["upstream"] = upstream.node;
            output["upstream_status"] = std::string(upstream.status.name());
            trace.output = std::move(output);
            return trace;
        }
        return std::nullopt;
    }

private:
    struct Upstream {
        std::string node;
        NodeStatus status;
    };
    std::unordered_map<std::string, Upstream> by_address_;
};

// The part of a re-run the driver plays: whether an earlier entry stands for a node, which
// addresses the nodes that ran again wrote (what reads them runs again too), and why a node that
// could have been reused ran again.
class Reuse {
public:
    explicit Reuse(const RerunPlan* plan) : plan_(plan) {}

    // The earlier entry for `node`, its outputs written into `ledger`; none: the node runs.
    std::optional<NodeTrace> take(const ActionNode& node, StateLedger& ledger, SafetyLevel ceiling) {
        if (plan_ == nullptr || plan_->again.contains(node.id)) return std::nullopt;
        if (node.inputs)
            for (const auto& binding : *node.inputs)
                if (binding.source.kind == InputSource::Ref && rewritten_.contains(binding.source.ref))
                    return std::nullopt;
        auto found = plan_->entries.find(node.id);
        if (found == plan_->entries.end()) return std::nullopt;
        const Json& entry = found->second;
        auto refused = reuse_refusal(node, entry, ledger, plan_->origin);
        if (!refused && !check_safety(node, ceiling)) refused = "it is above this run's safety ceiling";
        const Json output = entry.contains("output") ? entry["output"] : Json();
        const auto status = NodeStatus::from_str(entry["status"].get<std::string>());
        if (!refused && *status == NodeStatus::Completed && node.outputs) {
            std::vector<StateLedger::SavedEntry> saved;
            for (const auto& binding : *node.outputs) {
                saved.push_back(ledger.save(binding.address));
                if (!ledger.write(binding.address, output, binding.declared_type)) {
                    for (auto it = saved.rbegin(); it != saved.rend(); ++it) ledger.restore(std::move(*it));
                    refused = "its earlier output does not fit the type " + binding.address + " declares now";
                    break;
                }
            }
        }
        if (refused) {
            warnings_.push_back("Node " + node.id + " ran again: " + *refused);
            return std::nullopt;
        }
        NodeTrace trace;
        trace.node = node.id;
        trace.status = *status;
        trace.output = output;
        trace.started = WallClock::now();
        trace.reused_from = plan_->origin;
        trace.reused_entry = entry;
        return trace;
    }

    // A node that ran (not reused): whatever reads its outputs must run again.
    void ran(const ActionNode& node) {
        if (plan_ == nullptr || !node.outputs) return;
        for (const auto& binding : *node.outputs) rewritten_.insert(binding.address);
    }

    std::vector<std::string> take_warnings() && { return std::move(warnings_); }

private:
    const RerunPlan* plan_;
    std::unordered_set<std::string> rewritten_;
    std::vector<std::string> warnings_;
};

std::string describe(const std::exception_ptr& failure, std::string_view node_id) {
    std::string text = "task of node " + std::string(node_id) + " panicked: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return text + e.what();
    } catch (...) {
        return text + "unknown exception";
    }
}

}  // namespace

asio::awaitable<Result<ExecutionLog>> execute_with_config(OrinthProgram program, ExecutionConfig config) {
    auto executor = co_await asio::this_coro::executor;
    if (!config.engine) co_return fail("Execution error: no engine to run it on");
    if (!config.output_budget)
        config.output_budget = std::make_shared<OutputBudget>(config.engine->config().execution_output_bytes);
    StateLedger ledger;
    std::vector<NodeTrace> trace;
    std::uint64_t failures = 0;

    // The engine's catalogue is read-only, so every node, concurrent or not, reads it in place.
    const OslRegistry* registry = config.registry_check ? &config.engine->catalogue() : nullptr;

    NodeJournal* journal = config.journal.get();
    const auto start = journal && journal->first_start() ? *journal->first_start() : WallClock::now();
    const std::optional<std::string> stop_reason = journal ? journal->stop_reason() : std::nullopt;
    std::string execution_id = config.execution_id.empty() ? new_execution_id() : config.execution_id;

    // Sized once for the whole program: the trace never moves, and the ledger's table is not
    // rebuilt as it fills (an upper bound: an address written twice is counted twice).
    std::size_t total = 0;
    std::size_t addresses = 0;
    std::size_t finished_before = 0;
    for (const auto& root : program.roots) {
        for (const auto& block : root.blocks) {
            if (const auto* context = std::get_if<ContextBlock>(&block)) addresses += context->data.size();
        }
        for (const ActionNode* node : action_nodes(root.blocks)) {
            if (journal && journal->finished(total)) ++finished_before;
            ++total;
            if (node->outputs) addresses += node->outputs->size();
        }
    }
    Progress progress(config, total, finished_before);
    trace.reserve(total);
    ledger.reserve(addresses);
    Journaling journaling{journal, start, nullptr, nullptr, 0};

    // An entry already at the trace's end (where it was moved once, straight from its node's run).
    auto record = [&](NodeTrace& entry) {
        if (entry.failed) ++failures;
        if (!entry.kept && !entry.start_offset_ms) entry.start_offset_ms = whole_ms_between(start, entry.started);
    };

    Unfinished unfinished;
    Reuse reuse(config.rerun.get());
    for (const auto& root : program.roots) {
        for (const auto& block : root.blocks) {
            const auto* context = std::get_if<ContextBlock>(&block);
            if (context == nullptr) continue;
            for (const auto& [key, value] : context->data)
                if (auto written = ledger.write(key, value.to_json()); !written)
                    co_return fail("Context load error: " + written.error());
        }
        if (&root == &program.roots.front() && config.inputs.is_object()) {
            for (const auto& [address, value] : config.inputs.items())
                if (auto written = ledger.write(address, value); !written)
                    co_return fail("Input error: " + written.error());
        }

        const std::vector<const ActionNode*> nodes = action_nodes(root.blocks);
        auto schedule = schedule_root(nodes);
        if (!schedule) co_return fail("Scheduling error: " + schedule.error());
        const IndexLevels& levels = schedule->levels;
        journaling.schedule = &*schedule;
        journaling.nodes = &nodes;

        // Each entry names the nodes whose outputs its node read (a journaled entry already does).
        // `entry` is the trace's last.
        auto complete = [&](NodeTrace& entry, std::uint32_t position) {
            unfinished.record(*nodes[position], entry);
            if (entry.reused_from.empty()) reuse.ran(*nodes[position]);
            if (!entry.kept && !entry.start_offset_ms) {
                const auto producers = schedule->producers_of(position);
                entry.depends_on.reserve(producers.size());
                for (std::uint32_t producer : producers) entry.depends_on.push_back(nodes[producer]->id);
            }
            record(entry);
        };
        auto finish = [&](NodeTrace&& entry, std::uint32_t position) { complete(trace.emplace_back(std::move(entry)), position); };

        for (std::size_t k = 0; k < levels.size(); ++k) {
            const std::span<const std::uint32_t> level = levels[k];
            // Nodes an earlier attempt finished are taken as kept; with a stop reason, the others
            // end at once without running. Of the rest, a node that reads what a failed node did
            // not write is skipped (on_failure "skip") and one an earlier run's entry stands for
            // (a re-run) is settled here too.
            std::vector<std::uint32_t> to_run;
            std::unordered_map<std::uint32_t, NodeTrace> settled;
            to_run.reserve(level.size());
            for (std::uint32_t i : level) {
                if (journaling.finished(i) || stop_reason) continue;
                std::optional<NodeTrace> entry;
                if (config.skip_after_failure) entry = unfinished.skip(*nodes[i]);
                if (!entry && config.rerun) entry = reuse.take(*nodes[i], ledger, config.safety_ceiling);
                if (entry)
                    settled.emplace(i, *std::move(entry));
                else
                    to_run.push_back(i);
            }

            if (to_run.size() == 1 && level.size() == 1 && !journal) {
                const ActionNode& node = *nodes[level.front()];
                progress.node_started(node);
                NodeTrace& entry = trace.emplace_back(co_await run_node_with_retry(node, ledger, registry, config));
                progress.node_done(entry);
                complete(entry, level.front());
                continue;
            }

            std::vector<TaskResult> results;
            if (to_run.size() == 1) {
                results.push_back(co_await run_node_task(nodes[to_run.front()], to_run.front(), &ledger, registry,
                                                         &config, &progress, &journaling));
            } else if (!to_run.empty()) {
                // Every task is waited for, even after one failed: they borrow this frame's ledger,
                // nodes and registry, and their children must not outlive the execution.
                std::vector<asio::awaitable<TaskResult>> tasks;
                tasks.reserve(to_run.size());
                for (std::uint32_t i : to_run)
                    tasks.push_back(run_node_task(nodes[i], i, &ledger, registry, &config, &progress, &journaling));
                Joined<TaskResult> joined = co_await join_in_start_order(std::move(tasks));
                for (std::size_t i = 0; i < joined.errors.size(); ++i) {
                    if (!joined.errors[i]) continue;
                    // A node that could not be kept ends the execution as it is: nothing after it
                    // may count as done.
                    try {
                        std::rethrow_exception(joined.errors[i]);
                    } catch (const JournalLost&) {
                        throw;
                    } catch (...) {
                    }
                    co_return fail("Task join error: " + describe(joined.errors[i], nodes[to_run[i]]->id));
                }
                results = std::move(joined.values);
            }
            // In start order: a later task's write to an address wins over an earlier one's, and
            // an address that a task did not write keeps what earlier tasks put there.
            std::size_t ran = 0;
            for (std::uint32_t i : level) {
                if (const JournaledNode* kept = journaling.finished(i)) {
                    restore_writes(ledger, *kept);
                    finish(restored_entry(*nodes[i], *kept), i);
                } else if (auto found = settled.find(i); found != settled.end()) {
                    progress.node_started(*nodes[i]);
                    progress.node_done(found->second);
                    finish(std::move(found->second), i);
                } else if (stop_reason) {
                    // Kept like any finished node, so that followers and a later attempt see it.
                    NodeTrace entry = stopped_entry(*nodes[i], *stop_reason);
                    progress.node_started(*nodes[i]);
                    const StateLedger nothing;
                    co_await journaling.keep(entry, i, nothing);
                    progress.node_done(entry);
                    finish(std::move(entry), i);
                } else {
                    ledger.merge_from(std::move(results[ran].ledger));
                    finish(std::move(results[ran].trace), i);
                    ++ran;
                }
            }
        }
        journaling.first_ordinal += nodes.size();
    }

    const auto end = WallClock::now();
    ExecutionLog log;
    log.sys.execution_id = std::move(execution_id);
    log.sys.timestamp_start = format_timestamp(start);
    log.sys.timestamp_end = format_timestamp(end);
    log.sys.global_status = failures > 0 ? "PARTIAL_FAILURE" : "SUCCESS";
    log.warnings = unread_inputs(program, config.inputs);
    for (std::string& warning : std::move(reuse).take_warnings()) log.warnings.push_back(std::move(warning));
    if (config.rerun)
        log.sys.rerun_of = Json::object({{"execution_id", config.rerun->origin}, {"from", config.rerun->from}});
    log.ledger = std::move(ledger).take_values();
    log.telemetry.total_duration_ms = whole_ms_between(start, end);
    log.telemetry.nodes_executed = trace.size();
    log.telemetry.nodes_failed = failures;
    log.trace = std::move(trace);
    co_return log;
}

}  // namespace orinth
