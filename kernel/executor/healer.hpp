// Self-healing as node execution sees it: the code of a node whose RETRY assertion failed (or whose
// guest crashed, when asked) goes to a healer, which gives repaired code back. What repairs it is
// the healer's affair; the execution's configuration names the one to ask.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kernel/ast/enums.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct RepairRequest {
    std::string intent;               // the node's `_intent`, "unknown intent" without one
    GuestLang language;
    std::string_view language_label;  // how a prompt names the language: "JavaScript"
    std::string code;                 // what failed, its secrets already redacted
    std::string failure;              // the failed assertion, or the guest's error
    Json actual_output;
};

class Healer {
public:
    virtual ~Healer() = default;
    // The repaired code, or why healing is unavailable (the node's heal log shows it after
    // "healing unavailable: "). May be called from several nodes at once.
    virtual boost::asio::awaitable<Result<std::string>> repair(RepairRequest request) const = 0;
};

}  // namespace orinth
