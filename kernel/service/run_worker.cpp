// The worker's loop: claim while a place is free, carry each run out as a task of its own, sleep
// until woken (a run queued here or notified by the store, a place freed) or the next look.
#include "kernel/service/run_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/util/runtime.hpp"

namespace orinth {

namespace asio = boost::asio;

RunWorker::RunWorker(std::shared_ptr<Service> service, asio::any_io_executor executor, std::size_t runs,
                     std::FILE* progress)
    : service_(std::move(service)), executor_(executor), strand_(asio::make_strand(executor)), timer_(strand_),
      runs_(runs), progress_(progress) {}

void RunWorker::start() {
    std::weak_ptr<RunWorker> self = weak_from_this();
    service_->on_queued([self] {
        if (auto worker = self.lock()) worker->wake();
    });
    notifying_ = service_->listen();
    asio::co_spawn(strand_, loop(), asio::detached);
}

void RunWorker::stop() {
    stopped_ = true;
    wake();
}

void RunWorker::wake() {
    woken_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> RunWorker::loop() {
    auto self = shared_from_this();
    bool store_away = false;
    while (!stopped_) {
        woken_ = false;
        bool claimed_one = false;
        if (running_ < runs_) {
            // As many as there are places free, in one statement.
            const std::size_t free = std::min(runs_ - running_.load(), claim_batch);
            auto claim = [this, free] {
                return service_->run_table()->claim(service_->owner(), service_->durable().lease_ms,
                                                    service_->durable().max_attempts, free);
            };
            auto claimed = co_await run_blocking(std::move(claim));
            if (!claimed) {
                // Said once per outage, not at every look.
                if (!store_away) std::fprintf(stderr, "Worker: cannot claim a run: %s\n", claimed.error().c_str());
                store_away = true;
            } else {
                store_away = false;
                for (ClaimedRun& run : *claimed) {
                    claimed_one = true;
                    ++running_;
                    ++claimed_;
                    auto task = carry(std::move(run));
                    asio::co_spawn(executor_, std::move(task), asio::detached);
                }
            }
        }
        // A run claimed: look for the next at once while places are free.
        if (claimed_one && running_ < runs_) continue;
        if (woken_ || stopped_) continue;
        timer_.expires_after(notifying_ ? notifying_store_look : quiet_store_look);
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<void> RunWorker::carry(ClaimedRun run) {
    auto self = shared_from_this();
    // Start on the runtime's queue, not inline on the strand that claimed.
    co_await asio::post(executor_, asio::use_awaitable);
    ExecutionConfig config;
    config.progress_stream = progress_;
    config.healer = service_->healer();
    const std::string id = run.record.execution_id;
    try {
        config.engine = service_->shared_engine();
        DurableEnd end = co_await carry_out(service_->store(), std::move(run), service_->durable(), std::move(config),
                                            service_.get());
        if (end.problem) std::fprintf(stderr, "Run %s: %s\n", id.c_str(), end.problem->c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Run %s: %s\n", id.c_str(), error.what());
    }
    --running_;
    wake();
}

}  // namespace orinth
