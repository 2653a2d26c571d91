// Egress: the host patterns of "_egress" and the addresses the proxy never connects to unasked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/egress/egress_proxy.hpp"
#include "kernel/analysis/egress_rules.hpp"

namespace {

using namespace orinth;

// Two table-driven tests pin down which destinations the egress rules let through. The first
// parses one comma-separated rule list, asks egress_allowed about host and port pairs, then feeds
// malformed patterns to parse_egress_rules. The second passes literal addresses to
// reserved_address, which returns a yes or no and writes the reason through its second argument.
TEST(EgressRules, PatternsMatchHostsAndPorts) {
    auto rules = parse_egress_rules("api.github.com, *.githubusercontent.com:443, 10.0.0.5:8080");
    ASSERT_TRUE(rules) << rules.error();
    struct Case {
        std::string host;
        std::uint16_t port;
        bool allowed;
    };
    // An entry without a port admits both 443 and 80, while one with a port admits that port
    // alone. Matching ignores letter case. The star stands for one or more whole labels:
    // a.b.githubusercontent.com passes, but neither the bare domain nor evilgithubusercontent.com
    // does, since the dot is part of the match.
    for (const Case& c : std::vector<Case>{{"api.github.com", 443, true},
                                           {"API.GitHub.com", 80, true},
                                           {"evil.api.github.com", 443, false},
                                           {"raw.githubusercontent.com", 443, true},
                                           {"a.b.githubusercontent.com", 443, true},
                                           {"raw.githubusercontent.com", 80, false},
                                           {"githubusercontent.com", 443, false},
                                           {"evilgithubusercontent.com", 443, false},
                                           {"10.0.0.5", 8080, true},
                                           {"10.0.0.5", 80, false}})
        EXPECT_EQ(egress_allowed(*rules, c.host, c.port), c.allowed) << c.host << ":" << c.port;
    // Each pattern is parsed alone, so one bad entry cannot hide behind another.
    for (std::string bad : {"*", "*.com", "a*.example", "host:0", "host:", "a..b", "-a.example", "a b"})
        EXPECT_FALSE(parse_egress_rules(bad)) << bad;
    // A list of only blanks and commas parses successfully to no rules.
    EXPECT_EQ(egress_rules_text(*parse_egress_rules(" , ")), "nothing");
}

TEST(EgressProxy, ReservedAddresses) {
    struct Case {
        std::string address;
        std::string kind;  // empty: an ordinary address
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "a loopback address"},
        {"127.200.0.9", "a loopback address"},
        {"169.254.169.254", "the cloud metadata address"},
        {"169.254.1.1", "a link-local address"},
        {"10.0.0.1", "a private address"},
        {"172.16.0.1", "a private address"},
        {"172.31.255.255", "a private address"},
        {"192.168.1.1", "a private address"},
        {"100.64.0.1", "a shared (carrier-grade NAT) address"},
        {"0.0.0.0", "an unspecified address"},
        {"224.0.0.251", "a multicast or reserved address"},
        {"255.255.255.255", "a multicast or reserved address"},
        {"::1", "a loopback address"},
        {"::", "an unspecified address"},
        {"fe80::1", "a link-local address"},
        {"fd00:ec2::254", "a private address"},
        {"::ffff:127.0.0.1", "a loopback address"},
        {"::ffff:169.254.169.254", "the cloud metadata address"},
        {"64:ff9b::a00:1", "a private address"},
        {"8.8.8.8", ""},
        {"172.32.0.1", ""},
        {"140.82.112.3", ""},
        {"2606:4700::1111", ""},
        {"not an address", ""},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so the second expectation also shows that no reason is
        // written when the answer is false.
        std::string why;
        EXPECT_EQ(reserved_address(c.address, &why), !c.kind.empty()) << c.address;
        EXPECT_EQ(why, c.kind) << c.address;
    }
}

}  // namespace
