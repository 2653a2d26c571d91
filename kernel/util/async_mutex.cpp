// The asynchronous mutex of the log store.
#include "kernel/util/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace orinth {

AsyncMutex::AsyncMutex(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

AsyncMutex::Guard::~Guard() {
    if (mutex_) mutex_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    // The slot always holds our token here, so this never finds it empty.
    slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace orinth
