// The forwarding proxy of one node that declares "_egress": HTTP CONNECT and plain HTTP on a
// loopback port of its own, to the hosts its rules allow only, at addresses it resolves and checks
// itself; it records what it reached and refused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/analysis/egress_rules.hpp"
#include "kernel/json/json.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

class EgressProxy {
public:
    // Listens on 127.0.0.1 at a free port and serves on `executor` until stop(). `node` names the
    // node in refusals; `settings` gives the names allowed at private addresses and the test
    // resolver.
    static Result<std::shared_ptr<EgressProxy>> start(boost::asio::any_io_executor executor, std::string node,
                                                      std::vector<EgressRule> rules, const EngineConfig& settings);
    ~EgressProxy();
    EgressProxy(const EgressProxy&) = delete;
    EgressProxy& operator=(const EgressProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "NAME=value" of the variables that send a guest's clients through the proxy.
    std::vector<std::string> guest_variables() const;
    // Closes the listener and every connection still open.
    void stop();
    // {"allowed": the rules' text, "reached": ["host:port", …], "refused": ["host:port", …]}, each
    // host:port once, in the order first seen.
    Json report() const;

    struct State;

private:
    EgressProxy() = default;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// Whether an address is one a proxy never connects to unless its name is allowed there on
// purpose: loopback, private, link-local (the cloud metadata address among them), shared,
// unspecified, multicast or broadcast. `why` gets the kind ("a loopback address").
bool reserved_address(const std::string& address, std::string* why = nullptr);

}  // namespace orinth
