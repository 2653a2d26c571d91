// Libraries loaded on first use rather than linked: what a library's dependency tree costs at every
// process start is paid only by the processes that use it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace orinth {

// Opens a library by its file name (its soname); null with the reason in `error` when it cannot.
inline void* open_shared_library(const char* soname, std::string& error) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        error = reason ? reason : "unknown reason";
    }
    return library;
}

// Binds one function of an open library to `target`; false when the library has none of that name.
template <class F>
bool bind_symbol(void* library, const char* name, F& target) {
    void* symbol = ::dlsym(library, name);
    target = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

}  // namespace orinth
