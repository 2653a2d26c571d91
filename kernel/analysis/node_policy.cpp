// Reading a node's failure settings from its meta extras.
#include "kernel/analysis/node_policy.hpp"

#include <charconv>

namespace orinth {
namespace {

// The suffix is what parse_duration reads and the name what duration_text writes. They differ for
// minutes ("m" and "min"), and the written form has a space, so "10 min" does not parse back. The
// table runs from the smallest unit to the largest, which duration_text relies on.
struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
    std::string_view name;
};

// Longest suffix first where one ends another ("ms" before "s").
constexpr Unit units[] = {{"ms", 1, "ms"}, {"s", 1000, "s"}, {"m", 60'000, "min"}, {"h", 3'600'000, "h"},
                          {"d", 86'400'000, "d"}};

// Null means either no meta or no such key. The pointer is into the node's own meta, so it is good
// only while the node stays unchanged.
const OrinthValue* extra(const ActionNode& node, std::string_view key) {
    if (!node.meta) return nullptr;
    auto found = node.meta->extra.find(key);
    return found == node.meta->extra.end() ? nullptr : &found->second;
}

Result<std::uint32_t> read_retries(const OrinthValue& value) {
    const std::string message = "_retries must be a whole number from 0 to " + std::to_string(max_node_retries);
    // The kind is tested before std::get, which throws when the variant holds another type.
    if (value.kind() != OrinthValue::Int) return fail(message);
    const std::int64_t n = std::get<std::int64_t>(value.value);
    // Compared as a signed 64-bit number, before the cast to 32 bits could wrap a negative or
    // large value.
    if (n < 0 || n > static_cast<std::int64_t>(max_node_retries)) return fail(message);
    return static_cast<std::uint32_t>(n);
}

Result<Milliseconds> read_duration(const OrinthValue& value, std::string_view key) {
    const std::string message = std::string(key) + " must be a duration such as \"30s\", \"500ms\" or \"10m\"";
    // An integer counts seconds, as a bare number in a string does: 30 gives 30000 ms.
    if (value.kind() == OrinthValue::Int) {
        const std::int64_t n = std::get<std::int64_t>(value.value);
        if (n <= 0 || n > 86'400'000) return fail(message);
        return Milliseconds(n * 1000);
    }
    if (value.kind() != OrinthValue::String) return fail(message);
    // The parser's own error is replaced by the message above, which names the key.
    auto duration = parse_duration(std::get<std::string>(value.value));
    if (!duration) return fail(message);
    return *duration;
}

}  // namespace

Result<Milliseconds> parse_duration(std::string_view text) {
    std::uint64_t number = 0;
    // Reads the leading digits and stops at the first other character, so "10m" gives 10 with end
    // at the "m". A minus sign is not accepted for an unsigned number.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end == text.data()) return fail("not a duration: " + std::string(text));
    std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    // Zero stands for an unknown unit; no suffix at all means seconds.
    std::uint64_t scale = suffix.empty() ? 1000 : 0;
    // The whole suffix is compared, so "ms" is never taken for "m" and "10mx" finds no unit.
    for (const Unit& unit : units)
        if (suffix == unit.suffix) scale = unit.ms;
    // Up to a year: anything longer is a mistake, and the product must not wrap.
    if (scale == 0 || number == 0 || number > 365ull * 86'400'000 / scale)
        return fail("not a duration: " + std::string(text));
    // The limit was checked by division, after the test for a zero scale: for days it is
    // 31536000000 / 86400000 = 365, so "365d" passes and "400d" was refused before any product was
    // formed.
    return Milliseconds(static_cast<std::int64_t>(number * scale));
}

std::string duration_text(Milliseconds duration) {
    const auto ms = static_cast<std::uint64_t>(duration.count());
    // Goes from days down and takes the first unit that divides without remainder: 600000 ms gives
    // "10 min", but 90000 ms gives "90 s" because it is not a whole number of minutes.
    for (auto it = std::rbegin(units); it != std::rend(units); ++it)
        if (ms % it->ms == 0) return std::to_string(ms / it->ms) + " " + std::string(it->name);
    return std::to_string(ms) + " ms";
}

NodePolicy node_policy(const ActionNode& node) {
    NodePolicy policy;
    // Each setting is read on its own: one that fails keeps its default and does not stop the
    // others.
    if (const OrinthValue* value = extra(node, "_retries"))
        if (auto retries = read_retries(*value)) policy.retries = *retries;
    if (const OrinthValue* value = extra(node, "_timeout"))
        if (auto timeout = read_duration(*value, "_timeout")) policy.timeout = *timeout;
    if (const OrinthValue* value = extra(node, "_cache"))
        if (auto ttl = read_duration(*value, "_cache")) policy.cache = *ttl;
    return policy;
}

// Uses the same readers as node_policy, so what is reported here is just what is left out there.
// Keep the two in step when a setting is added.
std::vector<PolicyProblem> policy_problems(const ActionNode& node) {
    std::vector<PolicyProblem> problems;
    if (const OrinthValue* value = extra(node, "_retries"))
        if (auto retries = read_retries(*value); !retries) problems.push_back({"_retries", retries.error()});
    for (std::string_view key : {std::string_view("_timeout"), std::string_view("_cache")})
        if (const OrinthValue* value = extra(node, key))
            if (auto duration = read_duration(*value, key); !duration)
                problems.push_back({std::string(key), duration.error()});
    return problems;
}

}  // namespace orinth
