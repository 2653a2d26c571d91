// How a node ended, as the engine and the programs read it: its status and, when its guest
// failed, what kind of failure it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orinth {

class NodeStatus {
public:
    enum Value : std::uint8_t { Completed, Skipped, Blocked, Error, ExecError, TypeError, ValidationFailed };
    constexpr NodeStatus(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The exact JSON form: "COMPLETED", "SKIPPED", "BLOCKED", "ERROR", "EXEC_ERROR", "TYPE_ERROR",
    // "VALIDATION_FAILED".
    static std::optional<NodeStatus> from_str(std::string_view text);
    std::string_view name() const;

private:
    Value value_;
};

// Why a guest gave no result.
enum class GuestFailureKind : std::uint8_t {
    Refused,         // its code or inputs could not be handed over; no process started
    NotImplemented,  // the language has no runner
    Spawn,           // the interpreter could not be started
    Cancelled,       // the execution was cancelled
    TimedOut,        // the time limit ended it
    Limit,           // an output or process limit ended it
    Exited,          // it ended by itself with a failure status; `detail` is its error output
    BadOutput,       // it printed something that is not one JSON value
};

// A guest's failure: its kind and the node's message. A guest that ran and was ended or failed
// (TimedOut, Limit, Exited) has a message in two parts, `headline` + "\n" + `detail`
// ("Python execution failed:" and the traceback, the time limit or the limit); every other kind's
// message is `headline` alone.
struct GuestFailure {
    GuestFailureKind kind = GuestFailureKind::Refused;
    std::string headline;
    std::string detail;

    bool ran() const {
        return kind == GuestFailureKind::TimedOut || kind == GuestFailureKind::Limit ||
               kind == GuestFailureKind::Exited;
    }
    std::string message() const { return ran() ? headline + "\n" + detail : headline; }
};

}  // namespace orinth
