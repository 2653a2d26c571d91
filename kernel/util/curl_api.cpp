// Loading libcurl once per process and binding the functions its clients use.
#include "kernel/util/curl_api.hpp"

#include <cstdlib>

#include "kernel/util/runtime.hpp"
#include "kernel/util/shared_library.hpp"

namespace orinth {
namespace {

// Ends the blocking pool's threads at process exit, before the TLS library's own exit handler.
// OpenSSL (loaded with libcurl) frees a thread's error state when that thread ends; its exit
// handler, registered during curl_global_init, switches that off. Exit handlers run last-first, so
// one registered after curl_global_init lets the pool threads end, and free their state, first.
void end_blocking_pool_at_exit() {
    blocking_pool().stop();
    blocking_pool().join();
}

}  // namespace

const CurlApi* curl_api(std::string& error) {
    return load_library<CurlApi>("libcurl.so.4", "libcurl", [](void* library, CurlApi& api) {
        bool ok = bind_symbol(library, "curl_global_init", api.global_init) &&
                  bind_symbol(library, "curl_easy_init", api.easy_init) &&
                  bind_symbol(library, "curl_easy_setopt", api.easy_setopt) &&
                  bind_symbol(library, "curl_easy_perform", api.easy_perform) &&
                  bind_symbol(library, "curl_easy_getinfo", api.easy_getinfo) &&
                  bind_symbol(library, "curl_easy_cleanup", api.easy_cleanup) &&
                  bind_symbol(library, "curl_easy_strerror", api.easy_strerror) &&
                  bind_symbol(library, "curl_slist_append", api.slist_append) &&
                  bind_symbol(library, "curl_slist_free_all", api.slist_free_all);
        if (!ok) return false;
        // Once per process, before any handle exists (it is not thread-safe itself).
        api.global_init(CURL_GLOBAL_DEFAULT);
        std::atexit(end_blocking_pool_at_exit);
        return true;
    }, error);
}

}  // namespace orinth
