// Killing and reaping a started child of ours that its supervision left behind.
#include "kernel/guest/started_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orinth {
namespace {

// A child's pid has one holder at a time: moves pass it on and leave -1 behind, and a holder
// destroyed before reap() ends the process itself, unless a lease marks it as another process's
// child.
int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      in(std::move(other.in)),
      prefix(std::move(other.prefix)),
      written_ahead(other.written_ahead),
      report(std::move(other.report)),
      lease(std::move(other.lease)),
      launcher(other.launcher),
      reaped_(other.reaped_) {
    // A moved-from optional stays engaged, so without the reset the source would still answer
    // false from ours().
    other.lease.reset();
}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
    // On a self-move the temporary below would take the running child and kill it.
    if (this == &other) return *this;
    { StartedChild ended(std::move(*this)); }
    pid = std::exchange(other.pid, -1);
    out = std::move(other.out);
    err = std::move(other.err);
    in = std::move(other.in);
    prefix = std::move(other.prefix);
    written_ahead = other.written_ahead;
    report = std::move(other.report);
    lease = std::move(other.lease);
    other.lease.reset();
    launcher = other.launcher;
    reaped_ = other.reaped_;
    return *this;
}

StartedChild::~StartedChild() {
    if (pid <= 0 || reaped_ || !ours()) return;
    if (launcher) {
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
        // Up to 200 waits of 10 ms, about two seconds in which this thread blocks, before SIGKILL.
        for (int round = 0; round < 200; ++round) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return;
            ::usleep(10'000);
        }
    }
    // Every child leads a process group of its own.
    ::kill(-pid, SIGKILL);
    wait_blocking(pid);
}

int StartedChild::reap() {
    const int status = wait_blocking(pid);
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    reaped_ = true;
    return status;
}

}  // namespace orinth
