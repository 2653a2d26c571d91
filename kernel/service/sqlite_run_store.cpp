// The SQLite store's run table: the queue, the leases, each run's events and node checkpoints, in
// the same database file as the logs. A write is one statement or one BEGIN IMMEDIATE
// transaction: SQLite lets one writer in at a time, so a claim can never hand a run out twice.
#include <algorithm>
#include <chrono>

#include "kernel/executor/log.hpp"
#include "kernel/service/sqlite_connection.hpp"

namespace orinth::sqlite_store {
namespace {

// Keeps the run queue and takes each run from queued to running to an end state. A submitted run
// is claimed under a lease, and its worker then renews, records events and finishes; these writes
// match the run, owner and attempt number, so a worker whose run was taken over changes nothing.
// Checkpoints stored with the events are what a later claim hands to the next worker. Approvals,
// cancelling, reading and pruning work on the same rows. Calls that need several statements to
// agree hold one Transaction on one leased connection, and returning early rolls it back.
constexpr const char* count_open_sql = "SELECT count(*) FROM orinth_runs WHERE state IN ('queued', 'running')";
constexpr const char* count_client_sql =
    "SELECT count(*) FROM orinth_runs WHERE client = ?1 AND state IN ('queued', 'running')";
constexpr const char* submit_sql =
    "INSERT INTO orinth_runs (execution_id, source, level, options, client, state, nodes_total, created_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6, ?7)";
// A run submitted with an owner skips the queue. ?7 is the creation time, the start time and the
// base of the lease: at 1000 with a lease of 30000 it runs until 31000, and attempts is 1, as
// after a first claim.
constexpr const char* submit_owned_sql =
    "INSERT INTO orinth_runs (execution_id, source, level, options, client, state, nodes_total, created_ms, owner, "
    "lease_until, attempts, started_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'running', ?6, ?7, ?8, ?7 + ?9, 1, ?7)";
// The oldest claimable run: queued, or running under a lease that has run out.
constexpr const char* claim_sql =
    "UPDATE orinth_runs SET state = 'running', owner = ?1, lease_until = ?2 + ?3, attempts = attempts + 1, "
    "started_ms = CASE WHEN started_ms = 0 THEN ?2 ELSE started_ms END "
    "WHERE seq = (SELECT seq FROM orinth_runs WHERE state = 'queued' OR (state = 'running' AND lease_until < ?2) "
    "ORDER BY seq LIMIT 1) "
    "RETURNING execution_id, source, level, options, attempts, cancel_requested, nodes_total, created_ms, "
    "started_ms, lease_until";
// Only an event stored with a checkpoint has an ordinal, so the others are left out.
constexpr const char* checkpoints_sql =
    "SELECT ordinal, trace, writes, failed FROM orinth_run_events WHERE execution_id = ?1 AND ordinal IS NOT NULL "
    "ORDER BY seq";
// max over no rows is NULL, which coalesce turns into 0 for a run without events.
constexpr const char* last_event_sql = "SELECT coalesce(max(seq), 0) FROM orinth_run_events WHERE execution_id = ?1";
// The attempt is matched as well as the owner, since one owner can claim the same run twice and
// its earlier lease must not pass for the later one. The lease's end is not tested: a late renewal
// still succeeds while nobody else has claimed the run. Returning the cancel flag lets the worker
// learn of a cancel with the same call.
constexpr const char* renew_sql =
    "UPDATE orinth_runs SET lease_until = ?4 + ?5 WHERE execution_id = ?1 AND owner = ?2 AND attempts = ?3 "
    "AND state = 'running' RETURNING cancel_requested";
// The lease check and the insert are one statement, so the lease cannot change hands between them.
// Without the lease the SELECT yields no row, and the statement succeeds with nothing inserted.
constexpr const char* record_sql =
    "INSERT INTO orinth_run_events (execution_id, seq, name, data, ordinal, trace, writes, failed) "
    "SELECT ?1, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE EXISTS (SELECT 1 FROM orinth_runs WHERE execution_id = ?1 "
    "AND owner = ?2 AND attempts = ?3 AND state = 'running')";
// Ending a run also clears its owner and lease, so from here on the lease conditions of the other
// statements no longer match.
constexpr const char* end_sql =
    "UPDATE orinth_runs SET state = ?4, owner = '', lease_until = 0, finished_ms = ?5, error = ?6 "
    "WHERE execution_id = ?1 AND owner = ?2 AND attempts = ?3 AND state = 'running'";
// This carries no lease condition, because finish runs it after end_sql has given the lease up in
// the same transaction.
constexpr const char* last_sql =
    "INSERT INTO orinth_run_events (execution_id, seq, name, data) VALUES (?1, ?2, ?3, ?4)";
// What a reader of a run is shown; nodes finished are its checkpoints.
#define RUN_COLUMNS                                                                                         \
    "r.execution_id, r.state, r.owner, r.lease_until, r.attempts, r.cancel_requested, r.nodes_total, "      \
    "r.created_ms, r.started_ms, r.finished_ms, (SELECT count(*) FROM orinth_run_events e WHERE "            \
    "e.execution_id = r.execution_id AND e.ordinal IS NOT NULL), r.error"
// read_record reads these columns by position, so RUN_COLUMNS and its indexes have to change
// together.
constexpr const char* run_sql = "SELECT " RUN_COLUMNS " FROM orinth_runs r WHERE r.execution_id = ?1";
constexpr const char* open_runs_sql =
    "SELECT " RUN_COLUMNS " FROM orinth_runs r WHERE r.state IN ('queued', 'running') ORDER BY r.seq DESC LIMIT ?1";
#undef RUN_COLUMNS
constexpr const char* events_sql =
    "SELECT seq, name, data FROM orinth_run_events WHERE execution_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3";
// Only the flag is set; the state stays as it is. A worker sees the flag when it claims the run or
// renews its lease.
constexpr const char* cancel_sql =
    "UPDATE orinth_runs SET cancel_requested = 1 WHERE execution_id = ?1 AND state IN ('queued', 'running')";
constexpr const char* exists_sql = "SELECT 1 FROM orinth_runs WHERE execution_id = ?1";
constexpr const char* held_sql =
    "SELECT 1 FROM orinth_runs WHERE execution_id = ?1 AND owner = ?2 AND attempts = ?3 AND state = 'running'";
// A row already there for the run and node is left untouched, so asking again after a takeover
// keeps the first wait's start and any decision made since.
constexpr const char* ask_sql =
    "INSERT OR IGNORE INTO orinth_approvals (execution_id, node, intent, level, code, inputs, since, since_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// ?2 is the current time in both queries, and the seventh column is the wait so far: asked at 1000
// and read at 4500 gives 3500. read_approval depends on this order.
#define APPROVAL_COLUMNS "node, intent, level, code, inputs, since, ?2 - since_ms, decision, note, decided"
constexpr const char* approval_sql =
    "SELECT " APPROVAL_COLUMNS " FROM orinth_approvals WHERE execution_id = ?1 AND node = ?3";
constexpr const char* waiting_sql =
    "SELECT " APPROVAL_COLUMNS " FROM orinth_approvals WHERE execution_id = ?1 AND decision IS NULL "
    "ORDER BY since_ms, node";
#undef APPROVAL_COLUMNS
constexpr const char* run_state_sql = "SELECT state FROM orinth_runs WHERE execution_id = ?1";
constexpr const char* run_source_sql = "SELECT source FROM orinth_runs WHERE execution_id = ?1";
constexpr const char* progress_sql =
    "SELECT name, data, trace FROM orinth_run_events WHERE execution_id = ?1 ORDER BY seq";
constexpr const char* decide_sql =
    "UPDATE orinth_approvals SET decision = ?3, note = ?4, decided = ?5 WHERE execution_id = ?1 AND node = ?2 "
    "AND decision IS NULL";
// The times are compared as text, which follows time order only while the stored values have the
// same form as the cutoff; prune therefore makes its cutoff with format_timestamp.
constexpr const char* doomed_by_age_sql =
    "SELECT execution_id FROM orinth_logs WHERE timestamp_end < ?1 ORDER BY seq LIMIT ?2";
// The subquery finds the newest row to drop. Keeping 3 of the rows 10, 9, 8, 7, 6 skips three and
// lands on 7, so 7 and 6 go. With 3 rows or fewer it yields NULL, the comparison is not true for
// any row, and nothing is selected.
constexpr const char* doomed_by_count_sql =
    "SELECT execution_id FROM orinth_logs WHERE seq <= (SELECT seq FROM orinth_logs ORDER BY seq DESC "
    "LIMIT 1 OFFSET ?1) ORDER BY seq LIMIT ?2";
// This finds ended runs through their own finish time, so one that has no log row is reached too.
constexpr const char* doomed_runs_sql =
    "SELECT execution_id FROM orinth_runs WHERE state IN ('finished', 'cancelled') AND finished_ms < ?1 "
    "ORDER BY seq LIMIT ?2";
constexpr const char* drop_events_sql = "DELETE FROM orinth_run_events WHERE execution_id = ?1";
constexpr const char* drop_run_sql =
    "DELETE FROM orinth_runs WHERE execution_id = ?1 AND state IN ('finished', 'cancelled')";
constexpr const char* drop_log_sql = "DELETE FROM orinth_logs WHERE execution_id = ?1";
constexpr const char* drop_approvals_sql = "DELETE FROM orinth_approvals WHERE execution_id = ?1";

// How many runs one prune removes at most; the next one goes on.
constexpr std::int64_t prune_batch = 10'000;

// Wall clock time is needed because the values are stored and compared by other processes and
// after restarts, where a steady clock's readings would not be comparable.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Rolls an open transaction back unless it was committed.
class Transaction {
public:
    // Declare it after the pool lease: locals are destroyed in reverse order, so a rollback then
    // runs while the connection is still held.
    explicit Transaction(Connection& connection) : connection_(connection) {}
    ~Transaction() {
        if (open_) connection_.exec("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be changed
    // by another writer before it writes. When this fails nothing is open and the destructor does
    // nothing.
    bool begin() { return open_ = connection_.exec("BEGIN IMMEDIATE"); }
    // The flag is cleared first so that the destructor does not roll back again. A COMMIT that
    // fails can leave the transaction open, hence the explicit ROLLBACK: the connection would
    // otherwise go on to its next user inside it.
    bool commit() {
        open_ = false;
        if (connection_.exec("COMMIT")) return true;
        connection_.exec("ROLLBACK");
        return false;
    }

private:
    Connection& connection_;
    bool open_ = false;
};

// The statements that check a lease all number run, owner and attempt as ?1, ?2 and ?3. The texts
// are bound without copying, so the lease must stay alive until the statement has been stepped.
void bind_lease(sqlite3_stmt* statement, const Lease& lease) {
    bind_text(statement, 1, lease.execution_id);
    bind_text(statement, 2, lease.owner);
    sqlite3_bind_int64(statement, 3, lease.attempt);
}

RunRecord read_record(sqlite3_stmt* s) {
    RunRecord run;
    run.execution_id = column_text(s, 0);
    // A state name that is not recognised reads as Queued rather than failing the whole read.
    run.state = run_state_from_name(column_text(s, 1)).value_or(RunState::Queued);
    run.owner = column_text(s, 2);
    run.lease_until_ms = sqlite3_column_int64(s, 3);
    run.attempts = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
    run.cancel_requested = sqlite3_column_int64(s, 5) != 0;
    run.nodes_total = static_cast<std::uint64_t>(sqlite3_column_int64(s, 6));
    run.created_ms = sqlite3_column_int64(s, 7);
    run.started_ms = sqlite3_column_int64(s, 8);
    run.finished_ms = sqlite3_column_int64(s, 9);
    run.nodes_finished = static_cast<std::uint64_t>(sqlite3_column_int64(s, 10));
    // NULL means that no error was recorded, which stays distinct from an empty message.
    if (sqlite3_column_type(s, 11) != SQLITE_NULL) run.error = column_text(s, 11);
    return run;
}

// The indexes follow APPROVAL_COLUMNS. The decision stays unset while its column is NULL, and that
// is what marks an approval as still waiting.
StoredApproval read_approval(sqlite3_stmt* s) {
    StoredApproval row;
    row.node = column_text(s, 0);
    row.intent = column_text(s, 1);
    row.level = column_text(s, 2);
    row.code = column_text(s, 3);
    row.inputs = column_text(s, 4);
    row.since = column_text(s, 5);
    row.waited_ms = sqlite3_column_int64(s, 6);
    if (sqlite3_column_type(s, 7) != SQLITE_NULL) row.decision = column_text(s, 7);
    row.note = column_text(s, 8);
    row.when = column_text(s, 9);
    return row;
}

class SqliteRunStore final : public RunStore {
public:
    explicit SqliteRunStore(ConnectionPool<Connection>& pool) : pool_(pool) {}

    // The counts and the insert share one write transaction, so two submitters cannot both take
    // the last free place. A bound of 0 means no bound; with a bound of 5, a run is accepted while
    // 4 are open and refused at 5. Queued and running runs both count. An execution id that is
    // already stored breaks the UNIQUE rule and comes back as an error, not as an Admission.
    Result<Admission> submit(const RunSubmission& run, const RunBounds& bounds) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot queue a run"));
        if (bounds.max_open_runs > 0) {
            auto open = count(c, count_open_sql, {});
            if (!open) return fail(open.error());
            if (*open >= bounds.max_open_runs) return Admission::Full;
        }
        if (bounds.max_open_runs_per_client > 0) {
            auto open = count(c, count_client_sql, run.client);
            if (!open) return fail(open.error());
            if (*open >= bounds.max_open_runs_per_client) return Admission::ClientFull;
        }
        // The choice of statement decides the first state: without an owner the run is queued for
        // a claim, with one it is running under the submitter's lease at once. Parameters 8 and 9
        // exist only in the second.
        sqlite3_stmt* s = c.statement(run.owner.empty() ? submit_sql : submit_owned_sql);
        if (s == nullptr) return fail(c.error("cannot queue a run"));
        StatementUse use{s};
        bind_text(s, 1, run.execution_id);
        bind_text(s, 2, run.source);
        bind_text(s, 3, run.level);
        bind_text(s, 4, run.options);
        bind_text(s, 5, run.client);
        sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(run.nodes_total));
        sqlite3_bind_int64(s, 7, now_ms());
        if (!run.owner.empty()) {
            bind_text(s, 8, run.owner);
            sqlite3_bind_int64(s, 9, run.lease_ms);
        }
        if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot queue a run"));
        if (!transaction.commit()) return fail(c.error("cannot queue a run"));
        return Admission::Accepted;
    }

