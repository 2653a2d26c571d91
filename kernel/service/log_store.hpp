// LogStore: where finished execution logs are kept (memory, SQLite or PostgreSQL), behind one
// interface that the three programs reach only through the service layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

// The columns kept beside each log so that listing never reads a log's text.
struct LogSummary {
    std::string execution_id;
    std::string timestamp_start;  // RFC 3339, as in the log
    std::string timestamp_end;
    std::string global_status;    // "SUCCESS" or "PARTIAL_FAILURE"
    std::uint64_t nodes_executed = 0;
    std::uint64_t nodes_failed = 0;
    // What names the run in a list: its program's first intent, else its first node's id. None for
    // a log kept before the stores kept titles.
    std::optional<std::string> title;
};

// A log as it is stored: its summary and its compact JSON text, shared and immutable, so an answer
// can be written from it without a copy per request.
struct StoredLog {
    LogSummary summary;
    std::shared_ptr<const std::string> text;
};

struct LogLookup {
    enum class State { Found, NotFound, Evicted };
    State state = State::NotFound;
    std::shared_ptr<const std::string> text;  // set when Found
};

// Newest first. `before` is the cursor a previous page handed back; `status` keeps only runs with
// that global status.
struct LogQuery {
    std::size_t limit = 50;
    std::optional<std::string> status;
    std::optional<std::string> before;
};

struct LogPage {
    std::vector<LogSummary> runs;
    std::optional<std::string> next_cursor;  // set when older runs remain
};

// What a reader of an evicted log is told.
inline constexpr std::string_view evicted_log_message =
    "Execution log evicted: the log store keeps only the newest logs (ORINTH_STORE_MEMORY_BYTES)";

class RunStore;

// Whether `text` has the form of a cursor a page hands back.
bool is_cursor(std::string_view text);

// A small text kept beside the logs in a table of its own, under a key, until it expires: the
// source of a program that ran ("program:" + its execution id, for re-runs by id) and the node
// cache's results ("node:" + the key of a node's run). Kept entries are bounded: the oldest and the
// expired go first.
struct KeptEntry {
    std::string key;
    std::string text;
    std::int64_t expires_unix_ms = 0;
};

// Milliseconds since 1970 by the wall clock: when kept entries expire.
std::int64_t unix_ms_now();

// The most kept entries a store holds, and (in memory) the most bytes of them.
inline constexpr std::size_t max_kept_entries = 20'000;
inline constexpr std::uint64_t max_kept_bytes = 64ull * 1024 * 1024;

// Implementations are safe to call from several threads at once. Calls of a store whose
// `blocking()` is true may wait on disk or network and must run off the I/O threads.
class LogStore {
public:
    virtual ~LogStore() = default;
    virtual bool blocking() const = 0;
    // Stores the log, replacing one with the same id.
    virtual Result<void> put(const StoredLog& log) = 0;
    virtual Result<LogLookup> get(std::string_view execution_id) = 0;
    virtual Result<LogPage> list(const LogQuery& query) = 0;
    // The run table of a store that several processes share; null for one that lives in a process.
    virtual RunStore* runs() { return nullptr; }
    // Keeps `entry`, replacing one with the same key; a store that keeps no entries drops it.
    virtual Result<void> keep(const KeptEntry& entry) {
        (void)entry;
        return {};
    }
    // The text kept under `key` that has not expired at `now_unix_ms`, or none.
    virtual Result<std::optional<std::string>> kept(std::string_view key, std::int64_t now_unix_ms) {
        (void)key;
        (void)now_unix_ms;
        return std::optional<std::string>();
    }
};

// What the store setting names: "memory" (in this process, at most `memory_cap_bytes` of log text,
// oldest evicted first), "sqlite:PATH" or a "postgresql://…" / "postgres://…" URL.
Result<std::unique_ptr<LogStore>> open_log_store(std::string_view setting, std::uint64_t memory_cap_bytes);

// The store setting as it may be shown: a password in a URL is masked.
std::string describe_log_store(std::string_view setting, std::uint64_t memory_cap_bytes);

}  // namespace orinth
