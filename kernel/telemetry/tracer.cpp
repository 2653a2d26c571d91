// The span queue, its sender thread, the OTLP/HTTP JSON body, and the spans of an execution.
#include "kernel/telemetry/tracer.hpp"

#include <unordered_map>

#include "kernel/analysis/ordering.hpp"
#include "kernel/util/curl_api.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

using SystemClock = std::chrono::system_clock;

// Reads the export settings from environment variables, turns finished nodes and executions into
// spans, and posts them in batches as OTLP JSON from one background thread. NodeSpans and
// execution_ended both hand their spans to record, which puts them in a bounded queue and never
// waits for the network. send_loop takes batches out and releases the mutex while
// export_request_body and send work, then reports the outcome to Metrics if there is one. The
// destructor stops and joins that thread, so the Tracer must outlive the observers it made, which
// hold a reference to it. Times before 1970 become 0.
std::uint64_t unix_nanos(SystemClock::time_point at) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// A variable's value; none when it is unset or empty.
std::optional<std::string_view> set_value(const Environment& environment, std::string_view name) {
    auto found = environment.find(name);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    // No text is copied: the view must not outlive the text the environment holds.
    return std::string_view(found->second);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes decoded, as the headers variable allows in its values.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In "a%20b" the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and i skips both digits. A
        // percent sign without two hex digits after it, as in "5%" or "%zz", is kept as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Json attribute_value(const Json& value) {
    if (value.is_boolean()) return Json::object({{"boolValue", value}});
    // 64-bit integers are strings in OTLP's JSON form.
    if (value.is_number_integer()) return Json::object({{"intValue", std::to_string(value.get<std::int64_t>())}});
    if (value.is_number_float()) return Json::object({{"doubleValue", value}});
    // Whatever is left, such as null, an array or an object, is sent as its JSON text, so an
    // attribute always gets a value of some type.
    return Json::object({{"stringValue", value.is_string() ? value : Json(write_json(value))}});
}

Json attributes_json(const std::vector<std::pair<std::string, Json>>& attributes) {
    Json list = Json::array();
    for (const auto& [key, value] : attributes) list.push_back(Json::object({{"key", key}, {"value", attribute_value(value)}}));
    return list;
}

// Turns each finished node into a span under the execution's.
class NodeSpans : public ExecutionObserver {
public:
    NodeSpans(Tracer& tracer, std::shared_ptr<const ExecutionTrace> trace, std::unordered_map<std::string, GuestLang> languages)
        : tracer_(tracer), trace_(std::move(trace)), languages_(std::move(languages)) {}

    void node_started(std::string_view node, std::size_t) override {
        std::lock_guard lock(mutex_);
        // Keyed by node name; a second start of the same node before its finish replaces the first
        // time.
        started_[std::string(node)] = SystemClock::now();
    }

    void node_finished(const NodeTrace& entry, std::size_t, std::size_t) override {
        // Both times begin equal, so a node without a recorded start gets a span of zero length.
        SystemClock::time_point end = SystemClock::now(), start = end;
        {
            std::lock_guard lock(mutex_);
            // Skipped and blocked nodes never started: a span without duration at their finish.
            if (auto found = started_.find(entry.node); found != started_.end()) {
                start = found->second;
                // Removing the entry keeps the map to nodes still running, and a later finish of
                // the same name can't pick up an old start.
                started_.erase(found);
            }
        }
        // Each applied healing means one more try after the first: two such lines in the log give
        // 3 attempts.
        std::int64_t attempts = 1;
        for (const std::string& line : entry.heal_log)
            if (line.ends_with("] LLM healing applied")) ++attempts;
        auto language = languages_.find(entry.node);
        Span span;
        span.trace_id = trace_->trace_id;
        // The node's id comes from the shared trace, and the parent is the id that execution_ended
        // gives the execution's own span. That is what joins the two, although the parent is
        // recorded after its children.
        span.span_id = trace_->node_span_id(entry.node);
        span.parent_span_id = trace_->span_id;
        span.name = "node " + entry.node;
        span.start_ns = unix_nanos(start);
        span.end_ns = unix_nanos(end);
        span.attributes = {{"orinth.node.id", entry.node},
                           {"orinth.node.intent", entry.intent},
                           {"orinth.node.language", language == languages_.end() ? "" : std::string(language->second.name())},
                           {"orinth.node.level", entry.safety},
                           {"orinth.node.status", std::string(entry.status.name())},
                           {"orinth.node.attempts", attempts},
                           {"orinth.node.healed", entry.healed_code.has_value()}};
        span.error = entry.failed;
        const Json& output = entry.output.get();
        // The message is taken only when the output is an object whose "error" is a string; other
        // failed nodes are still marked as errors, without a message.
        if (entry.failed && output.is_object() && output.contains("error") && output["error"].is_string())
            span.status_message = output["error"].get<std::string>();
        tracer_.record(std::move(span));
    }

private:
    Tracer& tracer_;
    const std::shared_ptr<const ExecutionTrace> trace_;
    const std::unordered_map<std::string, GuestLang> languages_;
    std::mutex mutex_;
    std::unordered_map<std::string, SystemClock::time_point> started_;
};

}  // namespace

