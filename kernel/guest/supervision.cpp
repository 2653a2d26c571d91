// Supervision of a started child: feeding, draining, limits, the end and the status.
#include "kernel/guest/supervision.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kernel/sandbox/cell_protocol.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How long the end of a warm node waits for its report once its process has gone.
constexpr auto end_report_limit = std::chrono::seconds(10);

// Ends a running child early: at the time limit, at a resource limit, on cancellation. The first
// reason wins. A contained guest's launcher gets SIGTERM (it takes its whole tree down, escapes
// included) and the guest's cgroups are emptied; a launcher that has not gone two seconds later is
// killed with its group. A plain child's group is killed at once. The child is reaped only after
// `finish`, so its pid (the group id) cannot be reused while a signal may still be sent.
struct Stopper {
    Stopper(const asio::any_io_executor& executor, pid_t child, sandbox::GuestCell* guest_cell)
        : timer(executor), grace(executor), pid(child), cell(guest_cell) {}
    asio::steady_timer timer;
    asio::steady_timer grace;
    pid_t pid;
    sandbox::GuestCell* cell;  // outlives the stopper's use: see supervise
    std::mutex mutex;
    bool finished = false;
    bool timed_out = false;
    bool cancelled = false;
    std::optional<std::string> limit;

    enum class Why { Timeout, Limit, Cancel };

    static void stop(const std::shared_ptr<Stopper>& self, Why why, std::string limit_text = {}) {
        std::lock_guard lock(self->mutex);
        if (self->finished || self->timed_out || self->cancelled || self->limit) return;
        if (why == Why::Timeout) self->timed_out = true;
        if (why == Why::Cancel) self->cancelled = true;
        if (why == Why::Limit) self->limit = std::move(limit_text);
        if (self->cell == nullptr || !self->cell->launched()) {
            ::kill(-self->pid, SIGKILL);
            return;
        }
        ::kill(self->pid, SIGCONT);
        ::kill(self->pid, SIGTERM);
        self->cell->kill_tree();
        self->grace.expires_after(std::chrono::seconds(2));
        self->grace.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;
            std::lock_guard lock(self->mutex);
            if (!self->finished) ::kill(-self->pid, SIGKILL);
        });
    }
    static void arm(const std::shared_ptr<Stopper>& self, std::chrono::milliseconds limit) {
        self->timer.expires_after(limit);
        self->timer.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) stop(self, Why::Timeout);
        });
    }
    bool stopped() {
        std::lock_guard lock(mutex);
        return timed_out || cancelled || limit;
    }
    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        timer.cancel();
        grace.cancel();
    }
};

asio::awaitable<void> drain(stream_descriptor& stream, std::string& sink) {
    // Reads until end of file (or any error, which ends the stream just the same).
    co_await asio::async_read(stream, asio::dynamic_buffer(sink), tuple_awaitable);
}

// Reads until end of file, keeping at most `limit` bytes: beyond it the guest is stopped and the
// rest is read and dropped, so the server's memory never grows with what a guest prints.
asio::awaitable<void> drain_capped(stream_descriptor& stream, std::string& sink, std::uint64_t limit,
                                   std::shared_ptr<Stopper> stopper, OutputBudget* budget) {
    std::array<char, 65536> chunk;
    bool over = false;
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (n > 0 && !over) {
            if (sink.size() + n > limit) {
                over = true;
                Stopper::stop(stopper, Stopper::Why::Limit,
                              "output limit (" + std::to_string(limit) + " bytes per stream, ORINTH_GUEST_OUTPUT_BYTES)");
            } else if (budget && !budget->take(n)) {
                over = true;
                Stopper::stop(stopper, Stopper::Why::Limit,
                              "execution output limit (" + std::to_string(budget->total()) +
                                  " bytes for all nodes together, ORINTH_EXECUTION_OUTPUT_BYTES)");
            } else {
                sink.append(chunk.data(), n);
            }
        }
        if (ec) co_return;
    }
}

// Writes `prefix` then `data`, the first `written` bytes of the two being in the pipe already.
asio::awaitable<void> feed(stream_descriptor& stream, const std::string& prefix, const std::optional<std::string>& data,
                           std::size_t written) {
    if (!stream.is_open() || !data) co_return;
    // A child that exits without reading everything makes this fail with EPIPE; its exit status
    // tells the rest.
    const std::size_t of_prefix = std::min(written, prefix.size());
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix) + of_prefix,
                                                    asio::buffer(*data) + (written - of_prefix)};
    co_await asio::async_write(stream, buffers, tuple_awaitable);
    boost::system::error_code ignored;
    stream.close(ignored);
}

