// orinth_api: the HTTP server. Start-up: runtime, store, routes, settings, banner, bind, serve.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <curl/curl.h>
#include <thread>
#include <vector>

#include "api_server/listener.hpp"
#include "api_server/router.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/service/retention.hpp"
#include "kernel/service/run_worker.hpp"
#include "kernel/service/service.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/settings/secret_environment.hpp"
#include "kernel/util/server_allocator.hpp"


namespace {

void print_banner(const std::string& address, bool authentication) {
    std::string text = "=== Orinth API Server v0.2 ===\n"
                       "Listening on http://" + address + "\n" +
                       (authentication ? "Authentication: bearer token required (ORINTH_API_TOKEN)\n"
                                       : "Authentication: off (set ORINTH_API_TOKEN to require a token)\n"
                                         "Without a token, programs run and logs are read only for clients on "
                                         "this machine (loopback, this server's own pages)\n") +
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

// Threads of the transport runtime. On a small machine one: the clients share its cores, and a
// second thread only adds hand-offs. On a larger one a quarter of the cores (at most four): one
// thread's reading, routing and writing is what caps the request rate there, and each connection
// is on a strand of its own, so any thread may serve it.
unsigned transport_count() {
    unsigned quarter = std::thread::hardware_concurrency() / 4;
    return quarter < 1 ? 1 : quarter > 4 ? 4 : quarter;
}

// The streams' own cap stays below the connections actually served, so that streams alone never
// leave other requests without a connection.
orinth::EventStreamLimits event_stream_limits(const orinth::EngineConfig& settings, std::size_t max_connections) {
    orinth::EventStreamLimits limits = orinth::default_event_stream_limits(max_connections);
    if (settings.max_event_streams) {
        limits.total = std::max<std::size_t>(1, std::min(*settings.max_event_streams, max_connections - 1));
        limits.per_client = std::max<std::size_t>(1, limits.total / 2);
    }
    if (settings.max_event_streams_per_client)
        limits.per_client = std::min(*settings.max_event_streams_per_client, limits.total);
    return limits;
}

}  // namespace

extern char** environ;

int main() {
    // A reader of our standard output that goes away must not kill the server with SIGPIPE;
    // sockets are written without signals anyway.
    std::signal(SIGPIPE, SIG_IGN);
    // The environment is read here, once: every part of the engine takes its settings from the
    // configuration.
    const orinth::Environment environment = orinth::environment_of(environ);
    orinth::put_config_in_force(orinth::load_engine_config_or_exit("orinth_api", orinth::Program::api, environment));
    const orinth::EngineConfig& settings = orinth::config_in_force();
    orinth::SecretStore secrets = orinth::load_guest_access_or_exit("orinth_api", settings);
    orinth::keep_secrets_out_of_environment(settings);
    std::fprintf(stderr, "%s\n", orinth::sandbox::enforcement_line().c_str());
    if (auto support = orinth::sandbox::required_support(); !support) {
        std::fprintf(stderr, "orinth_api: ORINTH_SANDBOX=require: %s\n", support.error().c_str());
        return 2;
    }

    // Two runtimes: the transport accepts connections, reads requests and writes answers (and so
    // answers /health at once); the compute runtime parses, evaluates and executes.
    const unsigned workers = worker_count();
    const unsigned transports = transport_count();
    std::optional<boost::asio::io_context> context;
    std::optional<boost::asio::io_context> compute;
    try {
        context.emplace(static_cast<int>(transports));
        compute.emplace(static_cast<int>(workers));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 1;
    }

    // The compute runtime's reactor (its epoll, event and timer descriptors) is made now, not by
    // the first execution: the server's descriptor count stays level from the start.
    { boost::asio::steady_timer warm_up(*compute); }

    // The server's counters: owned here, handed to the service and, through it, to the routers.
    auto metrics = std::make_shared<orinth::Metrics>();
    auto tracing = orinth::read_tracing_settings(environment, "orinth_api");
    if (!tracing) {
        std::fprintf(stderr, "orinth_api: invalid setting %s\n", tracing.error().c_str());
        return 2;
    }
    std::shared_ptr<orinth::Tracer> tracer;
    if (*tracing) tracer = std::make_shared<orinth::Tracer>(**std::move(tracing), metrics);
    // The engine every execution of this server runs on, made from the configuration once.
    auto service = orinth::start_service_or_exit("orinth_api", orinth::make_engine(settings, std::move(secrets)),
                                                 {metrics, tracer});
    orinth::McpOptions mcp_options{settings.mcp_result_bytes, nullptr};
    if (settings.oauth_issuer) {
        if (!settings.oauth_audience) {
            std::fprintf(stderr, "orinth_api: ORINTH_OAUTH_AUDIENCE: must be set with ORINTH_OAUTH_ISSUER\n");
            return 2;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);
        mcp_options.access_tokens = std::make_shared<orinth::AccessTokens>(orinth::OAuthSettings{
            *settings.oauth_issuer, *settings.oauth_audience, orinth::split_scopes(settings.oauth_scope),
            settings.oauth_jwks_url});
        // Keys that cannot be had now are fetched again when the first token comes.
        if (auto keys = mcp_options.access_tokens->refresh_keys(false); !keys) {
            std::fprintf(stderr, "orinth_api: OAuth keys not loaded yet: %s\n", keys.error().c_str());
        }
    }
    // On a shared store this instance is also a worker of the store's queue, unless told to serve only.
    std::shared_ptr<orinth::RunWorker> worker;
    const std::size_t worker_runs = settings.worker_runs.value_or(orinth::default_worker_runs());
    if (service->run_table() && worker_runs > 0) {
        worker = std::make_shared<orinth::RunWorker>(service, compute->get_executor(), worker_runs, stdout);
        worker->start();
    }
    orinth::start_retention(service, compute->get_executor(),
                            orinth::Retention{settings.retention_seconds, settings.retention_runs});
    orinth::ListenerLimits limits;
    limits.max_connections = settings.max_connections;
    limits.session.header_timeout = std::chrono::seconds(settings.header_timeout_seconds);
    limits.session.body_timeout = std::chrono::seconds(settings.body_timeout_seconds);
    limits = orinth::fit_to_descriptor_limit(limits);
    auto router = std::make_shared<const orinth::Router>(service, compute->get_executor(), settings.api_token,
                                                         false, mcp_options, settings.host,
                                                         event_stream_limits(settings, limits.max_connections));
    const std::string address = settings.bind_address();
    print_banner(address, settings.api_token.has_value());

    auto listener = orinth::bind_listener(*context, address);
    if (!listener) {
        std::fprintf(stderr, "Failed to bind %s: %s\n", address.c_str(), listener.error().c_str());
        return 1;
    }
    if (settings.metrics_address) {
        auto metrics_listener = orinth::bind_listener(*context, *settings.metrics_address);
        if (!metrics_listener) {
            std::fprintf(stderr, "Failed to bind %s (ORINTH_METRICS_ADDRESS): %s\n", settings.metrics_address->c_str(),
                         metrics_listener.error().c_str());
            return 1;
        }
        auto metrics_router = std::make_shared<const orinth::Router>(service, compute->get_executor(), std::nullopt, true);
        orinth::ListenerLimits metrics_limits = limits;
        metrics_limits.max_connections = 16;
        orinth::start_accepting(*context, *std::move(metrics_listener), metrics_router, metrics_limits);
    }
    orinth::start_accepting(*context, *std::move(listener), router, limits);

    try {
        // The compute runtime has no work of its own between requests: keep its threads waiting.
        auto keep = boost::asio::make_work_guard(*compute);
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&] { compute->run(); });
        std::vector<std::thread> transport;
        transport.reserve(transports - 1);
        for (unsigned i = 1; i < transports; ++i) transport.emplace_back([&] { context->run(); });
        context->run();
        for (auto& thread : transport) thread.join();
        keep.reset();
        compute->stop();
        for (auto& thread : threads) thread.join();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Server error: %s\n", error.what());
        return 1;
    }
    return 0;
}
