// Running one child: a guest's slot and cell, the way its process starts, then its supervision.
#include "kernel/guest/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "kernel/guest/cold_start.hpp"
#include "kernel/guest/guest_slots.hpp"
#include "kernel/guest/prestarted.hpp"
#include "kernel/guest/supervision.hpp"
#include "kernel/guest/warm_start.hpp"

extern char** environ;

namespace orinth {
namespace {

namespace asio = boost::asio;

// A child that is no guest: the engine's own environment, with the run's additions when it has any.
Result<StartedChild> start_plain(ChildRun& run) {
    if (run.environment.empty()) return start_cold(run.program, run.args, environ, run.input.has_value());
    std::vector<std::string> env =
        sandbox::environment_with(environ, std::move(run.environment), [](std::string_view) { return false; });
    std::vector<char*> pointers;
    for (auto& entry : env) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return start_cold(run.program, run.args, pointers.data(), run.input.has_value());
}

// run_child's work, on the strand run_child gives it.
asio::awaitable<Result<ChildExit>> run_child_on_strand(ChildRun run) {
    if (!run.guest) {
        auto started = start_plain(run);
        if (!started) co_return fail(started.error());
        StartedChild child = std::move(*started);
        co_return co_await supervise(std::move(child), nullptr, run);
    }

    // A guest waits for a slot first (cancellation ends the wait), then gets its cell and its
    // process: one started ahead when one waits, else one forked by a warm interpreter, else a
    // launcher spawned now.
    if (run.slots == nullptr) co_return fail("a guest needs the guest slots of its engine");
    GuestSlot slot = co_await run.slots->take(run.cancellation);
    if (!slot) {
        ChildExit cancelled;
        cancelled.cancelled = true;
        co_return cancelled;
    }
    auto found = sandbox::find_program(run.program);
    if (!found) co_return fail(found.error());
    std::unique_ptr<sandbox::GuestCell> cell;
    std::optional<StartedChild> child;
    if (run.ahead && run.input && run.environment.empty()) {
        if (auto ready = take_prestarted(*found, run.args, run.level)) {
            cell = std::move(ready->cell);
            child.emplace(std::move(ready->process));
        }
    }
    if (!cell) {
        auto opened = sandbox::GuestCell::open(run.level, std::move(run.environment), std::move(run.granted),
                                               run.egress_port);
        if (!opened) co_return fail(opened.error());
        cell = std::move(*opened);
    }
    if (!child && run.warm && run.input) {
        auto handed = co_await start_warm_python(*found, *cell, *run.input);
        if (handed) child.emplace(std::move(*handed));
    }
    if (!child) {
        // A cold start reads its script on standard input.
        auto [program, args] = cell->command(*found, run.args);
        auto started = start_cold(program, args, cell->environment(), run.input.has_value());
        if (!started) co_return fail(started.error());
        child.emplace(std::move(*started));
        child->launcher = cell->launched();
    }
    StartedChild process = std::move(*child);
    child.reset();
    co_return co_await supervise(std::move(process), cell.get(), run);
}

}  // namespace

bool ChildExit::succeeded() const {
    return !timed_out && !limit && !cancelled && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

asio::awaitable<Result<ChildExit>> run_child(ChildRun run) {
    // A child's streams, exit and timers are waited for together through awaitable operators,
    // whose groups must not complete on two threads at once: each child runs on a strand of its
    // own (children of nodes that run at the same time still run side by side).
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(executor), run_child_on_strand(std::move(run)),
                                      asio::use_awaitable);
}

}  // namespace orinth
