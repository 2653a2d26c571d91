// Background executions: their events, their followers' wake-ups, and the registry.
#include "kernel/service/live_run.hpp"

#include <algorithm>
#include <utility>

namespace orinth {
namespace {

// Takes Json values rather than an ExecutionLog, so a run that just ended and one read back from
// stored text produce the same event; a value that could not be found goes in as null.
RunEvent last_event(const Json& execution_id, const Json& global_status, const Json& nodes_executed,
                    const Json& nodes_failed, const Json& total_duration_ms) {
    return RunEvent{"execution_finished", write_json(Json::object({{"execution_id", execution_id},
                                                                   {"global_status", global_status},
                                                                   {"nodes_executed", nodes_executed},
                                                                   {"nodes_failed", nodes_failed},
                                                                   {"total_duration_ms", total_duration_ms}}))};
}

// A member of an object, or null.
const Json& member(const Json& object, std::string_view name) {
    // The function returns a reference, so the null it falls back on has to outlive the call. A
    // reference to a found member points into `object` and lasts only as long as that does.
    static const Json none;
    if (!object.is_object()) return none;
    auto found = object.find(name);
    return found == object.end() ? none : *found;
}

}  // namespace

RunEvent node_started_event(std::string_view node) {
    return RunEvent{"node_started", write_json(Json::object({{"node", node}}))};
}

// `finished` counts this node too: the first of three nodes to finish reports 1 of 3.
RunEvent node_finished_event(std::string_view node, std::string_view status, std::uint64_t duration_ms,
                             std::size_t finished, std::size_t total) {
    return RunEvent{"node_finished", write_json(Json::object({{"duration_ms", duration_ms},
                                                              {"node", node},
                                                              {"nodes_finished", finished},
                                                              {"nodes_total", total},
                                                              {"status", status}}))};
}

RunEvent execution_finished_event(const ExecutionLog& log) {
    return last_event(log.sys.execution_id, log.sys.global_status, log.telemetry.nodes_executed,
                      log.telemetry.nodes_failed, log.telemetry.total_duration_ms);
}

// Shares its event name with a normal end, so a follower needs only one name to know the run is
// over; the `error` member and the ERROR status tell the two apart, and no node counts are given.
RunEvent execution_failed_event(std::string_view execution_id, std::string_view message) {
    return RunEvent{"execution_finished", write_json(Json::object({{"error", message},
                                                                   {"execution_id", execution_id},
                                                                   {"global_status", "ERROR"}}))};
}

// Rebuilds events from a stored log in trace order, each start directly followed by its finish,
// even where nodes overlapped in the real run. A trace of two entries gives five events: two
// pairs, reporting 1 of 2 and 2 of 2, then the end. One malformed entry fails the whole call, so
// no partial list is returned.
Result<std::vector<RunEvent>> events_of_log(std::string_view log_text) {
    auto log = read_json(log_text);
    if (!log) return fail(log.error());
    const Json& trace = member(*log, "trace");
    const Json& sys = member(*log, "sys");
    const Json& telemetry = member(*log, "telemetry");
    if (!trace.is_array() || !sys.is_object()) return fail("the text is no execution log");
    std::vector<RunEvent> events;
    events.reserve(2 * trace.size() + 1);
    std::size_t finished = 0;
    for (const Json& entry : trace) {
        const Json& node = member(entry, "node");
        const Json& status = member(entry, "status");
        const Json& duration = member(entry, "duration_ms");
        if (!node.is_string() || !status.is_string() || !duration.is_number_unsigned())
            return fail("a trace entry lacks its node, status or duration");
        const auto& id = node.get_ref<const std::string&>();
        events.push_back(node_started_event(id));
        events.push_back(node_finished_event(id, status.get_ref<const std::string&>(), duration.get<std::uint64_t>(),
                                             ++finished, trace.size()));
    }
    // Telemetry was not checked above; when it or one of its members is absent, the event carries
    // null instead of failing.
    events.push_back(last_event(member(sys, "execution_id"), member(sys, "global_status"),
                                member(telemetry, "nodes_executed"), member(telemetry, "nodes_failed"),
                                member(telemetry, "total_duration_ms")));
    return events;
}

LiveRun::LiveRun(std::string execution_id, std::size_t nodes_total, Json plan, std::shared_ptr<RunApprovals> approvals,
                 std::shared_ptr<Cancellation> cancellation)
    : execution_id_(std::move(execution_id)),
      cancellation_(std::move(cancellation)),
      plan_(std::move(plan)),
      approvals_(std::move(approvals)),
      total_(nodes_total) {}

Json LiveRun::running_state() const {
    // Asked before the lock is taken, so mutex_ is not held during the call into the approvals;
    // the list may therefore be slightly older than the rest of the state.
    Json waiting = approvals_ ? approvals_->waiting() : Json::array();
    std::lock_guard lock(mutex_);
    Json state = Json::object({{"execution_id", execution_id_},
                               {"nodes_finished", finished_},
                               {"nodes_total", total_},
                               {"plan", plan_},
                               {"running", running_},
                               {"status", "RUNNING"},
                               {"trace", finished_entries_},
                               {"waiting_for_approval", std::move(waiting)}});
    // The key is present only while the run waits its turn; the status reads RUNNING either way.
    if (queued_) state["queued"] = true;
    return state;
}

void LiveRun::wait_turn() {
    std::lock_guard lock(mutex_);
    queued_ = true;
}

void LiveRun::begin() {
    std::lock_guard lock(mutex_);
    queued_ = false;
}

LiveRun::Progress LiveRun::progress() const {
    std::lock_guard lock(mutex_);
    return Progress{finished_, total_};
}

void LiveRun::node_started(std::string_view node, std::size_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
    running_.emplace_back(node);
    append(node_started_event(node));
}

void LiveRun::node_finished(const NodeTrace& trace, std::size_t finished, std::size_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
    // Concurrent nodes may report out of order; the count only grows.
    if (finished > finished_) finished_ = finished;
    // Removes a single entry, so if two running nodes share a name the other stays listed.
    if (auto found = std::find(running_.begin(), running_.end(), trace.node); found != running_.end()) running_.erase(found);
    finished_entries_.push_back(to_json(trace));
    // The event carries the count this call was given, not the maximum: reports of 3 and then 2
    // leave finished_ at 3, while the events say 3 and then 2.
    append(node_finished_event(trace.node, trace.status.name(), trace.duration_ms, finished, total));
}

void LiveRun::end(RunEvent last) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // Must come before ended_ is set, since append drops everything after that. A follower woken
    // here cannot read until the lock is released, by which time ended_ is true.
    append(std::move(last));
    ended_ = true;
}

