// Fuzzes the JSON reader and writer: whatever the reader accepts, written and read again, is the
// same; and the reader agrees with the JSON library's own strict parser on what is JSON and what
// document it holds (apart from the nesting limit, and a NUL byte, which that parser takes for the
// end of the text).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/json/json.hpp"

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

    if (!value) return 0;
    std::string compact = orinth::write_json(*value);
    auto again = orinth::read_json(compact);
    if (!again || orinth::write_json(*again) != compact) std::abort();
    auto pretty = orinth::read_json(orinth::write_json_pretty(*value));
    if (!pretty || orinth::write_json(*pretty) != compact) std::abort();
    return 0;
}
