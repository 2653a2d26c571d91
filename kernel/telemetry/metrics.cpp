// Counting for the metrics exposition, and writing it in the Prometheus text format.
#include "kernel/telemetry/metrics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <unordered_map>

#include "kernel/analysis/ordering.hpp"

namespace orinth {
namespace {

// Counts runs, nodes, store calls and requests as they happen and writes the totals on demand as
// Prometheus text. A run enters through observe_run, whose RunCounter passes each finished node to
// Metrics::node_finished, and leaves through run_finished. Most counts are relaxed atomics in
// fixed arrays indexed by an enum's value; the two maps with text keys share one mutex.
// Metrics::exposition reads both kinds and appends the caller's gauges and the process's memory.
// The names below are indexed by StoreCall's value, so their order must match that enum.
constexpr std::array<std::string_view, store_call_count> store_call_names{"put", "get", "list"};

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string label_value(std::string_view text) {
    // Other bytes pass through unchanged, so a"b comes out as a\"b. An unescaped quote or line
    // feed would end the label or the sample line early.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The text format wants these two lines once per metric, ahead of its samples, so exposition calls
// this before each group of samples, even a group that turns out empty.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Doubled braces are fmt's escape for literal ones: labels status="SUCCESS" with value 3 give
// name{status="SUCCESS"} 3. The labels must arrive already escaped and joined by commas.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
    if (labels.empty()) fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    else fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
}

// Resident and virtual memory of this process, from /proc/self/statm (pages).
std::pair<std::uint64_t, std::uint64_t> process_memory() {
    // The file gives the total size first and the resident size second, but the pair returns
    // resident first. Both are page counts: 2560 resident pages of 4096 bytes give 10485760. A
    // file that can't be opened or parsed yields zeros, so the exposition is still written.
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return {0, 0};
    unsigned long long size = 0, resident = 0;
    int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    if (read != 2) return {0, 0};
    auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return {resident * page, size * page};
}

// Counts one run's nodes as they finish.
class RunCounter : public ExecutionObserver {
public:
    // Holds Metrics by reference, so the Metrics object must outlive every observer handed out by
    // observe_run. The language map is the counter's own and never changes after construction.
    RunCounter(Metrics& metrics, std::unordered_map<std::string, GuestLang> languages)
        : metrics_(metrics), languages_(std::move(languages)) {}

    void node_finished(const NodeTrace& trace, std::size_t, std::size_t) override {
        // Healing calls are recovered from the wording of the node's log, so these texts must stay
        // in step with whatever writes heal_log. One node can add several: two "applied" lines and
        // one "unavailable" line give applied 2, failed 1.
        unsigned applied = 0, failed = 0;
        for (const std::string& line : trace.heal_log) {
            if (line.ends_with("] LLM healing applied")) ++applied;
            // A missing key is no call: nothing went out.
            else if (line.find("] healing unavailable: ") != std::string::npos &&
                     line.find("ANTHROPIC_API_KEY not set") == std::string::npos)
                ++failed;
        }
        // A node missing from the map is counted as Python, since node_finished needs a valid
        // language index.
        auto found = languages_.find(trace.node);
        GuestLang language = found == languages_.end() ? GuestLang(GuestLang::Python) : found->second;
        metrics_.node_finished(trace.status, language, std::chrono::milliseconds(trace.duration_ms), applied, failed);
    }

private:
    Metrics& metrics_;
    const std::unordered_map<std::string, GuestLang> languages_;
};

}  // namespace

// Finds the first bound not below the value, so a value equal to a bound belongs to it: 0.005 goes
// to slot 0, 0.007 to slot 1. Anything above 300 runs off the bounds into the extra slot 14, which
// is +Inf. Slots hold separate counts here; write adds them up.
void Histogram::observe(double seconds) {
    std::size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole microseconds so that an integer fetch_add is enough: 0.25 s adds
    // 250000, and write divides by 1e6 again.
    sum_micros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

// Prometheus buckets are cumulative, so each line carries the running total. After observing
// 0.003, 0.005 and 0.2, the lines up to le="0.1" show 2 and those from le="0.25" to +Inf show 3.
// The le label is appended to the caller's labels, hence the separator, while _sum and _count take
// the caller's labels alone, or no braces when there are none.
void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string separator = labels.empty() ? "" : ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        std::string le = i < bounds.size() ? fmt::format("{}", bounds[i]) : "+Inf";
        fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, separator, le,
                       cumulative);
    }
    std::string braces = labels.empty() ? "" : "{" + std::string(labels) + "}";
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n", name, braces,
                   static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6);
    fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", name, braces, count_.load(std::memory_order_relaxed));
}

