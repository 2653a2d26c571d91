// RunStore: the run table of a shared log store — runs as rows that any instance reads, a queue
// that workers claim from under a lease, and each run's events and node checkpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/service/log_store.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// queued: waits for a worker; running: a worker holds its lease; finished: its log is kept;
// cancelled: cancelled before it finished, its log (with the cancelled nodes) is kept.
enum class RunState { Queued, Running, Finished, Cancelled };

std::string_view run_state_name(RunState state);
std::optional<RunState> run_state_from_name(std::string_view name);

// What a submitter hands over; the row is written before the submitter answers.
struct RunSubmission {
    std::string execution_id;
    std::string source;
    std::string level;    // the level's name as the request gave it ("l2" when none)
    std::string options = "{}";  // compact JSON object of run options
    std::string client;   // who submitted it (a token's digest or an address), for the per-client bound
    std::uint64_t nodes_total = 0;
    // Set when the submitter runs the run itself: the row is written as running, claimed by
    // `owner` (first attempt) for `lease_ms`.
    std::string owner;
    std::int64_t lease_ms = 0;
};

// Bounds checked in the same transaction that writes a submission's row; 0: no bound.
struct RunBounds {
    std::uint64_t max_open_runs = 0;         // queued + running, all clients together
    std::uint64_t max_open_runs_per_client = 0;
};

enum class Admission { Accepted, Full, ClientFull };

// One row of the run table. Times are milliseconds since 1970 (0: not yet).
struct RunRecord {
    std::string execution_id;
    RunState state = RunState::Queued;
    std::string owner;              // the worker holding the lease; empty when none
    std::int64_t lease_until_ms = 0;
    std::uint32_t attempts = 0;     // how many times a worker has claimed the run
    bool cancel_requested = false;
    std::uint64_t nodes_total = 0;
    std::uint64_t nodes_finished = 0;
    std::int64_t created_ms = 0;
    std::int64_t started_ms = 0;
    std::int64_t finished_ms = 0;
    // Why a finished run has no log: it could not be run at all (its row could not be read back
    // as a program, or the engine failed).
    std::optional<std::string> error;
};

// A finished node as a checkpoint keeps it: its place among the program's action nodes (in order
// of roots, then of the nodes), its trace entry and its ledger writes (compact JSON objects), and
// whether it failed.
struct NodeCheckpoint {
    std::uint64_t ordinal = 0;
    std::string trace;
    std::string writes;
    bool failed = false;
};

// One event of a run with its sequence number in the run (from 1, in the order it was kept).
struct KeptEvent {
    std::uint64_t sequence = 0;
    std::string name;
    std::string data;
};

// A node's finishing event with its checkpoint.
struct KeptNode {
    KeptEvent event;
    NodeCheckpoint checkpoint;
};

// A run a worker has just claimed: its row (attempts counts this claim), what it runs, the nodes
// that finished in earlier attempts and the number of events kept so far.
struct ClaimedRun {
    RunRecord record;
    std::string source;
    std::string level;
    std::string options;
    std::vector<NodeCheckpoint> finished_nodes;
    std::uint64_t events_kept = 0;
};

// A worker proves its lease by its name and the attempt it claimed: after a takeover the old
// worker's writes change nothing.
struct Lease {
    std::string execution_id;
    std::string owner;
    std::uint32_t attempt = 0;
};

// What renewing a lease learns.
struct LeaseState {
    bool held = false;             // false: another worker took the run over, or it ended
    bool cancel_requested = false;
};

enum class CancelAnswer { NotFound, AlreadyEnded, Requested };

// A node of a run that waits, or waited, for a person's decision, as the store keeps it: what the
// person is shown, when it first began to wait, and the decision once there is one.
struct StoredApproval {
    std::string node;
    std::string intent;
    std::string level;   // the node's display label
    std::string code;
    std::string inputs = "{}";  // compact JSON object
    std::string since;   // RFC 3339: the first wait, kept across takeovers
    // How long ago the first wait began, by the store's clock (so workers' clocks need not agree).
    std::int64_t waited_ms = 0;
    std::optional<std::string> decision;  // "allow", "deny" or "timeout"; none while it waits
    std::string note;
    std::string when;    // RFC 3339, when the decision was taken
};

// What a decision for a node of a run in the table meets.
enum class DecisionAnswer { Taken, NotWaiting, RunOver, NotFound };

// A running run as its events tell it: the nodes started and not finished yet, and the trace
// entries (compact JSON) of the nodes finished, in the order they finished.
struct RunProgress {
    std::vector<std::string> running;
    std::vector<std::string> finished;
};

