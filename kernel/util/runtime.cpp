// The pool that carries the engine's blocking calls.
#include "kernel/util/runtime.hpp"

namespace orinth {

boost::asio::thread_pool& blocking_pool() {
    // Healing calls of concurrent nodes each hold one thread for a whole HTTPS exchange; a few
    // threads keep them from queueing behind one another without costing anything when idle.
    static boost::asio::thread_pool pool(8);
    return pool;
}

}  // namespace orinth
