// The status line relay: standard error goes through a pipe whose lines are printed above it.
#include "progress_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace orinth::cli {
namespace {

// Clears the terminal line the cursor is on and goes back to its start.
constexpr std::string_view clear_line = "\r\033[K";

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the terminal went away: nothing left to show it to
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::unique_ptr<ProgressDisplay> ProgressDisplay::start_if_terminal(std::size_t total) {
    if (!::isatty(STDERR_FILENO)) return nullptr;
    int relay[2];
    int stop[2];
    if (::pipe2(relay, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(relay[0]);
        ::close(relay[1]);
        return nullptr;
    }
    std::fflush(stderr);
    int terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (terminal < 0 || ::dup2(relay[1], STDERR_FILENO) < 0) {
        for (int fd : {relay[0], relay[1], stop[0], stop[1], terminal})
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    ::close(relay[1]);  // standard error is now the only write end
    return std::unique_ptr<ProgressDisplay>(new ProgressDisplay(total, terminal, relay[0], stop[0], stop[1]));
}

ProgressDisplay::ProgressDisplay(std::size_t total, int terminal, int relay_in, int stop_in, int stop_out)
    : total_(total),
      terminal_(terminal), relay_in_(relay_in), stop_in_(stop_in), stop_out_(stop_out),
      started_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { relay(); });
}

void ProgressDisplay::node_done(std::size_t finished) {
    // Reports of a concurrent level may arrive out of order; the count only goes up.
    std::size_t seen = finished_.load();
    while (finished > seen && !finished_.compare_exchange_weak(seen, finished)) {
    }
}

std::string ProgressDisplay::status_text() const {
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char text[96];
    std::snprintf(text, sizeof text, "  \033[2m[%zu/%zu nodes finished, %.1f s]\033[0m",
                  finished_.load(), total_, elapsed);
    return text;
}

void ProgressDisplay::relay() {
    std::string pending;  // an unfinished line
    char buffer[65536];
    bool open = true;
    bool stopping = false;
    while (open) {
        pollfd fds[2] = {{relay_in_, POLLIN, 0}, {stop_in_, POLLIN, 0}};
        // A timeout redraws the status, so the elapsed time moves while a long node runs.
        int ready = ::poll(fds, 2, stopping ? 0 : 200);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) stopping = true;
        std::string out;
        if (fds[0].revents != 0) {
            ssize_t n = ::read(relay_in_, buffer, sizeof buffer);
            if (n <= 0) {
                open = n < 0 && errno == EINTR;
            } else {
                pending.append(buffer, static_cast<std::size_t>(n));
            }
        } else if (stopping) {
            open = false;  // everything written before the stop has been read
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            out += clear_line;
            out.append(pending, 0, end + 1);
            pending.erase(0, end + 1);
        }
        if (open) {
            out += clear_line;
            out += status_text();
        }
        write_all(terminal_, out);
    }
    std::string rest(clear_line);
    rest += pending;
    write_all(terminal_, rest);
}

ProgressDisplay::~ProgressDisplay() {
    std::fflush(stderr);
    // Standard error becomes the terminal again; the pipe's only write end goes with it. The stop
    // signal (rather than waiting for end of file) keeps a child that still holds the write end
    // from holding us up.
    ::dup2(terminal_, STDERR_FILENO);
    write_all(stop_out_, "x");
    thread_.join();
    for (int fd : {terminal_, relay_in_, stop_in_, stop_out_}) ::close(fd);
}

}  // namespace orinth::cli
