// The system's JSON reader and writer: every JSON text that enters or leaves a process goes through here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kernel/util/result.hpp"

namespace orinth {

// Objects are std::map based, so members iterate (and are written) in ascending byte order.
using Json = nlohmann::json;

// Nesting deeper than this is refused like malformed input, so no deep document ever reaches
// recursive code (writer, copy, destructor).
inline constexpr int json_max_depth = 128;

// An integer in the kind the reader gives it: unsigned when non-negative, signed otherwise.
// Equality and the ledger's type checks tell the kinds apart, so every integer the system builds
// goes through here.
inline Json json_int(std::int64_t value) {
    return value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value);
}

// Compact form: no white space at all.
std::string write_json(const Json& value);
// Indented form: two spaces per level, ": " between name and value, {} and [] when empty,
// no final line feed.
std::string write_json_pretty(const Json& value);
// Appends the compact form to `out` (for writers that build larger texts).
void append_json(std::string& out, const Json& value);

// Reads one JSON document (surrounding white space allowed); strict, depth-limited.
Result<Json> read_json(std::string_view text);

// The kind of a value as messages about a wrong type name it: "null", "boolean", "number",
// "string", "array" or "object".
std::string_view json_type_name(const Json& value);

// The float form of JSON output: shortest round-trip digits, plain decimal with at least one
// fraction digit when 1e-5 <= |x| < 1e16, exponent form otherwise ("1e16", "1.5e-7");
// "null" for non-finite values.
std::string json_float(double value);

// The float form of the expression text: like json_float but exponent form when |x| >= 1e16 or
// 0 < |x| < 1e-4; "NaN", "inf", "-inf" for non-finite values.
std::string expr_float(double value);

}  // namespace orinth
