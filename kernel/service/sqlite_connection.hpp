// One connection to the SQLite store's file: the schema of its tables, its prepared statements, and
// the small helpers that bind and read values.
#pragma once

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kernel/service/connection_pool.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_store.hpp"
#include "kernel/util/result.hpp"

namespace orinth::sqlite_store {

// Writers of other processes hold the file's write lock for one insert; waiting this long for it
// covers a 50 MB log being written on a slow disk.
inline constexpr int busy_timeout_ms = 10'000;
inline constexpr std::size_t max_connections = 4;

// Logs: the title is NULL for a log kept by a version that kept none (a file made then gets the
// column when it is next opened). The sequence is AUTOINCREMENT so that a number is never handed out twice, even after the
// newest row was replaced: cursors stay valid. Storing an id again replaces its row with a new
// number.
// Runs: one row per run (times in milliseconds since 1970), and its events, each finished node's
// with the node's checkpoint (ordinal, trace entry, ledger writes), keyed by the run and the
// event's sequence number, so a reader resumes a stream with one range read.
// Approvals: one row per node of a run that asked for a person's decision, written at its first
// wait and kept with the run (a worker that takes the run over finds the wait and its decision).
inline constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS orinth_logs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    execution_id TEXT NOT NULL UNIQUE,
    timestamp_start TEXT NOT NULL,
    timestamp_end TEXT NOT NULL,
    global_status TEXT NOT NULL,
    nodes_executed INTEGER NOT NULL,
    nodes_failed INTEGER NOT NULL,
    log TEXT NOT NULL,
    title TEXT
);
CREATE INDEX IF NOT EXISTS orinth_logs_by_status ON orinth_logs (global_status, seq);
CREATE TABLE IF NOT EXISTS orinth_runs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    execution_id TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL,
    level TEXT NOT NULL,
    options TEXT NOT NULL,
    client TEXT NOT NULL,
    state TEXT NOT NULL,
    owner TEXT NOT NULL DEFAULT '',
    lease_until INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    nodes_total INTEGER NOT NULL,
    created_ms INTEGER NOT NULL,
    started_ms INTEGER NOT NULL DEFAULT 0,
    finished_ms INTEGER NOT NULL DEFAULT 0,
    error TEXT
);
CREATE INDEX IF NOT EXISTS orinth_runs_by_state ON orinth_runs (state, seq);
CREATE INDEX IF NOT EXISTS orinth_runs_by_client ON orinth_runs (client, state);
CREATE TABLE IF NOT EXISTS orinth_run_events (
    execution_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    ordinal INTEGER,
    trace TEXT,
    writes TEXT,
    failed INTEGER,
    PRIMARY KEY (execution_id, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS orinth_approvals (
    execution_id TEXT NOT NULL,
    node TEXT NOT NULL,
    intent TEXT NOT NULL,
    level TEXT NOT NULL,
    code TEXT NOT NULL,
    inputs TEXT NOT NULL,
    since TEXT NOT NULL,
    since_ms INTEGER NOT NULL,
    decision TEXT,
    note TEXT NOT NULL DEFAULT '',
    decided TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (execution_id, node)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS orinth_kept (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL UNIQUE,
    text TEXT NOT NULL,
    expires INTEGER NOT NULL
);
)sql";

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
        sqlite3_close_v2(db_);
    }

    static Result<std::unique_ptr<Connection>> open(const std::string& path) {
        auto connection = std::make_unique<Connection>();
        int rc = sqlite3_open_v2(path.c_str(), &connection->db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return fail(connection->error("cannot open " + path));
        sqlite3_busy_timeout(connection->db_, busy_timeout_ms);
        // WAL lets readers go on while one process writes; NORMAL syncs at checkpoints, so a
        // crashed process loses nothing and a power cut at most the last moments.
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", schema}) {
            if (sqlite3_exec(connection->db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
                return fail(connection->error("cannot prepare " + path));
            }
        }
        if (!connection->has_column("orinth_logs", "title")) {
            // Another process may add it at the same moment: then it is there all the same.
            sqlite3_exec(connection->db_, "ALTER TABLE orinth_logs ADD COLUMN title TEXT", nullptr, nullptr, nullptr);
            if (!connection->has_column("orinth_logs", "title")) return fail(connection->error("cannot prepare " + path));
        }
        return connection;
    }

    // The statement for `sql` (a string constant: statements are kept by its address), prepared on
    // first use; null with `error` when it cannot be.
    sqlite3_stmt* statement(const char* sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        statements_.emplace(sql, prepared);
        return prepared;
    }

    // Whether `table` (a name of ours) has the column `name`.
    bool has_column(const char* table, const char* name) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", table);
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
        const bool found = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
        return found;
    }

    // Runs a statement without parameters or rows (BEGIN, COMMIT, ROLLBACK).
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    std::int64_t changes() const { return sqlite3_changes64(db_); }

    std::string error(std::string_view what) const {
        return fmt::format("SQLite store: {}: {}", what, db_ ? sqlite3_errmsg(db_) : "out of memory");
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// Resets a statement and its bindings when a call is done with it, however it ends.
struct StatementUse {
    sqlite3_stmt* statement;
    ~StatementUse() {
        if (statement == nullptr) return;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

inline void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

inline std::string column_text(sqlite3_stmt* statement, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))) : std::string();
}

inline constexpr const char* put_log_sql =
    "INSERT OR REPLACE INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, "
    "nodes_executed, nodes_failed, log, title) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Stores a log (the log table's put, which a run's finish also makes inside its transaction).
inline Result<void> write_log(Connection& connection, const StoredLog& log) {
    if (!log.text) return fail("A log to store has no text");
    sqlite3_stmt* statement = connection.statement(put_log_sql);
    if (statement == nullptr) return fail(connection.error("cannot store a log"));
    StatementUse use{statement};
    const LogSummary& s = log.summary;
    bind_text(statement, 1, s.execution_id);
    bind_text(statement, 2, s.timestamp_start);
    bind_text(statement, 3, s.timestamp_end);
    bind_text(statement, 4, s.global_status);
    sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(s.nodes_executed));
    sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(s.nodes_failed));
    bind_text(statement, 7, *log.text);
    if (s.title) bind_text(statement, 8, *s.title);
    if (sqlite3_step(statement) != SQLITE_DONE) return fail(connection.error("cannot store a log"));
    return {};
}

// The run table over the log store's connections.
std::unique_ptr<RunStore> make_run_store(ConnectionPool<Connection>& pool);

}  // namespace orinth::sqlite_store
