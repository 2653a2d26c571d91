// Traces over OTLP/HTTP: a span per execution and per node, queued without waiting and sent in
// batches by a thread of the tracer's own, so that a slow or dead collector holds up no run; what
// does not fit the bounded queue is dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/executor/observer.hpp"
#include "kernel/json/json.hpp"
#include "kernel/settings/engine_config.hpp"
#include "kernel/telemetry/metrics.hpp"
#include "kernel/executor/trace_context.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Where spans go, from the standard OpenTelemetry variables.
struct TracingSettings {
    std::string endpoint;              // the traces URL: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, or
                                       // OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/traces"
    std::vector<std::string> headers;  // "Name: value" lines (OTEL_EXPORTER_OTLP[_TRACES]_HEADERS)
    std::string service_name;          // OTEL_SERVICE_NAME, else the program's name
};

// From the environment the program started with: none when no endpoint is set, or OTEL_SDK_DISABLED=true, or OTEL_TRACES_EXPORTER=none; an error
// for a value that cannot be used (a headers entry without "=", an endpoint that is no http URL).
Result<std::optional<TracingSettings>> read_tracing_settings(const Environment& environment, std::string_view program);

struct Span {
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    std::string name;
    std::uint64_t start_ns = 0;  // since the Unix epoch
    std::uint64_t end_ns = 0;
    std::vector<std::pair<std::string, Json>> attributes;  // string, bool, integer values
    bool error = false;
    std::string status_message;
};

// The OTLP/HTTP JSON body (ExportTraceServiceRequest) of `spans` from `service`.
std::string export_request_body(const std::vector<Span>& spans, std::string_view service);

class Tracer {
public:
    static constexpr std::size_t queue_limit = 8192;  // spans waiting to be sent
    static constexpr std::size_t batch_limit = 512;   // spans per request
    static constexpr std::chrono::milliseconds flush_interval{1000};

    // `metrics` may be null; dropped spans are counted there.
    Tracer(TracingSettings settings, std::shared_ptr<Metrics> metrics);
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    // Sends what is queued (one more try, bounded by the request time-out), then stops.
    ~Tracer();

    // An observer that turns each node of the execution into a span under the execution's.
    std::shared_ptr<ExecutionObserver> observe(std::shared_ptr<const ExecutionTrace> trace, const OrinthProgram& program);
    // The execution's own span; `global_status` is "ERROR" when the engine gave no log.
    void execution_ended(const ExecutionTrace& trace, std::string_view execution_id,
                         std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
                         std::string_view global_status, std::string_view error);

    // Queues a span, or drops it when the queue is full. Never waits for the network.
    void record(Span span);

private:
    void send_loop();
    // One POST of `body`; false when the collector did not take it.
    bool send(const std::string& body);

    const TracingSettings settings_;
    const std::shared_ptr<Metrics> metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Span> queue_;
    bool stopping_ = false;
    std::thread sender_;
};

}  // namespace orinth
