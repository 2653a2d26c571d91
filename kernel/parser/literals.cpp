// Number literal and retry count readers with the front end's overflow messages.
#include "kernel/parser/literals.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace orinth {

// The sign is parsed together with the digits, so -9223372036854775808 is read without first
// overflowing as a positive number.
Result<std::int64_t> read_int_literal(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (!text.empty() && text[0] == '-') return fail("number too small to fit in target type");
        return fail("number too large to fit in target type");
    }
    // Parsing stops at the first non-digit, so "12.5" yields 12 with end at the point; comparing
    // end rejects such partial reads.
    if (ec != std::errc() || end != text.data() + text.size()) return fail("invalid digit found in string");
    return value;
}

double read_float_literal(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Out of range means overflow (to infinity) or underflow (to zero); only the integer
        // digits tell which.
        bool negative = !text.empty() && text[0] == '-';
        // A 1 followed by 400 zeros sets this and becomes infinity; "0.", 400 zeros and a 1 leaves
        // it false and becomes zero.
        bool large = false;
        for (char c : text) {
            if (c == '.') break;
            if (c >= '1' && c <= '9') large = true;
        }
        double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
        // Negating keeps the sign even for zero, giving -0.0.
        return negative ? -magnitude : magnitude;
    }
    return value;
}

std::optional<std::uint32_t> read_retry_count(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    // Only one plus is dropped: "+3" gives 3, "++3" gives no count.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 4294967295 is the largest count accepted; "2.5" stops at the point and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace orinth
