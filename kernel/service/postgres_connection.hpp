// One connection to the PostgreSQL store: libpq loaded on first use, the schema of the store's
// tables, and statements with text parameters.
#pragma once

#include <libpq-fe.h>

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>

#include "kernel/service/connection_pool.hpp"
#include "kernel/service/run_store.hpp"
#include "kernel/util/result.hpp"
#include "kernel/util/shared_library.hpp"

namespace orinth::postgres_store {

inline constexpr std::size_t max_connections = 4;

// libpq is loaded when the first PostgreSQL store opens, not linked: with its dependency tree
// (Kerberos, LDAP, TLS, ...) it costs ~6 ms at every process start, which every `orinth` command
// and every server that keeps its logs elsewhere would pay for nothing.
struct PqApi {
    PGconn* (*connectdb_params)(const char* const* keywords, const char* const* values, int expand_dbname);
    ConnStatusType (*status)(const PGconn* conn);
    char* (*error_message)(const PGconn* conn);
    PQnoticeProcessor (*set_notice_processor)(PGconn* conn, PQnoticeProcessor processor, void* arg);
    PGresult* (*exec)(PGconn* conn, const char* query);
    PGresult* (*exec_params)(PGconn* conn, const char* command, int count, const Oid* types,
                             const char* const* values, const int* lengths, const int* formats, int result_format);
    ExecStatusType (*result_status)(const PGresult* result);
    char* (*result_error_message)(const PGresult* result);
    int (*ntuples)(const PGresult* result);
    char* (*getvalue)(const PGresult* result, int row, int column);
    int (*getlength)(const PGresult* result, int row, int column);
    void (*clear)(PGresult* result);
    void (*finish)(PGconn* conn);
    int (*socket)(const PGconn* conn);
    int (*consume_input)(PGconn* conn);
    PGnotify* (*notifies)(PGconn* conn);
    void (*freemem)(void* pointer);
    int (*getisnull)(const PGresult* result, int row, int column);
    char* (*cmd_tuples)(PGresult* result);
};

// The loaded library (kept for the life of the process), or null with why it is missing.
inline const PqApi* load_pq(std::string& error) {
    return load_library<PqApi>("libpq.so.5", "PostgreSQL store: libpq", [](void* library, PqApi& api) {
        return bind_symbol(library, "PQconnectdbParams", api.connectdb_params) &&
               bind_symbol(library, "PQstatus", api.status) &&
               bind_symbol(library, "PQerrorMessage", api.error_message) &&
               bind_symbol(library, "PQsetNoticeProcessor", api.set_notice_processor) &&
               bind_symbol(library, "PQexec", api.exec) &&
               bind_symbol(library, "PQexecParams", api.exec_params) &&
               bind_symbol(library, "PQresultStatus", api.result_status) &&
               bind_symbol(library, "PQresultErrorMessage", api.result_error_message) &&
               bind_symbol(library, "PQntuples", api.ntuples) &&
               bind_symbol(library, "PQgetvalue", api.getvalue) &&
               bind_symbol(library, "PQgetlength", api.getlength) &&
               bind_symbol(library, "PQclear", api.clear) &&
               bind_symbol(library, "PQfinish", api.finish) &&
               bind_symbol(library, "PQsocket", api.socket) &&
               bind_symbol(library, "PQconsumeInput", api.consume_input) &&
               bind_symbol(library, "PQnotifies", api.notifies) &&
               bind_symbol(library, "PQfreemem", api.freemem) &&
               bind_symbol(library, "PQgetisnull", api.getisnull) &&
               bind_symbol(library, "PQcmdTuples", api.cmd_tuples);
    }, error);
}

// The library once a store has opened: nothing below runs before that.
inline const PqApi& pq() {
    std::string unused;
    return *load_pq(unused);
}

// Two instances starting at once must not both create the table: the first takes this lock (any
// fixed number of ours), the second waits and then finds the table there.
inline constexpr const char* schema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(7324016531);
CREATE TABLE IF NOT EXISTS orinth_logs (
    seq BIGSERIAL PRIMARY KEY,
    execution_id TEXT NOT NULL UNIQUE,
    timestamp_start TEXT NOT NULL,
    timestamp_end TEXT NOT NULL,
    global_status TEXT NOT NULL,
    nodes_executed BIGINT NOT NULL,
    nodes_failed BIGINT NOT NULL,
    log TEXT NOT NULL,
    title TEXT
);
ALTER TABLE orinth_logs ADD COLUMN IF NOT EXISTS title TEXT;
CREATE INDEX IF NOT EXISTS orinth_logs_by_status ON orinth_logs (global_status, seq);
CREATE TABLE IF NOT EXISTS orinth_runs (
    seq BIGSERIAL PRIMARY KEY,
    execution_id TEXT NOT NULL UNIQUE,
    source TEXT NOT NULL,
    level TEXT NOT NULL,
    options TEXT NOT NULL,
    client TEXT NOT NULL,
    state TEXT NOT NULL,
    owner TEXT NOT NULL DEFAULT '',
    lease_until BIGINT NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    cancel_requested BOOLEAN NOT NULL DEFAULT false,
    nodes_total BIGINT NOT NULL,
    created_ms BIGINT NOT NULL,
    started_ms BIGINT NOT NULL DEFAULT 0,
    finished_ms BIGINT NOT NULL DEFAULT 0,
    error TEXT
);
CREATE INDEX IF NOT EXISTS orinth_runs_by_state ON orinth_runs (state, seq);
CREATE INDEX IF NOT EXISTS orinth_runs_by_client ON orinth_runs (client, state);
CREATE TABLE IF NOT EXISTS orinth_run_events (
    execution_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    name TEXT NOT NULL,
    data TEXT NOT NULL,
    ordinal BIGINT,
    trace TEXT,
    writes TEXT,
    failed BOOLEAN,
    PRIMARY KEY (execution_id, seq)
);
CREATE TABLE IF NOT EXISTS orinth_approvals (
    execution_id TEXT NOT NULL,
    node TEXT NOT NULL,
    intent TEXT NOT NULL,
    level TEXT NOT NULL,
    code TEXT NOT NULL,
    inputs TEXT NOT NULL,
    since TEXT NOT NULL,
    since_ms BIGINT NOT NULL,
    decision TEXT,
    note TEXT NOT NULL DEFAULT '',
    decided TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (execution_id, node)
);
CREATE TABLE IF NOT EXISTS orinth_kept (
    seq BIGSERIAL PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    text TEXT NOT NULL,
    expires BIGINT NOT NULL
);
COMMIT;
)sql";

