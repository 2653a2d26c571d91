// Carrying out a run of a shared store: the journal that keeps each node's events and checkpoint
// before the node counts as done, the lease keeper, and the final transaction.
#include "kernel/service/durable_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "kernel/analysis/ordering.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/service/live_run.hpp"
#include "kernel/service/run_options.hpp"
#include "kernel/service/run_page.hpp"
#include "kernel/service/store_approvals.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}


// Keeps the run's events in order: a sequence number is taken and the event written under one
// lock, so events are committed in the order of their numbers and a reader that has seen number N
// has seen everything before it.
class StoreJournal final : public NodeJournal {
public:
    StoreJournal(std::shared_ptr<LogStore> store, Lease lease, std::uint64_t events_kept, std::uint64_t nodes_total,
                 std::uint64_t nodes_finished, std::chrono::milliseconds store_wait)
        : store_(std::move(store)), lease_(std::move(lease)), next_(events_kept + 1), total_(nodes_total),
          finished_(nodes_finished), store_wait_(store_wait) {}

    std::map<std::uint64_t, JournaledNode> earlier;
    std::optional<WallClock::time_point> start;
    std::optional<std::string> stop;

    const JournaledNode* finished(std::uint64_t ordinal) const override {
        auto found = earlier.find(ordinal);
        return found == earlier.end() ? nullptr : &found->second;
    }
    std::optional<WallClock::time_point> first_start() const override { return start; }
    std::optional<std::string> stop_reason() const override { return stop; }

    asio::awaitable<void> starting(std::uint64_t ordinal, std::string_view node) override {
        (void)ordinal;
        RunEvent event = node_started_event(node);
        // Named, then moved in: g++ 12 destroys a temporary closure passed to a coroutine twice.
        auto make = [event](std::uint64_t) { return event; };
        co_await append(std::move(make), nullptr);
    }

    asio::awaitable<void> keep(std::uint64_t ordinal, const NodeTrace& entry, const StateLedger& overlay) override {
        Json writes = Json::object();
        for (const auto& [address, value] : overlay.own_entries()) writes[address] = value;
        auto checkpoint = std::make_shared<NodeCheckpoint>(
            NodeCheckpoint{ordinal, write_json(to_json(entry)), write_json(writes), entry.failed});
        std::string node = entry.node;
        std::string status(entry.status.name());
        const std::uint64_t duration = entry.duration_ms;
        const std::uint64_t total = total_;
        auto make = [node, status, duration, total](std::uint64_t finished) {
            return node_finished_event(node, status, duration, finished, total);
        };
        {
            // The run's last node is kept with the run's end, in the same write: for a run of one
            // node that is one write fewer. Until then it does not count as done (a takeover would
            // run it again), and any write before the end takes it along first.
            std::lock_guard lock(mutex_);
            if (!lost_ && !pending_ && finished_ + 1 == total_) {
                RunEvent event = make(finished_ + 1);
                pending_ = KeptNode{KeptEvent{next_, event.name, event.data}, *checkpoint};
                ++next_;
                ++finished_;
                co_return;
            }
        }
        co_await append(std::move(make), std::move(checkpoint));
    }

    // The number the final event takes.
    std::uint64_t next_sequence() {
        std::lock_guard lock(mutex_);
        return next_;
    }

    // The last node's event and checkpoint, to be kept with the run's end.
    std::optional<KeptNode> pending() {
        std::lock_guard lock(mutex_);
        return pending_;
    }

    // Why the run was given up, once it was.
    std::optional<std::string> lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    // The execution stops at once: no node after this one may count as done here.
    void lose(std::string why) {
        {
            std::lock_guard lock(mutex_);
            if (!lost_) lost_ = std::move(why);
        }
        if (cancellation) cancellation->cancel();
    }

