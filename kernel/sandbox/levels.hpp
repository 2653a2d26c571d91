// What a guest may do at each safety level: the one table that both the engine and the launcher
// read (header only, so the launcher stays free of the kernel library).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orinth::sandbox {

struct LevelRules {
    std::string_view name;       // "l0" .. "l4", as the launcher's --level takes it
    bool confine_writes;         // file writes only in the scratch folder (and what follows)
    bool workspace_writable;     // the workspace folder (guests' working directory) is writable too
    bool tcp_connect;            // outgoing TCP connections (IPv4 and IPv6)
    bool any_network;            // every socket family and type: UDP, raw, listening sockets
    bool confine_processes;      // no signals, tracing or abstract sockets outside the guest's tree
    bool host_network;           // the machine's network; without it, a network of loopback only
};

// L0 pure, L1 read-only, L2 state-mod, L3 net-egress, L4 system-root: each adds to the one before.
// A level with any_network set has tcp_connect set too. Below L3 a guest has a network of its own
// with loopback only, so whatever its socket calls, it reaches nothing outside itself.
inline constexpr std::array<LevelRules, 5> level_rules = {{
    {.name = "l0", .confine_writes = true, .workspace_writable = false, .tcp_connect = false,
     .any_network = false, .confine_processes = true, .host_network = false},
    {.name = "l1", .confine_writes = true, .workspace_writable = false, .tcp_connect = true,
     .any_network = false, .confine_processes = true, .host_network = false},
    {.name = "l2", .confine_writes = true, .workspace_writable = true, .tcp_connect = true,
     .any_network = false, .confine_processes = true, .host_network = false},
    {.name = "l3", .confine_writes = true, .workspace_writable = true, .tcp_connect = true,
     .any_network = true, .confine_processes = true, .host_network = true},
    {.name = "l4", .confine_writes = false, .workspace_writable = true, .tcp_connect = true,
     .any_network = true, .confine_processes = false, .host_network = true},
}};

// The same levels for a guest whose network is its egress proxy: TCP connections to the proxy's
// port only (the launcher's --egress-port), no datagram, raw or listening socket. L0 to L2 have
// no more network than that already.
inline constexpr std::array<LevelRules, 5> proxied_level_rules = {{
    level_rules[0],
    level_rules[1],
    level_rules[2],
    {.name = "l3", .confine_writes = true, .workspace_writable = true, .tcp_connect = true,
     .any_network = false, .confine_processes = true, .host_network = true},
    {.name = "l4", .confine_writes = false, .workspace_writable = true, .tcp_connect = true,
     .any_network = false, .confine_processes = false, .host_network = true},
}};

// The Landlock ABI a level needs to be enforced in full: write rules with truncation (3), TCP
// rules (4), signal and abstract-socket scoping (6). L4 needs none (TCP rules behind a proxy).
constexpr int landlock_abi_needed(const LevelRules& rules) {
    if (rules.confine_writes || rules.confine_processes) return 6;
    return rules.any_network ? 0 : 4;
}

// Whether a level runs under the seccomp filter, which allows only the system calls its guests need:
// every level but L4 with the whole network (behind an egress proxy L4 keeps it for its sockets).
constexpr bool needs_seccomp(const LevelRules& rules) { return rules.confine_processes || !rules.any_network; }

}  // namespace orinth::sandbox