std::shared_ptr<ExecutionObserver> Metrics::observe_run(const OrinthProgram& program) {
    // The run counts as started here, before any node runs, so call this once per execution; a
    // second observer for the same run would count it twice.
    runs_started_.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<RunCounter>(*this, node_languages(program));
}

void Metrics::run_finished(std::string_view global_status, std::chrono::milliseconds duration) {
    // The histogram is atomic and needs no lock; only the status map below does. Its transparent
    // comparison lets find take the string_view, so a string is built only for a status seen for
    // the first time.
    run_seconds_.observe(std::chrono::duration<double>(duration).count());
    std::lock_guard lock(mutex_);
    auto found = runs_finished_.find(global_status);
    if (found == runs_finished_.end()) runs_finished_.emplace(std::string(global_status), 1);
    else ++found->second;
}

void Metrics::node_finished(NodeStatus status, GuestLang language, std::chrono::milliseconds duration,
                            unsigned healing_calls_applied, unsigned healing_calls_failed) {
    // Status and language serve directly as array indexes, so status_count and language_count must
    // cover all values of their enums. A new value needs the matching count raised.
    nodes_[status][language].fetch_add(1, std::memory_order_relaxed);
    // Nodes that never ran (skipped, blocked) took no time worth a bucket.
    if (status != NodeStatus::Skipped && status != NodeStatus::Blocked)
        node_seconds_[language].observe(std::chrono::duration<double>(duration).count());
    healing_applied_.fetch_add(healing_calls_applied, std::memory_order_relaxed);
    healing_failed_.fetch_add(healing_calls_failed, std::memory_order_relaxed);
}

