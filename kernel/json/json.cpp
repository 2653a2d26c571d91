// JSON writer (sorted members, the system's float form, raw non-ASCII) and depth-limited reader.
#include "kernel/json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <fmt/format.h>
#include <system_error>

namespace orinth {
namespace {

// Shortest round-trip digits of a finite non-zero |value| and the decimal exponent of the first one:
// value == 0.d1d2...dn * 10^(exponent + 1).
struct Digits {
    // Decimal digits without sign or point: 1500 is held as digits "15" with exponent 3, and
    // 0.00015 as "15" with exponent -4.
    std::string digits;
    int exponent = 0;
};

// Lets std::to_chars pick the shortest digits in scientific form and splits that text at the 'e'.
// 1500 prints as "1.5e+03", which becomes digits "15" and exponent 3. The sign is dropped here;
// format_float puts it back.
Digits shortest_digits(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for a double
    std::string_view text(buffer, end - buffer);
    auto e = text.find('e');
    Digits result;
    for (char c : text.substr(0, e))
        if (c != '.') result.digits.push_back(c);
    // std::from_chars accepts a minus but not a plus, so a '+' after the 'e' is stepped over:
    // "+03" is read from "03", while "-07" is read whole.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    result.exponent);
    return result;
}

// Places the decimal point by the exponent, with at least one digit on each side of it. 1500
// ("15", 3) is padded to "1500.0", 12.5 ("125", 1) is split into "12" and "5", and 0.00015 ("15",
// -4) gets three zeros after "0.".
std::string plain_form(const Digits& d) {
    std::string out;
    int n = static_cast<int>(d.digits.size());
    if (d.exponent >= 0) {
        int whole = d.exponent + 1;
        if (n <= whole) {
            out = d.digits + std::string(whole - n, '0') + ".0";
        } else {
            // Here there are more digits than whole places, so the part after the point is not
            // empty.
            out = d.digits.substr(0, whole) + "." + d.digits.substr(whole);
        }
    } else {
        // An exponent of -1 needs no zeros after the point: 0.5 has digits "5" and gives "0.5".
        out = "0." + std::string(-d.exponent - 1, '0') + d.digits;
    }
    return out;
}

// One digit stands before the point, and the point is left out when no digit follows: "1e16", but
// "1.5e-7". std::to_string writes the exponent without a plus sign or leading zeros.
std::string exponent_form(const Digits& d) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
}

// Shared by json_float and expr_float, which differ in `plain_min`, the smallest magnitude still
// written as a plain decimal. Both deal with NaN and infinities first, so `value` must be finite
// here.
std::string format_float(double value, double plain_min) {
    // signbit is used instead of a comparison with zero so that negative zero keeps its sign and
    // is written "-0.0".
    std::string sign = std::signbit(value) ? "-" : "";
    // Zero lies below `plain_min` and would take the exponent form if it went on, so it is
    // answered before the digits are looked at.
    if (value == 0) return sign + "0.0";
    double magnitude = std::fabs(value);
    Digits d = shortest_digits(value);
    bool plain = magnitude >= plain_min && magnitude < 1e16;
    return sign + (plain ? plain_form(d) : exponent_form(d));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // The bytes are compared as unsigned: where char is signed, a byte such as 0xC3 would be
    // negative and pass the ASCII test below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if (c < 0x80) return 1;
    // The lead byte gives the length and the top bits of the code point. `min` is the smallest
    // code point that needs that length, kept to refuse overlong forms at the end.
    if ((c & 0xE0) == 0xC0) { length = 2; min = 0x80; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { length = 3; min = 0x800; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { length = 4; min = 0x10000; code = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are refused: C0 80 decodes to 0, below
    // the minimum of 0x80, and ED A0 80 decodes to the surrogate D800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Bytes that are written as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
    // Both the writer and the reader skip through runs with this table. Bytes from 0x80 up stay
    // false, so they leave the fast path and go through utf8_sequence.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// Appends to what `out` already holds. Control characters are escaped, valid UTF-8 is copied raw
// and the slash is left alone, so the result is itself valid UTF-8 whatever bytes `s` has.
void append_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* data = s.data();
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escaping: copy each run of such bytes at once.
        std::size_t run = i;
        while (run < s.size() && plain_bytes[static_cast<unsigned char>(data[run])]) ++run;
        if (run > i) {
            out.append(data + i, run - i);
            i = run;
            // The run reached the end of the text, so there is no byte left to escape and data[i]
            // must not be read.
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        auto escape = [&](char letter) {
            out.push_back('\\');
            out.push_back(letter);
        };
        switch (c) {
            case '"': escape('"'); break;
            case '\\': escape('\\'); break;
            case '\n': escape('n'); break;
            case '\r': escape('r'); break;
            case '\t': escape('t'); break;
            case '\b': escape('b'); break;
            case '\f': escape('f'); break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else if (std::size_t n = utf8_sequence(s, i); n > 0) {
                    out.append(data + i, n);
                    i += n;
                    // `i` has already moved past the whole sequence, so this skips the shared step
                    // at the end of the loop, which would drop the next byte.
                    continue;
                } else {
                    // One replacement is written per stray byte, since the loop then moves on by a
                    // single byte: a three-byte sequence cut to E2 82 gives two of them.
                    out += "\xEF\xBF\xBD";  // text from outside may hold stray bytes: write U+FFFD
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Recursive writer behind append_json, write_json, write_json_pretty and JsonWriter::json. `level`
// is the depth at which `value` itself stands; its children go one deeper and its closing bracket
// returns to `level`. Nothing is written in front of the value, so the caller must already have
// placed the comma and the line start.
void append_value(std::string& out, const Json& value, int indent, int level) {
    auto newline = [&](int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
        case Json::value_t::null:
        // Discarded values, and binary ones further down, have no JSON form and are written as
        // null, so the text stays well formed.
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += json_float(value.get<double>()); break;
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::array: {
            // Empty containers are closed at once, so the indented form shows [] and not two
            // brackets on separate lines.
            if (value.empty()) { out += "[]"; break; }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(level + 1);
                append_value(out, element, indent, level + 1);
            }
            if (indent) newline(level);
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            if (value.empty()) { out += "{}"; break; }
            out.push_back('{');
            bool first = true;
            // The members come out in the order of the underlying map, which is what makes the
            // output the same for equal objects however they were built.
            for (const auto& [name, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (indent) newline(level + 1);
                append_string(out, name);
                out += indent ? ": " : ":";
                append_value(out, member, indent, level + 1);
            }
            if (indent) newline(level);
            out.push_back('}');
            break;
        }
    }
}

// One pass over the text straight into the document: strict JSON (no comments, no trailing commas,
// no leading zeros, no bare control characters or ill-formed UTF-8 in strings, nothing after the
// value but white space), nesting limited to json_max_depth. A member named twice keeps its last
// value. Integers read as unsigned when non-negative, signed otherwise, and as floats when they do
// not fit 64 bits; a float beyond the double range is refused.
class Reader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader. Position and error stay set
    // after a read, so one Reader serves one document.
    explicit Reader(std::string_view text) : text_(text) {}

    Result<Json> document() {
        // A byte order mark in front is skipped.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        Json value;
        skip_space();
        // On failure `value` may be half filled. It is dropped here, so a caller gets either a
        // whole document or an error.
        if (!value_into(value, 0)) return fail(std::move(error_));
        skip_space();
        // A second value or stray text is an error: in "1 2" the reader stops at the 2 and reports
        // column 3.
        if (pos_ != text_.size()) {
            failure("unexpected text after the value");
            return fail(std::move(error_));
        }
        return value;
    }

private:
    // Records the message for the current position and returns false, so that callers can write
    // `return failure(...)`. Where `pos_` stands at the call decides the place reported, which is
    // why some callers move it back first.
    bool failure(std::string_view what) {
        // The first error is kept; a later one would describe a consequence of it.
        if (!error_.empty()) return false;
        std::size_t line = 1;
        std::size_t column = 1;
        // Line and column are counted from the start of the text on failure, so a successful read
        // pays nothing for them. UTF-8 continuation bytes are not counted, which makes a column a
        // character and not a byte.
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        error_ = fmt::format("syntax error at line {}, column {}: {}", line, column, what);
        return false;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Does not check the end of the text: callers test at_end() first.
    char peek() const { return text_[pos_]; }

    void skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" compares unequal and is not read
        // past the end. `pos_` stays on the first letter for the message.
        if (text_.substr(pos_, word.size()) != word) return failure("invalid literal");
        pos_ += word.size();
        return true;
    }

    // Expects white space to be skipped already and leaves `pos_` just after the value. `depth` is
    // the number of containers open around it, 0 for the document.
    bool value_into(Json& out, int depth) {
        if (at_end()) return failure("unexpected end of input; expected a value");
        switch (peek()) {
            case '{': return object_into(out, depth + 1);
            case '[': return array_into(out, depth + 1);
            case '"': {
                std::string text;
                if (!string_into(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            // Whatever starts no other value lands here, so number_into also reports "expected a
            // value" for a stray character, such as the ']' in "[1,]".
            default: return number_into(out);
        }
    }

    bool enter(int depth) {
        // The outermost container has depth 1, so 128 nested containers are accepted and the 129th
        // is refused. This also bounds the recursion of the reader itself.
        if (depth > json_max_depth)
            return failure(fmt::format("nesting deeper than {} levels", json_max_depth));
        return true;
    }

    bool object_into(Json& out, int depth) {
        if (!enter(depth)) return false;
        ++pos_;  // '{'
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skip_space();
        // An empty object is accepted here, before the loop. After a comma the loop demands a
        // quote, so the '}' in {"a":1,} is an error.
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        std::string name;
        while (true) {
            if (at_end() || peek() != '"') return failure("expected a member name in double quotes");
            // string_into appends, and after the first member `name` may still hold text:
            // insert_or_assign need not take the key when it is already in the map.
            name.clear();
            if (!string_into(name)) return false;
            skip_space();
            if (at_end() || peek() != ':') return failure("expected ':' after a member name");
            ++pos_;
            skip_space();
            Json member;
            if (!value_into(member, depth)) return false;
            members.insert_or_assign(std::move(name), std::move(member));
            skip_space();
            if (at_end()) return failure("unexpected end of input; expected ',' or '}'");
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return failure("expected ',' or '}' after a member");
            ++pos_;
            skip_space();
        }
    }

    bool array_into(Json& out, int depth) {
        if (!enter(depth)) return false;
        ++pos_;  // '['
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        skip_space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            // The element is parsed in place inside the array. The reference stays good because
            // this array does not grow again until the call returns.
            if (!value_into(elements.emplace_back(), depth)) return false;
            skip_space();
            if (at_end()) return failure("unexpected end of input; expected ',' or ']'");
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return failure("expected ',' or ']' after an element");
            ++pos_;
            skip_space();
        }
    }

    int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u", or -1.
    long hex4() {
        // Cannot wrap around, as `pos_` does not pass the end of the text.
        if (text_.size() - pos_ < 4) return -1;
        long code = 0;
        for (int k = 0; k < 4; ++k) {
            int digit = hex_digit(text_[pos_ + static_cast<std::size_t>(k)]);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        // Moves on when all four digits are good, so a failure is reported at the first of them.
        pos_ += 4;
        return code;
    }

    // Takes a code point that escape_into has already cleared of lone surrogates. U+00E9 needs two
    // bytes: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // Starts on the opening quote, appends the decoded text to `out` and stops after the closing
    // quote. Used for member names and string values alike.
    bool string_into(std::string& out) {
        ++pos_;  // '"'
        const char* data = text_.data();
        const std::size_t size = text_.size();
        while (true) {
            // Copy each run of bytes that stand for themselves at once.
            std::size_t run = pos_;
            while (run < size && plain_bytes[static_cast<unsigned char>(data[run])]) ++run;
            out.append(data + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= size) return failure("unexpected end of input inside a string");
            const unsigned char c = static_cast<unsigned char>(data[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape_into(out)) return false;
                continue;
            }
            if (c < 0x20) return failure("control character inside a string must be escaped");
            const std::size_t n = utf8_sequence(text_, pos_);
            if (n == 0) return failure("ill-formed UTF-8 inside a string");
            out.append(data + pos_, n);
            pos_ += n;
        }
    }

    // Starts on the backslash and consumes the whole escape, which for a surrogate pair is twelve
    // characters.
    bool escape_into(std::string& out) {
        ++pos_;  // '\'
        if (at_end()) return failure("unexpected end of input inside a string");
        const char c = text_[pos_++];
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            // The letter was already consumed, so step back to report the error at it.
            default: --pos_; return failure("invalid escape in a string");
        }
        long code = hex4();
        if (code < 0) return failure("'\\u' must be followed by four hex digits");
        if (code >= 0xDC00 && code <= 0xDFFF) return failure("low surrogate without a high surrogate before it");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return failure("high surrogate without a low surrogate after it");
            pos_ += 2;
            long low = hex4();
            if (low < 0) return failure("'\\u' must be followed by four hex digits");
            if (low < 0xDC00 || low > 0xDFFF) return failure("high surrogate without a low surrogate after it");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<std::uint32_t>(code));
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON grammar by hand first and converts the span afterwards, because
    // std::from_chars alone would take forms JSON forbids, such as "01" or "1.".
    bool number_into(Json& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (!at_end() && peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end() || !is_digit(peek())) {
            pos_ = start;
            return failure(negative ? "expected a digit after '-'" : "expected a value");
        }
        // A leading zero ends the whole part. In "012" the value is 0, and the caller then refuses
        // the 1 that follows it.
        if (peek() == '0') {
            ++pos_;
        } else {
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        // A fraction or an exponent makes the number a float even when its value is whole: 1.0 and
        // 1e2 are not integers.
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end() || !is_digit(peek())) return failure("expected a digit after '.'");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !is_digit(peek())) return failure("expected a digit in the exponent");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                // When the digits do not fit, nothing is stored and the code goes on to the float
                // below: 18446744073709551616, one past the largest unsigned value, is read as a
                // float.
                if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
                    out = value;
                    return true;
                }
            }
        }
        // Fractions, exponents and integers beyond 64 bits.
        double value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        // from_chars gives the same error for too large and too small and leaves `value`
        // untouched, so strtod tells them apart: 1e400 becomes infinite and is refused, 1e-400 is
        // read as zero. strtod needs a terminated string, hence the copy.
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero (or the nearest subnormal); only overflow is refused.
            if (!std::isinf(std::strtod(std::string(first, last).c_str(), nullptr))) {
                out = std::strtod(std::string(first, last).c_str(), nullptr);
                return true;
            }
            pos_ = start;
            return failure("number out of range");
        }
        if (ec != std::errc() || end != last) {
            pos_ = start;
            return failure("invalid number");
        }
        out = value;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Empty as long as nothing has failed; failure() relies on this to keep the first message.
    std::string error_;
};

}  // namespace

std::string_view json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

// JSON has no NaN or infinity, so these become null and do not read back as numbers.
std::string json_float(double value) {
    if (!std::isfinite(value)) return "null";
    return format_float(value, 1e-5);
}

// With the higher threshold 0.00005 is written "5e-5" here, where json_float gives "0.00005".
std::string expr_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return format_float(value, 1e-4);
}

void append_json(std::string& out, const Json& value) { append_value(out, value, 0, 0); }

void append_json_at(std::string& out, const Json& value, int indent, int level) {
    append_value(out, value, indent, level);
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

// Uses the current level, so open() raises it after writing its bracket and close() lowers it
// before calling this.
void JsonWriter::newline() {
    if (indent_ == 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_ * level_), ' ');
}

// Runs in front of each value and opening bracket to place the comma and the line start. After a
// key both are already written, so it just clears the flag.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;  // the document itself
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    newline();
}

// Needs an open object, because it reads the top of `empty_` without a check. The order of names
// is not checked either. It returns the writer so that the value can be chained on.
JsonWriter& JsonWriter::key(std::string_view name) {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    newline();
    append_string(out_, name);
    out_ += indent_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

void JsonWriter::open(char bracket) {
    // Must come before the push: the bracket is an element of the enclosing container, so the
    // comma and the emptiness of that one are meant.
    before_value();
    out_.push_back(bracket);
    empty_.push_back(true);
    ++level_;
}

// Each call must pair with an open(). The kind of bracket is not compared, so the caller has to
// close what it opened.
void JsonWriter::close(char bracket) {
    --level_;
    const bool was_empty = empty_.back();
    empty_.pop_back();
    // An empty container gets no line break and comes out as {} or [], as append_value writes it.
    if (!was_empty) newline();
    out_.push_back(bracket);
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::integer(std::int64_t value) {
    before_value();
    // The longest 64-bit integer, -9223372036854775808, has 20 characters, so the conversion
    // cannot fail.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void JsonWriter::number(double value) {
    before_value();
    out_ += json_float(value);
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_string(out_, text);
}

void JsonWriter::json(const Json& value) {
    before_value();
    // Passing the current level makes a ready-made document line up with the text around it.
    append_value(out_, value, indent_, level_);
}

std::string write_json(const Json& value) {
    std::string out;
    append_value(out, value, 0, 0);
    return out;
}

std::string write_json_pretty(const Json& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

Result<Json> read_json(std::string_view text) { return Reader(text).document(); }

}  // namespace orinth