    std::shared_ptr<Cancellation> cancellation;

private:
    // Writes one event (made from the count of finished nodes it reports), with the node's
    // checkpoint when it finishes one; waits out a store that is away for up to `store_wait_`.
    template <class MakeEvent>
    asio::awaitable<void> append(MakeEvent make, std::shared_ptr<NodeCheckpoint> checkpoint) {
        const auto deadline = std::chrono::steady_clock::now() + store_wait_;
        std::chrono::milliseconds backoff{50};
        for (;;) {
            auto write = [this, &make, checkpoint]() -> Result<bool> {
                std::lock_guard lock(mutex_);
                if (lost_) return false;
                if (pending_) {
                    // A node kept for the end goes first, under the number it took.
                    auto kept = store_->runs()->record(lease_, pending_->event, &pending_->checkpoint);
                    if (!kept || !*kept) return kept;
                    pending_.reset();
                }
                RunEvent event = make(finished_ + (checkpoint ? 1 : 0));
                auto kept = store_->runs()->record(lease_, KeptEvent{next_, event.name, event.data}, checkpoint.get());
                if (kept && *kept) {
                    ++next_;
                    if (checkpoint) ++finished_;
                }
                return kept;
            };
            Result<bool> kept = co_await run_blocking(std::move(write));
            if (kept && *kept) co_return;
            if (kept) {
                lose("another worker took the run over");
                throw JournalLost("another worker took the run over");
            }
            if (std::chrono::steady_clock::now() + backoff > deadline) {
                std::string why = "Log store unavailable: " + kept.error();
                lose(why);
                throw JournalLost(why);
            }
            co_await pause(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(2'000));
        }
    }

    std::shared_ptr<LogStore> store_;
    const Lease lease_;
    std::mutex mutex_;
    std::uint64_t next_;
    const std::uint64_t total_;
    std::uint64_t finished_;
    const std::chrono::milliseconds store_wait_;
    std::optional<std::string> lost_;
    std::optional<KeptNode> pending_;
};

// Renews the lease while the run goes on and passes a cancel flag on; a lease that is gone means
// another worker has the run: the execution is stopped here.
// Runs on a strand of its own with `timer`: the run's end sets `done` and cancels the timer on
// that strand, so the keeper ends at once rather than at its next renewal.
asio::awaitable<void> keep_lease(std::shared_ptr<LogStore> store, Lease lease, std::int64_t lease_ms,
                                 std::shared_ptr<StoreJournal> journal, std::shared_ptr<Cancellation> cancellation,
                                 std::shared_ptr<std::atomic<bool>> cancel_requested,
                                 std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<asio::steady_timer> timer) {
    const auto interval = std::chrono::milliseconds(std::clamp<std::int64_t>(lease_ms / 3, 100, 1'000));
    auto last_renewed = std::chrono::steady_clock::now();
    while (!done->load()) {
        timer->expires_after(interval);
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (done->load()) co_return;
        auto renew = [&store, &lease, lease_ms] { return store->runs()->renew(lease, lease_ms); };
        auto state = co_await run_blocking(std::move(renew));
        if (done->load()) co_return;
        if (!state) {
            // The store is away: the run goes on (its nodes wait for their checkpoints) unless the
            // lease has surely run out meanwhile.
            if (std::chrono::steady_clock::now() - last_renewed > std::chrono::milliseconds(lease_ms)) {
                journal->lose("Log store unavailable: " + state.error());
                cancellation->cancel();
                co_return;
            }
            continue;
        }
        last_renewed = std::chrono::steady_clock::now();
        if (!state->held) {
            journal->lose("another worker took the run over");
            cancellation->cancel();
            co_return;
        }
        if (state->cancel_requested && !cancel_requested->exchange(true)) cancellation->cancel();
    }
}

// Keeps the end of the run (with its last node when that waits for it), waiting out a store that
// is away for up to `wait`.
asio::awaitable<Result<bool>> finish_run(std::shared_ptr<LogStore> store, Lease lease, std::optional<StoredLog> log,
                                         KeptEvent last, RunState state, std::optional<std::string> error,
                                         std::optional<KeptNode> node, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds backoff{50};
    for (;;) {
        auto end = [&] {
            return store->runs()->finish(lease, log ? &*log : nullptr, last, state, error, node ? &*node : nullptr);
        };
        auto done = co_await run_blocking(std::move(end));
        if (done || std::chrono::steady_clock::now() + backoff > deadline) co_return done;
        co_await pause(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2'000));
    }
}

Result<std::map<std::uint64_t, JournaledNode>> read_checkpoints(const std::vector<NodeCheckpoint>& kept) {
    std::map<std::uint64_t, JournaledNode> nodes;
    for (const NodeCheckpoint& checkpoint : kept) {
        auto trace = read_json(checkpoint.trace);
        auto writes = read_json(checkpoint.writes);
        if (!trace || !trace->is_object() || !writes || !writes->is_object())
            return fail("the checkpoint of node " + std::to_string(checkpoint.ordinal) + " cannot be read");
        nodes[checkpoint.ordinal] = JournaledNode{*std::move(trace), *std::move(writes), checkpoint.failed};
    }
    return nodes;
}

}  // namespace

std::optional<std::uint64_t> takeovers(std::uint32_t attempts) {
    if (attempts <= 1) return std::nullopt;
    return attempts - 1;
}

asio::awaitable<DurableEnd> carry_out(std::shared_ptr<LogStore> store, ClaimedRun run, DurableOptions options,
                                      ExecutionConfig config, RunSignals* signals) {
    const RunRecord& record = run.record;
    Lease lease{record.execution_id, record.owner, record.attempts};
    auto journal = std::make_shared<StoreJournal>(store, lease, run.events_kept, record.nodes_total,
                                                  run.finished_nodes.size(), options.store_wait);
    DurableEnd end;

    // A run whose row cannot be run ends at once with the reason; the others go on.
    auto refuse = [&](std::string why) -> asio::awaitable<DurableEnd> {
        RunEvent last = execution_failed_event(record.execution_id, why);
        KeptEvent kept_last{journal->next_sequence(), last.name, last.data};
        std::optional<StoredLog> no_log;
        std::optional<std::string> error = why;
        auto done = co_await finish_run(store, lease, std::move(no_log), std::move(kept_last), RunState::Finished,
                                        std::move(error), journal->pending(), options.store_wait);
        DurableEnd refused;
        refused.problem = why;
        refused.store_fault = !done;
        co_return refused;
    };
    auto level = SafetyLevel::from_str(run.level);
    std::string unreadable;
    auto program = parse_orinth(run.source);
    auto kept = read_checkpoints(run.finished_nodes);
    if (!level) {
        unreadable = "Execution error: the run's level cannot be read: " + run.level;
    } else if (!program) {
        unreadable = "Execution error: the run's program cannot be read: " + program.error();
    } else if (!kept) {
        unreadable = "Execution error: " + kept.error();
    }
    if (!unreadable.empty()) co_return co_await refuse(std::move(unreadable));
    journal->earlier = *std::move(kept);
    // A resumed run keeps the start of its first attempt.
    if (record.attempts > 1 && record.started_ms > 0) journal->start = WallClock::time_point(std::chrono::milliseconds(record.started_ms));
    if (record.attempts > options.max_attempts) {
        journal->stop = fmt::format(
            "Run stopped: the workers that ran it ended {} times before it finished (ORINTH_RUN_ATTEMPTS={})",
            record.attempts - 1, options.max_attempts);
    }

    // The caller's handle (the command line's interrupt) when it gave one.
    auto cancellation = config.cancellation ? config.cancellation : std::make_shared<Cancellation>();
    journal->cancellation = cancellation;
    auto cancel_requested = std::make_shared<std::atomic<bool>>(record.cancel_requested);
    if (record.cancel_requested) cancellation->cancel();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto keeper_strand = asio::make_strand(co_await asio::this_coro::executor);
    auto keeper_timer = std::make_shared<asio::steady_timer>(keeper_strand);
    auto keeper = keep_lease(store, lease, options.lease_ms, journal, cancellation, cancel_requested, done, keeper_timer);
    asio::co_spawn(keeper_strand, std::move(keeper), asio::detached);
    auto stop_keeper = [done, keeper_timer] {
        done->store(true);
        asio::post(keeper_timer->get_executor(), [keeper_timer] { keeper_timer->cancel(); });
    };

    config.execution_id = record.execution_id;
    config.safety_ceiling = *level;
    config.cancellation = cancellation;
    config.journal = journal;
    // The request's options as the run's row keeps them: the worker may be another process.
    if (auto stored = read_json(run.options); stored && stored->is_object())
        if (auto requested = read_run_options(*stored)) requested->apply_to(config);
    if (asks_approvals(run.options)) {
        config.approvals = std::make_shared<StoreApprovals>(store, lease, options.approval_timeout, cancellation, signals);
    }
    Result<ExecutionLog> log = fail("");
    try {
        OrinthProgram owned = *std::move(program);
        log = co_await execute_with_config(std::move(owned), std::move(config));
    } catch (const JournalLost& lost) {
        journal->lose(lost.what());
    } catch (const std::exception& error) {
        log = fail(error.what());
    }
    stop_keeper();

    if (auto lost = journal->lost()) {
        // Nothing more is written: the worker that has (or will take) the run finishes it.
        end.problem = *lost;
        end.store_fault = lost->starts_with("Log store unavailable");
        co_return end;
    }
    if (!log) {
        std::string why = "Execution error: " + log.error();
        co_return co_await refuse(std::move(why));
    }

    log->sys.resumed = takeovers(record.attempts);
    end.text = std::make_shared<const std::string>(write_json(to_json(*log)));
    RunEvent last = execution_finished_event(*log);
    StoredLog stored{LogSummary{log->sys.execution_id, log->sys.timestamp_start, log->sys.timestamp_end,
                                log->sys.global_status, log->telemetry.nodes_executed, log->telemetry.nodes_failed,
                                run_title(*log)},
                     end.text};
    const RunState state = cancel_requested->load() ? RunState::Cancelled : RunState::Finished;
    KeptEvent kept_last{journal->next_sequence(), last.name, last.data};
    std::optional<StoredLog> kept_log = std::move(stored);
    std::optional<std::string> no_error;
    auto finished = co_await finish_run(store, lease, std::move(kept_log), std::move(kept_last), state,
                                        std::move(no_error), journal->pending(), options.store_wait);
    if (!finished) {
        end.problem = "Log store unavailable: " + finished.error();
        end.store_fault = true;
    } else if (!*finished) {
        end.problem = "another worker took the run over";
    }
    end.log = *std::move(log);
    co_return end;
}

}  // namespace orinth
