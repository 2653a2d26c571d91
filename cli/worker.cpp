// `orinth worker --store URL`: a worker of a shared store's queue with no HTTP at all — it claims
// runs, carries them out and keeps their logs until it is told to stop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/service/retention.hpp"
#include "kernel/service/run_worker.hpp"
#include "kernel/service/service.hpp"
#include "kernel/service/store_placement.hpp"
#include "kernel/settings/config_in_force.hpp"

namespace orinth::cli {
namespace {

namespace asio = boost::asio;

struct WorkerOptions {
    std::string store;
    std::size_t runs = 0;  // 0: ORINTH_WORKER_RUNS
};

[[noreturn]] void stop(const std::string& message) {
    std::cerr << "orinth: " << message << "\n";
    throw CLI::RuntimeError(exit_error);
}

void work(const WorkerOptions& options) {
    const EngineConfig& settings = config_in_force();
    // Where the servers refuse a store (guests could write the file), a worker does too.
    if (auto placed = check_store_placement(options.store); !placed) stop("the log store cannot be used: " + placed.error());
    auto opened = open_log_store(options.store, default_memory_store_bytes);
    if (!opened) stop("cannot open the log store " + describe_log_store(options.store, default_memory_store_bytes) + ": " +
                      opened.error());
    if ((*opened)->runs() == nullptr) stop("a worker needs a shared store: sqlite:PATH or a postgresql:// URL");
    // The secrets its runs may name, read (and taken out of the environment) as every program does.
    SecretStore secrets = load_guest_access_or_exit("orinth", settings);
    auto service = std::make_shared<Service>(make_engine(settings, std::move(secrets)), *std::move(opened), ServiceTelemetry{},
                                             durable_options(settings));
    const std::size_t runs = options.runs > 0 ? options.runs : settings.worker_runs.value_or(default_worker_runs());
    if (runs == 0) stop("a worker needs at least one run at once (--runs, ORINTH_WORKER_RUNS)");

    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    auto worker = std::make_shared<RunWorker>(service, io.get_executor(), runs, stderr);
    std::cerr << sandbox::enforcement_line() << "\n"
              << "Worker " << service->owner() << ": " << runs << " runs at once from "
              << describe_log_store(options.store, default_memory_store_bytes) << "\n"
              << std::flush;
    worker->start();
    start_retention(service, io.get_executor(), Retention{settings.retention_seconds, settings.retention_runs});

    // The first SIGTERM or SIGINT stops the claims and lets the runs under way end; a second one
    // ends the process at once (their leases run out and other workers take them over).
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer drain(io);
    std::function<void()> wait_for_drain = [&] {
        if (worker->running() == 0) {
            io.stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(100));
        drain.async_wait([&](const boost::system::error_code&) { wait_for_drain(); });
    };
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        std::cerr << "Worker: stopping; " << worker->running() << " runs under way end first\n" << std::flush;
        worker->stop();
        signals.async_wait([&](const boost::system::error_code& again, int) {
            if (!again) io.stop();
        });
        wait_for_drain();
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
}

}  // namespace

void add_worker_command(CLI::App& app) {
    auto options = std::make_shared<WorkerOptions>();
    CLI::App* verb = app.add_subcommand(
        "worker", "Carry out the runs queued in a shared log store, with no HTTP server: claims runs (and runs "
                  "whose worker stopped), runs them and keeps their logs until SIGTERM.");
    verb->add_option("--store", options->store, "The shared store: sqlite:PATH or a postgresql:// URL")->required();
    verb->add_option("--runs", options->runs, "Runs at once (default ORINTH_WORKER_RUNS: one per core)");
    verb->callback([options] { work(*options); });
}

}  // namespace orinth::cli
