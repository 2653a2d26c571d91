// JSON writer (sorted members, the system's float form, raw non-ASCII) and depth-limited reader.
#include "kernel/json/json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <system_error>

namespace orinth {
namespace {

// Room for any float form: a sign, "0.", up to four zeros, 17 digits; or 17 digits, '.', 'e' and
// an exponent.
constexpr std::size_t float_room = 40;

// Writes the float form of a finite `value` at `out` (float_room bytes) and gives its end: plain
// decimal when plain_min <= |value| < 1e16, exponent form otherwise.
char* format_float(char* out, double value, double plain_min) {
    if (std::signbit(value)) *out++ = '-';
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    const double magnitude = std::fabs(value);
    // The shortest round-trip digits, as "d.ddde-XX": the digits d1..dn and the exponent of d1.
    char scientific[32];
    auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                   std::chars_format::scientific);
    (void)ec;  // 32 bytes always suffice for a double
    char digits[20];
    int n = 0;
    const char* p = scientific;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

    if (magnitude < plain_min || magnitude >= 1e16) {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
            out += n - 1;
        }
        *out++ = 'e';
        return std::to_chars(out, out + 8, exponent).ptr;
    }
    if (exponent < 0) {
        // 0.000ddd
        *out++ = '0';
        *out++ = '.';
        for (int k = 0; k < -exponent - 1; ++k) *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        return out + n;
    }
    const int whole = exponent + 1;
    if (n <= whole) {
        // ddd000.0
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
        for (int k = n; k < whole; ++k) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    // dd.ddd
    std::memcpy(out, digits, static_cast<std::size_t>(whole));
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, static_cast<std::size_t>(n - whole));
    return out + (n - whole);
}

template <class Integer>
void put_integer(TextBuffer& out, Integer value) {
    char buffer[24];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.put(buffer, static_cast<std::size_t>(end - buffer));
}

// Puts json_float(value).
void put_json_float(TextBuffer& out, double value) {
    if (!std::isfinite(value)) {
        out.put("null", 4);
        return;
    }
    char buffer[float_room];
    const char* end = format_float(buffer, value, 1e-5);
    out.put(buffer, static_cast<std::size_t>(end - buffer));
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

// The high bit of each byte of `word` that is not plain (a quote, a backslash, a control
// character or any byte of a non-ASCII character); exact for the lowest such byte, which is all a
// scan needs (a borrow only ever runs upward from a byte that matched).
inline std::uint64_t stop_bytes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto zero = [](std::uint64_t v) { return (v - ones) & ~v; };
    const std::uint64_t control = (word - ones * 0x20) & ~word;
    return (control | zero(word ^ (ones * '"')) | zero(word ^ (ones * '\\')) | word) & highs;
}

#if defined(__SSE2__)
// The lanes of `v` that are not plain bytes, as a mask of their high bits: with SSE2 a few vector
// operations (a signed compare below the space catches the control bytes and every byte from 0x80).
inline int stop_lanes(__m128i v) {
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(stops);
}
#endif

// How many bytes from `from` on are plain: sixteen at a time where there is SSE2, eight, then one
// by one.
inline std::size_t plain_run(const char* from, const char* end) {
    const char* p = from;
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (const int stops = stop_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
            return static_cast<std::size_t>(p - from) + static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(stops)));
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (const std::uint64_t stops = stop_bytes(word)) {
                return static_cast<std::size_t>(p - from) + (static_cast<unsigned>(std::countr_zero(stops)) >> 3);
            }
            p += 8;
        }
    }
    while (p < end && plain_bytes[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::size_t>(p - from);
}

// Whether the sixteen bytes of two words are all plain.
inline bool plain_words(std::uint64_t first, std::uint64_t second) {
#if defined(__SSE2__)
    return stop_lanes(_mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first))) == 0;
#else
    return (stop_bytes(first) | stop_bytes(second)) == 0;
#endif
}

// Copies the `n` <= 16 bytes at `from` to `to` when they are all plain; reads them with two
// overlapping loads (one byte at a time below four), so a short text costs no scan loop.
inline bool copy_short_plain(const char* from, std::size_t n, char* to) {
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        if (!plain_words(head, tail)) return false;
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
        return true;
    }
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        const std::uint64_t both = head | std::uint64_t{tail} << 32;
        if (!plain_words(both, both)) return false;
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
        return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!plain_bytes[static_cast<unsigned char>(from[i])]) return false;
        to[i] = from[i];
    }
    return true;
}