void LiveRun::set_failure(std::string message, bool store_fault) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
    store_fault_ = store_fault;
}

std::optional<std::string> LiveRun::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool LiveRun::store_fault() const {
    std::lock_guard lock(mutex_);
    return store_fault_;
}

bool LiveRun::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

// Returns events from index `from` until the next would exceed `max_bytes`, but takes the first
// whatever its size, so a large event cannot stall a follower. With a limit of 100 and sizes 60,
// 30 and 20, it returns two. `last` is set only when the batch itself holds the final event of an
// ended run.
LiveRun::Batch LiveRun::read(std::size_t from, std::size_t max_bytes) const {
    std::lock_guard lock(mutex_);
    Batch batch;
    std::size_t bytes = 0;
    for (std::size_t i = from; i < events_.size(); ++i) {
        const RunEvent& event = events_[i];
        if (!batch.events.empty() && bytes + event.name.size() + event.data.size() > max_bytes) break;
        bytes += event.name.size() + event.data.size();
        batch.events.push_back(event);
        if (ended_ && i + 1 == events_.size()) batch.last = true;
    }
    return batch;
}

// Checking and registering under one lock means no event can slip in between unnoticed. If there
// is already more than `seen`, `wake` is called at once, nothing is registered and 0 is returned.
// `wake` runs with mutex_ held, here and in append, so it should only schedule the reading.
std::uint64_t LiveRun::on_event(std::size_t seen, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (events_.size() > seen) {
        wake();
        return 0;
    }
    std::uint64_t id = next_waiter_++;
    waiters_.emplace(id, std::move(wake));
    return id;
}

// Wake-ups run under the same lock, so once this returns the waiter will not be called any more.
// An id that has already fired is simply not found.
void LiveRun::forget(std::uint64_t waiter) {
    std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
}

// The caller must hold mutex_.
void LiveRun::append(RunEvent event) {
    if (ended_) return;
    events_.push_back(std::move(event));
    // Emptying the map first makes each registration good for one wake-up; a follower registers
    // again after reading.
    auto waiters = std::exchange(waiters_, {});
    for (auto& [id, wake] : waiters) wake();
}

void LiveRuns::add(std::shared_ptr<LiveRun> run) {
    std::lock_guard lock(mutex_);
    // Copied before `run` is moved into the map. An id already registered keeps its earlier run,
    // as emplace does not replace.
    std::string id = run->execution_id();
    runs_.emplace(std::move(id), std::move(run));
}

std::shared_ptr<LiveRun> LiveRuns::find(std::string_view execution_id) const {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(std::string(execution_id));
    return found == runs_.end() ? nullptr : found->second;
}

// Drops a run that succeeded and keeps a failed one findable until more than failures_kept have
// piled up, oldest out first. set_failure must come before this, or the run counts as a success.
// The registry's lock is taken before the run's, so code holding a run's lock, such as a wake-up,
// must not call into the registry.
void LiveRuns::settle(const std::shared_ptr<LiveRun>& run) {
    std::lock_guard lock(mutex_);
    if (!run->failure()) {
        runs_.erase(run->execution_id());
        return;
    }
    failed_.push_back(run->execution_id());
    while (failed_.size() > failures_kept) {
        runs_.erase(failed_.front());
        failed_.pop_front();
    }
}

std::size_t LiveRuns::approvals_waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [id, run] : runs_)
        if (run->approvals()) count += run->approvals()->waiting_count();
    return count;
}

std::size_t LiveRuns::running() const {
    std::lock_guard lock(mutex_);
    // Relies on each id in failed_ being there once and still in runs_, which is why settle
    // removes from both together. Five registered runs with two failed give 3; queued runs and
    // ended ones not yet settled are included.
    return runs_.size() - failed_.size();
}

}  // namespace orinth
