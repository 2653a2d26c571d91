// The SQLite log store: logs in one database file that survives restarts and several processes share.
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/service/connection_pool.hpp"
#include "kernel/service/log_stores.hpp"
#include "kernel/service/sqlite_connection.hpp"

namespace orinth {
namespace {

using namespace sqlite_store;

// Keeps logs and short-lived entries in tables of one SQLite file, and hands out the run table
// that works over the same connections. A call leases a connection from the pool, takes that
// connection's prepared statement, binds it, steps it and copies the columns out before
// StatementUse resets it and the lease goes out of scope. Failures come back as a Result carrying
// SQLite's message. The store is made by open_sqlite_log_store, which proves that a connection
// opens and then narrows the file's mode before handing it over.
constexpr const char* get_sql = "SELECT log FROM orinth_logs WHERE execution_id = ?1";
// Keeping an entry also drops the expired ones and those beyond the newest max_kept_entries.
constexpr const char* keep_sql = "INSERT OR REPLACE INTO orinth_kept (key, text, expires) VALUES (?1, ?2, ?3)";
// The bound is counted in sequence numbers: with a highest seq of 120 and ?2 at 100, rows up to 20
// go. Replacing a key gives it a new number, so an entry kept again counts as new.
constexpr const char* prune_sql =
    "DELETE FROM orinth_kept WHERE expires <= ?1 OR seq <= (SELECT MAX(seq) FROM orinth_kept) - ?2";
// An entry whose expiry equals the given time is already gone, which matches the <= of the prune.
constexpr const char* kept_sql = "SELECT text FROM orinth_kept WHERE key = ?1 AND expires > ?2";
// Leaving ?2 unbound makes it NULL, which switches the status filter off, so one statement serves
// both kinds of listing.
constexpr const char* list_sql =
    "SELECT seq, execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, nodes_failed, title "
    "FROM orinth_logs WHERE seq < ?1 AND (?2 IS NULL OR global_status = ?2) ORDER BY seq DESC LIMIT ?3";

class SqliteLogStore final : public LogStore {
public:
    // The pool's opener captures this and reads path_ when it is called, so the store has to stay
    // at one address; open_sqlite_log_store keeps it on the heap.
    explicit SqliteLogStore(std::string path)
        : path_(std::move(path)), pool_(max_connections, [this] { return Connection::open(path_); }) {}

    // Opens the first connection now, so that a bad path or file is reported at start.
    Result<void> check() {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return {};
    }

    // SQLite runs in the calling thread, which may wait for the disk or up to busy_timeout_ms for
    // another writer.
    bool blocking() const override { return true; }

    Result<void> put(const StoredLog& log) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return write_log(**lease, log);
    }

    // An unknown id is not a failure: the lookup then comes back as it was constructed, without
    // the Found state. The text is copied out of the row, so it outlives the statement.
    Result<LogLookup> get(std::string_view execution_id) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->statement(get_sql);
        if (statement == nullptr) return fail((*lease)->error("cannot read a log"));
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
        // SQLite integers are signed, so the largest one stands for "from the newest", and a
        // larger cursor is clamped to it instead of turning negative in the cast below.
        std::uint64_t before = static_cast<std::uint64_t>(INT64_MAX);
        if (query.before) {
            auto cursor = read_cursor(*query.before);
            if (!cursor) return fail(cursor.error());
            before = std::min(*cursor, before);
        }
        const std::size_t limit = std::min(query.limit, max_page_size);
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->statement(list_sql);
        if (statement == nullptr) return fail((*lease)->error("cannot list logs"));
        StatementUse use{statement};
        sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(before));
        if (query.status) bind_text(statement, 2, *query.status);
        // One row more than the page holds is asked for, to learn whether another page follows.
        // With a limit of 2 and rows 9, 7, 4, the page lists 9 and 7, row 4 only proves there is
        // more, and the cursor made from 7 makes the next page start at 4.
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
            // A NULL title stays unset, so a reader can tell it from an empty one.
            if (sqlite3_column_type(statement, 7) != SQLITE_NULL) run.title = column_text(statement, 7);
        }
        // Leaving the loop at a full page keeps rc at SQLITE_ROW, so both values mean success
        // here.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail((*lease)->error("cannot list logs"));
        return page;
    }

    RunStore* runs() override { return runs_.get(); }

    // The insert runs before the prune so that MAX(seq) already includes the new row. Each
    // statement commits on its own: when the prune fails, the entry is stored although the call
    // reports an error.
    Result<void> keep(const KeptEntry& entry) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        for (const char* sql : {keep_sql, prune_sql}) {
            sqlite3_stmt* statement = (*lease)->statement(sql);
            if (statement == nullptr) return fail((*lease)->error("cannot keep an entry"));
            StatementUse use{statement};
            // The loop walks the constants themselves, so comparing addresses is enough to know
            // which parameters to bind.
            if (sql == keep_sql) {
                bind_text(statement, 1, entry.key);
                bind_text(statement, 2, entry.text);
                sqlite3_bind_int64(statement, 3, entry.expires_unix_ms);
            } else {
                sqlite3_bind_int64(statement, 1, unix_ms_now());
                sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(max_kept_entries));
            }
            if (sqlite3_step(statement) != SQLITE_DONE) return fail((*lease)->error("cannot keep an entry"));
        }
        return {};
    }

    Result<std::optional<std::string>> kept(std::string_view key, std::int64_t now_unix_ms) override {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        sqlite3_stmt* statement = (*lease)->statement(kept_sql);
        if (statement == nullptr) return fail((*lease)->error("cannot read a kept entry"));
        StatementUse use{statement};
        bind_text(statement, 1, key);
        sqlite3_bind_int64(statement, 2, now_unix_ms);
        switch (sqlite3_step(statement)) {
        case SQLITE_ROW: return std::optional<std::string>(column_text(statement, 0));
        case SQLITE_DONE: return std::optional<std::string>();
        default: return fail((*lease)->error("cannot read a kept entry"));
        }
    }

private:
    // The order of these members matters: the run store is built with a reference to the pool, and
    // being declared last it is also destroyed before it.
    std::string path_;
    ConnectionPool<Connection> pool_;
    std::unique_ptr<RunStore> runs_ = make_run_store(pool_);
};

}  // namespace

Result<std::unique_ptr<LogStore>> open_sqlite_log_store(const std::string& path) {
    auto store = std::make_unique<SqliteLogStore>(path);
    // This has to come before the mode is looked at, as opening the connection is what creates a
    // file that does not exist yet.
    if (auto checked = store->check(); !checked) return fail(checked.error());
    // The logs are the server's user's alone (SQLite gives its journal files the same mode).
    struct stat info {};
    // Only a file owned by the process's effective user is changed, and only when group or others
    // have some right: 0644 & 077 leaves 044, so it becomes 0600, while 0600 & 077 is 0 and is
    // left alone.
    if (::stat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::chmod(path.c_str(), 0600);
    return std::unique_ptr<LogStore>(std::move(store));
}

}  // namespace orinth
