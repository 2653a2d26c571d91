// A small pool of database connections shared by the threads that call a store.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

// Hands out at most `max` connections at once, opening them on demand with `open`; a caller beyond
// that waits for one to come back. A lease gives its connection back when it ends unless `discard`
// was called (a broken connection is closed and a fresh one opened next time).
template <class Connection>
class ConnectionPool {
public:
    using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

    ConnectionPool(std::size_t max, Opener open) : max_(max), open_(std::move(open)) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {
            other.pool_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_ != nullptr) pool_->give_back(std::move(connection_));
        }
        Connection& operator*() const { return *connection_; }
        Connection* operator->() const { return connection_.get(); }
        void discard() { connection_.reset(); }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Connection> connection_;
    };

    Result<Lease> acquire() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !idle_.empty() || open_count_ < max_; });
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(connection));
        }
        ++open_count_;
        lock.unlock();
        auto opened = open_();
        if (!opened) {
            lock.lock();
            --open_count_;
            ready_.notify_one();
            return fail(opened.error());
        }
        return Lease(this, std::move(*opened));
    }

    // Closes every idle connection: after one was found broken, the others (to the same server
    // that went away) are as good as broken too.
    void discard_idle() {
        std::vector<std::unique_ptr<Connection>> dropped;
        {
            std::lock_guard lock(mutex_);
            open_count_ -= idle_.size();
            dropped.swap(idle_);
            ready_.notify_all();
        }
    }

private:
    void give_back(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(mutex_);
        if (connection) {
            idle_.push_back(std::move(connection));
        } else {
            --open_count_;
        }
        ready_.notify_one();
    }

    const std::size_t max_;
    Opener open_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_count_ = 0;
};

}  // namespace orinth