// Adds one kept event to a progress (for the stores): a node_started names a running node, an
// event with a checkpoint's trace entry finishes its node.
void add_to_progress(RunProgress& progress, std::string_view name, std::string_view data, const std::string* trace);

// What a store's notification says: a run was queued (a worker may claim it), or the run named
// has a new event.
struct RunSignal {
    bool queued = false;
    std::string execution_id;
};

// Listens while it lives.
class RunListener {
public:
    virtual ~RunListener() = default;
};

// Implemented by the stores that several processes share (SQLite, PostgreSQL). Every call may wait
// on disk or network: call it off the I/O threads. Every member is safe from several threads.
class RunStore {
public:
    virtual ~RunStore() = default;

    // Writes the queued row unless a bound is reached.
    virtual Result<Admission> submit(const RunSubmission& run, const RunBounds& bounds) = 0;

    // Claims up to `limit` of the oldest runs that are queued, or running under a lease that has
    // expired, for `owner` for `lease_ms`, oldest first; none when there are none. A run found with
    // an expired lease after `max_attempts` claims is not run again: it comes back with its
    // attempts past the bound, for the claimer to finish with a log that says so.
    virtual Result<std::vector<ClaimedRun>> claim(std::string_view owner, std::int64_t lease_ms,
                                                  std::uint32_t max_attempts, std::size_t limit) = 0;

    // Extends the lease by `lease_ms` from now while it is still held.
    virtual Result<LeaseState> renew(const Lease& lease, std::int64_t lease_ms) = 0;

    // Keeps one event, with the checkpoint of the node it finishes when there is one, in one
    // write; `sequence` follows the events kept before. Nothing is kept when the lease is lost.
    virtual Result<bool> record(const Lease& lease, const KeptEvent& event, const NodeCheckpoint* checkpoint) = 0;

    // Keeps the log, the last event and the final state in one transaction (when the lease still
    // holds; false otherwise), after `node` when given: the event and checkpoint of the run's last
    // node, kept with the run's end rather than on their own. Without a log, `error` says why the
    // run has none.
    virtual Result<bool> finish(const Lease& lease, const StoredLog* log, const KeptEvent& last, RunState state,
                                const std::optional<std::string>& error, const KeptNode* node = nullptr) = 0;

    virtual Result<std::optional<RunRecord>> run(std::string_view execution_id) = 0;

    // The run's progress read from its events (empty for a run without any).
    virtual Result<RunProgress> progress(std::string_view execution_id) = 0;

    // The program the run's row holds (what a re-run by id alone runs again); none without a row.
    virtual Result<std::optional<std::string>> run_source(std::string_view execution_id) = 0;

    // The events kept after `after` (a sequence number), at most `limit` of them, in order.
    virtual Result<std::vector<KeptEvent>> events(std::string_view execution_id, std::uint64_t after,
                                                  std::size_t limit) = 0;

    // Sets the run's cancel flag (a queued run is cancelled at once by whoever claims it next).
    virtual Result<CancelAnswer> cancel(std::string_view execution_id) = 0;

    // The queued and running runs, newest first, at most `limit`.
    virtual Result<std::vector<RunRecord>> open_runs(std::size_t limit) = 0;

    // Removes the finished runs (their rows, events, checkpoints and logs) that ended before
    // `finished_before_ms`, or beyond the newest `keep_newest` (when set); how many went.
    virtual Result<std::uint64_t> prune(std::optional<std::int64_t> finished_before_ms,
                                        std::optional<std::uint64_t> keep_newest) = 0;

    // The node asks for a decision under the run's lease: its row is written when it is the first
    // time (a node taken over keeps the row of its first wait, and any decision in it). The row as
    // it is now; none when the lease is lost.
    virtual Result<std::optional<StoredApproval>> ask_approval(const Lease& lease, const StoredApproval& asked) = 0;

    // The node's row; none when it never asked.
    virtual Result<std::optional<StoredApproval>> approval(std::string_view execution_id, std::string_view node) = 0;

    // The run's nodes that wait now, in the order they began to wait.
    virtual Result<std::vector<StoredApproval>> waiting_approvals(std::string_view execution_id) = 0;

    // Takes a decision ("allow", "deny", or "timeout" by the run's own worker) for a node that waits,
    // once; on a store that notifies, the run's listeners hear of it.
    virtual Result<DecisionAnswer> decide(std::string_view execution_id, std::string_view node,
                                          std::string_view decision, std::string_view note,
                                          std::string_view when) = 0;

    // Calls `signal` from a thread of its own whenever any process queues a run or keeps an event;
    // null when the store cannot tell (then look again after a short while).
    virtual std::unique_ptr<RunListener> listen(std::function<void(const RunSignal&)> signal) {
        (void)signal;
        return nullptr;
    }
};

}  // namespace orinth
