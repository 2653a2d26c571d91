// Concurrent tasks awaited together: each task's value or exception in start order, by a counted
// completion that lives in shared state, so that no part of the join outlives the waiter's frame.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <vector>

namespace orinth {

template <class T>
struct Joined {
    std::vector<T> values;                    // a task that threw leaves a default value
    std::vector<std::exception_ptr> errors;   // null for a task that returned
};

namespace detail {

template <class T>
struct JoinState {
    JoinState(boost::asio::any_io_executor executor, std::size_t count)
        : done(std::move(executor), 1), left(count) {
        joined.values.resize(count);
        joined.errors.resize(count);
    }
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::atomic<std::size_t> left;
    Joined<T> joined;
};

}  // namespace detail

// Starts every task on the awaiting coroutine's executor and resumes once all have ended. The
// tasks may borrow from the caller's frame: it is not resumed before the last of them is done.
// Each task writes only its own slot; the last to end sends the one wake-up, which waits in the
// channel if the waiter has not begun waiting yet. (Boost 1.81's ranged parallel group reads its
// own launch state after a task may already have completed on another thread and freed it.)
template <class T>
boost::asio::awaitable<Joined<T>> join_in_start_order(std::vector<boost::asio::awaitable<T>> tasks) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<detail::JoinState<T>>(executor, tasks.size());
    if (tasks.empty()) co_return std::move(state->joined);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        boost::asio::co_spawn(executor, std::move(tasks[i]), [state, i](std::exception_ptr error, T value) {
            if (error) state->joined.errors[i] = std::move(error);
            else state->joined.values[i] = std::move(value);
            if (state->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                state->done.try_send(boost::system::error_code{});
        });
    }
    for (;;) {
        auto [error] = co_await state->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!error) break;
        // Only a cancellation ends the wait early, and the tasks still borrow the frame: wait on.
        co_await boost::asio::this_coro::reset_cancellation_state();
    }
    co_return std::move(state->joined);
}

}  // namespace orinth
