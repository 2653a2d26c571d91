// An asynchronous mutex: a coroutine that waits for it gives its worker thread back until it is free.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace orinth {

// Built on a one-slot channel: taking the lock puts a token into the slot (waiting while it is
// full), releasing takes the token out, which lets the longest waiter in. Waiters are served in
// arrival order.
class AsyncMutex {
public:
    explicit AsyncMutex(boost::asio::any_io_executor executor);
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Releases the lock when it goes out of scope.
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        AsyncMutex* mutex_;
    };

    boost::asio::awaitable<Guard> lock();

private:
    void unlock();

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace orinth
