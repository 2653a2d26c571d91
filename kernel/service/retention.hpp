// Retention: a shared store's finished runs, with their events, checkpoints and logs, pruned by age
// or beyond a count, once a minute in every process that serves or works on the store.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kernel/service/service.hpp"

namespace orinth {

inline constexpr std::chrono::seconds retention_interval{60};

struct Retention {
    std::optional<std::uint64_t> max_age_seconds;
    std::optional<std::uint64_t> keep_newest;
    bool any() const { return max_age_seconds || keep_newest; }
};

// Prunes now and then every retention_interval, on `executor`, for as long as the runtime runs;
// does nothing without a run table or a retention.
void start_retention(std::shared_ptr<Service> service, boost::asio::any_io_executor executor, Retention retention);

}  // namespace orinth
