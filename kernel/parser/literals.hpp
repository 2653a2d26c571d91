// Reading the texts of number literals and retry counts as the tree builder needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/util/result.hpp"

namespace orinth {

// A number literal without a point: signed 64-bit decimal, or "number too large to fit in target
// type" / "number too small to fit in target type".
Result<std::int64_t> read_int_literal(std::string_view text);

// A number literal with a point, as the nearest double (a literal beyond the double range gives
// an infinity, as the language's readers do).
double read_float_literal(std::string_view text);

// The count of "RETRY(n)": an optional "+" and decimal digits that fit in 32 bits; anything else
// (a minus, a point, a larger value) gives no count.
std::optional<std::uint32_t> read_retry_count(std::string_view text);

}  // namespace orinth
