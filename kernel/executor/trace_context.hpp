// Trace identities: the W3C `traceparent` a caller hands in, and the ids of one execution's spans,
// from which every node's span id (and the TRACEPARENT its guest receives) follows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orinth {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// A caller's trace position, as a `traceparent` header (or MCP `_meta.traceparent`) gives it.
struct TraceParent {
    TraceId trace_id{};
    SpanId span_id{};
    bool sampled = true;
};

// "00-<32 hex>-<16 hex>-<2 hex>" (a later version may carry more after a further "-"); none for a
// malformed value, version ff, or an all-zero id, which the caller's trace then does not continue.
std::optional<TraceParent> parse_traceparent(std::string_view text);

std::string hex(std::span<const std::uint8_t> bytes);

// One execution's place in a trace: its own span, the caller's span it continues (if any), and a
// seed that makes each node's span id.
struct ExecutionTrace {
    TraceId trace_id{};
    SpanId span_id{};
    std::optional<SpanId> parent_span_id;
    bool sampled = true;

    // A new execution span: in the caller's trace when `parent` is given, else in a new one.
    static ExecutionTrace begin(const std::optional<TraceParent>& parent);

    // The span id of the node `node_id` (unique within the execution; the same at every call).
    SpanId node_span_id(std::string_view node_id) const;
    // The `traceparent` a node's guest receives as TRACEPARENT: the node's span is its parent.
    std::string node_traceparent(std::string_view node_id) const;
};

}  // namespace orinth
