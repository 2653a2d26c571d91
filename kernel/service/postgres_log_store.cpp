// The PostgreSQL log store: logs in one database that many instances share.
#include <libpq-fe.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "kernel/service/connection_pool.hpp"
#include "kernel/service/log_stores.hpp"
#include "kernel/util/shared_library.hpp"

namespace orinth {
namespace {

constexpr std::size_t max_connections = 4;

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
};

// The loaded library (kept for the life of the process), or null with why it is missing.
const PqApi* load_pq(std::string& error) {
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
               bind_symbol(library, "PQfinish", api.finish);
    }, error);
}

// The library once a store has opened: nothing below runs before that.
const PqApi& pq() {
    std::string unused;
    return *load_pq(unused);
}

// Two instances starting at once must not both create the table: the first takes this lock (any
// fixed number of ours), the second waits and then finds the table there.
constexpr const char* schema = R"sql(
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
    log TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS orinth_logs_by_status ON orinth_logs (global_status, seq);
COMMIT;
)sql";

// Storing an id again gives its row a new sequence number, so it lists as the newest run.
constexpr const char* put_sql =
    "INSERT INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, "
    "nodes_failed, log) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (execution_id) DO UPDATE SET "
    "seq = DEFAULT, timestamp_start = EXCLUDED.timestamp_start, timestamp_end = EXCLUDED.timestamp_end, "
    "global_status = EXCLUDED.global_status, nodes_executed = EXCLUDED.nodes_executed, "
    "nodes_failed = EXCLUDED.nodes_failed, log = EXCLUDED.log";
constexpr const char* get_sql = "SELECT log FROM orinth_logs WHERE execution_id = $1";
constexpr const char* list_sql =
    "SELECT seq, execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, nodes_failed "
    "FROM orinth_logs WHERE seq < $1 AND ($2::text IS NULL OR global_status = $2) ORDER BY seq DESC LIMIT $3";

std::string trimmed(const char* message) {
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
        PgResult created(pq().exec(connection->conn_, schema));
        if (pq().result_status(created.get()) != PGRES_COMMAND_OK) {
            return fail("PostgreSQL store: cannot create the table: " +
                        trimmed(pq().result_error_message(created.get())));
        }
        return connection;
    }

    bool broken() const { return pq().status(conn_) != CONNECTION_OK; }

    // Runs one statement with text parameters (a null pointer is SQL NULL).
    PgResult run(const char* sql, std::span<const char* const> values) {
        return PgResult(pq().exec_params(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                     nullptr, 0));
    }

private:
    PGconn* conn_;
};

class PostgresLogStore final : public LogStore {
public:
    explicit PostgresLogStore(std::string url)
        : url_(std::move(url)), pool_(max_connections, [this] { return Connection::open(url_); }) {}

    Result<void> check() {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return {};
    }

    bool blocking() const override { return true; }

    Result<void> put(const StoredLog& log) override {
        if (!log.text) return fail("A log to store has no text");
        const LogSummary& s = log.summary;
        const std::string executed = std::to_string(s.nodes_executed);
        const std::string failed = std::to_string(s.nodes_failed);
        const std::array<const char*, 7> values{s.execution_id.c_str(), s.timestamp_start.c_str(),
                                                s.timestamp_end.c_str(), s.global_status.c_str(),
                                                executed.c_str(),        failed.c_str(),
                                                log.text->c_str()};
        auto done = run("cannot store a log", put_sql, values, PGRES_COMMAND_OK);
        if (!done) return fail(done.error());
        return {};
    }

    Result<LogLookup> get(std::string_view execution_id) override {
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = run("cannot read a log", get_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        LogLookup lookup;
        if (pq().ntuples(rows->get()) > 0) {
            lookup.state = LogLookup::State::Found;
            lookup.text = std::make_shared<const std::string>(pq().getvalue(rows->get(), 0, 0),
                                                              static_cast<std::size_t>(pq().getlength(rows->get(), 0, 0)));
        }
        return lookup;
    }

    Result<LogPage> list(const LogQuery& query) override {
        std::uint64_t before = static_cast<std::uint64_t>(INT64_MAX);
        if (query.before) {
            auto cursor = read_cursor(*query.before);
            if (!cursor) return fail(cursor.error());
            before = std::min(*cursor, before);
        }
        const std::size_t limit = std::min(query.limit, max_page_size);
        const std::string before_text = std::to_string(before);
        const std::string limit_text = std::to_string(limit + 1);
        const std::array<const char*, 3> values{before_text.c_str(), query.status ? query.status->c_str() : nullptr,
                                                limit_text.c_str()};
        auto rows = run("cannot list logs", list_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        PGresult* r = rows->get();
        LogPage page;
        const int count = pq().ntuples(r);
        for (int i = 0; i < count; ++i) {
            if (page.runs.size() == limit) {
                page.next_cursor = make_cursor(number(pq().getvalue(r, i - 1, 0)));
                break;
            }
            LogSummary& run = page.runs.emplace_back();
            run.execution_id = pq().getvalue(r, i, 1);
            run.timestamp_start = pq().getvalue(r, i, 2);
            run.timestamp_end = pq().getvalue(r, i, 3);
            run.global_status = pq().getvalue(r, i, 4);
            run.nodes_executed = number(pq().getvalue(r, i, 5));
            run.nodes_failed = number(pq().getvalue(r, i, 6));
        }
        return page;
    }

private:
    static std::uint64_t number(const char* text) {
        std::uint64_t value = 0;
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    }

    // Every statement here may be run twice: when the server went away (a restart, a failover),
    // the connection is dropped and the statement tried once more on a fresh one.
    Result<PgResult> run(std::string_view what, const char* sql, std::span<const char* const> values,
                         ExecStatusType expected) {
        std::string last_error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto lease = pool_.acquire();
            if (!lease) return fail(lease.error());
            PgResult result = (*lease)->run(sql, values);
            if (pq().result_status(result.get()) == expected) return result;
            last_error = fmt::format("PostgreSQL store: {}: {}", what, trimmed(pq().result_error_message(result.get())));
            if (!(*lease)->broken()) return fail(last_error);
            lease->discard();
            pool_.discard_idle();
        }
        return fail(last_error);
    }

    std::string url_;
    ConnectionPool<Connection> pool_;
};

}  // namespace

Result<std::unique_ptr<LogStore>> open_postgres_log_store(const std::string& url) {
    std::string error;
    if (load_pq(error) == nullptr) return fail(error);
    auto store = std::make_unique<PostgresLogStore>(url);
    if (auto checked = store->check(); !checked) return fail(checked.error());
    return std::unique_ptr<LogStore>(std::move(store));
}

}  // namespace orinth
