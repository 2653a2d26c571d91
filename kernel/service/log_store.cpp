// Opening the log store the store setting names, and the cursor format shared by the stores.
#include <charconv>

#include <chrono>

#include "kernel/service/log_stores.hpp"

namespace orinth {

std::string make_cursor(std::uint64_t sequence) { return std::to_string(sequence); }

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<std::uint64_t> read_cursor(std::string_view cursor) {
    std::uint64_t value = 0;
    const char* end = cursor.data() + cursor.size();
    auto [ptr, ec] = std::from_chars(cursor.data(), end, value);
    if (cursor.empty() || ec != std::errc() || ptr != end || value == 0 || cursor.front() == '0') {
        return fail("Invalid cursor: a cursor is a value that an earlier page handed back");
    }
    return value;
}

std::string describe_log_store(std::string_view setting, std::uint64_t memory_cap_bytes) {
    if (setting == "memory") return "memory (at most " + std::to_string(memory_cap_bytes) + " bytes of logs)";
    std::string shown(setting);
    // postgresql://user:password@host/… and …?password=…
    if (auto scheme = shown.find("://"); scheme != std::string::npos) {
        auto at = shown.find('@', scheme + 3);
        auto colon = shown.find(':', scheme + 3);
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    for (std::size_t at = shown.find("password="); at != std::string::npos; at = shown.find("password=", at + 1)) {
        std::size_t start = at + 9;
        std::size_t end = shown.find('&', start);
        shown.replace(start, (end == std::string::npos ? shown.size() : end) - start, "***");
    }
    return shown;
}

bool is_cursor(std::string_view text) { return read_cursor(text).has_value(); }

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