// Whether the process behind `pidfd` has exited (it stays unreaped either way, so its pid is not
// reused yet). Works for a process that is not our child too: a warm interpreter's node.
bool has_exited(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    while (::poll(&entry, 1, 0) < 0 && errno == EINTR) {
    }
    return (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

asio::awaitable<void> exited(stream_descriptor& pidfd, pid_t group, sandbox::GuestCell* cell,
                             std::shared_ptr<Stopper> stopper) {
    // A pidfd becomes readable when the process exits; it stays a zombie until waitpid, so its
    // pid (the group id) is not reused yet. Whatever it left running in its group (a background
    // job that still holds the output pipes) is killed, so the streams end and nothing stays.
    // Without a pidfd (no kernel support) the end of both output streams stands for the exit.
    if (!pidfd.is_open()) co_return;
    // A guest with cgroup limits is looked at now and then while it runs: a tree at its process
    // limit (a fork bomb) is ended at once rather than left to spin at the limit.
    const bool watched = cell != nullptr && cell->watchable();
    asio::steady_timer watch(pidfd.get_executor());
    if (watched) {
        using namespace asio::experimental::awaitable_operators;
        while (!has_exited(pidfd.native_handle())) {
            watch.expires_after(std::chrono::milliseconds(200));
            co_await (pidfd.async_wait(stream_descriptor::wait_read, tuple_awaitable) ||
                      watch.async_wait(tuple_awaitable));
            if (auto hit = cell->limit_hit()) Stopper::stop(stopper, Stopper::Why::Limit, *hit);
        }
    } else {
        co_await pidfd.async_wait(stream_descriptor::wait_read, tuple_awaitable);
    }
    // A wake-up is only a hint: the reactor can hand this registration an event gathered for a
    // descriptor that was closed meanwhile. Until the exit is confirmed the watch goes on, checked
    // again now and then in case the real event came between the check and the new wait.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer recheck(pidfd.get_executor());
    while (!has_exited(pidfd.native_handle())) {
        recheck.expires_after(std::chrono::milliseconds(100));
        co_await (pidfd.async_wait(stream_descriptor::wait_read, tuple_awaitable) ||
                  recheck.async_wait(tuple_awaitable));
    }
    ::kill(-group, SIGKILL);
    // The launcher has reaped its tree; a launcher killed from inside (possible at L4) leaves
    // the rest to its cgroups.
    if (cell != nullptr) cell->kill_tree();
}

// A warm node's end: reported by its cell before the cell exits, or by the warm interpreter as
// soon as it sees the node's process end. Nothing at all: the interpreter (or the cell, when the
// node was stopped) was killed.
asio::awaitable<Result<int>> reported_end(stream_descriptor& report, bool stopped) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(report.get_executor(), end_report_limit);
    std::array<char, cell_protocol::report_capacity> message{};
    auto end = co_await (report.async_read_some(asio::buffer(message), tuple_awaitable) ||
                         limit.async_wait(tuple_awaitable));
    std::optional<cell_protocol::Report> got;
    if (end.index() == 0) {
        auto [ec, n] = std::get<0>(end);
        if (!ec) got = cell_protocol::read_report(std::string_view(message.data(), n));
    }
    if (got && got->kind == cell_protocol::ReportKind::Ended) co_return static_cast<int>(got->number);
    if (stopped && (!got || got->kind != cell_protocol::ReportKind::Died)) co_return SIGKILL;
    co_return fail("the warm Python interpreter ended while the node ran");
}

}  // namespace

asio::awaitable<Result<ChildExit>> supervise(StartedChild child, sandbox::GuestCell* cell, const ChildRun& run) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // Every stream lives at function scope: g++ 12 mishandles objects of nested scopes that live
    // across a suspension of the coroutine.
    stream_descriptor out_stream(executor, child.out.release());
    stream_descriptor err_stream(executor, child.err.release());
    stream_descriptor in_stream(executor);
    if (child.in.valid()) in_stream.assign(child.in.release());
    stream_descriptor report_stream(executor);
    if (child.report.valid()) report_stream.assign(child.report.release());
    stream_descriptor pid_stream(executor);
    if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)); pidfd >= 0) pid_stream.assign(pidfd);
    auto stopper = std::make_shared<Stopper>(executor, child.pid, cell);
    if (run.timeout.count() > 0) Stopper::arm(stopper, run.timeout);
    // The action does not keep the stopper: a cancel that has taken the action out runs it on its
    // own thread, and that thread's copy must not be what ends the stopper's timers once this
    // run (and perhaps its io_context) is gone.
    CancelRegistration registration(run.cancellation, [weak = std::weak_ptr<Stopper>(stopper)] {
        if (auto held = weak.lock()) Stopper::stop(held, Stopper::Why::Cancel);
    });

    ChildExit result;
    if (cell) {
        const std::uint64_t limit = run.output_limit;
        co_await (drain_capped(out_stream, result.out, limit, stopper, run.output_budget.get()) &&
                  drain_capped(err_stream, result.err, limit, stopper, run.output_budget.get()) &&
                  feed(in_stream, child.prefix, run.input, child.written_ahead) &&
                  exited(pid_stream, child.pid, cell, stopper));
    } else {
        co_await (drain(out_stream, result.out) && drain(err_stream, result.err) &&
                  feed(in_stream, child.prefix, run.input, child.written_ahead) &&
                  exited(pid_stream, child.pid, nullptr, stopper));
    }
    stopper->finish();
    if (child.ours()) {
        result.wait_status = child.reap();
    } else {
        auto status = co_await reported_end(report_stream, stopper->stopped());
        if (!status) co_return fail(status.error());
        result.wait_status = *status;
    }
    result.timed_out = stopper->timed_out;
    result.cancelled = stopper->cancelled;
    result.limit = stopper->limit;
    // A memory limit shows only afterwards, in the cgroup's count of OOM kills.
    if (cell && !result.limit && !result.timed_out && !result.cancelled) result.limit = cell->limit_hit();
    co_return result;
}

}  // namespace orinth
