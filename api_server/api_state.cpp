// The log store: a map behind an asynchronous mutex.
#include "api_server/api_state.hpp"

namespace orinth {

ApiState::ApiState(boost::asio::any_io_executor executor)
    : store_(std::make_shared<Store>(std::move(executor))) {}

boost::asio::awaitable<void> ApiState::insert(std::string execution_id, ExecutionLog log) const {
    // The coroutine takes its own reference to the store, so the mutex and the map outlive the
    // wait for the lock even if this handle is destroyed meanwhile. The guard is declared later
    // and so is released before that reference.
    auto store = store_;
    auto guard = co_await store->mutex.lock();
    store->logs.insert_or_assign(std::move(execution_id), std::move(log));
}

boost::asio::awaitable<std::optional<Json>> ApiState::lookup(
    std::string execution_id, std::function<Json(const ExecutionLog&)> convert) const {
    auto store = store_;
    auto guard = co_await store->mutex.lock();
    auto found = store->logs.find(execution_id);
    if (found == store->logs.end()) co_return std::nullopt;
    co_return convert(found->second);
}

}  // namespace orinth
