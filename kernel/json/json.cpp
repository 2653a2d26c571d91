// JSON writer (sorted members, the system's float form, raw non-ASCII) and depth-limited reader.
#include "kernel/json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <system_error>

namespace orinth {
namespace {

// Shortest round-trip digits of a finite non-zero |value| and the decimal exponent of the first one:
// value == 0.d1d2...dn * 10^(exponent + 1).
struct Digits {
    std::string digits;
    int exponent = 0;
};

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
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    result.exponent);
    return result;
}

std::string plain_form(const Digits& d) {
    std::string out;
    int n = static_cast<int>(d.digits.size());
    if (d.exponent >= 0) {
        int whole = d.exponent + 1;
        if (n <= whole) {
            out = d.digits + std::string(whole - n, '0') + ".0";
        } else {
            out = d.digits.substr(0, whole) + "." + d.digits.substr(whole);
        }
    } else {
        out = "0." + std::string(-d.exponent - 1, '0') + d.digits;
    }
    return out;
}

std::string exponent_form(const Digits& d) {
    std::string out(1, d.digits[0]);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
}

std::string format_float(double value, double plain_min) {
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0) return sign + "0.0";
    double magnitude = std::fabs(value);
    Digits d = shortest_digits(value);
    bool plain = magnitude >= plain_min && magnitude < 1e16;
    return sign + (plain ? plain_form(d) : exponent_form(d));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { length = 2; min = 0x80; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { length = 3; min = 0x800; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { length = 4; min = 0x10000; code = c & 0x07; }
    else return 0;
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Bytes that are written as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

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
                    continue;
                } else {
                    out += "\xEF\xBF\xBD";  // text from outside may hold stray bytes: write U+FFFD
                }
        }
        ++i;
    }
    out.push_back('"');
}

void append_value(std::string& out, const Json& value, int indent, int level) {
    auto newline = [&](int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out += json_float(value.get<double>()); break;
        case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::array: {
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

// Builds the DOM like nlohmann's own parser, refusing documents nested deeper than the limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit DepthLimitedBuilder(Json& root) : json_sax_dom_parser(root, false) {}

    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool end_object() { --depth_; return json_sax_dom_parser::end_object(); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_array() { --depth_; return json_sax_dom_parser::end_array(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        message_ = e.what();
        (void)position;
        return false;
    }

    const std::string& message() const { return message_; }

private:
    bool enter() {
        if (++depth_ > json_max_depth) {
            message_ = fmt::format("nesting deeper than {} levels", json_max_depth);
            return false;
        }
        return true;
    }

    int depth_ = 0;
    std::string message_;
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
    return format_float(value, 1e-5);
}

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

void JsonWriter::newline() {
    if (indent_ == 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent_ * level_), ' ');
}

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
    before_value();
    out_.push_back(bracket);
    empty_.push_back(true);
    ++level_;
}

void JsonWriter::close(char bracket) {
    --level_;
    const bool was_empty = empty_.back();
    empty_.pop_back();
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

Result<Json> read_json(std::string_view text) {
    Json root;
    DepthLimitedBuilder builder(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              true, false);
    if (!ok || builder.is_errored()) {
        return fail(builder.message().empty() ? std::string("invalid JSON") : builder.message());
    }
    return root;
}

}  // namespace orinth