// Three outcomes: settings when an endpoint is given, an empty optional when tracing is off, and a
// failure when a value is invalid. The off switches are tested first, so a bad endpoint is no
// error while tracing is disabled.
Result<std::optional<TracingSettings>> read_tracing_settings(const Environment& environment, std::string_view program) {
    auto disabled = set_value(environment, "OTEL_SDK_DISABLED");
    auto exporter = set_value(environment, "OTEL_TRACES_EXPORTER");
    if ((disabled && trim_blanks(*disabled) == "true") || (exporter && trim_blanks(*exporter) == "none")) return std::nullopt;
    TracingSettings settings;
    // The traces variable wins and is used as given, apart from surrounding blanks. The general
    // one is a base: trailing slashes go and the path is added, so a base ending in "/otel/" ends
    // in "/otel/v1/traces".
    if (auto traces = set_value(environment, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
        settings.endpoint = std::string(trim_blanks(*traces));
    } else if (auto base = set_value(environment, "OTEL_EXPORTER_OTLP_ENDPOINT")) {
        settings.endpoint = std::string(trim_blanks(*base));
        while (settings.endpoint.ends_with("/")) settings.endpoint.pop_back();
        settings.endpoint += "/v1/traces";
    } else {
        return std::nullopt;
    }
    if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://"))
        return fail("OTEL_EXPORTER_OTLP_ENDPOINT: must be an http:// or https:// URL, got \"" + settings.endpoint + "\"");
    for (const char* name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
        auto value = set_value(environment, name);
        if (!value) continue;
        std::string_view rest = *value;
        while (!rest.empty()) {
            std::string_view entry = rest.substr(0, rest.find(','));
            // Drops the entry and its comma. The last entry has no comma, so its size + 1 would
            // pass the end, hence the min: "a=1,b=2" loses 4 characters, then the remaining 3.
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            // Blank entries, as a trailing or doubled comma leaves them, are skipped rather than
            // refused.
            if (trim_blanks(entry).empty()) continue;
            // Splits at the first equals sign only, so "k=a=b" has the value "a=b". Without any
            // sign the key stays empty and the check below refuses the entry.
            auto equals = entry.find('=');
            std::string key = std::string(trim_blanks(entry.substr(0, equals == std::string_view::npos ? 0 : equals)));
            // Decoding has to come before the check, or a line break written as %0A would pass it.
            std::string decoded = equals == std::string_view::npos ? "" : percent_decoded(trim_blanks(entry.substr(equals + 1)));
            // A line break in a header would let a value add headers of its own.
            if (key.empty() || decoded.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
                key.find_first_of(": \t\r\n") != std::string::npos)
                return fail(std::string(name) + ": each entry must be name=value, separated by commas");
            // Stored as a finished header line, which send hands to curl unchanged.
            settings.headers.push_back(key + ": " + decoded);
        }
    }
    auto service = set_value(environment, "OTEL_SERVICE_NAME");
    settings.service_name = service ? std::string(trim_blanks(*service)) : std::string(program);
    return settings;
}

std::string export_request_body(const std::vector<Span>& spans, std::string_view service) {
    Json list = Json::array();
    for (const Span& span : spans) {
        Json item = Json::object({{"traceId", hex(span.trace_id)},
                                  {"spanId", hex(span.span_id)},
                                  {"name", span.name},
                                  {"kind", 1},  // SPAN_KIND_INTERNAL
                                  {"startTimeUnixNano", std::to_string(span.start_ns)},
                                  {"endTimeUnixNano", std::to_string(span.end_ns)},
                                  {"attributes", attributes_json(span.attributes)}});
        // Without a parent the field is left out, which marks the span as the root of its trace.
        if (span.parent_span_id) item["parentSpanId"] = hex(*span.parent_span_id);
        // A span that didn't fail carries no status at all, which OTLP reads as unset.
        if (span.error) {
            Json status = Json::object({{"code", 2}});  // STATUS_CODE_ERROR
            if (!span.status_message.empty()) status["message"] = span.status_message;
            item["status"] = std::move(status);
        }
        list.push_back(std::move(item));
    }
    Json resource = Json::object(
        {{"attributes", attributes_json({{"service.name", std::string(service)}, {"service.version", ORINTH_VERSION}})}});
    Json scope = Json::object({{"name", "orinth"}, {"version", ORINTH_VERSION}});
    Json request = Json::object(
        {{"resourceSpans",
          Json::array({Json::object({{"resource", std::move(resource)},
                                     {"scopeSpans", Json::array({Json::object({{"scope", std::move(scope)},
                                                                               {"spans", std::move(list)}})})}})})}});
    return write_json(request);
}

// The thread starts during construction and uses the other members at once. Members are
// initialized in the order of their declaration, so sender_ must be declared after everything
// send_loop touches.
Tracer::Tracer(TracingSettings settings, std::shared_ptr<Metrics> metrics)
    : settings_(std::move(settings)), metrics_(std::move(metrics)), sender_([this] { send_loop(); }) {}

Tracer::~Tracer() {
    {
        // Set under the mutex so the change can't fall between the sender's test of the flag and
        // its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for the sender's last round, so destruction can take as long as the sends still under
    // way.
    sender_.join();
}

std::shared_ptr<ExecutionObserver> Tracer::observe(std::shared_ptr<const ExecutionTrace> trace,
                                                   const OrinthProgram& program) {
    return std::make_shared<NodeSpans>(*this, std::move(trace), node_languages(program));
}

void Tracer::execution_ended(const ExecutionTrace& trace, std::string_view execution_id, SystemClock::time_point start,
                             SystemClock::time_point end, std::string_view global_status, std::string_view error) {
    Span span;
    span.trace_id = trace.trace_id;
    span.span_id = trace.span_id;
    span.parent_span_id = trace.parent_span_id;
    span.name = "orinth execution";
    span.start_ns = unix_nanos(start);
    span.end_ns = unix_nanos(end);
    span.attributes = {{"orinth.execution.id", std::string(execution_id)},
                       {"orinth.execution.status", std::string(global_status)}};
    // Only a non-empty error marks the span as failed; the global status is just an attribute, so
    // "PARTIAL_FAILURE" with no error text is not an error span.
    span.error = !error.empty();
    span.status_message = std::string(error);
    record(std::move(span));
}

void Tracer::record(Span span) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A full queue drops the new span and keeps the older ones, so a slow collector costs
        // spans, not memory or the caller's time.
        if (queue_.size() >= queue_limit) {
            if (metrics_) metrics_->spans_dropped(1);
            return;
        }
        queue_.push_back(std::move(span));
        // The sender is woken early only for a full batch; fewer spans wait for the flush
        // interval. The notification comes after the unlock, so the woken thread finds the mutex
        // free.
        wake = queue_.size() >= batch_limit;
    }
    if (wake) wake_.notify_one();
}

