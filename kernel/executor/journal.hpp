// NodeJournal: where a durable run keeps each node as it finishes, and what an earlier attempt of
// the same run kept, so that a run taken over by another process never runs a finished node twice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernel/executor/ledger.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

// A node an earlier attempt finished: its trace entry as it was kept, and the ledger writes of
// the node that stood when it finished (address -> value).
struct JournaledNode {
    Json trace;
    Json writes;
    bool failed = false;
};

// Thrown by `keep` when the node cannot be kept (the store stayed away, or another process took
// the run over): the execution must not go on as though the node were done.
class JournalLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nodes are named by their ordinal: their place among the program's action nodes, root after root
// in program order, each root's nodes in the order the program lists them.
class NodeJournal {
public:
    virtual ~NodeJournal() = default;

    // The node as an earlier attempt finished it; null when no attempt did.
    virtual const JournaledNode* finished(std::uint64_t ordinal) const = 0;

    // Told before a node that no attempt finished starts; the node waits for it. Throws
    // JournalLost as `keep` does.
    virtual boost::asio::awaitable<void> starting(std::uint64_t ordinal, std::string_view node) {
        (void)ordinal;
        (void)node;
        co_return;
    }

    // Keeps a node that has just finished: its entry (depends_on and start_offset_ms already set)
    // and the writes of `overlay`'s own layer. The node counts as done once this returns; throws
    // JournalLost when it cannot be kept.
    virtual boost::asio::awaitable<void> keep(std::uint64_t ordinal, const NodeTrace& entry,
                                              const StateLedger& overlay) = 0;

    // When the run's first attempt started (the log's start for a resumed run); none: now.
    virtual std::optional<WallClock::time_point> first_start() const { return std::nullopt; }

    // Set when the nodes no attempt finished must not run at all: each gets an "ERROR" entry with
    // this reason.
    virtual std::optional<std::string> stop_reason() const { return std::nullopt; }
};

}  // namespace orinth
