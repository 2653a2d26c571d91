// Spawning, feeding, draining and reaping guest child processes.
#include "kernel/executor/child_process.hpp"

#include "kernel/executor/fork_server.hpp"
#include "kernel/executor/guest_slots.hpp"
#include "kernel/executor/prestarted.hpp"
#include "kernel/executor/spawn_setup.hpp"
#include "kernel/settings/guest_settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>

extern char** environ;

namespace orinth {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: the text may or may not be placed in the buffer.
    return ::strerror_r(code, buffer, sizeof buffer);
}

// Closes a descriptor the parent still owns when the scope ends early.
struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

Result<void> make_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec, so no other child spawned meanwhile inherits this pipe and holds it open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    pipe.read_end.fd = fds[0];
    pipe.write_end.fd = fds[1];
    return {};
}

// Writing the script into a child that has already exited must fail with EPIPE, not kill the
// whole server; the children themselves get the default disposition back (see spawn_attributes).
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Owns a started child until it is reaped: if the awaiting coroutine is destroyed early (its
// runtime shut down), the child is killed and reaped here rather than left behind.
struct ChildGuard {
    pid_t pid;
    bool own_group;
    bool launcher = false;  // a guest launcher: asked to take its tree down before it is killed
    bool reaped = false;
    ChildGuard(pid_t p, bool group) : pid(p), own_group(group) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (reaped) return;
        if (launcher) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
            for (int round = 0; round < 200; ++round) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) return;
                ::usleep(10'000);
            }
        }
        ::kill(own_group ? -pid : pid, SIGKILL);
        wait_blocking(pid);
    }
    int reap() {
        int status = wait_blocking(pid);
        reaped = true;
        return status;
    }
};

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
    sandbox::GuestCell* cell;  // outlives the stopper's use: see run_child_on_strand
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