void Tracer::send_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, flush_interval, [this] { return stopping_ || queue_.size() >= batch_limit; });
        // Read before the queue is emptied, because the lock is released during each send. If
        // stopping is set meanwhile, last is still false, and the next wait returns at once for
        // one more round.
        bool last = stopping_;
        while (!queue_.empty()) {
            std::size_t count = std::min(queue_.size(), batch_limit);
            // The spans are moved out and their empty shells erased before the unlock, so the
            // batch belongs to this thread alone and record has room again while the request runs.
            std::vector<Span> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
            lock.unlock();
            bool sent = send(export_request_body(batch, settings_.service_name));
            // A batch that failed is counted as dropped and not put back in the queue.
            if (metrics_) (sent ? metrics_->spans_exported(count) : metrics_->spans_dropped(count));
            lock.lock();
            // A collector that refuses now is not tried again for the rest of this round.
            if (!sent) break;
        }
        if (last) return;
    }
}

bool Tracer::send(const std::string& body) {
    std::string load_error;
    const CurlApi* api = curl_api(load_error);
    // Without a usable curl library every batch fails here, and the loop counts its spans as
    // dropped.
    if (api == nullptr) return false;
    std::unique_ptr<CURL, void (*)(CURL*)> handle(api->easy_init(), api->easy_cleanup);
    if (!handle) return false;
    curl_slist* headers = nullptr;
    std::vector<std::string> lines = settings_.headers;
    // "Expect:" with no value stops curl from sending "Expect: 100-continue" and waiting for an
    // answer before a larger body.
    lines.insert(lines.begin(), {"Content-Type: application/json", "Expect:"});
    for (const std::string& line : lines) {
        curl_slist* next = api->slist_append(headers, line.c_str());
        if (next == nullptr) {
            // A failed append leaves the existing list untouched and still owned here, since
            // header_list takes it over only after the loop.
            api->slist_free_all(headers);
            return false;
        }
        headers = next;
    }
    // curl doesn't copy the list, so it must live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, api->slist_free_all);
    CURL* curl = handle.get();
    api->easy_setopt(curl, CURLOPT_URL, settings_.endpoint.c_str());
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which is needed in a process with several
    // threads.
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so body must stay alive until easy_perform returns. The
    // explicit size below spares curl from measuring the text with strlen.
    api->easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    api->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api->easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    // A collector that does not answer costs this thread at most this long, never a run.
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    // Covers the whole request, including the connect time limited above.
    api->easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // Discards the answer, which curl would otherwise write to standard output. Returning the full
    // size tells curl to go on; a smaller number would abort the transfer. The plus sign turns the
    // lambda into the plain function pointer that a variadic call needs.
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) -> std::size_t { return size * count; });
    if (api->easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 302 counts as a failure just like a 500.
    return status >= 200 && status < 300;
}

}  // namespace orinth
