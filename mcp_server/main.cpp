// orinth_mcp: the MCP server process — runtime, banner, the stdio loop, exit status 0 at the end.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "kernel/executor/node_access.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/service/service.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/settings/secret_environment.hpp"
#include "mcp_server/stdio_loop.hpp"
#include "kernel/util/server_allocator.hpp"

namespace {

// A handler, not SIG_IGN: a host that closes our stdout must give EPIPE on write instead of
// killing the server, and guest programs (which get default dispositions back across exec for
// handled signals, but keep ignored ones) must still see SIGPIPE normally.
extern "C" void ignore_signal(int) {}

}  // namespace

extern char** environ;

int main() {
    namespace asio = boost::asio;
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    // The environment is read here, once: every part of the engine takes its settings from the
    // configuration.
    const orinth::Environment environment = orinth::environment_of(environ);
    orinth::put_config_in_force(orinth::load_engine_config_or_exit("orinth_mcp", orinth::Program::mcp, environment));
    const orinth::EngineConfig& settings = orinth::config_in_force();

    std::unique_ptr<asio::io_context> runtime;
    // One more than the cores: the reading of standard input blocks one of them.
    unsigned workers = std::max(2u, std::thread::hardware_concurrency()) + 1;
    try {
        runtime = std::make_unique<asio::io_context>(static_cast<int>(workers));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 1;
    }

    orinth::SecretStore secrets = orinth::load_guest_access_or_exit("orinth_mcp", settings);
    orinth::keep_secrets_out_of_environment(settings);
    std::fputs("Orinth MCP Server v0.2 starting...\n", stderr);
    std::fprintf(stderr, "%s\n", orinth::sandbox::enforcement_line().c_str());
    if (auto support = orinth::sandbox::required_support(); !support) {
        std::fprintf(stderr, "orinth_mcp: ORINTH_SANDBOX=require: %s\n", support.error().c_str());
        return 2;
    }
    std::fflush(stderr);

    auto tracing = orinth::read_tracing_settings(environment, "orinth_mcp");
    if (!tracing) {
        std::fprintf(stderr, "orinth_mcp: invalid setting %s\n", tracing.error().c_str());
        return 2;
    }
    std::shared_ptr<orinth::Tracer> tracer;
    if (*tracing) tracer = std::make_shared<orinth::Tracer>(**std::move(tracing), nullptr);
    // The engine every execution of this server runs on, made from the configuration once.
    auto service = orinth::start_service_or_exit("orinth_mcp", orinth::make_engine(settings, std::move(secrets)),
                                                 {nullptr, tracer});
    auto work = asio::make_work_guard(*runtime);
    // Every thread has started before the first line is read: a request is never answered while
    // the server is still starting, when a limit set from outside could fail a thread's start.
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed starting the Runtime's threads: %s\n", error.what());
        work.reset();
        runtime->stop();
        for (auto& thread : threads) thread.join();
        return 1;
    }
    asio::co_spawn(*runtime, orinth::mcp::run_stdio_loop(std::move(service), settings.mcp_max_line_bytes,
                                                                settings.mcp_result_bytes),
                   [&](std::exception_ptr failure) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               std::fprintf(stderr, "orinth_mcp: %s\n", error.what());
                           } catch (...) {
                           }
                       }
                       work.reset();
                       runtime->stop();
                   });

    runtime->run();
    for (auto& thread : threads) thread.join();
    runtime.reset();
    return 0;
}
