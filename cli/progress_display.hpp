// The live status line of `orinth run` on a terminal: nodes finished / total and elapsed time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace orinth::cli {

// While it lives, everything written to standard error (the engine's "  [EXEC] ", "  [OSL] " and
// "  [WARN] " lines included) passes through a relay that keeps one status line at the bottom of
// the terminal: each finished line is printed above it, then the status is drawn again. Without
// the relay, lines from the engine would land in the middle of the status text.
class ProgressDisplay {
public:
    // A display for a program of `total` action nodes when standard error is a terminal;
    // nothing (and no relay) otherwise.
    static std::unique_ptr<ProgressDisplay> start_if_terminal(std::size_t total);

    // Safe from any thread: the driver reports nodes of a concurrent level from several.
    void node_done(std::size_t finished);

    // Stops the relay: standard error is the terminal again and the status line is gone.
    ~ProgressDisplay();

    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

private:
    ProgressDisplay(std::size_t total, int terminal, int relay_in, int stop_in, int stop_out);
    void relay();
    std::string status_text() const;

    const std::size_t total_;
    int terminal_;  // the original standard error
    int relay_in_;  // read end of the pipe that is standard error meanwhile
    int stop_in_;   // read end of the stop signal
    int stop_out_;  // write end of the stop signal
    std::atomic<std::size_t> finished_{0};
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

}  // namespace orinth::cli
