// The SQLite log store: logs in one database file that survives restarts and several processes share.
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "kernel/service/connection_pool.hpp"
#include "kernel/service/log_stores.hpp"

namespace orinth {
namespace {

// Writers of other processes hold the file's write lock for one insert; waiting this long for it
// covers a 50 MB log being written on a slow disk.
constexpr int busy_timeout_ms = 10'000;
constexpr std::size_t max_connections = 4;

// The sequence is AUTOINCREMENT so that a number is never handed out twice, even after the newest
// row was replaced: cursors stay valid. Storing an id again replaces its row with a new number.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS orinth_logs (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    execution_id TEXT NOT NULL UNIQUE,
    timestamp_start TEXT NOT NULL,
    timestamp_end TEXT NOT NULL,
    global_status TEXT NOT NULL,
    nodes_executed INTEGER NOT NULL,
    nodes_failed INTEGER NOT NULL,
    log TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS orinth_logs_by_status ON orinth_logs (global_status, seq);
)sql";

constexpr const char* put_sql =
    "INSERT OR REPLACE INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, "
    "nodes_executed, nodes_failed, log) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* get_sql = "SELECT log FROM orinth_logs WHERE execution_id = ?1";
constexpr const char* list_sql =
    "SELECT seq, execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, nodes_failed "
    "FROM orinth_logs WHERE seq < ?1 AND (?2 IS NULL OR global_status = ?2) ORDER BY seq DESC LIMIT ?3";

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (sqlite3_stmt* statement : {put_, get_, list_}) sqlite3_finalize(statement);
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
        for (auto [sql, statement] : {std::pair{put_sql, &connection->put_}, std::pair{get_sql, &connection->get_},
                                      std::pair{list_sql, &connection->list_}}) {
            if (sqlite3_prepare_v3(connection->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
                SQLITE_OK) {
                return fail(connection->error("cannot prepare " + path));
            }
        }
        return connection;
    }

    std::string error(std::string_view what) const {
        return fmt::format("SQLite store: {}: {}", what, db_ ? sqlite3_errmsg(db_) : "out of memory");
    }

    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* list_ = nullptr;

private:
    sqlite3* db_ = nullptr;
};

// Resets a statement and its bindings when a call is done with it, however it ends.
struct StatementUse {
    sqlite3_stmt* statement;
    ~StatementUse() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_text(sqlite3_stmt* statement, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))) : std::string();
}

class SqliteLogStore final : public LogStore {
public:
    explicit SqliteLogStore(std::string path)
        : path_(std::move(path)), pool_(max_connections, [this] { return Connection::open(path_); }) {}

    // Opens the first connection now, so that a bad path or file is reported at start.
    Result<void> check() {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return {};
    }

    bool blocking() const override { return true; }

    Result<void> put(const StoredLog& log) override {
        if (!log.text) return fail("A log to store has no text");
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->put_;
        StatementUse use{statement};
        const LogSummary& s = log.summary;
        bind_text(statement, 1, s.execution_id);
        bind_text(statement, 2, s.timestamp_start);
        bind_text(statement, 3, s.timestamp_end);
        bind_text(statement, 4, s.global_status);
        sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(s.nodes_executed));
        sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(s.nodes_failed));
        bind_text(statement, 7, *log.text);
        if (sqlite3_step(statement) != SQLITE_DONE) return fail((*lease)->error("cannot store a log"));
        return {};
    }

    Result<LogLookup> get(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->get_;
        StatementUse use{statement};
        bind_text(statement, 1, execution_id);
        LogLookup lookup;
        switch (sqlite3_step(statement)) {
        case SQLITE_ROW:
            lookup.state = LogLookup::State::Found;
            lookup.text = std::make_shared<const std::string>(column_text(statement, 0));
            return lookup;
        case SQLITE_DONE:
            return lookup;
        default:
            return fail((*lease)->error("cannot read a log"));
        }
    }

    Result<LogPage> list(const LogQuery& query) override {
        std::uint64_t before = static_cast<std::uint64_t>(INT64_MAX);
        if (query.before) {
            auto cursor = read_cursor(*query.before);
            if (!cursor) return fail(cursor.error());
            before = std::min(*cursor, before);
        }
        const std::size_t limit = std::min(query.limit, max_page_size);
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->list_;
        StatementUse use{statement};
        sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(before));
        if (query.status) bind_text(statement, 2, *query.status);
        sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(limit + 1));
        LogPage page;
        std::uint64_t last_listed = 0;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (page.runs.size() == limit) {
                page.next_cursor = make_cursor(last_listed);
                break;
            }
            last_listed = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
            LogSummary& run = page.runs.emplace_back();
            run.execution_id = column_text(statement, 1);
            run.timestamp_start = column_text(statement, 2);
            run.timestamp_end = column_text(statement, 3);
            run.global_status = column_text(statement, 4);
            run.nodes_executed = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 5));
            run.nodes_failed = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 6));
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail((*lease)->error("cannot list logs"));
        return page;
    }

private:
    std::string path_;
    ConnectionPool<Connection> pool_;
};

}  // namespace

Result<std::unique_ptr<LogStore>> open_sqlite_log_store(const std::string& path) {
    auto store = std::make_unique<SqliteLogStore>(path);
    if (auto checked = store->check(); !checked) return fail(checked.error());
    // The logs are the server's user's alone (SQLite gives its journal files the same mode).
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::chmod(path.c_str(), 0600);
    return std::unique_ptr<LogStore>(std::move(store));
}

}  // namespace orinth
