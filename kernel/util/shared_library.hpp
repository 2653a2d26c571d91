// Libraries loaded on first use rather than linked: what a library's dependency tree costs at every
// process start is paid only by the processes that use it.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace orinth {

// Binds one function of an open library to `target`; false when the library has none of that name.
template <class F>
bool bind_symbol(void* library, const char* name, F& target) {
    void* symbol = ::dlsym(library, name);
    target = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

// The table of a library's functions, `Api`, loaded once per process (the first call opens the
// library by its soname and fills the table with `bind(library, api)`, which binds each function
// and may initialise the library; every call after it gets the same answer). Null when the library
// cannot be opened or `bind` fails, with "<label> could not be loaded: <why>" in `error`. Each
// `bind` (a lambda of its own at each call site) has its own table.
template <class Api, class Bind>
const Api* load_library(const char* soname, std::string_view label, Bind bind, std::string& error) {
    static std::string load_error;
    static const Api* api = [&]() -> const Api* {
        void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = ::dlerror();
            load_error = std::string(label) + " could not be loaded: " + (reason ? reason : "unknown reason");
            return nullptr;
        }
        static Api loaded{};
        if (!bind(library, loaded)) {
            load_error = std::string(label) + " could not be loaded: a function is missing";
            return nullptr;
        }
        return &loaded;
    }();
    if (api == nullptr) error = load_error;
    return api;
}

}  // namespace orinth
