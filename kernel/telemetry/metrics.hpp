// The servers' counters, gauges and histograms, and their Prometheus text form. One Metrics is made
// by the program that serves them and handed to whatever counts; labels are only ever closed sets
// (statuses, languages, route patterns, store calls), never ids or intents.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/ast/enums.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/executor/observer.hpp"
#include "kernel/guest/outcome.hpp"

namespace orinth {

// Counts of observations at or below each bound, their sum and their number.
class Histogram {
public:
    // Upper bounds in seconds; the last bucket (+Inf) is implied.
    static constexpr std::array<double, 14> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                   1,     2.5,  5,     10,   30,  60,  300};
    void observe(double seconds);
    // The `_bucket`, `_sum` and `_count` lines of `name` with `labels` ("" or `key="value",…`).
    void write(std::string& out, std::string_view name, std::string_view labels) const;
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<std::uint64_t>, bounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_micros_{0};
};

// The store calls timed apart.
enum class StoreCall : std::uint8_t { Put, Get, List };
inline constexpr std::size_t store_call_count = 3;

// Gauges that belong to other parts of the process, read when the metrics are written.
struct GaugeReadings {
    unsigned guests_running = 0;
    unsigned guests_waiting = 0;
    unsigned warm_interpreters = 0;  // warm Python interpreters
    unsigned warm_spares = 0;        // interpreters started ahead, waiting for a node
    unsigned runs_live = 0;          // background executions not ended yet
    unsigned approvals_waiting = 0;  // nodes waiting for a person's decision
};

// The MCP methods counted by name; the last, "other", counts the rest (the label set stays closed).
inline constexpr std::array<std::string_view, 16> mcp_methods{
    "initialize",        "ping",        "tools/list",     "tools/call",
    "resources/list",    "resources/templates/list",      "resources/read", "server/discover",
    "tasks/get",         "tasks/update", "tasks/cancel",  "tasks/list",
    "notifications/initialized",        "notifications/cancelled",          "completion/complete",
    "other"};

class Metrics {
public:
    static constexpr std::size_t status_count = 7;    // NodeStatus values
    static constexpr std::size_t language_count = 8;  // GuestLang values

    // An observer that counts one execution's nodes as they finish, knowing their languages from
    // `program`; the run itself counts as started.
    std::shared_ptr<ExecutionObserver> observe_run(const OrinthProgram& program);
    // The end of a run: "SUCCESS", "PARTIAL_FAILURE", or "ERROR" when the engine gave no log.
    void run_finished(std::string_view global_status, std::chrono::milliseconds duration);

    void node_finished(NodeStatus status, GuestLang language, std::chrono::milliseconds duration,
                       unsigned healing_calls_applied, unsigned healing_calls_failed);
    void store_call(StoreCall call, std::chrono::steady_clock::duration took, bool failed);
    // `route` is the route's pattern ("/executions/{id}") or "other".
    void http_request(std::string_view route, unsigned status);
    // One of mcp_methods; any other method counts as "other".
    void mcp_request(std::string_view method);
    void spans_exported(std::uint64_t count) { spans_exported_.fetch_add(count, std::memory_order_relaxed); }
    void spans_dropped(std::uint64_t count) { spans_dropped_.fetch_add(count, std::memory_order_relaxed); }

    // The whole exposition in the Prometheus text format (version 0.0.4).
    std::string exposition(const GaugeReadings& gauges) const;

private:
    std::atomic<std::uint64_t> runs_started_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> runs_finished_;        // by status
    std::map<std::pair<std::string, unsigned>, std::uint64_t> http_requests_;  // route, status
    std::array<std::array<std::atomic<std::uint64_t>, language_count>, status_count> nodes_{};
    std::array<Histogram, language_count> node_seconds_;
    Histogram run_seconds_;
    std::atomic<std::uint64_t> healing_applied_{0};
    std::atomic<std::uint64_t> healing_failed_{0};
    std::array<Histogram, store_call_count> store_seconds_;
    std::array<std::atomic<std::uint64_t>, store_call_count> store_errors_{};
    std::array<std::atomic<std::uint64_t>, mcp_methods.size()> mcp_requests_{};
    std::atomic<std::uint64_t> spans_exported_{0};
    std::atomic<std::uint64_t> spans_dropped_{0};
};

}  // namespace orinth
