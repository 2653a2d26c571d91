// The engine's async runtime conventions: blocking calls leave the io_context threads, and callers
// without a runtime of their own can run one awaitable on a small thread pool.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace orinth {

// The threads that carry blocking calls (libcurl exchanges): an io_context thread must never wait
// on the network, or every other task queued on it would wait too.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result (or the exception `fn` threw).
//
// The pool thread hands the result over with one post and keeps no hold on the caller's executor.
// That post still touches the caller's io_context after the handler is queued (it wakes a thread),
// and the caller may end its io_context as soon as the handler has run; so the handler first waits
// until the pool thread is out of the post. The wait lasts for the rest of one post call at most,
// and sleeps on the flag (a futex) rather than spinning, should the pool thread be preempted there.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto caller = co_await boost::asio::this_coro::executor;
    auto start = [caller](auto handler, F fn) {
        boost::asio::post(blocking_pool(), [caller, handler = std::move(handler), fn = std::move(fn)]() mutable {
            std::exception_ptr failure;
            std::optional<R> result;
            try {
                result.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
            auto posted = std::make_shared<std::atomic<bool>>(false);
            boost::asio::post(caller, [posted, handler = std::move(handler), failure,
                                       result = std::move(result)]() mutable {
                posted->wait(false, std::memory_order_acquire);
                std::move(handler)(failure, std::move(result));
            });
            posted->store(true, std::memory_order_release);
            posted->notify_one();
        });
    };
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
        std::move(start), boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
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
