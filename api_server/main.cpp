// orinth_api: the HTTP server. Start-up: runtime, store, routes, settings, banner, bind, serve.
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_server/api_state.hpp"
#include "api_server/listener.hpp"
#include "api_server/router.hpp"
#include "api_server/settings.hpp"

namespace {

void print_banner(const std::string& address) {
    std::string text = "=== Orinth API Server v0.2 ===\n"
                       "Listening on http://" + address + "\n"
                       "\n"
                       "Endpoints:\n"
                       "  GET  /health    \u2014 Server status\n"
                       "  GET  /grammar   \u2014 Orinth syntax reference (for LLMs)\n"
                       "  POST /validate  \u2014 Validate .orn code\n"
                       "  POST /execute   \u2014 Execute .orn code\n"
                       "  POST /inspect   \u2014 Inspect execution log\n"
                       "  GET  /ui        \u2014 Orinth Lens DAG visualizer\n";
    std::fputs(text.c_str(), stdout);
    // Out before the bind, so whoever started us sees it even when binding fails.
    std::fflush(stdout);
}

unsigned worker_count() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores < 2 ? 2 : cores;
}

}  // namespace

int main() {
    // A reader of our standard output that goes away must not kill the server with SIGPIPE;
    // sockets are written without signals anyway.
    std::signal(SIGPIPE, SIG_IGN);

    const unsigned workers = worker_count();
    std::optional<boost::asio::io_context> context;
    try {
        context.emplace(static_cast<int>(workers));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 1;
    }

    orinth::ApiState state(context->get_executor());
    auto settings = orinth::ServerSettings::from_environment();
    auto router = std::make_shared<const orinth::Router>(state, context->get_executor(), settings.api_token);
    const std::string address = settings.bind_address();
    print_banner(address);

    auto listener = orinth::bind_listener(*context, address);
    if (!listener) {
        std::fprintf(stderr, "Failed to bind %s: %s\n", address.c_str(), listener.error().c_str());
        return 1;
    }
    orinth::start_accepting(*context, *std::move(listener), router);

    try {
        std::vector<std::thread> threads;
        threads.reserve(workers - 1);
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { context->run(); });
        context->run();
        for (auto& thread : threads) thread.join();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Server error: %s\n", error.what());
        return 1;
    }
    return 0;
}
