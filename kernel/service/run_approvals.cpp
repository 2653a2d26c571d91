// Waiting for decisions: each waiting node receives on a channel that is safe to send on from any
// thread, raced against its deadline.
#include "kernel/service/run_approvals.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/executor/log.hpp"

namespace orinth {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ApprovalDecision)>;

// Parks each asking coroutine on its own channel until an answer, a cancellation or the deadline
// ends the wait. ask puts a Waiting entry on the list and races the channel against a timer, while
// answer and the cancel callback look for that entry from outside the coroutine. Erasing the entry
// under mutex_ is what claims the right to decide, so of several rivals only one succeeds. The
// status methods read the same list under the same lock.
struct RunApprovals::Waiting {
    // Capacity 1 lets a decision be stored before the node has begun to receive, as when an answer
    // comes right after ask lists the entry.
    Waiting(asio::any_io_executor executor, ApprovalRequest asked)
        : request(std::move(asked)), since(format_timestamp(WallClock::now())), channel(executor, 1) {}
    ApprovalRequest request;
    std::string since;
    // Holds the one decision until the node takes it; whoever removes the entry from the waiting
    // list is the only sender.
    Channel channel;
};

RunApprovals::RunApprovals(std::chrono::milliseconds timeout, std::shared_ptr<Cancellation> cancellation)
    : timeout_(timeout), cancellation_(std::move(cancellation)) {}

Json RunApprovals::waiting() const {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& entry : waiting_) {
        const ApprovalRequest& r = entry->request;
        list.push_back(Json::object({{"code", r.code},
                                     {"inputs", r.inputs},
                                     {"intent", r.intent},
                                     {"level", r.level},
                                     {"node", r.node},
                                     {"since", entry->since}}));
    }
    return list;
}

std::size_t RunApprovals::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool RunApprovals::any_waiting() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

RunApprovals::Answer RunApprovals::answer(std::string_view node, bool allow, std::string note, ApprovalDecision* taken) {
    std::shared_ptr<Waiting> entry;
    {
        std::lock_guard lock(mutex_);
        // Takes the first match: if two entries carry the same node, the one that has waited
        // longest is answered and the other stays listed.
        auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w->request.node == node; });
        if (found == waiting_.end()) return Answer::NotWaiting;
        // This copy keeps the entry and its channel alive after the erase drops the list's
        // pointer.
        entry = *found;
        waiting_.erase(found);
    }
    ApprovalDecision decision{allow ? ApprovalDecision::Kind::Allow : ApprovalDecision::Kind::Deny, std::move(note),
                              format_timestamp(WallClock::now())};
    // Copied out before the decision is moved into the channel below. When the answer is
    // NotWaiting, the caller's object is left untouched.
    if (taken != nullptr) *taken = decision;
    // Sent after the lock is released, so the mutex is not held while the receiver is woken. The
    // erase above made this call the sole sender, so the slot is free.
    entry->channel.try_send(boost::system::error_code{}, std::move(decision));
    return Answer::Taken;
}

boost::asio::awaitable<ApprovalDecision> RunApprovals::ask(ApprovalRequest request) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto entry = std::make_shared<Waiting>(executor, std::move(request));
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(entry);
    }
    // Takes the entry off the list; false when a decision took it first (and is in the channel).
    auto withdraw = [this, entry] {
        std::lock_guard lock(mutex_);
        // Compares pointers, not node names, so a wait can withdraw only its own entry.
        auto found = std::find(waiting_.begin(), waiting_.end(), entry);
        if (found == waiting_.end()) return false;
        waiting_.erase(found);
        return true;
    };
    std::weak_ptr<Waiting> weak = entry;
    // Registered after the entry is listed, because withdraw returns false for an unlisted entry
    // and the callback would then send nothing.
    CancelRegistration on_cancel(cancellation_, [withdraw, weak] {
        auto held = weak.lock();
        if (held && withdraw())
            held->channel.try_send(boost::system::error_code{},
                                   ApprovalDecision{ApprovalDecision::Kind::Cancelled, "", format_timestamp(WallClock::now())});
    });

    asio::steady_timer deadline(executor, timeout_);
    // Index 0 means the channel finished first, 1 the timer; the loser is cancelled. as_tuple
    // hands errors back as values, so an aborted operation does not throw here.
    auto raced = co_await (entry->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) {
        auto [error, decision] = std::get<0>(std::move(raced));
        if (!error) co_return decision;
    }
    // A successful withdrawal means the clock claimed the entry, and a later answer gets
    // NotWaiting.
    if (withdraw()) co_return ApprovalDecision{ApprovalDecision::Kind::Timeout, "", format_timestamp(WallClock::now())};
    // A decision came in as the deadline passed: it is in the channel already.
    auto [error, decision] = co_await entry->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)error;
    co_return decision;
}

}  // namespace orinth