    // The runs of one call are claimed in a single transaction: if a later one fails, the earlier
    // ones are rolled back too, so no run stays leased to a worker that was not given it. Within
    // the loop a run just claimed is not picked again as long as its new lease lies ahead.
    Result<std::vector<ClaimedRun>> claim(std::string_view owner, std::int64_t lease_ms, std::uint32_t max_attempts,
                                          std::size_t limit) override {
        (void)max_attempts;  // the claimer reads the attempts it is handed
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot claim a run"));
        std::vector<ClaimedRun> claimed;
        // A limit of 0 still tries for one run.
        while (claimed.size() < std::max<std::size_t>(1, limit)) {
            auto one = claim_one(c, owner, lease_ms);
            if (!one) return fail(one.error());
            // Nothing more is claimable. What was collected so far, possibly nothing, is still
            // committed and returned.
            if (!*one) break;
            claimed.push_back(**std::move(one));
        }
        if (!transaction.commit()) return fail(c.error("cannot claim a run"));
        return claimed;
    }

    // When the run has ended or belongs to another owner or attempt, no row comes back and the
    // state is returned as constructed. That is an answer, not an error. On success the new end is
    // counted from now, not from the old end.
    Result<LeaseState> renew(const Lease& held, std::int64_t lease_ms) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(renew_sql);
        if (s == nullptr) return fail(c.error("cannot renew a lease"));
        StatementUse use{s};
        bind_lease(s, held);
        sqlite3_bind_int64(s, 4, now_ms());
        sqlite3_bind_int64(s, 5, lease_ms);
        LeaseState state;
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            state.held = true;
            state.cancel_requested = sqlite3_column_int64(s, 0) != 0;
            while (rc == SQLITE_ROW) rc = sqlite3_step(s);
        }
        if (rc != SQLITE_DONE) return fail(c.error("cannot renew a lease"));
        return state;
    }