// The escape of one byte that is not plain (s[i]) and how many bytes of `s` it stands for.
struct Escape {
    char text[8];
    unsigned size;
    std::size_t consumed;
};

Escape escape_at(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    auto two = [](char letter) { return Escape{{'\\', letter}, 2, 1}; };
    switch (c) {
        case '"': return two('"');
        case '\\': return two('\\');
        case '\n': return two('n');
        case '\r': return two('r');
        case '\t': return two('t');
        case '\b': return two('b');
        case '\f': return two('f');
        default: break;
    }
    if (c < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        return Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6, 1};
    }
    if (std::size_t n = utf8_sequence(s, i); n > 0) {
        Escape raw{{}, static_cast<unsigned>(n), n};
        std::memcpy(raw.text, s.data() + i, n);
        return raw;
    }
    // Text from outside may hold stray bytes: write U+FFFD.
    return Escape{{'\xEF', '\xBF', '\xBD'}, 3, 1};
}

// Puts the characters of `s` as they stand between the quotes of a JSON string. With `twice`,
// that text is escaped once more, as it stands inside a JSON string that holds the first document
// as its text.
void put_escaped(TextBuffer& out, std::string_view s, bool twice) {
    const char* data = s.data();
    const char* end = data + s.size();
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escaping: copy each run of such bytes at once.
        const std::size_t run = plain_run(data + i, end);
        if (run > 0) {
            out.put(data + i, run);
            i += run;
            if (i == s.size()) break;
        }
        const Escape escape = escape_at(s, i);
        i += escape.consumed;
        if (!twice || escape.text[0] != '\\') {
            out.put_block<8>(escape.text, escape.size);  // raw UTF-8 needs no second escape
            continue;
        }
        // An escape is ASCII: only its backslash, and the quote or backslash it may end with,
        // change.
        out.put("\\\\", 2);
        for (unsigned k = 1; k < escape.size; ++k) {
            const char e = escape.text[k];
            if (e == '"' || e == '\\') out.put('\\');
            out.put(e);
        }
    }
}

void put_string(TextBuffer& out, std::string_view s) {
    out.put('"');
    put_escaped(out, s, false);
    out.put('"');
}

