// The engine's async runtime conventions: blocking calls leave the io_context threads, and callers
// without a runtime of their own can run one awaitable on a small thread pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace orinth {

// The threads that carry blocking calls (libcurl exchanges): an io_context thread must never wait
// on the network, or every other task queued on it would wait too.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result (or the exception `fn` threw).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
    co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(task),
                                             boost::asio::use_awaitable);
}

// Runs the awaitable made by `make` on a fresh io_context driven by `threads` threads and gives its
// result (rethrowing its exception). For programs and tests that have no runtime of their own.
template <class T>
T run_on_threads(std::function<boost::asio::awaitable<T>()> make, unsigned threads = 2) {
    boost::asio::io_context io(static_cast<int>(threads));
    auto future = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return future.get();
}

}  // namespace orinth
