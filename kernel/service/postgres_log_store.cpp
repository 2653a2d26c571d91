// The PostgreSQL log store: logs in one database that many instances share.
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "kernel/service/log_stores.hpp"
#include "kernel/service/postgres_connection.hpp"

namespace orinth {
namespace {

using namespace postgres_store;

constexpr const char* get_sql = "SELECT log FROM orinth_logs WHERE execution_id = $1";
// Keeping an entry also drops the expired ones and those beyond the newest max_kept_entries.
constexpr const char* keep_sql =
    "INSERT INTO orinth_kept (key, text, expires) VALUES ($1, $2, $3) ON CONFLICT (key) DO UPDATE SET "
    "seq = DEFAULT, text = EXCLUDED.text, expires = EXCLUDED.expires";
// The second bound is a distance in seq, not a count of rows: with the highest seq at 120 and $2
// at 100, entries at seq 20 and below go.
constexpr const char* prune_sql =
    "DELETE FROM orinth_kept WHERE expires <= $1 OR seq <= (SELECT MAX(seq) FROM orinth_kept) - $2";
// An entry whose expires equals the given time counts as expired, here as in prune_sql, so an
// expired entry reads as absent even before a later keep deletes it.
constexpr const char* kept_sql = "SELECT text FROM orinth_kept WHERE key = $1 AND expires > $2";
// Pages are cut by seq rather than by offset, so logs stored between two calls do not shift the
// older pages. A NULL $2 lifts the status condition.
constexpr const char* list_sql =
    "SELECT seq, execution_id, timestamp_start, timestamp_end, global_status, nodes_executed, nodes_failed, title "
    "FROM orinth_logs WHERE seq < $1 AND ($2::text IS NULL OR global_status = $2) ORDER BY seq DESC LIMIT $3";

// The log and kept-entry methods bind their arguments as text, send their statements through run
// and copy what they need out of the result before it is freed. The run table is a separate
// object, runs_, that borrows the same pool.
class PostgresLogStore final : public LogStore {
public:
    explicit PostgresLogStore(std::string url)
        : url_(std::move(url)), pool_(max_connections, [this] { return Connection::open(url_); }) {}

    // Obtaining a lease is the whole test; no statement is sent here.
    Result<void> check() {
        auto lease = pool_.acquire();
        if (!lease) return fail(lease.error());
        return {};
    }

    bool blocking() const override { return true; }

    Result<void> put(const StoredLog& log) override {
        // The text is dereferenced below, so a log without one is refused before anything is sent.
        if (!log.text) return fail("A log to store has no text");
        const LogSummary& s = log.summary;
        const std::string executed = std::to_string(s.nodes_executed);
        const std::string failed = std::to_string(s.nodes_failed);
        // The array holds bare pointers, so executed and failed must outlive the call to run. A
        // null pointer is how libpq takes an SQL NULL, which keeps a missing title apart from an
        // empty one.
        const std::array<const char*, 8> values{s.execution_id.c_str(), s.timestamp_start.c_str(),
                                                s.timestamp_end.c_str(), s.global_status.c_str(),
                                                executed.c_str(),        failed.c_str(),
                                                log.text->c_str(),       s.title ? s.title->c_str() : nullptr};
        auto done = run("cannot store a log", put_log_sql, values, PGRES_COMMAND_OK);
        if (!done) return fail(done.error());
        return {};
    }

    Result<LogLookup> get(std::string_view execution_id) override {
        // libpq wants a terminated string, which a string_view does not promise, hence the copy.
        const std::string id(execution_id);
        const std::array<const char*, 1> values{id.c_str()};
        auto rows = run("cannot read a log", get_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        // With no row the lookup goes back as it was constructed: an unknown id is an answer, not
        // an error.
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
            // Without a cursor the bound is INT64_MAX, which starts at the newest log. A larger
            // cursor is cut to that value so that it still fits a signed 64-bit number.
            before = std::min(*cursor, before);
        }
        const std::size_t limit = std::min(query.limit, max_page_size);
        const std::string before_text = std::to_string(before);
        // One row more than the page holds is asked for, to learn whether another page follows
        // without a second query.
        const std::string limit_text = std::to_string(limit + 1);
        const std::array<const char*, 3> values{before_text.c_str(), query.status ? query.status->c_str() : nullptr,
                                                limit_text.c_str()};
        auto rows = run("cannot list logs", list_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        PGresult* r = rows->get();
        LogPage page;
        const int count = pq().ntuples(r);
        for (int i = 0; i < count; ++i) {
            // With a limit of 2 and three rows back, the third row ends the loop and the cursor is
            // made from the second row's seq. The next page asks for seq below that, so the third
            // row comes first there.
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
            if (!pq().getisnull(r, i, 7)) run.title = pq().getvalue(r, i, 7);
        }
        return page;
    }

    RunStore* runs() override { return runs_.get(); }

    Result<void> keep(const KeptEntry& entry) override {
        const std::string expires = std::to_string(entry.expires_unix_ms);
        const std::array<const char*, 3> values{entry.key.c_str(), entry.text.c_str(), expires.c_str()};
        if (auto done = run("cannot keep an entry", keep_sql, values, PGRES_COMMAND_OK); !done) return fail(done.error());
        const std::string now = std::to_string(unix_ms_now());
        const std::string cap = std::to_string(max_kept_entries);
        const std::array<const char*, 2> bounds{now.c_str(), cap.c_str()};
        // The entry is already stored when this runs as a statement of its own, so an error from
        // here does not mean that the entry is absent.
        if (auto done = run("cannot prune kept entries", prune_sql, bounds, PGRES_COMMAND_OK); !done)
            return fail(done.error());
        return {};
    }

    Result<std::optional<std::string>> kept(std::string_view key, std::int64_t now_unix_ms) override {
        const std::string wanted(key);
        const std::string now = std::to_string(now_unix_ms);
        const std::array<const char*, 2> values{wanted.c_str(), now.c_str()};
        auto rows = run("cannot read a kept entry", kept_sql, values, PGRES_TUPLES_OK);
        if (!rows) return fail(rows.error());
        if (pq().ntuples(rows->get()) == 0) return std::optional<std::string>();
        return std::optional<std::string>(std::string(pq().getvalue(rows->get(), 0, 0),
                                                      static_cast<std::size_t>(pq().getlength(rows->get(), 0, 0))));
    }

private:
    // Text that does not start with a digit gives 0, since from_chars then leaves value untouched.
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
            // An error on a connection that still works comes from the statement itself and would
            // come again, so it is returned at once.
            if (!(*lease)->broken()) return fail(last_error);
            lease->discard();
            // Idle connections opened before the server went away are likely dead too; left in the
            // pool, one of them could use up the second attempt.
            pool_.discard_idle();
        }
        return fail(last_error);
    }

    std::string url_;
    // The opener reads url_ through this, so url_ is declared first. runs_ holds a reference to
    // the pool and is declared after it, so that it is destroyed before it.
    ConnectionPool<Connection> pool_;
    std::unique_ptr<RunStore> runs_ = make_run_store(pool_, url_);
};

}  // namespace

Result<std::unique_ptr<LogStore>> open_postgres_log_store(const std::string& url) {
    std::string error;
    // This must succeed before anything calls through pq(), so it comes ahead of building the
    // store.
    if (load_pq(error) == nullptr) return fail(error);
    auto store = std::make_unique<PostgresLogStore>(url);
    // A database that cannot be reached is reported here, at opening, rather than by the first
    // statement.
    if (auto checked = store->check(); !checked) return fail(checked.error());
    return std::unique_ptr<LogStore>(std::move(store));
}

}  // namespace orinth
