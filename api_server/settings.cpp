// Reading ORINTH_HOST, ORINTH_PORT and ORINTH_API_TOKEN.
#include "api_server/settings.hpp"

#include <cstdlib>
#include <string_view>

namespace orinth {
namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                              : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The variable's value when it is set and is text.
std::optional<std::string> text_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

ServerSettings ServerSettings::from_environment() {
    ServerSettings settings;
    // The port is taken as it stands, not trimmed or checked: a value that is no port makes the
    // bind fail with a message that names it.
    if (auto port = text_variable("ORINTH_PORT")) settings.port_text = *port;
    if (auto host = text_variable("ORINTH_HOST"); host && !host->empty()) settings.host = *host;
    // An empty token would admit "Bearer " with nothing after it: treat it as no token at all.
    if (auto token = text_variable("ORINTH_API_TOKEN"); token && !token->empty()) settings.api_token = *token;
    return settings;
}

std::string ServerSettings::bind_address() const {
    bool ipv6_literal = host.find(':') != std::string::npos && !host.starts_with("[");
    return (ipv6_literal ? "[" + host + "]" : host) + ":" + port_text;
}

}  // namespace orinth