    // The answer is false when the lease no longer holds, and the event is then not stored. finish
    // uses the same insert inside its own transaction.
    Result<bool> record(const Lease& held, const KeptEvent& event, const NodeCheckpoint* checkpoint) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return insert_event(**lease, held, event, checkpoint);
    }

    // One event (with its node's checkpoint) while the lease holds: false when it does not.
    static Result<bool> insert_event(Connection& c, const Lease& held, const KeptEvent& event,
                                     const NodeCheckpoint* checkpoint) {
        sqlite3_stmt* s = c.statement(record_sql);
        if (s == nullptr) return fail(c.error("cannot keep an event"));
        StatementUse use{s};
        bind_lease(s, held);
        sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(event.sequence));
        bind_text(s, 5, event.name);
        bind_text(s, 6, event.data);
        // Without a checkpoint these four parameters stay NULL, and the NULL ordinal is how the
        // queries tell a plain event from a finished node.
        if (checkpoint) {
            sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(checkpoint->ordinal));
            bind_text(s, 8, checkpoint->trace);
            bind_text(s, 9, checkpoint->writes);
            sqlite3_bind_int(s, 10, checkpoint->failed ? 1 : 0);
        }
        if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot keep an event"));
        // The insert adds one row or none, so 0 changes means that the lease check failed. A
        // sequence number already used by this run breaks the primary key instead and has failed
        // at the step above.
        return c.changes() == 1;
    }

    // Ends a run in one transaction: the last node's event, the end state, the closing event and
    // the log become visible together or not at all. The order is fixed, as the node's event needs
    // the lease that the end state gives up. If the lease is lost the answer is false and nothing
    // is kept.
    Result<bool> finish(const Lease& held, const StoredLog* log, const KeptEvent& last, RunState state,
                        const std::optional<std::string>& error, const KeptNode* node) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot finish a run"));
        if (node) {
            auto kept = insert_event(c, held, node->event, &node->checkpoint);
            // This passes on both outcomes, an error as it is and a false for a lost lease;
            // returning rolls the transaction back.
            if (!kept || !*kept) return kept;
        }
        {
            sqlite3_stmt* s = c.statement(end_sql);
            if (s == nullptr) return fail(c.error("cannot finish a run"));
            StatementUse use{s};
            bind_lease(s, held);
            bind_text(s, 4, run_state_name(state));
            sqlite3_bind_int64(s, 5, now_ms());
            // Left unbound, the error column becomes NULL, which read_record reports as no error.
            if (error) bind_text(s, 6, *error);
            if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot finish a run"));
            // No row changed means that the run has ended or been taken over. This is the check
            // that protects the closing event and the log below, which have no lease condition of
            // their own.
            if (c.changes() != 1) return false;
        }
        {
            sqlite3_stmt* s = c.statement(last_sql);
            if (s == nullptr) return fail(c.error("cannot finish a run"));
            StatementUse use{s};
            bind_text(s, 1, held.execution_id);
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(last.sequence));
            bind_text(s, 3, last.name);
            bind_text(s, 4, last.data);
            if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot finish a run"));
        }
        // The log goes through the same connection, so it belongs to this transaction; a log
        // without text fails here and undoes the end of the run as well.
        if (log) {
            if (auto kept = write_log(c, *log); !kept) return fail(kept.error());
        }
        if (!transaction.commit()) return fail(c.error("cannot finish a run"));
        return true;
    }

    // An unknown id gives an empty optional, so a caller can tell a missing run from a failed
    // read.
    Result<std::optional<RunRecord>> run(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(run_sql);
        if (s == nullptr) return fail(c.error("cannot read a run"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        switch (sqlite3_step(s)) {
            case SQLITE_ROW: return std::optional<RunRecord>(read_record(s));
            case SQLITE_DONE: return std::optional<RunRecord>();
            default: return fail(c.error("cannot read a run"));
        }
    }

    // Replays the run's events in sequence order into one progress value, read by a single
    // statement.
    Result<RunProgress> progress(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(progress_sql);
        if (s == nullptr) return fail(c.error("cannot read events"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        RunProgress progress;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            // column_text turns NULL into an empty string, so the column's type is what decides
            // whether a trace is passed on or a null pointer.
            const std::string trace = column_text(s, 2);
            add_to_progress(progress, column_text(s, 0), column_text(s, 1),
                            sqlite3_column_type(s, 2) == SQLITE_NULL ? nullptr : &trace);
        }
        if (rc != SQLITE_DONE) return fail(c.error("cannot read events"));
        return progress;
    }

    Result<std::optional<std::string>> run_source(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(run_source_sql);
        if (s == nullptr) return fail(c.error("cannot read a run"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        switch (sqlite3_step(s)) {
            case SQLITE_ROW: return std::optional<std::string>(column_text(s, 0));
            case SQLITE_DONE: return std::optional<std::string>();
            default: return fail(c.error("cannot read a run"));
        }
    }

    // Reads the events after the given number, that number excluded: after 4 the first one
    // returned is 5 if it exists. A reader goes on by passing the last sequence it received. An
    // unknown run gives an empty list.
    Result<std::vector<KeptEvent>> events(std::string_view execution_id, std::uint64_t after,
                                          std::size_t limit) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(events_sql);
        if (s == nullptr) return fail(c.error("cannot read events"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        // Without the clamp a value above INT64_MAX would turn negative in the cast and the read
        // would start again from the first event.
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(std::min<std::uint64_t>(after, INT64_MAX)));
        sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
        std::vector<KeptEvent> events;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            events.push_back(KeptEvent{static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)), column_text(s, 1),
                                       column_text(s, 2)});
        }
        if (rc != SQLITE_DONE) return fail(c.error("cannot read events"));
        return events;
    }

    // The update comes first and settles the usual case. SQLite counts a matched row even if the
    // flag was already set, so cancelling an open run twice answers Requested both times.
    Result<CancelAnswer> cancel(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        {
            sqlite3_stmt* s = c.statement(cancel_sql);
            if (s == nullptr) return fail(c.error("cannot cancel a run"));
            StatementUse use{s};
            bind_text(s, 1, execution_id);
            if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot cancel a run"));
            if (c.changes() == 1) return CancelAnswer::Requested;
        }
        // The update matched nothing, so the run has either ended or does not exist. The query
        // yields 1 or no row at all, and count turns the latter into 0.
        auto exists = count(c, exists_sql, execution_id);
        if (!exists) return fail(exists.error());
        return *exists > 0 ? CancelAnswer::AlreadyEnded : CancelAnswer::NotFound;
    }

    Result<std::vector<RunRecord>> open_runs(std::size_t limit) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(open_runs_sql);
        if (s == nullptr) return fail(c.error("cannot list runs"));
        StatementUse use{s};
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT64_MAX)));
        std::vector<RunRecord> runs;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) runs.push_back(read_record(s));
        if (rc != SQLITE_DONE) return fail(c.error("cannot list runs"));
        return runs;
    }

    // Gathers the ids first and deletes afterwards, in one transaction, so keep_newest is measured
    // against the logs as they stood at the start. The two limits add up: a run is dropped when
    // either one selects it, and with neither given nothing is removed. The result counts deleted
    // logs, so a run that had none is removed without being counted.
    Result<std::uint64_t> prune(std::optional<std::int64_t> finished_before_ms,
                                std::optional<std::uint64_t> keep_newest) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot prune runs"));
        // An id can be gathered twice, for instance through its old log and its old run. The
        // second round of deletes then finds no rows and adds 0 to the count.
        std::vector<std::string> doomed;
        // Each query brings its own prune_batch limit, given by the bind callback. The statement
        // is reset when the lambda returns, before the deletes start.
        auto gather = [&](const char* sql, auto bind) -> bool {
            sqlite3_stmt* s = c.statement(sql);
            if (s == nullptr) return false;
            StatementUse use{s};
            bind(s);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) doomed.push_back(column_text(s, 0));
            return rc == SQLITE_DONE;
        };
        bool gathered = true;
        if (finished_before_ms) {
            const std::string cutoff =
                format_timestamp(WallClock::time_point(std::chrono::milliseconds(*finished_before_ms)));
            gathered = gather(doomed_by_age_sql, [&](sqlite3_stmt* s) {
                           bind_text(s, 1, cutoff);
                           sqlite3_bind_int64(s, 2, prune_batch);
                       }) &&
                       gather(doomed_runs_sql, [&](sqlite3_stmt* s) {
                           sqlite3_bind_int64(s, 1, *finished_before_ms);
                           sqlite3_bind_int64(s, 2, prune_batch);
                       });
        }
        if (gathered && keep_newest) {
            gathered = gather(doomed_by_count_sql, [&](sqlite3_stmt* s) {
                sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(std::min<std::uint64_t>(*keep_newest, INT64_MAX)));
                sqlite3_bind_int64(s, 2, prune_batch);
            });
        }
        if (!gathered) return fail(c.error("cannot prune runs"));
        std::uint64_t removed = 0;
        for (const std::string& id : doomed) {
            // The log is deleted by the last statement of the round, and changes() refers to the
            // statement just run, so the count has to be taken right after it.
            for (const char* sql : {drop_events_sql, drop_approvals_sql, drop_run_sql, drop_log_sql}) {
                sqlite3_stmt* s = c.statement(sql);
                if (s == nullptr) return fail(c.error("cannot prune runs"));
                StatementUse use{s};
                bind_text(s, 1, id);
                if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot prune runs"));
                if (sql == drop_log_sql) removed += static_cast<std::uint64_t>(c.changes());
            }
        }
        if (!transaction.commit()) return fail(c.error("cannot prune runs"));
        return removed;
    }

    // Checks the lease, stores the question and reads the row back in one transaction. The
    // returned row is the stored one, not the argument: after a takeover it carries the first
    // wait's start and perhaps a decision, so the new worker need not ask again. An empty optional
    // means that the lease is no longer held.
    Result<std::optional<StoredApproval>> ask_approval(const Lease& held, const StoredApproval& asked) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot ask for a decision"));
        {
            sqlite3_stmt* s = c.statement(held_sql);
            if (s == nullptr) return fail(c.error("cannot ask for a decision"));
            StatementUse use{s};
            bind_lease(s, held);
            int rc = sqlite3_step(s);
            // No row means that the run has ended or is held by another owner or attempt; nothing
            // is written then.
            if (rc == SQLITE_DONE) return std::optional<StoredApproval>();
            if (rc != SQLITE_ROW) return fail(c.error("cannot ask for a decision"));
        }
        {
            sqlite3_stmt* s = c.statement(ask_sql);
            if (s == nullptr) return fail(c.error("cannot ask for a decision"));
            StatementUse use{s};
            bind_text(s, 1, held.execution_id);
            bind_text(s, 2, asked.node);
            bind_text(s, 3, asked.intent);
            bind_text(s, 4, asked.level);
            bind_text(s, 5, asked.code);
            bind_text(s, 6, asked.inputs);
            bind_text(s, 7, asked.since);
            // waited_ms is later worked out from this number, while the since text is only stored
            // and handed back.
            sqlite3_bind_int64(s, 8, now_ms());
            if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot ask for a decision"));
        }
        // It has to read on this connection, as the new row is not committed yet and other
        // connections cannot see it.
        auto row = read_approval_row(c, held.execution_id, asked.node);
        if (!row) return fail(row.error());
        if (!transaction.commit()) return fail(c.error("cannot ask for a decision"));
        return row;
    }

    Result<std::optional<StoredApproval>> approval(std::string_view execution_id, std::string_view node) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return read_approval_row(**lease, execution_id, node);
    }

    // Lists the undecided approvals of one run, the longest wait first, with the node as tie-break
    // so that the order is stable.
    Result<std::vector<StoredApproval>> waiting_approvals(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        sqlite3_stmt* s = c.statement(waiting_sql);
        if (s == nullptr) return fail(c.error("cannot read approvals"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        sqlite3_bind_int64(s, 2, now_ms());
        std::vector<StoredApproval> rows;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(read_approval(s));
        if (rc != SQLITE_DONE) return fail(c.error("cannot read approvals"));
        return rows;
    }

    // The run's state is read and the decision written under one write lock, so the run cannot end
    // in between. The first decision stands: the update only touches a row whose decision is still
    // NULL, and a second caller gets NotWaiting. A node that never asked gives the same answer.
    // The decision text is stored as given, without a check here.
    Result<DecisionAnswer> decide(std::string_view execution_id, std::string_view node, std::string_view decision,
                                  std::string_view note, std::string_view when) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        Connection& c = **lease;
        Transaction transaction(c);
        if (!transaction.begin()) return fail(c.error("cannot take a decision"));
        {
            sqlite3_stmt* s = c.statement(run_state_sql);
            if (s == nullptr) return fail(c.error("cannot take a decision"));
            StatementUse use{s};
            bind_text(s, 1, execution_id);
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) return DecisionAnswer::NotFound;
            if (rc != SQLITE_ROW) return fail(c.error("cannot take a decision"));
            const std::string state = column_text(s, 0);
            // A queued run is accepted as well as a running one, so a state outside these two is
            // what counts as over.
            if (state != "queued" && state != "running") return DecisionAnswer::RunOver;
        }
        sqlite3_stmt* s = c.statement(decide_sql);
        if (s == nullptr) return fail(c.error("cannot take a decision"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        bind_text(s, 2, node);
        bind_text(s, 3, decision);
        bind_text(s, 4, note);
        bind_text(s, 5, when);
        if (sqlite3_step(s) != SQLITE_DONE) return fail(c.error("cannot take a decision"));
        // Taken before the commit, while the update is still the connection's latest change.
        const bool taken = c.changes() == 1;
        if (!transaction.commit()) return fail(c.error("cannot take a decision"));
        return taken ? DecisionAnswer::Taken : DecisionAnswer::NotWaiting;
    }

private:
    // Works on the caller's connection instead of leasing one, so that ask_approval can use it
    // inside its transaction.
    static Result<std::optional<StoredApproval>> read_approval_row(Connection& c, std::string_view execution_id,
                                                                   std::string_view node) {
        sqlite3_stmt* s = c.statement(approval_sql);
        if (s == nullptr) return fail(c.error("cannot read approvals"));
        StatementUse use{s};
        bind_text(s, 1, execution_id);
        // The time is parameter 2 and the node parameter 3, because APPROVAL_COLUMNS uses ?2 for
        // the wait.
        sqlite3_bind_int64(s, 2, now_ms());
        bind_text(s, 3, node);
        switch (sqlite3_step(s)) {
            case SQLITE_ROW: return std::optional<StoredApproval>(read_approval(s));
            case SQLITE_DONE: return std::optional<StoredApproval>();
            default: return fail(c.error("cannot read approvals"));
        }
    }

    // The oldest claimable run, inside the claim's transaction; with what earlier attempts kept
    // when it is a takeover.
    Result<std::optional<ClaimedRun>> claim_one(Connection& c, std::string_view owner, std::int64_t lease_ms) {
        // Picks and updates the run in one statement. At time 50000 with a lease of 30000, a
        // running row whose lease ended at 49999 is taken and leased until 80000, while one ending
        // at exactly 50000 is not yet free. The start time is set by the first claim and kept by
        // later ones. A queued run gets no preference over a lapsed one; the lower seq wins.
        ClaimedRun claimed;
        {
            sqlite3_stmt* s = c.statement(claim_sql);
            if (s == nullptr) return fail(c.error("cannot claim a run"));
            StatementUse use{s};
            bind_text(s, 1, owner);
            sqlite3_bind_int64(s, 2, now_ms());
            sqlite3_bind_int64(s, 3, lease_ms);
            int rc = sqlite3_step(s);
            // With no claimable row the update returns nothing, which is how the loop in claim
            // learns to stop.
            if (rc == SQLITE_DONE) return std::optional<ClaimedRun>();
            if (rc != SQLITE_ROW) return fail(c.error("cannot claim a run"));
            RunRecord& r = claimed.record;
            r.execution_id = column_text(s, 0);
            claimed.source = column_text(s, 1);
            claimed.level = column_text(s, 2);
            claimed.options = column_text(s, 3);
            // These two are not among the returned columns, as the statement has just set them to
            // known values.
            r.state = RunState::Running;
            r.owner = std::string(owner);
            r.attempts = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
            r.cancel_requested = sqlite3_column_int64(s, 5) != 0;
            r.nodes_total = static_cast<std::uint64_t>(sqlite3_column_int64(s, 6));
            r.created_ms = sqlite3_column_int64(s, 7);
            r.started_ms = sqlite3_column_int64(s, 8);
            r.lease_until_ms = sqlite3_column_int64(s, 9);
            // RETURNING hands its rows over as the statement steps; it ends before the next one.
            while (rc == SQLITE_ROW) rc = sqlite3_step(s);
            if (rc != SQLITE_DONE) return fail(c.error("cannot claim a run"));
        }
        // A first claim has nothing kept yet.
        if (claimed.record.attempts <= 1) return std::optional<ClaimedRun>(std::move(claimed));
        {
            // attempts above 1 means that an earlier worker held this run, so its checkpoints are
            // handed over in the order they were recorded. They are read in the claim's
            // transaction, after the attempt number has moved on, so the former worker cannot add
            // another behind this read.
            sqlite3_stmt* s = c.statement(checkpoints_sql);
            if (s == nullptr) return fail(c.error("cannot read checkpoints"));
            StatementUse use{s};
            bind_text(s, 1, claimed.record.execution_id);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                NodeCheckpoint& node = claimed.finished_nodes.emplace_back();
                node.ordinal = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
                node.trace = column_text(s, 1);
                node.writes = column_text(s, 2);
                node.failed = sqlite3_column_int64(s, 3) != 0;
            }
            if (rc != SQLITE_DONE) return fail(c.error("cannot read checkpoints"));
            // Nodes that failed have a checkpoint too and are counted as finished.
            claimed.record.nodes_finished = claimed.finished_nodes.size();
        }
        // This is the highest sequence number stored, not a number of rows. New events have to be
        // numbered above it, since the run and the sequence form the primary key.
        auto last = count(c, last_event_sql, claimed.record.execution_id);
        if (!last) return fail(last.error());
        claimed.events_kept = *last;
        return std::optional<ClaimedRun>(std::move(claimed));
    }

    // A one-number query's answer.
    static Result<std::uint64_t> count(Connection& c, const char* sql, std::optional<std::string_view> text) {
        sqlite3_stmt* s = c.statement(sql);
        if (s == nullptr) return fail(c.error("cannot count runs"));
        StatementUse use{s};
        // An empty optional leaves the statement unbound, for count_open_sql, which has no
        // parameter.
        if (text) bind_text(s, 1, *text);
        int rc = sqlite3_step(s);
        // A query without a row counts as 0; cancel relies on this for an id that does not exist.
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return fail(c.error("cannot count runs"));
        return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    }

    // Borrowed, not owned: the pool has to outlive this store.
    ConnectionPool<Connection>& pool_;
};

}  // namespace

// The caller keeps the pool and must destroy the returned store before it.
std::unique_ptr<RunStore> make_run_store(ConnectionPool<Connection>& pool) {
    return std::make_unique<SqliteRunStore>(pool);
}

}  // namespace orinth::sqlite_store