// Storing an id again gives its row a new sequence number, so it lists as the newest run.
inline constexpr const char* put_log_sql =
    "INSERT INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, "
    "nodes_failed, log, title) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (execution_id) DO UPDATE SET "
    "seq = DEFAULT, timestamp_start = EXCLUDED.timestamp_start, timestamp_end = EXCLUDED.timestamp_end, "
    "global_status = EXCLUDED.global_status, nodes_executed = EXCLUDED.nodes_executed, "
    "nodes_failed = EXCLUDED.nodes_failed, log = EXCLUDED.log, title = EXCLUDED.title";

inline std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text.empty() ? "unknown error" : text;
}

struct ResultDeleter {
    void operator()(PGresult* result) const { pq().clear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

class Connection {
public:
    explicit Connection(PGconn* conn) : conn_(conn) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { pq().finish(conn_); }

    // A connection that does not answer within a few seconds fails instead of holding a caller.
    static Result<std::unique_ptr<Connection>> open(const std::string& url) {
        const char* keys[] = {"dbname", "connect_timeout", "client_encoding", "application_name", nullptr};
        const char* values[] = {url.c_str(), "5", "UTF8", "orinth", nullptr};
        // expand_dbname: the URL's own settings win over the defaults listed after it.
        auto connection = std::make_unique<Connection>(pq().connectdb_params(keys, values, 1));
        if (connection->conn_ == nullptr) return fail("PostgreSQL store: out of memory");
        if (pq().status(connection->conn_) != CONNECTION_OK) {
            return fail("PostgreSQL store: cannot connect: " + trimmed(pq().error_message(connection->conn_)));
        }
        // Notices ("already exists, skipping") are not errors and must not reach the console.
        pq().set_notice_processor(connection->conn_, [](void*, const char*) {}, nullptr);
        // Only a database without the tables gets the schema: CREATE INDEX takes a share lock on
        // its table even when the index is there, which deadlocks against the transactions of
        // instances already at work.
        PgResult present(pq().exec(connection->conn_,
                                   "SELECT to_regclass('orinth_logs') IS NOT NULL AND to_regclass('orinth_runs') IS NOT "
                                   "NULL AND to_regclass('orinth_run_events') IS NOT NULL AND to_regclass('orinth_kept') IS NOT NULL "
                                   "AND to_regclass('orinth_approvals') IS NOT NULL AND EXISTS (SELECT 1 FROM "
                                   "pg_attribute WHERE attrelid = to_regclass('orinth_logs') AND attname = 'title' "
                                   "AND NOT attisdropped)"));
        if (pq().result_status(present.get()) == PGRES_TUPLES_OK && pq().ntuples(present.get()) == 1 &&
            pq().getvalue(present.get(), 0, 0)[0] == 't') {
            return connection;
        }
        PgResult created(pq().exec(connection->conn_, schema));
        if (pq().result_status(created.get()) != PGRES_COMMAND_OK) {
            return fail("PostgreSQL store: cannot create the table: " +
                        trimmed(pq().result_error_message(created.get())));
        }
        return connection;
    }

    PGconn* native() const { return conn_; }

    bool broken() const { return pq().status(conn_) != CONNECTION_OK; }

    // Runs one statement with text parameters (a null pointer is SQL NULL).
    PgResult run(const char* sql, std::span<const char* const> values) {
        return PgResult(pq().exec_params(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0));
    }

private:
    PGconn* conn_;
};

// The run table over the log store's connections.
std::unique_ptr<RunStore> make_run_store(ConnectionPool<Connection>& pool, std::string url);

}  // namespace orinth::postgres_store
