// Parsing and matching the host patterns of "_egress".
#include "kernel/analysis/egress_rules.hpp"
#include "kernel/util/text.hpp"

#include <charconv>

namespace orinth {
namespace {

// A DNS name (or a dotted IPv4 address): labels of letters, digits and hyphens, 1 to 63 bytes,
// not starting or ending with a hyphen; 253 bytes at most.
bool valid_host(std::string_view host) {
    // The length limit covers the dots as well as the labels.
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    // The <= gives a name ending in a dot one more round: in "a.com." start reaches 6, the size,
    // and the empty label found there is refused.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view label = host.substr(start, end - start);
        // The empty test comes first because front() and back() need a character; it also refuses
        // "a..b".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        // Capitals fail here, so the caller has to lower the name first.
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool EgressRule::matches(std::string_view host_name, std::uint16_t port_number) const {
    // A rule without a port admits every port.
    if (port && *port != port_number) return false;
    // Only the requested name needs lowering, since parse_egress_rules stores the host in lower
    // case.
    const std::string name = ascii_lower(host_name);
    if (!subdomains) return name == host;
    // With host "github.com" (10 bytes), "api.github.com" (14) has its dot at index 3 and matches,
    // while "notgithub.com" has a "t" at index 2 and does not. The length test keeps the index in
    // range and demands something before the dot.
    return name.size() > host.size() + 1 && name.ends_with(host) && name[name.size() - host.size() - 1] == '.';
}

Result<std::vector<EgressRule>> parse_egress_rules(std::string_view text) {
    std::vector<EgressRule> rules;
    for (const auto& item : comma_list(text)) {
        // Quotes the whole item, not the part still unread. The first refusal ends the parse, so
        // no partial list comes back.
        auto refuse = [&](std::string_view why) {
            return fail("\"" + item + "\" is not a host pattern: " + std::string(why));
        };
        EgressRule rule;
        std::string_view rest = item;
        // Tested before the slash and the colon, both of which a scheme also contains, so that the
        // message names the real mistake.
        if (rest.find("://") != std::string_view::npos) return refuse("give the host alone, without a scheme");
        if (rest.find('/') != std::string_view::npos) return refuse("give the host alone, without a path");
        if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
            std::string_view digits = rest.substr(colon + 1);
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The end test refuses "443x", and an empty port after the colon fails in from_chars.
            // The value is wider than 16 bits, so 65536 is seen here and not wrapped to 0 by the
            // cast below.
            if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
                return refuse("the port must be a number from 1 to 65535");
            rule.port = static_cast<std::uint16_t>(value);
            rest = rest.substr(0, colon);
        }
        // The port is already cut off, so "*.example.com:443" leaves "example.com" as the host.
        if (rest.starts_with("*.")) {
            rule.subdomains = true;
            rest.remove_prefix(2);
        }
        rule.host = ascii_lower(rest);
        // valid_host would refuse a star too, but with a less exact message.
        if (rule.host.find('*') != std::string::npos) return refuse("\"*.\" may only begin a pattern");
        if (!valid_host(rule.host)) return refuse("a host name is labels of letters, digits and hyphens");
        if (rule.subdomains && rule.host.find('.') == std::string::npos)
            return refuse("\"*.\" needs a domain with at least two labels");
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::string egress_rules_text(const std::vector<EgressRule>& rules) {
    std::string out;
    for (const auto& rule : rules) {
        // An empty out marks the first rule; this works because a parsed rule has a non-empty
        // host.
        if (!out.empty()) out += ", ";
        if (rule.subdomains) out += "*.";
        out += rule.host;
        if (rule.port) out += ":" + std::to_string(*rule.port);
    }
    return out.empty() ? "nothing" : out;
}

bool egress_allowed(const std::vector<EgressRule>& rules, std::string_view host, std::uint16_t port) {
    // Rules only admit, so their order does not matter, and an empty list refuses everything.
    for (const auto& rule : rules)
        if (rule.matches(host, port)) return true;
    return false;
}

}  // namespace orinth
