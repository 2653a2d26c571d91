// Opening the log store the store setting names, and the cursor format shared by the stores.
#include <charconv>

#include "kernel/service/log_stores.hpp"

namespace orinth {

std::string make_cursor(std::uint64_t sequence) { return std::to_string(sequence); }

Result<std::uint64_t> read_cursor(std::string_view cursor) {
    std::uint64_t value = 0;
    const char* end = cursor.data() + cursor.size();
    auto [ptr, ec] = std::from_chars(cursor.data(), end, value);
    if (cursor.empty() || ec != std::errc() || ptr != end || value == 0 || cursor.front() == '0') {
        return fail("Invalid cursor: a cursor is a value that an earlier page handed back");
    }
    return value;
}

Result<std::unique_ptr<LogStore>> open_log_store(std::string_view setting, std::uint64_t memory_cap_bytes) {
    if (setting == "memory") return make_memory_log_store(memory_cap_bytes);
    if (setting.starts_with("sqlite:")) {
        std::string path(setting.substr(7));
        if (path.empty()) return fail("sqlite: needs the path of the database file, e.g. sqlite:/var/lib/orinth/logs.db");
        return open_sqlite_log_store(path);
    }
    if (setting.starts_with("postgresql://") || setting.starts_with("postgres://")) {
        return open_postgres_log_store(std::string(setting));
    }
    return fail("expected memory, sqlite:PATH or a postgresql:// URL");
}

}  // namespace orinth
