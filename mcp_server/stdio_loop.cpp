// The read–dispatch–write loop: blocking line reads on stdin, one request at a time, flushed lines
// on stdout.
#include "mcp_server/stdio_loop.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include "mcp_server/handlers.hpp"
#include "kernel/util/text.hpp"

namespace orinth::mcp {
namespace {

// Splits a file descriptor into lines of any length.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its line feed (and without a carriage return before it); none at the
    // end of input or on a read error. A last line without a line feed still counts.
    std::optional<std::string> next() {
        for (;;) {
            if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
                std::string line = buffer_.substr(start_, newline - start_);
                start_ = scanned_ = newline + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            scanned_ = buffer_.size();
            if (at_end_) {
                if (start_ == buffer_.size()) return std::nullopt;
                std::string line = buffer_.substr(start_);
                start_ = scanned_ = buffer_.size();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            fill();
        }
    }

private:
    void fill() {
        // Drop what was handed out already before reading more, so the buffer holds at most one
        // line plus one read's worth.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + chunk);
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.data() + old_size, chunk);
        } while (got < 0 && errno == EINTR);
        buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0) {
            // A read error ends the input; whatever came before it is not a complete line.
            buffer_.resize(start_);
            at_end_ = true;
        } else if (got == 0) {
            at_end_ = true;
        }
    }

    static constexpr std::size_t chunk = 64 * 1024;
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
    bool at_end_ = false;
};

// Standard output: whole lines, each written at once and not buffered, from any thread.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    // Errors are ignored: a reader that went away must not stop the server from reading input.
    void write_line(std::string_view line) {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
        std::lock_guard lock(mutex_);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return;
            }
            done += static_cast<std::size_t>(wrote);
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

}  // namespace

boost::asio::awaitable<void> run_stdio_loop(std::shared_ptr<McpState> state) {
    LineReader input(STDIN_FILENO);
    auto output = std::make_shared<LineWriter>(STDOUT_FILENO);
    LineSink notify = [output](std::string_view line) { output->write_line(line); };
    for (;;) {
        std::optional<std::string> line = input.next();
        if (!line || !is_valid_utf8(*line)) break;
        auto response = co_await handle_line(*line, state, notify);
        if (response) output->write_line(*response);
    }
}

}  // namespace orinth::mcp
