// RunWorker: claims runs from a shared store's queue (and runs whose worker stopped renewing its
// lease) and carries them out in this process, a bounded number at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "kernel/service/service.hpp"

namespace orinth {

// How often a worker looks at the queue when nothing woke it: a store that notifies wakes it at
// once (a worker still looks now and then for leases that ran out, which nobody announces).
inline constexpr std::chrono::milliseconds quiet_store_look{200};
inline constexpr std::chrono::milliseconds notifying_store_look{1'000};

// Most runs one claim takes (a statement of its own each time); a worker takes no more than it has
// places free for.
inline constexpr std::size_t claim_batch = 16;

class RunWorker : public std::enable_shared_from_this<RunWorker> {
public:
    // Carries out up to `runs` at once on `executor` (the runtime's), engine progress lines to
    // `progress` (may be null).
    RunWorker(std::shared_ptr<Service> service, boost::asio::any_io_executor executor, std::size_t runs,
              std::FILE* progress);

    // Starts claiming; the service's queued and notified wake-ups reach this worker from now on.
    void start();
    // Stops claiming; runs under way go on to their end. Thread-safe.
    void stop();
    // Runs carried out right now.
    std::size_t running() const { return running_.load(); }
    // Claimed since start.
    std::uint64_t claimed() const { return claimed_.load(); }

private:
    boost::asio::awaitable<void> loop();
    boost::asio::awaitable<void> carry(ClaimedRun run);
    void wake();  // thread-safe

    std::shared_ptr<Service> service_;
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;  // touched only on the strand
    const std::size_t runs_;
    std::FILE* const progress_;
    std::atomic<std::size_t> running_{0};
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<bool> woken_{false};
    std::atomic<bool> stopped_{false};
    bool notifying_ = false;
};

}  // namespace orinth
