// malloc_trim on the blocking pool, one request at a time.
#include "kernel/service/memory_release.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include "kernel/executor/runtime.hpp"

namespace orinth {

void release_free_memory_soon() {
    static std::atomic<bool> queued{false};
    if (queued.exchange(true)) return;
    boost::asio::post(blocking_pool(), [] {
        queued.store(false);
        // Under another allocator (jemalloc in `orinth`) this walks glibc's unused arenas only.
        ::malloc_trim(0);
    });
}

}  // namespace orinth