// Writes what the pipe takes at once of `prefix` then `data`, without waiting: bytes written.
std::size_t write_ahead(int fd, const std::string& prefix, const std::string& data) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    iovec pieces[2] = {{const_cast<char*>(prefix.data()), prefix.size()}, {const_cast<char*>(data.data()), data.size()}};
    ssize_t n;
    while ((n = ::writev(fd, pieces, 2)) < 0 && errno == EINTR) {
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Writes `prefix` then `data`, the first `written` bytes of the two being in the pipe already.
asio::awaitable<void> feed(stream_descriptor& stream, const std::string& prefix, const std::optional<std::string>& data,
                           std::size_t written = 0) {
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
// reused yet). Works for a process that is not our child too: a warm interpreter's cell.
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

}  // namespace

bool ChildExit::succeeded() const {
    return !timed_out && !limit && !cancelled && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

// run_child's work, on the strand run_child gives it.
asio::awaitable<Result<ChildExit>> run_child_on_strand(ChildRun run) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;

    // A guest waits for a slot first (cancellation ends the wait), then gets its cell.
    GuestSlot slot;
    std::unique_ptr<sandbox::GuestCell> cell;
    std::string program = run.program;
    std::vector<std::string> args = std::move(run.args);
    std::string interpreter;  // a guest's program, resolved
    std::optional<PrestartedGuest> ready;  // a guest started ahead, when one was waiting
    if (run.guest) {
        slot = co_await take_guest_slot(run.cancellation);
        if (!slot) {
            ChildExit cancelled;
            cancelled.cancelled = true;
            co_return cancelled;
        }
        auto found = sandbox::find_program(run.program);
        if (!found) co_return fail(found.error());
        interpreter = *found;
        if (run.ahead && run.input && run.environment.empty()) ready = take_prestarted(*found, args, run.level);
        if (ready) {
            cell = std::move(ready->cell);
        } else {
            auto opened = sandbox::GuestCell::open(run.level, std::move(run.environment), std::move(run.granted),
                                                   run.egress_port);
            if (!opened) co_return fail(opened.error());
            cell = std::move(*opened);
            auto command = cell->command(*found, args);
            program = std::move(command.first);
            args = std::move(command.second);
        }
    }

    Pipe out, err, in;
    const bool feeding = run.input.has_value();
    if (feeding) ignore_sigpipe_once();
    pid_t pid = -1;
    if (ready) {
        // Started ahead: its streams are there already, and it waits for its script.
        pid = ready->pid;
        out.read_end.fd = ready->out;
        err.read_end.fd = ready->err;
        in.write_end.fd = ready->in;
    } else {
        if (auto made = make_pipe(out); !made) co_return fail(made.error());
        if (auto made = make_pipe(err); !made) co_return fail(made.error());
        if (feeding)
            if (auto made = make_pipe(in); !made) co_return fail(made.error());
    }

    // A warm interpreter forks the guest when one can be had; its first report is the pid of the
    // guest's cell, or nothing when it died before it could fork (the guest then starts cold).
    std::optional<WarmLease> warm;
    if (run.warm && cell && feeding && !ready)
        warm = send_to_warm_python(interpreter, *cell, out.write_end.fd, err.write_end.fd, in.read_end.fd);
    stream_descriptor report_stream(executor);
    std::array<char, 64> message{};
    asio::steady_timer start_limit(executor);
    std::string prefix;
    std::size_t written_ahead = 0;
    if (warm) {
        // The script waits in the pipe while the interpreter hands the node over.
        prefix = warm_header(*cell);
        written_ahead = write_ahead(in.write_end.fd, prefix, *run.input);
        report_stream.assign(warm->release_report());
        // An interpreter that has not forked within this time is taken for hung and replaced.
        start_limit.expires_after(std::chrono::seconds(20));
        auto first = co_await (report_stream.async_read_some(asio::buffer(message), tuple_awaitable) ||
                               start_limit.async_wait(tuple_awaitable));
        if (first.index() == 0) {
            auto [ec, n] = std::get<0>(first);
            if (!ec && n > 1 && message[0] == 'P')
                pid = static_cast<pid_t>(std::atoi(std::string(message.data() + 1, n - 1).c_str()));
            // The end of the socket without a word: the interpreter died (a failed fork says so).
            if (ec || n == 0) warm->retire();
        } else {
            warm->retire();
        }
        if (pid <= 0) {
            boost::system::error_code ignored;
            report_stream.close(ignored);
            warm.reset();
            // A cold start reads a script of its own, on a pipe of its own.
            prefix.clear();
            written_ahead = 0;
            in.read_end.reset();
            in.write_end.reset();
            if (auto made = make_pipe(in); !made) co_return fail(made.error());
        }
    }

    SpawnSetup setup;
    if (feeding)
        setup.stdin_from(in.read_end.fd);
    else
        setup.stdin_from_null();
    setup.stdout_to(out.write_end.fd);
    setup.stderr_to(err.write_end.fd);
    // Always a group of its own: at its exit, or when the time limit passes, the guest's process
    // group is killed with everything still in it.
    const bool own_group = true;
    // Not a guest: the engine's own environment, with the run's additions when it has any.
    std::vector<std::string> plain_env;
    std::vector<char*> plain_env_pointers;
    if (!cell && !run.environment.empty()) {
        plain_env = sandbox::environment_with(environ, std::move(run.environment), [](std::string_view) { return false; });
        for (auto& entry : plain_env) plain_env_pointers.push_back(entry.data());
        plain_env_pointers.push_back(nullptr);
    }
    char** environment = cell ? cell->environment() : plain_env_pointers.empty() ? environ : plain_env_pointers.data();
    if (!warm && !ready)
        if (int rc = setup.spawn(pid, program, args, own_group, environment); rc != 0)
            co_return fail(os_error_text(rc));
    // A warm guest's cell is not our child: its warm interpreter reaps it once the lease is gone.
    ChildGuard guard(pid, own_group);
    guard.launcher = cell && cell->launched();
    guard.reaped = warm.has_value();

    // The child's ends belong to the child now; holding them would keep the streams from ending.
    out.write_end.reset();
    err.write_end.reset();
    in.read_end.reset();

    // Every stream lives at function scope: g++ 12 mishandles objects of nested scopes that live
    // across a suspension of the coroutine.
    stream_descriptor out_stream(executor, out.read_end.release());
    stream_descriptor err_stream(executor, err.read_end.release());
    stream_descriptor in_stream(executor);
    if (feeding) in_stream.assign(in.write_end.release());
    stream_descriptor pid_stream(executor);
    if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) pid_stream.assign(pidfd);
    auto stopper = std::make_shared<Stopper>(executor, pid, cell.get());
    if (run.timeout.count() > 0) Stopper::arm(stopper, run.timeout);
    CancelRegistration registration(run.cancellation,
                                    [stopper] { Stopper::stop(stopper, Stopper::Why::Cancel); });

    ChildExit result;
    if (cell) {
        const std::uint64_t limit = guest_settings().guest_output_bytes;
        co_await (drain_capped(out_stream, result.out, limit, stopper, run.output_budget.get()) &&
                  drain_capped(err_stream, result.err, limit, stopper, run.output_budget.get()) && feed(in_stream, prefix, run.input, written_ahead) &&
                  exited(pid_stream, pid, cell.get(), stopper));
    } else {
        co_await (drain(out_stream, result.out) && drain(err_stream, result.err) && feed(in_stream, prefix, run.input) &&
                  exited(pid_stream, pid, nullptr, stopper));
    }
    stopper->finish();
    if (warm) {
        // The node's end: written by its cell before the cell exits, or by the warm interpreter as
        // soon as it sees the node's process end. Nothing at all: the interpreter (or the cell, when
        // the node was stopped) was killed.
        start_limit.expires_after(std::chrono::seconds(10));
        auto end = co_await (report_stream.async_read_some(asio::buffer(message), tuple_awaitable) ||
                             start_limit.async_wait(tuple_awaitable));
        std::size_t n = 0;
        if (end.index() == 0) {
            auto [ec, got] = std::get<0>(end);
            if (!ec) n = got;
        }
        const bool stopped = stopper->timed_out || stopper->cancelled || stopper->limit;
        if (n > 1 && message[0] == 'S')
            result.wait_status = std::atoi(std::string(message.data() + 1, n - 1).c_str());
        else if (stopped && (n == 0 || message[0] != 'D'))
            result.wait_status = SIGKILL;
        else
            co_return fail("the warm Python interpreter ended while the node ran");
    } else {
        result.wait_status = guard.reap();
    }
    result.timed_out = stopper->timed_out;
    result.cancelled = stopper->cancelled;
    result.limit = stopper->limit;
    // A memory limit shows only afterwards, in the cgroup's count of OOM kills.
    if (cell && !result.limit && !result.timed_out && !result.cancelled) result.limit = cell->limit_hit();
    co_return result;
}

}  // namespace

asio::awaitable<Result<ChildExit>> run_child(ChildRun run) {
    // A child's streams, exit and timers are waited for together through awaitable operators,
    // whose groups must not complete on two threads at once: each child runs on a strand of its
    // own (children of nodes that run at the same time still run side by side).
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(executor), run_child_on_strand(std::move(run)),
                                      asio::use_awaitable);
}

}  // namespace orinth