void Metrics::store_call(StoreCall call, std::chrono::steady_clock::duration took, bool failed) {
    auto index = static_cast<std::size_t>(call);
    store_seconds_[index].observe(std::chrono::duration<double>(took).count());
    if (failed) store_errors_[index].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::mcp_request(std::string_view method) {
    // Starts at the last slot and moves only on an exact match with one of the names before it.
    // "tools/list" lands in slot 2, an unlisted method in slot 15, so clients can't create new
    // label values.
    std::size_t index = mcp_methods.size() - 1;  // "other"
    for (std::size_t m = 0; m + 1 < mcp_methods.size(); ++m)
        if (mcp_methods[m] == method) index = m;
    mcp_requests_[index].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::http_request(std::string_view route, unsigned status) {
    std::lock_guard lock(mutex_);
    // A new pair of route and status starts at zero and becomes 1. Entries are never removed, so
    // callers must pass the route's pattern rather than the requested path to keep the map small.
    ++http_requests_[{std::string(route), status}];
}

std::string Metrics::exposition(const GaugeReadings& gauges) const {
    std::string out;
    out.reserve(16 * 1024);
    family(out, "orinth_runs_started_total", "counter", "Executions started.");
    sample(out, "orinth_runs_started_total", "", runs_started_.load(std::memory_order_relaxed));
    {
        // Held only while the two maps are read, since an insertion during the iteration would be
        // a data race. The sections after this block read atomics and don't hold up callers that
        // are counting.
        std::lock_guard lock(mutex_);
        family(out, "orinth_runs_finished_total", "counter", "Executions finished, by the log's global status.");
        for (const auto& [status, count] : runs_finished_)
            sample(out, "orinth_runs_finished_total", "status=\"" + label_value(status) + "\"", count);
        family(out, "orinth_http_requests_total", "counter", "HTTP requests answered, by route and status code.");
        for (const auto& [key, count] : http_requests_)
            sample(out, "orinth_http_requests_total",
                   fmt::format("route=\"{}\",code=\"{}\"", label_value(key.first), key.second), count);
    }
    family(out, "orinth_run_duration_seconds", "histogram", "Duration of finished executions.");
    run_seconds_.write(out, "orinth_run_duration_seconds", "");

    family(out, "orinth_nodes_total", "counter", "Action nodes finished, by status and guest language.");
    for (std::size_t s = 0; s < status_count; ++s)
        for (std::size_t l = 0; l < language_count; ++l) {
            std::uint64_t count = nodes_[s][l].load(std::memory_order_relaxed);
            // Combinations that never occurred are left out, which keeps 7 × 8 possible series
            // down to those in use. The node histograms and MCP methods below are filtered the
            // same way.
            if (count == 0) continue;
            sample(out, "orinth_nodes_total",
                   fmt::format("status=\"{}\",language=\"{}\"", NodeStatus(static_cast<NodeStatus::Value>(s)).name(),
                               GuestLang(static_cast<GuestLang::Value>(l)).name()),
                   count);
        }
    family(out, "orinth_node_duration_seconds", "histogram",
           "Duration of the last attempt of nodes that ran, by guest language.");
    for (std::size_t l = 0; l < language_count; ++l)
        if (node_seconds_[l].count() > 0)
            node_seconds_[l].write(out, "orinth_node_duration_seconds",
                                   fmt::format("language=\"{}\"", GuestLang(static_cast<GuestLang::Value>(l)).name()));

    family(out, "orinth_healing_calls_total", "counter", "Calls to the model that repairs failing guest code, by outcome.");
    // Both outcomes are written even at zero, as are the store series below, so a rate over them
    // has a starting point before the first event.
    sample(out, "orinth_healing_calls_total", "outcome=\"applied\"", healing_applied_.load(std::memory_order_relaxed));
    sample(out, "orinth_healing_calls_total", "outcome=\"failed\"", healing_failed_.load(std::memory_order_relaxed));

    family(out, "orinth_store_call_duration_seconds", "histogram", "Duration of log store calls, by call.");
    for (std::size_t c = 0; c < store_call_count; ++c)
        store_seconds_[c].write(out, "orinth_store_call_duration_seconds",
                                fmt::format("call=\"{}\"", store_call_names[c]));
    family(out, "orinth_store_errors_total", "counter", "Log store calls that failed, by call.");
    for (std::size_t c = 0; c < store_call_count; ++c)
        sample(out, "orinth_store_errors_total", fmt::format("call=\"{}\"", store_call_names[c]),
               store_errors_[c].load(std::memory_order_relaxed));

    family(out, "orinth_spans_exported_total", "counter", "Trace spans the collector took.");
    sample(out, "orinth_spans_exported_total", "", spans_exported_.load(std::memory_order_relaxed));
    family(out, "orinth_spans_dropped_total", "counter",
           "Trace spans dropped: the queue was full or the collector did not take them.");
    sample(out, "orinth_spans_dropped_total", "", spans_dropped_.load(std::memory_order_relaxed));

    family(out, "orinth_guests_running", "gauge", "Guests holding one of the ORINTH_MAX_GUESTS slots.");
    sample(out, "orinth_guests_running", "", gauges.guests_running);
    family(out, "orinth_guests_waiting", "gauge", "Nodes waiting for a guest slot.");
    sample(out, "orinth_guests_waiting", "", gauges.guests_waiting);
    family(out, "orinth_warm_interpreters", "gauge", "Warm Python interpreters running.");
    sample(out, "orinth_warm_interpreters", "", gauges.warm_interpreters);
    family(out, "orinth_warm_spares", "gauge", "Interpreters started ahead of need, waiting for a node.");
    sample(out, "orinth_warm_spares", "", gauges.warm_spares);
    family(out, "orinth_runs_live", "gauge", "Background executions that have not ended.");
    sample(out, "orinth_runs_live", "", gauges.runs_live);

    family(out, "orinth_approvals_waiting", "gauge", "Nodes waiting for a person's decision.");
    sample(out, "orinth_approvals_waiting", "", gauges.approvals_waiting);
    family(out, "orinth_mcp_requests_total", "counter", "MCP requests over HTTP (/mcp), by method.");
    for (std::size_t m = 0; m < mcp_methods.size(); ++m)
        if (std::uint64_t count = mcp_requests_[m].load(std::memory_order_relaxed); count > 0)
            sample(out, "orinth_mcp_requests_total", fmt::format("method=\"{}\"", mcp_methods[m]), count);

    // Read once, so both memory gauges come from the same snapshot.
    auto [resident, virtual_bytes] = process_memory();
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "", resident);
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    sample(out, "process_virtual_memory_bytes", "", virtual_bytes);
    return out;
}

}  // namespace orinth
