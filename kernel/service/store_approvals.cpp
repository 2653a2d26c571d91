// Waiting for a decision kept in the store: the node's row written at its first wait, read again
// whenever the store announces a change of the run (or after a short look), raced against the
// clock that started at that first wait.
#include "kernel/service/store_approvals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "kernel/executor/log.hpp"
#include "kernel/util/runtime.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The wait's timer and what may cut it short, touched only on the wait's strand.
struct Wait {
    explicit Wait(asio::any_io_executor strand) : timer(strand) {}
    asio::steady_timer timer;
    bool woken = false;
    bool cancelled = false;

    // From any thread: the wait looks again at once.
    static void wake(const std::shared_ptr<Wait>& wait, bool cancel) {
        asio::post(wait->timer.get_executor(), [wait, cancel] {
            wait->woken = true;
            if (cancel) wait->cancelled = true;
            wait->timer.cancel();
        });
    }
};

ApprovalDecision decision_of(const StoredApproval& row) {
    using Kind = ApprovalDecision::Kind;
    const Kind kind = *row.decision == "allow" ? Kind::Allow : *row.decision == "timeout" ? Kind::Timeout : Kind::Deny;
    return ApprovalDecision{kind, row.note, row.when};
}

ApprovalDecision now_decided(ApprovalDecision::Kind kind) {
    return ApprovalDecision{kind, "", format_timestamp(WallClock::now())};
}

}  // namespace

Json waiting_json(const std::vector<StoredApproval>& waiting) {
    Json list = Json::array();
    for (const StoredApproval& row : waiting) {
        auto inputs = read_json(row.inputs);
        list.push_back(Json::object({{"code", row.code},
                                     {"inputs", inputs ? *std::move(inputs) : Json::object()},
                                     {"intent", row.intent},
                                     {"level", row.level},
                                     {"node", row.node},
                                     {"since", row.since}}));
    }
    return list;
}

bool asks_approvals(std::string_view options) {
    auto parsed = read_json(options);
    if (!parsed || !parsed->is_object()) return false;
    auto found = parsed->find("approval");
    return found != parsed->end() && found->is_string() && found->get_ref<const std::string&>() == "ask";
}

StoreApprovals::StoreApprovals(std::shared_ptr<LogStore> store, Lease lease, std::chrono::milliseconds timeout,
                               std::shared_ptr<Cancellation> cancellation, RunSignals* signals)
    : store_(std::move(store)), lease_(std::move(lease)), timeout_(timeout), cancellation_(std::move(cancellation)),
      signals_(signals) {}

asio::awaitable<ApprovalDecision> StoreApprovals::ask(ApprovalRequest request) {
    // The wait runs on a strand of its own, where the wake-ups reach its timer.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto waiting = wait(std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
}

asio::awaitable<ApprovalDecision> StoreApprovals::wait(ApprovalRequest request) {
    using Kind = ApprovalDecision::Kind;
    const std::string& run = lease_.execution_id;
    StoredApproval asked;
    asked.node = request.node;
    asked.intent = request.intent;
    asked.level = request.level;
    asked.code = request.code;
    asked.inputs = write_json(request.inputs);
    asked.since = format_timestamp(WallClock::now());
    auto state = std::make_shared<Wait>(co_await asio::this_coro::executor);
    CancelRegistration on_cancel(cancellation_, [state] { Wait::wake(state, true); });
    const bool notified = signals_ != nullptr && signals_->listen();
    const auto look = notified ? notified_decision_look : quiet_decision_look;

    std::optional<Clock::time_point> deadline;
    bool written = false;
    for (;;) {
        if (state->cancelled) co_return now_decided(Kind::Cancelled);
        state->woken = false;
        // Asked before the row is read, so that a decision taken meanwhile still wakes this wait.
        std::uint64_t waiter = 0;
        if (notified) waiter = signals_->on_run_event(run, [state] { Wait::wake(state, false); });
        auto read = [this, written, &asked] {
            return written ? store_->runs()->approval(lease_.execution_id, asked.node)
                           : store_->runs()->ask_approval(lease_, asked);
        };
        Result<std::optional<StoredApproval>> row = co_await run_blocking(std::move(read));
        if (row && !*row) {
            // The lease is gone (another worker has the run and asks again there) or the run too.
            if (notified) signals_->forget_run_event(run, waiter);
            co_return now_decided(Kind::Cancelled);
        }
        if (row) {
            written = true;
            const StoredApproval& kept = **row;
            if (kept.decision) {
                if (notified) signals_->forget_run_event(run, waiter);
                co_return decision_of(kept);
            }
            if (!deadline) deadline = Clock::now() + timeout_ - std::chrono::milliseconds(kept.waited_ms);
        } else if (!deadline) {
            // The store is away at the first ask: the clock starts here and the ask is tried again.
            deadline = Clock::now() + timeout_;
        }
        if (Clock::now() >= *deadline) {
            if (notified) signals_->forget_run_event(run, waiter);
            ApprovalDecision timed_out = now_decided(Kind::Timeout);
            auto settle = [this, &asked, &timed_out] {
                return store_->runs()->decide(lease_.execution_id, asked.node, "timeout", "", timed_out.when);
            };
            auto settled = co_await run_blocking(std::move(settle));
            // A decision that came in first stands: the next read finds it.
            if (settled && *settled == DecisionAnswer::NotWaiting && written) continue;
            co_return timed_out;
        }
        if (!state->woken && !state->cancelled) {
            state->timer.expires_after(std::min<Clock::duration>(look, *deadline - Clock::now()));
            boost::system::error_code ignored;
            co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (notified) signals_->forget_run_event(run, waiter);
    }
}

}  // namespace orinth
