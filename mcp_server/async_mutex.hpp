// AsyncMutex: a lock that suspends a coroutine instead of blocking its worker thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orinth {

// A channel with room for one message is a lock: sending takes the one slot (and waits while it
// is taken), receiving gives it back. The concurrent channel is itself thread-safe, so waiters may
// sit on any worker thread.
class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

    // Releases the lock when it goes out of scope.
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    boost::asio::awaitable<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() {
        slot_.try_receive([](boost::system::error_code) {});
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace orinth