void put_value(TextBuffer& out, const Json& value, int indent, int level) {
    auto newline = [&](int depth) {
        out.put_line_break("\n", static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth));
    };
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out.put("null", 4); break;
        case Json::value_t::boolean:
            if (value.get<bool>()) {
                out.put("true", 4);
            } else {
                out.put("false", 5);
            }
            break;
        case Json::value_t::number_integer: put_integer(out, value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: put_integer(out, value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: put_json_float(out, value.get<double>()); break;
        case Json::value_t::string: put_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::binary: out.put("null", 4); break;
        case Json::value_t::array: {
            if (value.empty()) {
                out.put("[]", 2);
                break;
            }
            out.put('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.put(',');
                first = false;
                if (indent) newline(level + 1);
                put_value(out, element, indent, level + 1);
            }
            if (indent) newline(level);
            out.put(']');
            break;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out.put("{}", 2);
                break;
            }
            out.put('{');
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out.put(',');
                first = false;
                if (indent) newline(level + 1);
                put_string(out, name);
                if (indent) {
                    out.put(": ", 2);
                } else {
                    out.put(':');
                }
                put_value(out, member, indent, level + 1);
            }
            if (indent) newline(level);
            out.put('}');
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
    explicit Reader(std::string_view text, const TopLevelMembers* members = nullptr)
        : text_(text), members_(members) {}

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
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        std::string name;
        while (true) {
            if (at_end() || peek() != '"') return failure("expected a member name in double quotes");
            name.clear();
            if (!string_into(name)) return false;
            skip_space();
            if (at_end() || peek() != ':') return failure("expected ':' after a member name");
            ++pos_;
            skip_space();
            Json member;
            const std::size_t value_start = pos_;
            if (!value_into(member, depth)) return false;
            if (depth == 1 && members_) (*members_)(name, text_.substr(value_start, pos_ - value_start));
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

    bool string_into(std::string& out) {
        ++pos_;  // '"'
        const char* data = text_.data();
        const std::size_t size = text_.size();
        while (true) {
            // Copy each run of bytes that stand for themselves at once.
            const std::size_t run = plain_run(data + pos_, data + size);
            out.append(data + pos_, run);
            pos_ += run;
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
    const TopLevelMembers* members_;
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

std::string json_float(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[float_room];
    return std::string(buffer, format_float(buffer, value, 1e-5));
}

std::string expr_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[float_room];
    return std::string(buffer, format_float(buffer, value, 1e-4));
}

void append_json(std::string& out, const Json& value) {
    TextBuffer buffer(out);
    put_value(buffer, value, 0, 0);
    buffer.flush();
}

void append_json_at(std::string& out, const Json& value, int indent, int level) {
    TextBuffer buffer(out);
    put_value(buffer, value, indent, level);
    buffer.flush();
}

void append_json_string(std::string& out, std::string_view text) {
    TextBuffer buffer(out);
    put_string(buffer, text);
    buffer.flush();
}

void TextBuffer::put_long(const char* text, std::size_t size) {
    flush();
    if (size > room) {
        out_.append(text, size);
        return;
    }
    std::memcpy(data_, text, size);
    size_ = size;
}

void JsonWriter::newline() {
    if (indent_ == 0) return;
    out_.put_line_break(escaped_ ? "\\n" : "\n", static_cast<std::size_t>(indent_) * static_cast<std::size_t>(level_));
}

void JsonWriter::quoted(std::string_view text) {
    // Names and most values are short and need no escape: the quotes and the text are written in
    // place, with no scan loop. The closing quote is written as two bytes either way; in the text
    // form the second is not counted.
    if (text.size() <= 16) {
        char* at = out_.claim<20>();
        const char mark = escaped_ ? '\\' : '"';
        const std::size_t quote = escaped_ ? 2 : 1;
        at[0] = mark;
        at[1] = '"';
        if (copy_short_plain(text.data(), text.size(), at + quote)) {
            at[quote + text.size()] = mark;
            at[quote + text.size() + 1] = '"';
            out_.commit(2 * quote + text.size());
            return;
        }
    }
    quoted_escaping(text);
}

[[gnu::noinline]] void JsonWriter::quoted_escaping(std::string_view text) {
    if (escaped_) {
        out_.put("\\\"", 2);
        put_escaped(out_, text, true);
        out_.put("\\\"", 2);
    } else {
        out_.put('"');
        put_escaped(out_, text, false);
        out_.put('"');
    }
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (level_ == 0) return;  // the document itself
    if (!first_) out_.put(',');
    first_ = false;
    newline();
}

// A document is complete once nothing is open any more: it goes to the string then, so the
// caller may write there next.
void JsonWriter::after_value() {
    if (level_ == 0) out_.flush();
}

JsonWriter& JsonWriter::key(std::string_view name) {
    if (!first_) out_.put(',');
    first_ = false;
    newline();
    quoted(name);
    if (indent_) {
        out_.put(": ", 2);
    } else {
        out_.put(':');
    }
    after_key_ = true;
    return *this;
}

void JsonWriter::open(char bracket) {
    before_value();
    out_.put(bracket);
    first_ = true;
    ++level_;
}

void JsonWriter::close(char bracket) {
    --level_;
    if (!first_) newline();
    out_.put(bracket);
    first_ = false;
    after_value();
}

void JsonWriter::null() {
    before_value();
    out_.put("null", 4);
    after_value();
}

void JsonWriter::boolean(bool value) {
    before_value();
    if (value) {
        out_.put("true", 4);
    } else {
        out_.put("false", 5);
    }
    after_value();
}

void JsonWriter::integer(std::int64_t value) {
    before_value();
    put_integer(out_, value);
    after_value();
}

void JsonWriter::number(double value) {
    before_value();
    put_json_float(out_, value);  // digits, signs, '.' and 'e': the same in either form
    after_value();
}

void JsonWriter::string(std::string_view text) {
    before_value();
    quoted(text);
    after_value();
}

void JsonWriter::json(const Json& value) {
    before_value();
    if (!escaped_) {
        put_value(out_, value, indent_, level_);
    } else {
        // Documents inside a program (JSON literals) and warning lists are small and rare.
        std::string text;
        append_json_at(text, value, indent_, level_);
        put_escaped(out_, text, false);
    }
    after_value();
}

std::string write_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string write_json_pretty(const Json& value) {
    std::string out;
    append_json_at(out, value, 2, 0);
    return out;
}

Result<Json> read_json(std::string_view text) { return Reader(text).document(); }

Result<Json> read_json(std::string_view text, const TopLevelMembers& members) {
    return Reader(text, &members).document();
}

}  // namespace orinth
