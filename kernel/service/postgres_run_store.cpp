// The PostgreSQL store's run table: the queue that workers of many machines claim from with
// FOR UPDATE SKIP LOCKED, the leases (timed by the database's clock, so that the workers' clocks
// need not agree), each run's events and node checkpoints. Writers NOTIFY "orinth_runs" when a
// run can be claimed and "orinth_events" (with the run's id) when a run has a new event.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/executor/log.hpp"
#include "kernel/service/postgres_connection.hpp"

namespace orinth::postgres_store {
namespace {

// A macro, so that it joins the string literals around it. clock_timestamp() moves on during a
// transaction, where now() would stay at its start: a submission that waited for the advisory lock
// still gets the time of its insert.
#define NOW_MS "(extract(epoch FROM clock_timestamp()) * 1000)::bigint"

// Queued and running are the open states; the bounds, cancel and decide all use this same pair.
constexpr const char* count_open_sql = "SELECT count(*) FROM orinth_runs WHERE state IN ('queued', 'running')";
constexpr const char* count_client_sql =
    "SELECT count(*) FROM orinth_runs WHERE client = $1 AND state IN ('queued', 'running')";
// Submitters serialise on one advisory lock while bounds are checked, so two cannot both take the
// last place.
constexpr const char* bound_lock_sql = "SELECT pg_advisory_xact_lock(7324016532)";
// The row gets no owner or lease here. claim_sql fills them in, and takes a started_ms of 0 to
// mean that the run has not started yet.
constexpr const char* submit_sql =
    "INSERT INTO orinth_runs (execution_id, source, level, options, client, state, nodes_total, created_ms) "
    "VALUES ($1, $2, $3, $4, $5, 'queued', $6, " NOW_MS ")";
// The run is born running, as if already claimed once: attempts is 1 and the lease runs for $8
// milliseconds. Claimers pass it over until that lease expires, and its owner holds it as attempt
// 1.
constexpr const char* submit_owned_sql =
    "INSERT INTO orinth_runs (execution_id, source, level, options, client, state, nodes_total, created_ms, owner, "
    "lease_until, attempts, started_ms) VALUES ($1, $2, $3, $4, $5, 'running', $6, " NOW_MS ", $7, " NOW_MS
    " + $8, 1, " NOW_MS ")";
// Sent inside the submitting transaction, so PostgreSQL delivers it at commit, when the woken
// workers can see the new row. After a rollback nothing is delivered.
constexpr const char* notify_runs_sql = "NOTIFY orinth_runs";
// Several runs in one statement: each claimer locks the rows it takes and passes over the rows
// another claimer has locked, so no run is handed out twice and claimers never wait on each other.
// The queued and the expired runs are looked for apart, each along the (state, seq) index: one
// condition over both would walk every finished run before the first queued one.
constexpr const char* claim_sql =
    "WITH queued AS (SELECT seq FROM orinth_runs WHERE state = 'queued' ORDER BY seq LIMIT $3 "
    "FOR UPDATE SKIP LOCKED), "
    "expired AS (SELECT seq FROM orinth_runs WHERE state = 'running' AND lease_until < " NOW_MS
    " ORDER BY seq LIMIT $3 FOR UPDATE SKIP LOCKED) "
    "UPDATE orinth_runs SET state = 'running', owner = $1, lease_until = " NOW_MS " + $2, "
    "attempts = attempts + 1, started_ms = CASE WHEN started_ms = 0 THEN " NOW_MS " ELSE started_ms END "
    "WHERE seq IN (SELECT seq FROM (SELECT seq FROM queued UNION ALL SELECT seq FROM expired) AS claimable "
    "ORDER BY seq LIMIT $3) "
    "RETURNING execution_id, source, level, options, attempts, cancel_requested, nodes_total, created_ms, "
    "started_ms, lease_until, seq";
// Events and checkpoints share one table; a row with an ordinal is a node's checkpoint as well as
// an event.
constexpr const char* checkpoints_sql =
    "SELECT ordinal, trace, writes, failed FROM orinth_run_events WHERE execution_id = $1 AND ordinal IS NOT NULL "
    "ORDER BY seq";
// A run with no events gives 0 rather than NULL.
constexpr const char* last_event_sql = "SELECT coalesce(max(seq), 0) FROM orinth_run_events WHERE execution_id = $1";
// Owner and attempts together name one holding of the lease. If attempt 1 lapses and the run is
// claimed again as attempt 2, a renewal that still says 1 matches no row, even when the owner is
// the same. The expiry time is not tested: a lapsed lease that no one has claimed can still be
// renewed.
constexpr const char* renew_sql =
    "UPDATE orinth_runs SET lease_until = " NOW_MS " + $4 WHERE execution_id = $1 AND owner = $2 AND attempts = $3 "
    "AND state = 'running' RETURNING cancel_requested";
// The lease test and the insert are one statement. The outer SELECT gives one row, and sends one
// notification, when the event was written, and no row when the lease was not held; record reads
// its answer from that count.
constexpr const char* record_sql =
    "WITH kept AS (INSERT INTO orinth_run_events (execution_id, seq, name, data, ordinal, trace, writes, failed) "
    "SELECT $1, $4, $5, $6, $7, $8, $9, $10 WHERE EXISTS (SELECT 1 FROM orinth_runs WHERE execution_id = $1 "
    "AND owner = $2 AND attempts = $3 AND state = 'running') RETURNING 1) "
    "SELECT pg_notify('orinth_events', $1) FROM kept";
// The end of a run in one statement: its state, its last event, its log (when it has one) and
// the event and checkpoint of its last node (when they come with it) are written together, only
// while the lease holds, and followers are told.
std::string end_statement(bool with_log, bool with_node) {
    // Every later part selects from ended, which has a row only if the lease matched. With a lost
    // lease all the inserts therefore write nothing and no notification goes out. PostgreSQL runs
    // the inserting parts to completion even though the final SELECT reads only from ended.
    std::string sql =
        "WITH ended AS (UPDATE orinth_runs SET state = $4, owner = '', lease_until = 0, finished_ms = "
        "(extract(epoch FROM clock_timestamp()) * 1000)::bigint, error = $5 WHERE execution_id = $1 AND owner = $2 "
        "AND attempts = $3 AND state = 'running' RETURNING execution_id), "
        "last AS (INSERT INTO orinth_run_events (execution_id, seq, name, data) SELECT execution_id, $6, $7, $8 "
        "FROM ended)";
    // $1 to $8 are used above, so the optional parts number on from 9. With both parts the log
    // takes $9 to $15 and the node $16 to $22; with the node alone it takes $9 to $15. finish must
    // append its values in this same order.
    int next = 9;
    auto params = [&next](int count) {
        std::string list;
        for (int i = 0; i < count; ++i) list += (i ? ", $" : "$") + std::to_string(next++);
        return list;
    };
    if (with_log) {
        // A log stored again under the same id replaces the old one and takes a fresh seq, so the
        // listing places it by its latest storing.
        sql += ", log AS (INSERT INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, "
               "nodes_executed, nodes_failed, log, title) SELECT execution_id, " + params(7) + " FROM ended "
               "ON CONFLICT (execution_id) DO UPDATE SET seq = DEFAULT, timestamp_start = EXCLUDED.timestamp_start, "
               "timestamp_end = EXCLUDED.timestamp_end, global_status = EXCLUDED.global_status, "
               "nodes_executed = EXCLUDED.nodes_executed, nodes_failed = EXCLUDED.nodes_failed, log = EXCLUDED.log, "
               "title = EXCLUDED.title)";
    }
    if (with_node) {
        sql += ", node AS (INSERT INTO orinth_run_events (execution_id, seq, name, data, ordinal, trace, writes, "
               "failed) SELECT execution_id, " + params(7) + " FROM ended)";
    }
    return sql + " SELECT pg_notify('orinth_events', execution_id) FROM ended";
}

// By [with a log][with a node].
const std::array<std::array<std::string, 2>, 2> end_statements{
    {{end_statement(false, false), end_statement(false, true)}, {end_statement(true, false), end_statement(true, true)}}};
// read_record reads these columns by position, so the two must change together. Column 10 counts
// the rows with an ordinal, that is the checkpoints, not all events.
#define RUN_COLUMNS                                                                                         \
    "r.execution_id, r.state, r.owner, r.lease_until, r.attempts, r.cancel_requested, r.nodes_total, "      \
    "r.created_ms, r.started_ms, r.finished_ms, (SELECT count(*) FROM orinth_run_events e WHERE "            \
    "e.execution_id = r.execution_id AND e.ordinal IS NOT NULL), r.error"
constexpr const char* run_sql = "SELECT " RUN_COLUMNS " FROM orinth_runs r WHERE r.execution_id = $1";
constexpr const char* open_runs_sql =
    "SELECT " RUN_COLUMNS " FROM orinth_runs r WHERE r.state IN ('queued', 'running') ORDER BY r.seq DESC LIMIT $1";
#undef RUN_COLUMNS
// $2 is the last seq the reader already has; the comparison is strict, so that event is not sent
// again.
constexpr const char* events_sql =
    "SELECT seq, name, data FROM orinth_run_events WHERE execution_id = $1 AND seq > $2 ORDER BY seq LIMIT $3";
// This raises a flag and leaves the state alone. A worker sees the flag in the answer to claim or
// renew, and the run stays open until finish writes its end.
constexpr const char* cancel_sql =
    "UPDATE orinth_runs SET cancel_requested = true WHERE execution_id = $1 AND state IN ('queued', 'running')";
constexpr const char* exists_sql = "SELECT 1 FROM orinth_runs WHERE execution_id = $1";
// A node's first wait writes its row under the run's lease; later asks (a worker that took the run
// over) find it as it is, decision and all.
constexpr const char* ask_sql =
    "INSERT INTO orinth_approvals (execution_id, node, intent, level, code, inputs, since, since_ms) "
    "SELECT $1, $4, $5, $6, $7, $8, $9, " NOW_MS " WHERE EXISTS (SELECT 1 FROM orinth_runs WHERE execution_id = $1 "
    "AND owner = $2 AND attempts = $3 AND state = 'running') ON CONFLICT (execution_id, node) DO NOTHING";
// The same condition as in renew_sql and record_sql, as a plain read: one row while this attempt
// holds the run, none otherwise.
constexpr const char* held_sql =
    "SELECT 1 FROM orinth_runs WHERE execution_id = $1 AND owner = $2 AND attempts = $3 AND state = 'running'";
// read_approval reads these columns by position. The seventh is the time waited so far, worked out
// by the database's clock at each read, from the since_ms that the same clock wrote.
#define APPROVAL_COLUMNS "node, intent, level, code, inputs, since, " NOW_MS " - since_ms, decision, note, decided"
constexpr const char* approval_sql =
    "SELECT " APPROVAL_COLUMNS " FROM orinth_approvals WHERE execution_id = $1 AND node = $2";
constexpr const char* waiting_sql =
    "SELECT " APPROVAL_COLUMNS " FROM orinth_approvals WHERE execution_id = $1 AND decision IS NULL "
    "ORDER BY since_ms, node";
#undef APPROVAL_COLUMNS
constexpr const char* run_state_sql = "SELECT state FROM orinth_runs WHERE execution_id = $1";
constexpr const char* run_source_sql = "SELECT source FROM orinth_runs WHERE execution_id = $1";
constexpr const char* progress_sql =
    "SELECT name, data, trace FROM orinth_run_events WHERE execution_id = $1 ORDER BY seq";
// Of two decisions on one node the first wins: the second finds decision already set, updates
// nothing and so notifies no one.
constexpr const char* decide_sql =
    "WITH taken AS (UPDATE orinth_approvals SET decision = $3, note = $4, decided = $5 WHERE execution_id = $1 "
    "AND node = $2 AND decision IS NULL RETURNING 1) SELECT pg_notify('orinth_events', $1) FROM taken";
constexpr const char* doomed_by_age_sql =
    "SELECT execution_id FROM orinth_logs WHERE timestamp_end < $1 ORDER BY seq LIMIT $2";
// OFFSET $1 steps over the newest logs to the first one too many. With seqs 1 to 5 and $1 at 3,
// the subquery gives 2, so logs 1 and 2 are chosen. With three logs or fewer it gives NULL, the
// comparison is not true for any row, and nothing is chosen.
constexpr const char* doomed_by_count_sql =
    "SELECT execution_id FROM orinth_logs WHERE seq <= (SELECT seq FROM orinth_logs ORDER BY seq DESC "
    "LIMIT 1 OFFSET $1) ORDER BY seq LIMIT $2";
// This finds ended runs by their own finish time, so those that left no log are found too.
constexpr const char* doomed_runs_sql =
    "SELECT execution_id FROM orinth_runs WHERE state IN ('finished', 'cancelled') AND finished_ms < $1 "
    "ORDER BY seq LIMIT $2";
constexpr const char* drop_events_sql = "DELETE FROM orinth_run_events WHERE execution_id = ANY($1::text[])";
// An id may have been gathered from the logs, which says nothing about its run's state, so the
// state is tested again here and an open run keeps its row.
constexpr const char* drop_runs_sql =
    "DELETE FROM orinth_runs WHERE execution_id = ANY($1::text[]) AND state IN ('finished', 'cancelled')";
constexpr const char* drop_logs_sql = "DELETE FROM orinth_logs WHERE execution_id = ANY($1::text[])";
constexpr const char* drop_approvals_sql = "DELETE FROM orinth_approvals WHERE execution_id = ANY($1::text[])";
#undef NOW_MS

// Text, because it is bound as a parameter. It bounds each gathering query on its own: one prune
// takes up to 10000 ids from each of three queries, and a longer backlog needs further calls.
constexpr const char* prune_batch = "10000";

// Text that is not a number gives 0. So does an SQL NULL, for which libpq returns an empty string.
std::int64_t signed_number(const char* text) {
    std::int64_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

// PostgreSQL sends booleans as "t" or "f" in text results.
bool truth(const char* text) { return text != nullptr && text[0] == 't'; }

// The column numbers follow RUN_COLUMNS. A state name that is not recognised is read as Queued.
// Column 11 is tested for NULL, so that a run without an error stays apart from one with an empty
// message.
RunRecord read_record(PGresult* r, int row) {
    auto value = [&](int column) { return pq().getvalue(r, row, column); };
    RunRecord run;
    run.execution_id = value(0);
    run.state = run_state_from_name(value(1)).value_or(RunState::Queued);
    run.owner = value(2);
    run.lease_until_ms = signed_number(value(3));
    run.attempts = static_cast<std::uint32_t>(signed_number(value(4)));
    run.cancel_requested = truth(value(5));
    run.nodes_total = static_cast<std::uint64_t>(signed_number(value(6)));
    run.created_ms = signed_number(value(7));
    run.started_ms = signed_number(value(8));
    run.finished_ms = signed_number(value(9));
    run.nodes_finished = static_cast<std::uint64_t>(signed_number(value(10)));
    if (!pq().getisnull(r, row, 11)) run.error = value(11);
    return run;
}

// The column numbers follow APPROVAL_COLUMNS. Only the decision is tested for NULL, since an unset
// decision is what marks a node as still waiting; a NULL note or time comes out as an empty
// string.
StoredApproval read_approval(PGresult* r, int row) {
    auto value = [&](int column) {
        return std::string(pq().getvalue(r, row, column), static_cast<std::size_t>(pq().getlength(r, row, column)));
    };
    StoredApproval approval;
    approval.node = value(0);
    approval.intent = value(1);
    approval.level = value(2);
    approval.code = value(3);
    approval.inputs = value(4);
    approval.since = value(5);
    approval.waited_ms = signed_number(pq().getvalue(r, row, 6));
    if (!pq().getisnull(r, row, 7)) approval.decision = value(7);
    approval.note = value(8);
    approval.when = value(9);
    return approval;
}

// A text[] literal of ids ({"a","b"}): the ids are ours (exe_ and a UUID), but quoting keeps any
// text intact.
std::string text_array(const std::vector<std::string>& ids) {
    std::string array = "{";
    for (const std::string& id : ids) {
        // The array starts as a lone brace, so a size above 1 means that an element is already
        // there and a comma is due.
        if (array.size() > 1) array += ',';
        array += '"';
        for (char c : id) {
            // Inside a quoted element a quote or backslash would end or alter it: a"b becomes
            // "a\"b".
            if (c == '"' || c == '\\') array += '\\';
            array += c;
        }
        array += '"';
    }
    return array + "}";
}

// A connection of its own that LISTENs, on a thread of its own that waits on the connection's
// socket; a lost connection is opened again after a second.
class Listener final : public RunListener {
public:
    Listener(std::string url, std::function<void(const RunSignal&)> signal)
        : url_(std::move(url)), signal_(std::move(signal)), thread_([this] { listen(); }) {}
    // The join waits for the thread to notice the flag, which takes up to a 200 ms poll or a 50 ms
    // step of pause, and longer while a connection is being opened or signal_ is running. The
    // listener must not be destroyed from within signal_, as the thread would then join itself.
    ~Listener() override {
        stopping_ = true;
        thread_.join();
    }

private:
    // The outer loop lives through one connection per turn, the inner one through one wait per
    // turn. A break from the inner loop drops the connection and goes round to open another.
    // signal_ is called on this thread, so a slow one delays the notifications behind it.
    void listen() {
        while (!stopping_) {
            auto opened = Connection::open(url_);
            if (!opened) {
                pause(1000);
                continue;
            }
            Connection& c = **opened;
            // Both commands go in one exec, whose result is that of the last one run, or of the
            // failure. Listening starts before the catch-up signal below: the other way round, a
            // notification sent between the two would be missed.
            PgResult listening(pq().exec(c.native(), "LISTEN orinth_runs; LISTEN orinth_events"));
            if (pq().result_status(listening.get()) != PGRES_COMMAND_OK) {
                pause(1000);
                continue;
            }
            // Whatever happened while no one listened: look at once.
            signal_(RunSignal{true, {}});
            while (!stopping_ && !c.broken()) {
                // The wait ends after 200 ms even if nothing arrives, so that stopping_ is looked
                // at again.
                pollfd ready{pq().socket(c.native()), POLLIN, 0};
                // An interrupted poll is no fault of the connection. It falls through to
                // consume_input, which does no harm when there is nothing to read.
                if (::poll(&ready, 1, 200) < 0 && errno != EINTR) break;
                // Zero means that the connection failed. Input has to be consumed before notifies
                // can find anything, since that reads only what libpq has already taken in.
                if (pq().consume_input(c.native()) == 0) break;
                // One read may bring several notifications, so they are drained before the next
                // poll; one left behind would wait until the following turn.
                while (PGnotify* note = pq().notifies(c.native())) {
                    RunSignal signal;
                    // relname is the channel's name. On orinth_events the payload is the run's id;
                    // orinth_runs carries none, so a queued signal goes out with its id empty.
                    signal.queued = std::strcmp(note->relname, "orinth_runs") == 0;
                    if (!signal.queued && note->extra != nullptr) signal.execution_id = note->extra;
                    // libpq allocates the notification and hands it over, so it is freed here,
                    // after the id has been copied into signal.
                    pq().freemem(note);
                    signal_(signal);
                }
            }
        }
    }

    // Sleeps in steps of 50 ms, twenty for a full second, so that a stop is noticed between steps.
    void pause(int ms) {
        for (int waited = 0; waited < ms && !stopping_; waited += 50) ::usleep(50'000);
    }

    const std::string url_;
    const std::function<void(const RunSignal&)> signal_;
    std::atomic<bool> stopping_{false};
    // Declared last because the thread starts in the constructor and at once reads url_, signal_
    // and stopping_, which must exist by then.
    std::thread thread_;
};

// A method that needs one statement goes through single; submit, prune, ask_approval and decide
// need several to stand or fall together and go through transaction. Both may repeat their work on
// a new connection. A worker's writes carry its Lease, and the SQL tests it, so a worker whose run
// was taken over changes nothing.
class PostgresRunStore final : public RunStore {
public:
    PostgresRunStore(ConnectionPool<Connection>& pool, std::string url) : pool_(pool), url_(std::move(url)) {}

    // The listener gets the URL and not the pool: it holds its connection for as long as it lives,
    // which would take a place in the pool away from the statements.
    std::unique_ptr<RunListener> listen(std::function<void(const RunSignal&)> signal) override {
        return std::make_unique<Listener>(url_, std::move(signal));
    }

    // Counts the open runs, then inserts, in one transaction. Full and ClientFull are answers and
    // not failures, so the transaction commits having written nothing.
    Result<Admission> submit(const RunSubmission& run, const RunBounds& bounds) override {
        const std::string total = std::to_string(run.nodes_total);
        const std::string lease = std::to_string(run.lease_ms);
        return transaction("cannot queue a run", [&](Connection& c) -> Result<Admission> {
            // A bound of 0 means no bound. With neither set there is nothing to count, so
            // submitters need not wait for one another.
            if (bounds.max_open_runs > 0 || bounds.max_open_runs_per_client > 0) {
                if (auto locked = step(c, bound_lock_sql, {}, PGRES_TUPLES_OK); !locked) return fail(locked.error());
            }
            if (bounds.max_open_runs > 0) {
                // Counted as a statement after the lock, so that under PostgreSQL's default
                // isolation it sees the run of a submitter that has just committed and let the
                // lock go.
                auto open = step(c, count_open_sql, {}, PGRES_TUPLES_OK);
                if (!open) return fail(open.error());
                // The new run is not in the count yet: with a bound of 10, nine open runs let it
                // in and ten refuse it.
                if (static_cast<std::uint64_t>(signed_number(pq().getvalue(open->get(), 0, 0))) >= bounds.max_open_runs)
                    return Admission::Full;
            }
            if (bounds.max_open_runs_per_client > 0) {
                const std::array<const char*, 1> values{run.client.c_str()};
                auto open = step(c, count_client_sql, values, PGRES_TUPLES_OK);
                if (!open) return fail(open.error());
                if (static_cast<std::uint64_t>(signed_number(pq().getvalue(open->get(), 0, 0))) >=
                    bounds.max_open_runs_per_client)
                    return Admission::ClientFull;
            }
            // A named owner means that the submitter runs it itself. The run is stored as running
            // under its lease, and no worker is woken because there is nothing to claim.
            if (!run.owner.empty()) {
                const std::array<const char*, 8> values{run.execution_id.c_str(), run.source.c_str(), run.level.c_str(),
                                                        run.options.c_str(),      run.client.c_str(), total.c_str(),
                                                        run.owner.c_str(),        lease.c_str()};
                if (auto done = step(c, submit_owned_sql, values, PGRES_COMMAND_OK); !done) return fail(done.error());
                return Admission::Accepted;
            }
            const std::array<const char*, 6> values{run.execution_id.c_str(), run.source.c_str(), run.level.c_str(),
                                                    run.options.c_str(),      run.client.c_str(), total.c_str()};
            if (auto done = step(c, submit_sql, values, PGRES_COMMAND_OK); !done) return fail(done.error());
            if (auto done = step(c, notify_runs_sql, {}, PGRES_COMMAND_OK); !done) return fail(done.error());
            return Admission::Accepted;
        });
    }

    Result<std::vector<ClaimedRun>> claim(std::string_view owner, std::int64_t lease_ms, std::uint32_t max_attempts,
                                          std::size_t limit) override {
        (void)max_attempts;  // the claimer reads the attempts it is handed
        const std::string who(owner);
        const std::string lease_text = std::to_string(lease_ms);
        // A limit of 0 still asks for one run.
        const std::string limit_text = std::to_string(std::max<std::size_t>(1, limit));
        const std::array<const char*, 3> values{who.c_str(), lease_text.c_str(), limit_text.c_str()};
        // claim_sql applies the limit to the queued and the expired runs apart, then to both
        // together. With a limit of 2, queued seqs 5, 9 and 11 and an expired seq 3, the
        // candidates are 5, 9 and 3, and the claim takes 3 and 5.
        auto rows = single("cannot claim a run", claim_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        PGresult* r = rows->get();
        // The seq travels beside each run just for the sort below, as the record has no use for
        // it.
        std::vector<std::pair<std::int64_t, ClaimedRun>> taken;
        for (int i = 0; i < pq().ntuples(r); ++i) {
            ClaimedRun claimed;
            RunRecord& run = claimed.record;
            run.execution_id = pq().getvalue(r, i, 0);
            // The source is copied by its reported length rather than up to a terminator.
            claimed.source.assign(pq().getvalue(r, i, 1), static_cast<std::size_t>(pq().getlength(r, i, 1)));
            claimed.level = pq().getvalue(r, i, 2);
            claimed.options = pq().getvalue(r, i, 3);
            run.state = RunState::Running;
            run.owner = who;
            // The statement has already raised the count, so this is the attempt number that the
            // worker must put in its Lease.
            run.attempts = static_cast<std::uint32_t>(signed_number(pq().getvalue(r, i, 4)));
            run.cancel_requested = truth(pq().getvalue(r, i, 5));
            run.nodes_total = static_cast<std::uint64_t>(signed_number(pq().getvalue(r, i, 6)));
            run.created_ms = signed_number(pq().getvalue(r, i, 7));
            run.started_ms = signed_number(pq().getvalue(r, i, 8));
            run.lease_until_ms = signed_number(pq().getvalue(r, i, 9));
            taken.emplace_back(signed_number(pq().getvalue(r, i, 10)), std::move(claimed));
        }
        // RETURNING gives no order: oldest first, as they were queued.
        std::sort(taken.begin(), taken.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<ClaimedRun> claimed;
        claimed.reserve(taken.size());
        for (auto& [seq, run] : taken) {
            // A first claim has nothing kept yet; a takeover reads what the earlier attempts kept
            // (the lease is this claimer's now, so nothing is added meanwhile).
            if (run.record.attempts > 1) {
                // The claim is already committed at this point. If the read fails, the call
                // returns an error for the whole batch, and its runs stay leased until their time
                // passes and they can be claimed again.
                if (auto kept = read_kept(run); !kept) return fail(kept.error());
            }
            claimed.push_back(std::move(run));
        }
        return claimed;
    }

    Result<LeaseState> renew(const Lease& held, std::int64_t lease_ms) override {
        const std::string attempt = std::to_string(held.attempt);
        const std::string lease_text = std::to_string(lease_ms);
        const std::array<const char*, 4> values{held.execution_id.c_str(), held.owner.c_str(), attempt.c_str(),
                                                lease_text.c_str()};
        auto rows = single("cannot renew a lease", renew_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        LeaseState state;
        // No row means that the run has ended or that another attempt holds it. The caller then
        // gets the state as constructed, which is an answer and not an error.
        if (pq().ntuples(rows->get()) > 0) {
            state.held = true;
            state.cancel_requested = truth(pq().getvalue(rows->get(), 0, 0));
        }
        return state;
    }

    Result<bool> record(const Lease& held, const KeptEvent& event, const NodeCheckpoint* checkpoint) override {
        const std::string attempt = std::to_string(held.attempt);
        const std::string sequence = std::to_string(event.sequence);
        // Declared out here, not within the array below, because the array keeps a pointer into it
        // until the statement has been sent.
        const std::string ordinal = checkpoint ? std::to_string(checkpoint->ordinal) : std::string();
        // Without a checkpoint the last four values are NULL. The NULL ordinal is what keeps a
        // plain event out of checkpoints_sql and out of the count of finished nodes.
        const std::array<const char*, 10> values{
            held.execution_id.c_str(), held.owner.c_str(), attempt.c_str(), sequence.c_str(), event.name.c_str(),
            event.data.c_str(),
            checkpoint ? ordinal.c_str() : nullptr,
            checkpoint ? checkpoint->trace.c_str() : nullptr,
            checkpoint ? checkpoint->writes.c_str() : nullptr,
            checkpoint ? (checkpoint->failed ? "true" : "false") : nullptr};
        auto rows = single("cannot keep an event", record_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        // False means that the lease was no longer held and nothing was written; a failed
        // statement is returned as an error instead.
        return pq().ntuples(rows->get()) == 1;
    }

    // Builds the values in the order in which end_statement numbered them: eight fixed ones, then
    // seven for the log, then seven for the node. One statement writes them all, so a follower
    // does not see an ended run without its last event.
    Result<bool> finish(const Lease& held, const StoredLog* log, const KeptEvent& last, RunState state,
                        const std::optional<std::string>& error, const KeptNode* node) override {
        const std::string attempt = std::to_string(held.attempt);
        const std::string sequence = std::to_string(last.sequence);
        const std::string state_name(run_state_name(state));
        if (log && !log->text) return fail("A log to store has no text");
        std::vector<const char*> values{held.execution_id.c_str(), held.owner.c_str(), attempt.c_str(),
                                        state_name.c_str(), error ? error->c_str() : nullptr, sequence.c_str(),
                                        last.name.c_str(), last.data.c_str()};
        // Declared outside the branches because values keeps pointers into them until single
        // returns; inside, they would be gone by then.
        std::string executed, failed, node_sequence, ordinal;
        if (log) {
            const LogSummary& s = log->summary;
            executed = std::to_string(s.nodes_executed);
            failed = std::to_string(s.nodes_failed);
            values.insert(values.end(), {s.timestamp_start.c_str(), s.timestamp_end.c_str(), s.global_status.c_str(),
                                         executed.c_str(), failed.c_str(), log->text->c_str(),
                                         s.title ? s.title->c_str() : nullptr});
        }
        // This must stay after the log's branch: with both present the node's values are $16 to
        // $22, and swapped they would land in the log's columns.
        if (node) {
            node_sequence = std::to_string(node->event.sequence);
            ordinal = std::to_string(node->checkpoint.ordinal);
            values.insert(values.end(), {node_sequence.c_str(), node->event.name.c_str(), node->event.data.c_str(),
                                         ordinal.c_str(), node->checkpoint.trace.c_str(),
                                         node->checkpoint.writes.c_str(), node->checkpoint.failed ? "true" : "false"});
        }
        // Picks the text whose placeholders match the values gathered: 8 with neither part, 15
        // with one, 22 with both.
        const std::string& sql = end_statements[log ? 1 : 0][node ? 1 : 0];
        auto rows = single("cannot finish a run", sql.c_str(), values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        // One row comes back when the run was ended here. None means that this attempt no longer
        // held it, and then neither the log nor the events were written.
        return pq().ntuples(rows->get()) == 1;
    }

    Result<std::optional<RunRecord>> run(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = single("cannot read a run", run_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        // An unknown id gives an empty optional, which callers can tell from a failed read.
        if (pq().ntuples(rows->get()) == 0) return std::optional<RunRecord>();
        return std::optional<RunRecord>(read_record(rows->get(), 0));
    }

    Result<RunProgress> progress(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = single("cannot read events", progress_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        PGresult* r = rows->get();
        RunProgress progress;
        // The events are replayed from the first in seq order, each added to what the earlier ones
        // built up.
        for (int i = 0; i < pq().ntuples(r); ++i) {
            auto text = [&](int column) {
                return std::string(pq().getvalue(r, i, column), static_cast<std::size_t>(pq().getlength(r, i, column)));
            };
            const std::string trace = text(2);
            // A null pointer, not an empty string, tells add_to_progress that the event carried no
            // trace.
            add_to_progress(progress, text(0), text(1), pq().getisnull(r, i, 2) ? nullptr : &trace);
        }
        return progress;
    }

    Result<std::optional<std::string>> run_source(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = single("cannot read a run", run_source_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        if (pq().ntuples(rows->get()) == 0) return std::optional<std::string>();
        return std::optional<std::string>(
            std::string(pq().getvalue(rows->get(), 0, 0), static_cast<std::size_t>(pq().getlength(rows->get(), 0, 0))));
    }

    Result<std::vector<KeptEvent>> events(std::string_view execution_id, std::uint64_t after,
                                          std::size_t limit) override {
        const std::string id(execution_id);
        // Cut to INT64_MAX, since seq is compared as a signed number; a position that high finds
        // no event and gives an empty list.
        const std::string after_text = std::to_string(std::min<std::uint64_t>(after, INT64_MAX));
        const std::string limit_text = std::to_string(limit);
        const std::array<const char*, 3> values{id.c_str(), after_text.c_str(), limit_text.c_str()};
        auto rows = single("cannot read events", events_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        std::vector<KeptEvent> events;
        PGresult* r = rows->get();
        events.reserve(static_cast<std::size_t>(pq().ntuples(r)));
        for (int i = 0; i < pq().ntuples(r); ++i) {
            events.push_back(KeptEvent{static_cast<std::uint64_t>(signed_number(pq().getvalue(r, i, 0))),
                                       pq().getvalue(r, i, 1),
                                       std::string(pq().getvalue(r, i, 2), static_cast<std::size_t>(pq().getlength(r, i, 2)))});
        }
        return events;
    }

    Result<CancelAnswer> cancel(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto changed = single("cannot cancel a run", cancel_sql, values, PGRES_COMMAND_OK);
        if (!changed) return fail(changed.error());
        // The statement matches one run or none, so the count is "1" or "0". Asking again for a
        // run that is still open gives Requested again, as the update matches whether or not the
        // flag was up.
        if (std::strcmp(pq().cmd_tuples(changed->get()), "1") == 0) return CancelAnswer::Requested;
        // The update cannot tell an ended run from an unknown one, so a second read decides
        // between the two answers.
        auto exists = single("cannot cancel a run", exists_sql, values, PGRES_TUPLES_OK);
        if (!exists) return fail(exists.error());
        return pq().ntuples(exists->get()) > 0 ? CancelAnswer::AlreadyEnded : CancelAnswer::NotFound;
    }

    Result<std::vector<RunRecord>> open_runs(std::size_t limit) override {
        const std::string limit_text = std::to_string(std::min<std::size_t>(limit, INT64_MAX));
        const std::array<const char*, 1> values{limit_text.c_str()};
        auto rows = single("cannot list runs", open_runs_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        std::vector<RunRecord> runs;
        for (int i = 0; i < pq().ntuples(rows->get()); ++i) runs.push_back(read_record(rows->get(), i));
        return runs;
    }

    // Gathers the ids to remove by age, by count or by both, then deletes their rows from four
    // tables in one transaction, so that a failure midway leaves them all as they were. With
    // neither argument set it removes nothing.
    Result<std::uint64_t> prune(std::optional<std::int64_t> finished_before_ms,
                                std::optional<std::uint64_t> keep_newest) override {
        return transaction("cannot prune runs", [&](Connection& c) -> Result<std::uint64_t> {
            // Kept inside the body, so that a second attempt starts from an empty list. An id may
            // be gathered more than once, which does no harm to the = ANY tests.
            std::vector<std::string> doomed;
            auto gather = [&](const char* sql, std::span<const char* const> values) -> Result<void> {
                auto rows = step(c, sql, values, PGRES_TUPLES_OK);
                if (!rows) return fail(rows.error());
                for (int i = 0; i < pq().ntuples(rows->get()); ++i) doomed.emplace_back(pq().getvalue(rows->get(), i, 0));
                return {};
            };
            if (finished_before_ms) {
                // The one moment is needed in two forms: logs are compared by timestamp_end,
                // written as a timestamp, and runs by finished_ms, a number.
                const std::string cutoff =
                    format_timestamp(WallClock::time_point(std::chrono::milliseconds(*finished_before_ms)));
                const std::string before = std::to_string(*finished_before_ms);
                const std::array<const char*, 2> by_age{cutoff.c_str(), prune_batch};
                if (auto done = gather(doomed_by_age_sql, by_age); !done) return fail(done.error());
                const std::array<const char*, 2> runs{before.c_str(), prune_batch};
                if (auto done = gather(doomed_runs_sql, runs); !done) return fail(done.error());
            }
            if (keep_newest) {
                const std::string keep = std::to_string(std::min<std::uint64_t>(*keep_newest, INT64_MAX));
                const std::array<const char*, 2> by_count{keep.c_str(), prune_batch};
                if (auto done = gather(doomed_by_count_sql, by_count); !done) return fail(done.error());
            }
            // With nothing gathered the four deletes are skipped and the transaction commits
            // empty.
            if (doomed.empty()) return std::uint64_t{0};
            const std::string ids = text_array(doomed);
            const std::array<const char*, 1> values{ids.c_str()};
            std::uint64_t removed = 0;
            for (const char* sql : {drop_events_sql, drop_approvals_sql, drop_runs_sql, drop_logs_sql}) {
                auto done = step(c, sql, values, PGRES_COMMAND_OK);
                if (!done) return fail(done.error());
                // The answer counts the logs removed, not the runs or events. The test compares
                // pointers, which works because the loop's list holds drop_logs_sql itself.
                if (sql == drop_logs_sql) removed = static_cast<std::uint64_t>(signed_number(pq().cmd_tuples(done->get())));
            }
            return removed;
        });
    }

    // Stores a node's question the first time and gives back the row as it stands, so a worker
    // that took the run over gets the original question and any decision already made. An empty
    // optional means that the lease is not held.
    Result<std::optional<StoredApproval>> ask_approval(const Lease& held, const StoredApproval& asked) override {
        const std::string attempt = std::to_string(held.attempt);
        return transaction("cannot ask for a decision", [&](Connection& c) -> Result<std::optional<StoredApproval>> {
            const std::array<const char*, 3> lease{held.execution_id.c_str(), held.owner.c_str(), attempt.c_str()};
            auto holds = step(c, held_sql, lease, PGRES_TUPLES_OK);
            if (!holds) return fail(holds.error());
            if (pq().ntuples(holds->get()) == 0) return std::optional<StoredApproval>();
            const std::array<const char*, 9> values{held.execution_id.c_str(), held.owner.c_str(), attempt.c_str(),
                                                    asked.node.c_str(),        asked.intent.c_str(), asked.level.c_str(),
                                                    asked.code.c_str(),        asked.inputs.c_str(), asked.since.c_str()};
            // If the row is already there this inserts nothing and still succeeds, which is why
            // the row is read back below rather than built from asked.
            if (auto done = step(c, ask_sql, values, PGRES_COMMAND_OK); !done) return fail(done.error());
            const std::array<const char*, 2> key{held.execution_id.c_str(), asked.node.c_str()};
            auto rows = step(c, approval_sql, key, PGRES_TUPLES_OK);
            if (!rows) return fail(rows.error());
            // ask_sql tests the lease again, so a run lost since the check above may have left no
            // row to read.
            if (pq().ntuples(rows->get()) == 0) return std::optional<StoredApproval>();
            return std::optional<StoredApproval>(read_approval(rows->get(), 0));
        });
    }

    Result<std::optional<StoredApproval>> approval(std::string_view execution_id, std::string_view node) override {
        const std::string id(execution_id);
        const std::string name(node);
        const std::array<const char*, 2> values{id.c_str(), name.c_str()};
        auto rows = single("cannot read approvals", approval_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        if (pq().ntuples(rows->get()) == 0) return std::optional<StoredApproval>();
        return std::optional<StoredApproval>(read_approval(rows->get(), 0));
    }

    Result<std::vector<StoredApproval>> waiting_approvals(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = single("cannot read approvals", waiting_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        std::vector<StoredApproval> waiting;
        // Longest waiting first, with the node's name to settle ties, as waiting_sql orders them.
        for (int i = 0; i < pq().ntuples(rows->get()); ++i) waiting.push_back(read_approval(rows->get(), i));
        return waiting;
    }

    Result<DecisionAnswer> decide(std::string_view execution_id, std::string_view node, std::string_view decision,
                                  std::string_view note, std::string_view when) override {
        // Copied before the transaction because the body refers to them and may run twice, and
        // because libpq needs terminated strings.
        const std::string id(execution_id);
        const std::string name(node);
        const std::string chosen(decision);
        const std::string said(note);
        const std::string at(when);
        return transaction("cannot take a decision", [&](Connection& c) -> Result<DecisionAnswer> {
            const std::array<const char*, 1> run{id.c_str()};
            auto state = step(c, run_state_sql, run, PGRES_TUPLES_OK);
            if (!state) return fail(state.error());
            if (pq().ntuples(state->get()) == 0) return DecisionAnswer::NotFound;
            // This view points into the result held by state, which lives to the end of the body.
            const std::string_view now = pq().getvalue(state->get(), 0, 0);
            // A run that has ended takes no more decisions, even where a node's row is still
            // undecided.
            if (now != "queued" && now != "running") return DecisionAnswer::RunOver;
            const std::array<const char*, 5> values{id.c_str(), name.c_str(), chosen.c_str(), said.c_str(), at.c_str()};
            auto taken = step(c, decide_sql, values, PGRES_TUPLES_OK);
            if (!taken) return fail(taken.error());
            // NotWaiting covers both a node that has not asked and one that is already decided:
            // decide_sql changes no row in either case.
            return pq().ntuples(taken->get()) == 1 ? DecisionAnswer::Taken : DecisionAnswer::NotWaiting;
        });
    }

private:
    // The checkpoints and the event count of a run taken over.
    Result<void> read_kept(ClaimedRun& claimed) {
        const std::array<const char*, 1> id{claimed.record.execution_id.c_str()};
        auto kept = single("cannot read checkpoints", checkpoints_sql, id, PGRES_TUPLES_OK);
        if (!kept) return fail(kept.error());
        for (int i = 0; i < pq().ntuples(kept->get()); ++i) {
            NodeCheckpoint& node = claimed.finished_nodes.emplace_back();
            node.ordinal = static_cast<std::uint64_t>(signed_number(pq().getvalue(kept->get(), i, 0)));
            node.trace.assign(pq().getvalue(kept->get(), i, 1), static_cast<std::size_t>(pq().getlength(kept->get(), i, 1)));
            node.writes.assign(pq().getvalue(kept->get(), i, 2), static_cast<std::size_t>(pq().getlength(kept->get(), i, 2)));
            node.failed = truth(pq().getvalue(kept->get(), i, 3));
        }
        // claim_sql does not return this number, so it is filled in from the checkpoints just
        // read.
        claimed.record.nodes_finished = claimed.finished_nodes.size();
        auto last = single("cannot read checkpoints", last_event_sql, id, PGRES_TUPLES_OK);
        if (!last) return fail(last.error());
        // This is the highest seq kept, over plain events and checkpoints alike: a run whose last
        // event has seq 7 gives 7, and one without events gives 0.
        claimed.events_kept = static_cast<std::uint64_t>(signed_number(pq().getvalue(last->get(), 0, 0)));
        return {};
    }

    // One statement on a leased connection.
    static Result<PgResult> step(Connection& c, const char* sql, std::span<const char* const> values,
                                 ExecStatusType expected) {
        PgResult result = c.run(sql, values);
        if (pq().result_status(result.get()) == expected) return result;
        // The server's message goes up bare; single and transaction add what was being done.
        return fail(trimmed(pq().result_error_message(result.get())));
    }

    // One statement, tried once more on a fresh connection when the server went away.
    Result<PgResult> single(std::string_view what, const char* sql, std::span<const char* const> values,
                            ExecStatusType expected) {
        std::string last_error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto lease = pool_.acquire();
            if (!lease) return fail(lease.error());
            auto result = step(**lease, sql, values, expected);
            if (result) return result;
            last_error = fmt::format("PostgreSQL store: {}: {}", what, result.error());
            // A second attempt is made only after the connection broke. An error on a live one,
            // such as a violated constraint, would come back the same.
            if (!(*lease)->broken()) return fail(last_error);
            lease->discard();
            // Drops the other idle connections as well, so that the second attempt does not pick
            // up one that died with the same server.
            pool_.discard_idle();
        }
        return fail(last_error);
    }

    // `body` inside BEGIN … COMMIT on one connection; an error (or a body's failure) rolls back.
    // A body that answers without failing commits, whatever its answer says.
    template <class Body>
    auto transaction(std::string_view what, Body body) -> decltype(body(std::declval<Connection&>())) {
        using Answer = decltype(body(std::declval<Connection&>()));
        // Since the body can run twice, what it gathers has to be local to it, and what it
        // captures must still be whole after a first attempt.
        std::string last_error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto lease = pool_.acquire();
            if (!lease) return fail(lease.error());
            Connection& c = **lease;
            // A placeholder, because Answer needs a value to start with; each path below replaces
            // it before it is read.
            Answer answer = fail("");
            if (auto begun = step(c, "BEGIN", {}, PGRES_COMMAND_OK); !begun) {
                answer = fail(begun.error());
            } else {
                answer = body(c);
                if (answer) {
                    // The body's answer counts only once the commit has gone through; if the
                    // commit fails, that error takes its place.
                    if (auto committed = step(c, "COMMIT", {}, PGRES_COMMAND_OK); !committed) answer = fail(committed.error());
                } else {
                    (void)step(c, "ROLLBACK", {}, PGRES_COMMAND_OK);
                }
            }
            if (answer) return answer;
            last_error = fmt::format("PostgreSQL store: {}: {}", what, answer.error());
            // c refers into the lease, so this is asked before the lease is discarded.
            if (!c.broken()) return fail(last_error);
            lease->discard();
            pool_.discard_idle();
        }
        return fail(last_error);
    }

    // Borrowed from the log store, which shares it for its own statements; it must outlive this
    // object.
    ConnectionPool<Connection>& pool_;
    const std::string url_;
};

}  // namespace

// The returned store keeps a reference to pool and does not own it, so the caller must keep the
// pool alive for longer.
std::unique_ptr<RunStore> make_run_store(ConnectionPool<Connection>& pool, std::string url) {
    return std::make_unique<PostgresRunStore>(pool, std::move(url));
}

}  // namespace orinth::postgres_store
