// The node cache: a node's result kept under a key that covers everything its guest would see,
// and reused instead of running the guest again while it has not expired.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/guest/guest_inputs.hpp"
#include "kernel/analysis/node_policy.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

// How long a result is kept when the request asks for the cache and the node names no `_cache`.
inline constexpr Milliseconds default_cache_ttl{10 * 60 * 1000};

// A kept result: the guest's output and the execution that produced it.
struct CachedResult {
    Json output;
    std::string execution_id;
};

// Where results are kept (the service puts them in the log store). Safe to call from several
// tasks at once; a failing store is a miss, never a failed node.
class NodeCache {
public:
    virtual ~NodeCache() = default;
    virtual boost::asio::awaitable<std::optional<CachedResult>> find(std::string key) = 0;
    virtual boost::asio::awaitable<void> keep(std::string key, CachedResult result, Milliseconds ttl) = 0;
};

// How long the node's result may be kept: its own `_cache`, or, when the request asks for the
// cache (`requested`), the default for a node declared at L0 or L1; none: the node is not cached.
std::optional<Milliseconds> cache_ttl(const ActionNode& node, bool requested);

// The key, as hex SHA-256 over the language, the code as it runs, the inputs (compact JSON, by
// address), the level label, the interpreter (its resolved path, size and modification time),
// the environment the guest inherits and the values it is granted.
std::string node_cache_key(const ActionNode& node, std::string_view code, const GuestInputs& inputs,
                           std::string_view level_label, const std::vector<std::string>& granted);

}  // namespace orinth
