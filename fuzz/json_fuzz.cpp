// Fuzzes the JSON reader and writer: whatever the reader accepts, written and read again, is the
// same; the reader agrees with the JSON library's own strict parser on what is JSON and what
// document it holds (apart from the nesting limit, and a NUL byte, which that parser takes for the
// end of the text); any bytes written as a string come out as a byte-at-a-time escaper writes
// them; and the direct writer gives the document's text, and as the content of a string its
// escaped text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/util/text.hpp"

namespace {

bool same_document(const orinth::Json& a, const orinth::Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_document(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_document(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

// The string escape one byte at a time, the slow and obvious way.
std::string reference_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char* short_escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                                 : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
        if (short_escape) {
            out += short_escape;
            ++i;
        } else if (c < 0x20) {
            const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A well-formed sequence stays, any other byte becomes U+FFFD.
            const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            const std::string_view sequence = s.substr(i, n);
            if (n && sequence.size() == n && orinth::is_valid_utf8(sequence)) {
                out += sequence;
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    return out + "\"";
}

void replay(orinth::JsonWriter& out, const orinth::Json& value) {
    if (value.is_object()) {
        out.begin_object();
        for (const auto& [name, member] : value.items()) {
            out.key(name);
            replay(out, member);
        }
        out.end_object();
    } else if (value.is_array()) {
        out.begin_array();
        for (const auto& element : value) replay(out, element);
        out.end_array();
    } else if (value.is_string()) {
        out.string(value.get_ref<const std::string&>());
    } else if (value.is_number_float()) {
        out.number(value.get<double>());
    } else {
        out.json(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = orinth::read_json(text);

    if (text.find('\0') == std::string_view::npos) {
        const orinth::Json reference = orinth::Json::parse(text.begin(), text.end(), nullptr, false);
        const bool too_deep = !value && value.error().find("nesting deeper") != std::string::npos;
        if (!too_deep && value.has_value() == reference.is_discarded()) std::abort();
        if (value && !same_document(*value, reference)) std::abort();
    }

    if (orinth::write_json(orinth::Json(std::string(text))) != reference_string(text)) std::abort();

    if (!value) return 0;
    for (int indent : {0, 2}) {
        std::string reference;
        orinth::append_json_at(reference, *value, indent, 0);
        std::string direct;
        {
            orinth::JsonWriter out(direct, indent);
            replay(out, *value);
        }
        if (direct != reference) std::abort();
        std::string content = "\"";
        {
            orinth::JsonWriter out(content, indent, orinth::JsonForm::string_content);
            replay(out, *value);
        }
        std::string escaped;
        orinth::append_json_string(escaped, reference);
        if (content + "\"" != escaped) std::abort();
    }
    std::string compact = orinth::write_json(*value);
    auto again = orinth::read_json(compact);
    if (!again || orinth::write_json(*again) != compact) std::abort();
    auto pretty = orinth::read_json(orinth::write_json_pretty(*value));
    if (!pretty || orinth::write_json(*pretty) != compact) std::abort();
    return 0;
}
