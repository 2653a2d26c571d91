// Reading and writing W3C trace context, and making span ids.
#include "kernel/executor/trace_context.hpp"

#include <algorithm>
#include <random>
#include <span>

namespace orinth {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not allowed in traceparent
}

template <std::size_t N>
bool read_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Random bytes that are not all zero (an all-zero id is invalid).
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, N> id{};
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            std::uint64_t word = generator();
            for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    } while (all_zero(id));
    return id;
}

// splitmix64's finaliser: spreads every input bit over the output.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<TraceParent> parse_traceparent(std::string_view text) {
    // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55.
    if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
    std::array<std::uint8_t, 1> version{}, flags{};
    TraceParent parent;
    if (!read_hex(text.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
    // Version 00 is exactly 55 characters; a later one may add fields after another "-".
    if (version[0] == 0 ? text.size() != 55 : (text.size() > 55 && text[55] != '-')) return std::nullopt;
    if (!read_hex(text.substr(3, 32), parent.trace_id) || !read_hex(text.substr(36, 16), parent.span_id) ||
        !read_hex(text.substr(53, 2), flags))
        return std::nullopt;
    if (all_zero(parent.trace_id) || all_zero(parent.span_id)) return std::nullopt;
    parent.sampled = (flags[0] & 1) != 0;
    return parent;
}

ExecutionTrace ExecutionTrace::begin(const std::optional<TraceParent>& parent) {
    ExecutionTrace trace;
    if (parent) {
        trace.trace_id = parent->trace_id;
        trace.parent_span_id = parent->span_id;
        trace.sampled = parent->sampled;
    } else {
        trace.trace_id = random_id<16>();
    }
    trace.span_id = random_id<8>();
    return trace;
}

SpanId ExecutionTrace::node_span_id(std::string_view node_id) const {
    // FNV-1a over the execution's span id and the node id, then mixed: distinct nodes of one
    // execution get distinct ids with overwhelming likelihood, and no table has to remember them.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](std::uint8_t byte) { h = (h ^ byte) * 0x100000001b3ULL; };
    for (std::uint8_t b : span_id) add(b);
    for (char c : node_id) add(static_cast<std::uint8_t>(c));
    std::uint64_t value = mix(h);
    if (value == 0) value = 1;
    SpanId id{};
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return id;
}

std::string ExecutionTrace::node_traceparent(std::string_view node_id) const {
    return "00-" + hex(trace_id) + "-" + hex(node_span_id(node_id)) + (sampled ? "-01" : "-00");
}

}  // namespace orinth
