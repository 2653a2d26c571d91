// W3C traceparent reading, node span ids, and the tracing settings read from the environment.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel/executor/trace_context.hpp"
#include "kernel/telemetry/tracer.hpp"

namespace orinth {
namespace {


// Pins the text forms that cross a process boundary: a traceparent coming in, the one handed on
// for each node, and the environment variables that turn tracing on. The parser tested first also
// supplies the caller's context for the second test, so a break there shows up in both. The
// settings test stands apart and works on literal maps, never on the real environment.
TEST(TraceParent, ReadsValidValuesAndRefusesTheRest) {
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
    struct Case {
        std::string text;
        bool valid;
        bool sampled;
    };
    const Case cases[] = {
        {"00-" + trace + "-" + span + "-01", true, true},
        {"00-" + trace + "-" + span + "-00", true, false},
        // A later version may carry more fields; version 00 may not.
        {"01-" + trace + "-" + span + "-01-extra", true, true},
        {"00-" + trace + "-" + span + "-01-extra", false, false},
        {"ff-" + trace + "-" + span + "-01", false, false},
        {"00-00000000000000000000000000000000-" + span + "-01", false, false},
        {"00-" + trace + "-0000000000000000-01", false, false},
        {"00-" + std::string("4BF92F3577B34DA6A3CE929D0E0E4736") + "-" + span + "-01", false, false},
        {"00-" + trace + "-" + span, false, false},
        {"00_" + trace + "_" + span + "_01", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_traceparent(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // Refused rows stop here, since there is nothing to dereference; a valid row that failed
        // to parse has already been reported above.
        if (!parsed) continue;
        EXPECT_EQ(hex(parsed->trace_id), trace);
        EXPECT_EQ(hex(parsed->span_id), span);
        EXPECT_EQ(parsed->sampled, c.sampled) << c.text;
    }
}

TEST(ExecutionTrace, ContinuesTheCallerAndGivesEachNodeItsOwnStableSpan) {
    // Dereferenced below without a check, so this text has to stay valid. Its flags are 00, which
    // the last check on the trace relies on.
    auto parent = parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    ExecutionTrace trace = ExecutionTrace::begin(parent);
    EXPECT_EQ(trace.trace_id, parent->trace_id);
    EXPECT_EQ(trace.parent_span_id, parent->span_id);
    EXPECT_NE(trace.span_id, parent->span_id);
    // Seeded with the trace's own span id, so a node id that collides with it fails the insert
    // just as a repeat among the thousand nodes does.
    std::set<SpanId> ids{trace.span_id};
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ids.insert(trace.node_span_id("0x" + std::to_string(i))).second);
    EXPECT_EQ(trace.node_span_id("0x7"), trace.node_span_id("0x7"));
    // Not sampled by the caller: the guests are told so too.
    EXPECT_EQ(trace.node_traceparent("0x7"), "00-4bf92f3577b34da6a3ce929d0e0e4736-" + hex(trace.node_span_id("0x7")) + "-00");

    ExecutionTrace fresh = ExecutionTrace::begin(std::nullopt);
    EXPECT_NE(fresh.trace_id, trace.trace_id);
    EXPECT_FALSE(fresh.parent_span_id);
}

// Read from a literal environment, as each server's main reads the one it started with.
TEST(TracingSettings, FromTheStandardVariables) {
    // The result has two layers: the outer one fails on bad settings, and the inner one is empty
    // when tracing is off. The star removes the outer layer, so this expects success with tracing
    // off.
    EXPECT_FALSE(*read_tracing_settings({}, "orinth_api")) << "no endpoint, no tracing";
    EXPECT_FALSE(*read_tracing_settings({{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}, "orinth_api")) << "empty is unset";
    // The slash at the end must not double when v1/traces is added. The headers cover percent
    // decoding (a%3Db becomes a=b), spaces around names and values, and an empty entry after the
    // last comma.
    const Environment base = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/"},
                              {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%3Db, tenant = x ,"}};
    auto settings = read_tracing_settings(base, "orinth_api");
    ASSERT_TRUE(settings && *settings) << (settings ? "" : settings.error());
    EXPECT_EQ((*settings)->endpoint, "http://collector:4318/v1/traces");
    EXPECT_EQ((*settings)->headers, (std::vector<std::string>{"api-key: a=b", "tenant: x"}));
    EXPECT_EQ((*settings)->service_name, "orinth_api");
    // Copies base on each call, so one override never leaks into the next.
    auto with = [&](std::string name, std::string value) {
        Environment environment = base;
        environment[std::move(name)] = std::move(value);
        return read_tracing_settings(environment, "orinth_api");
    };
    EXPECT_FALSE(*with("OTEL_SDK_DISABLED", "true"));
    EXPECT_FALSE(*with("OTEL_TRACES_EXPORTER", "none"));
    EXPECT_EQ((*with("OTEL_SERVICE_NAME", " billing "))->service_name, "billing");
    // The traces endpoint wins over the general one and is used as given, with no path added.
    EXPECT_EQ((*with("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://elsewhere/traces"))->endpoint,
              "https://elsewhere/traces");
    // No star here: the outer layer itself must fail. The second value decodes to a line break,
    // which would otherwise start a header of its own.
    for (const char* bad : {"novalue", "a=b%0d%0aInjected: yes", "=x"})
        EXPECT_FALSE(with("OTEL_EXPORTER_OTLP_HEADERS", bad)) << bad;
    EXPECT_FALSE(with("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector"));
}

}  // namespace
}  // namespace orinth
