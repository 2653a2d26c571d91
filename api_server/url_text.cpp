// Percent-decoding and query parameters.
#include "api_server/url_text.hpp"

#include <algorithm>

namespace orinth {
namespace {

// Turns the raw query of a request target into decoded name and value pairs: query_parameters cuts
// the text at its separators first and only then passes each piece to percent_decode, so an
// escaped separator such as %26 stays data.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> query_parameters(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> parameters;
    while (!query.empty()) {
        std::string_view part = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), part.size() + 1));
        if (part.empty()) continue;
        std::string text(part);
        for (char& c : text) {
            // Done before decoding, so that an escaped plus, %2B, still comes out as "+".
            if (c == '+') c = ' ';
        }
        std::string_view whole = text;
        auto equals = whole.find('=');
        auto name = percent_decode(whole.substr(0, equals));
        // Only the first "=" splits, so "a=b=c" gives the value "b=c"; without one the value is
        // empty.
        auto value = percent_decode(equals == std::string_view::npos ? std::string_view() : whole.substr(equals + 1));
        if (name && value) parameters.emplace_back(*std::move(name), *std::move(value));
    }
    return parameters;
}

}  // namespace orinth
