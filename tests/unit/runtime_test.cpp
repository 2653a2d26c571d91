// Blocking calls handed to the pool and back, on runtimes that end right after.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "kernel/util/runtime.hpp"

namespace {

using boost::asio::awaitable;

// A server's runtime is stopped, and then destroyed, as soon as its work is done. The pool thread
// that handed the last result over must be finished with that runtime by then; AddressSanitizer
// reports a use after free if it is not.
TEST(RunBlocking, ARuntimeStoppedRightAfterTheLastResultIsNotTouchedAgain) {
    for (int round = 0; round < 3000; ++round) {
        auto runtime = std::make_unique<boost::asio::io_context>();
        auto work = boost::asio::make_work_guard(*runtime);
        std::string value;
        boost::asio::co_spawn(
            *runtime,
            [round]() -> awaitable<std::string> {
                co_return co_await orinth::run_blocking([round] { return std::to_string(round); });
            },
            [&](std::exception_ptr, std::string result) {
                value = std::move(result);
                work.reset();
                runtime->stop();
            });
        runtime->run();
        runtime.reset();
        ASSERT_EQ(value, std::to_string(round));
    }
}

TEST(RunBlocking, ResultsComeBackToRuntimesRunOnOneOrTwoThreads) {
    for (unsigned threads : {1u, 2u}) {
        for (int round = 0; round < 200; ++round) {
            auto value = orinth::run_on_threads<std::string>(
                [round]() -> awaitable<std::string> {
                    co_return co_await orinth::run_blocking([round] { return std::to_string(round); });
                },
                threads);
            ASSERT_EQ(value, std::to_string(round)) << threads << " threads";
        }
    }
}

TEST(RunBlocking, AnExceptionReachesTheAwaitingCoroutine) {
    auto message = orinth::run_on_threads<std::string>([]() -> awaitable<std::string> {
        try {
            co_await orinth::run_blocking([]() -> int { throw std::runtime_error("no network"); });
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no exception";
    });
    EXPECT_EQ(message, "no network");
}

}  // namespace
