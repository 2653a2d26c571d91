// The pruning loop: one prune (a bounded batch) a minute, the store's calls off the I/O threads.
#include "kernel/service/retention.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "kernel/util/runtime.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// Prunes the service's run table in an endless coroutine: each round works out an age cutoff, runs
// the prune through run_blocking, then sleeps on a timer. start_retention launches it detached,
// and only with a run table and at least one limit set, which is why the loop uses run_table()
// without a check. A failed prune is printed to stderr and the next round tries again.
asio::awaitable<void> prune_now_and_then(std::shared_ptr<Service> service, Retention retention) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto prune = [&service, &retention] {
            std::optional<std::int64_t> before;
            if (retention.max_age_seconds) {
                using namespace std::chrono;
                const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
                // Milliseconds since the epoch: a limit of 3600 s at 1700000000000 gives
                // 1699996400000. Without an age limit the cutoff stays empty.
                before = now - static_cast<std::int64_t>(*retention.max_age_seconds) * 1000;
            }
            return service->run_table()->prune(before, retention.keep_newest);
        };
        auto removed = co_await run_blocking(std::move(prune));
        if (!removed) std::fprintf(stderr, "Retention: cannot prune runs: %s\n", removed.error().c_str());
        // Counted from the end of the prune, so a slow one delays the next.
        timer.expires_after(retention_interval);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

void start_retention(std::shared_ptr<Service> service, asio::any_io_executor executor, Retention retention) {
    if (!service->run_table() || !retention.any()) return;
    auto task = prune_now_and_then(std::move(service), retention);
    asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace orinth
