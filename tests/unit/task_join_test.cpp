// Joining concurrent tasks: values and exceptions by start order whatever order they end in, no
// task left running when the join resumes, and joins of tasks that end at once on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "kernel/util/runtime.hpp"
#include "kernel/executor/task_join.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// Ends after `delay_ms`, throwing for a negative value; counts itself in and out of `alive`.
asio::awaitable<std::string> task(int delay_ms, std::atomic<int>* alive) {
    ++*alive;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(delay_ms < 0 ? -delay_ms : delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
    --*alive;
    if (delay_ms < 0) throw std::runtime_error("failed after " + std::to_string(-delay_ms));
    co_return "after " + std::to_string(delay_ms);
}

TEST(TaskJoin, ValuesAndExceptionsInStartOrder) {
    struct Case {
        std::vector<int> delays;  // milliseconds; negative: the task throws then
    };
    const std::vector<Case> cases = {
        {{}},
        {{5}},
        {{40, 20, 0}},      // the last started ends first
        {{30, -10, 0, -40}},
    };
    for (const Case& c : cases) {
        std::atomic<int> alive{0};
        auto joined = run_on_threads<Joined<std::string>>(
            [&]() -> asio::awaitable<Joined<std::string>> {
                std::vector<asio::awaitable<std::string>> tasks;
                for (int delay : c.delays) tasks.push_back(task(delay, &alive));
                auto result = co_await join_in_start_order(std::move(tasks));
                // Nothing the join started may still run once it resumes.
                EXPECT_EQ(alive.load(), 0);
                co_return result;
            },
            4);
        ASSERT_EQ(joined.values.size(), c.delays.size());
        ASSERT_EQ(joined.errors.size(), c.delays.size());
        for (std::size_t i = 0; i < c.delays.size(); ++i) {
            const int delay = c.delays[i];
            if (delay < 0) {
                ASSERT_TRUE(joined.errors[i]) << i;
                try {
                    std::rethrow_exception(joined.errors[i]);
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(std::string(error.what()), "failed after " + std::to_string(-delay));
                }
            } else {
                EXPECT_FALSE(joined.errors[i]) << i;
                EXPECT_EQ(joined.values[i], "after " + std::to_string(delay));
            }
        }
    }
}

// Tasks that end at once, on four threads, joined again and again: the launch loop and the last
// completion race each other every time (under AddressSanitizer a join state freed too early shows).
asio::awaitable<std::size_t> at_once(std::size_t i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return i;
}

TEST(TaskJoin, TasksThatEndAtOnceOnSeveralThreads) {
    const std::size_t sum = run_on_threads<std::size_t>(
        []() -> asio::awaitable<std::size_t> {
            std::size_t total = 0;
            for (int round = 0; round < 2000; ++round) {
                std::vector<asio::awaitable<std::size_t>> tasks;
                for (std::size_t i = 0; i < 8; ++i) tasks.push_back(at_once(i));
                auto joined = co_await join_in_start_order(std::move(tasks));
                for (std::size_t i = 0; i < joined.values.size(); ++i) {
                    EXPECT_EQ(joined.values[i], i);
                    total += joined.values[i];
                }
            }
            co_return total;
        },
        4);
    EXPECT_EQ(sum, 2000u * 28);
}

}  // namespace
}  // namespace orinth
