// A child's process as its start gave it, whichever way it was started: spawned cold, handed to a
// warm Python interpreter, or taken from the guests started ahead. Supervision takes it from there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "kernel/guest/fork_server.hpp"
#include "kernel/util/owned_fd.hpp"

namespace orinth {

class StartedChild {
public:
    StartedChild() = default;
    StartedChild(StartedChild&& other) noexcept;
    // Ends what this held first, as the destructor does.
    StartedChild& operator=(StartedChild&& other) noexcept;
    StartedChild(const StartedChild&) = delete;
    // A child of this process that was never reaped (its supervision was destroyed early, the
    // runtime shut down) is killed and reaped here rather than left behind.
    ~StartedChild();

    pid_t pid = -1;
    OwnedFd out, err;  // the engine's ends of its standard output and error
    OwnedFd in;        // the engine's end of its standard input; none: it reads /dev/null
    // What precedes the input on standard input (a warm node's script header), and how many bytes
    // of the two the pipe holds already.
    std::string prefix;
    std::size_t written_ahead = 0;
    // A warm interpreter's node: the socket that brings its end (cell_protocol.hpp). The process
    // is the interpreter's child, reaped there once the lease is gone, and its pid stays valid
    // until then.
    OwnedFd report;
    std::optional<WarmLease> lease;
    // A guest's launcher: asked to take its tree down before it is killed.
    bool launcher = false;

    // Whether it is a child of this process, which reaps it.
    bool ours() const { return !lease.has_value(); }
    // Waits for a child of ours to end: its wait status.
    int reap();

private:
    bool reaped_ = false;
};

}  // namespace orinth
