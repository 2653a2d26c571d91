// A node's "_egress" list: host patterns with an optional port ("api.github.com",
// "*.githubusercontent.com:443"), read from its text and matched against a proxy request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

struct EgressRule {
    std::string host;        // lower case; for a subdomain rule, the domain after "*."
    bool subdomains = false;  // "*.": any name ending in "." + host (not host itself)
    std::optional<std::uint16_t> port;  // none: any port

    bool matches(std::string_view host_name, std::uint16_t port_number) const;
};

// The rules of a comma-separated list; the error names the first pattern that is not one.
Result<std::vector<EgressRule>> parse_egress_rules(std::string_view text);

// The list as a refusal shows it: the patterns as written, normalised, joined by ", ".
std::string egress_rules_text(const std::vector<EgressRule>& rules);

// Whether any rule admits host:port.
bool egress_allowed(const std::vector<EgressRule>& rules, std::string_view host, std::uint16_t port);

}  // namespace orinth
