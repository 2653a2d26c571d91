// The log store implementations and the pieces they share; callers use open_log_store instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/service/log_store.hpp"

namespace orinth {

// How many evicted ids the memory store remembers, so that asking for one answers "evicted"
// rather than "not found"; older evicted ids are forgotten first.
inline constexpr std::size_t evicted_ids_remembered = 100'000;

// The largest page a listing hands back, whatever the query asks for.
inline constexpr std::size_t max_page_size = 1000;

std::unique_ptr<LogStore> make_memory_log_store(std::uint64_t cap_bytes);
Result<std::unique_ptr<LogStore>> open_sqlite_log_store(const std::string& path);
Result<std::unique_ptr<LogStore>> open_postgres_log_store(const std::string& url);

// Cursors are the store's own sequence number of the last run of a page, in decimal: runs are
// listed by the order they were stored, newest first.
std::string make_cursor(std::uint64_t sequence);
Result<std::uint64_t> read_cursor(std::string_view cursor);

}  // namespace orinth
