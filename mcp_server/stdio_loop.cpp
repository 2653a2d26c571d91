// The read–dispatch–write loop: blocking line reads on stdin; quick requests answered in turn,
// executions and audits run beside the reading; whole lines on stdout.
#include "mcp_server/stdio_loop.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#include "mcp_server/handlers.hpp"
#include "kernel/util/text.hpp"

namespace orinth::mcp {
namespace {

struct Line {
    std::string text;
    bool too_long = false;  // longer than the limit: skipped, `text` is empty
};

// Splits a file descriptor into lines of at most a set length; longer lines are passed over
// without being held.
class LineReader {
public:
    LineReader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

    // The next line without its line feed (and without a carriage return before it); none at the
    // end of input or on a read error. A last line without a line feed still counts.
    std::optional<Line> next() {
        for (;;) {
            if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
                if (skipping_ || newline - start_ > max_bytes_ + 1) {
                    start_ = scanned_ = newline + 1;
                    skipping_ = false;
                    if (std::exchange(answered_, false)) continue;
                    return Line{{}, true};
                }
                std::string line = buffer_.substr(start_, newline - start_);
                start_ = scanned_ = newline + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > max_bytes_) return Line{{}, true};
                return Line{std::move(line)};
            }
            scanned_ = buffer_.size();
            if (skipping_ || buffer_.size() - start_ > max_bytes_ + 1) {
                // Too long already: drop what came and look only for the line's end.
                buffer_.clear();
                start_ = scanned_ = 0;
                skipping_ = true;
            }
            if (at_end_) {
                if (skipping_) {
                    skipping_ = false;
                    if (std::exchange(answered_, false)) return std::nullopt;
                    return Line{{}, true};
                }
                if (start_ == buffer_.size()) return std::nullopt;
                std::string line = buffer_.substr(start_);
                start_ = scanned_ = buffer_.size();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > max_bytes_) return Line{{}, true};
                return Line{std::move(line)};
            }
            fill();
        }
    }

    // Drops what is buffered of the current line and the rest of it as it comes: the line could
    // not be held, and the caller has answered it already.
    void skip_line() {
        if (auto newline = buffer_.find('\n', start_); newline != std::string::npos) {
            start_ = scanned_ = newline + 1;  // the whole line is here: the lines after it stay
            return;
        }
        buffer_.clear();
        buffer_.shrink_to_fit();
        start_ = scanned_ = 0;
        skipping_ = true;
        answered_ = true;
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
        const std::size_t old_size = buffer_.size();
        ssize_t got;
        // The room for the read is not cleared first: only what the read brings is kept.
        buffer_.resize_and_overwrite(old_size + chunk, [&](char* data, std::size_t) {
            do {
                got = ::read(fd_, data + old_size, chunk);
            } while (got < 0 && errno == EINTR);
            return old_size + (got > 0 ? static_cast<std::size_t>(got) : 0);
        });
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
    std::size_t max_bytes_;
    bool skipping_ = false;  // inside a line that is too long
    bool answered_ = false;  // ... or that skip_line dropped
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
    // The line and its line feed go out in one call, without copying the line.
    void write_line(std::string_view line) {
        static const char line_feed = '\n';
        std::array<iovec, 2> parts{{{const_cast<char*>(line.data()), line.size()},
                                    {const_cast<char*>(&line_feed), 1}}};
        std::lock_guard lock(mutex_);
        std::size_t first = 0;
        while (first < parts.size()) {
            ssize_t wrote = ::writev(fd_, parts.data() + first, static_cast<int>(parts.size() - first));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A partial write: go on after the bytes that went out.
            auto done = static_cast<std::size_t>(wrote);
            while (first < parts.size() && done >= parts[first].iov_len) {
                done -= parts[first].iov_len;
                ++first;
            }
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
                parts[first].iov_len -= done;
            }
        }
    }

private:
    int fd_;
    std::mutex mutex_;
};

// How long a call that runs beside the reading may hold back the next line, to keep answers in order.
constexpr std::chrono::milliseconds in_turn_wait{100};

// A one-shot wake-up that any thread may give and a coroutine waits for; a signal given before the
// wait is kept.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::shared_ptr<Signal> make_signal(const boost::asio::any_io_executor& executor) {
    return std::make_shared<Signal>(executor, 1);
}

void give(Signal& signal) { signal.try_send(boost::system::error_code{}); }

// The executions and audits running beside the reading, by the JSON text of their request ids.
class RunningCalls {
public:
    using Entry = std::multimap<std::string, std::shared_ptr<CallControl>>::iterator;

    explicit RunningCalls(const boost::asio::any_io_executor& executor) : emptied_(make_signal(executor)) {}

    Entry add(const std::string& id, std::shared_ptr<CallControl> control) {
        std::lock_guard lock(mutex_);
        return calls_.emplace(id, std::move(control));
    }

    void remove(Entry entry) {
        std::lock_guard lock(mutex_);
        calls_.erase(entry);
        if (calls_.empty()) give(*emptied_);
    }

    // Cancels the calls with this id; an unknown or finished one is no error.
    void cancel(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto [first, last] = calls_.equal_range(id);
        for (auto call = first; call != last; ++call) cancel_call(*call->second);
    }

    bool empty() {
        std::lock_guard lock(mutex_);
        return calls_.empty();
    }

    // Given each time the last running call ends.
    Signal& emptied() { return *emptied_; }

private:
    static void cancel_call(CallControl& control) {
        control.cancelled.store(true);
        control.cancellation->cancel();
    }

    std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<CallControl>> calls_;
    std::shared_ptr<Signal> emptied_;
};

// The id named by a notifications/cancelled, written as JSON; empty when there is none.
std::string cancelled_request_id(const std::optional<Json>& params) {
    if (!params || !params->is_object()) return {};
    auto id = params->find("requestId");
    if (id == params->end()) return {};
    return write_json(*id);
}

// Runs one long request beside the reading; its answer is dropped when it was cancelled.
boost::asio::awaitable<void> run_call(JsonRpcRequest request, std::shared_ptr<Service> service,
                                      std::shared_ptr<Session> session,
                                      std::shared_ptr<CallControl> control,
                                      std::shared_ptr<RunningCalls> calls, RunningCalls::Entry entry,
                                      std::shared_ptr<LineWriter> output, std::shared_ptr<Signal> answered) {
    std::string response =
        co_await handle_request(std::move(request), std::move(service), std::move(session), control);
    if (!control->cancelled.load() && !response.empty()) output->write_line(response);
    calls->remove(entry);
    give(*answered);
}

// Until the call has answered, or in_turn_wait has passed: whichever comes first cancels the other.
// On a strand of its own, so the two waits never complete on two threads at once.
boost::asio::awaitable<void> wait_in_turn(std::shared_ptr<Signal> answered) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer in_turn(co_await boost::asio::this_coro::executor, in_turn_wait);
    co_await (answered->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              in_turn.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
}

}  // namespace

boost::asio::awaitable<void> run_stdio_loop(std::shared_ptr<Service> service, std::size_t max_line_bytes,
                                            std::size_t result_bytes) {
    LineReader input(STDIN_FILENO, max_line_bytes);
    auto output = std::make_shared<LineWriter>(STDOUT_FILENO);
    auto session = std::make_shared<Session>(
        [output](std::string_view line) { output->write_line(line); }, result_bytes);
    auto executor = co_await boost::asio::this_coro::executor;
    auto calls = std::make_shared<RunningCalls>(executor);
    const std::string too_long = "Invalid request: the line is longer than " +
                                 std::to_string(max_line_bytes) + " bytes";
    // A line the server has no memory for gets an error answer and is skipped; the loop goes on.
    auto out_of_memory = [&] {
        try {
            output->write_line(error_envelope("null", internal_error_code, "Internal error: std::bad_alloc"));
        } catch (const std::bad_alloc&) {
        }
    };
    for (;;) {
        std::optional<Line> line;
        try {
            line = input.next();
        } catch (const std::bad_alloc&) {
            input.skip_line();
            out_of_memory();
            continue;
        }
        if (!line) break;
        if (line->too_long) {
            output->write_line(error_envelope("null", invalid_request_code, too_long));
            continue;
        }
        const std::string& text = line->text;
        if (is_blank(text)) continue;
        if (!is_valid_utf8(text)) {
            output->write_line(
                error_envelope("null", parse_error_code, "Parse error: the line is not valid UTF-8"));
            continue;
        }
        std::optional<Result<JsonRpcRequest>> read;
        try {
            read.emplace(read_request(text));
        } catch (const std::bad_alloc&) {
            out_of_memory();
            continue;
        }
        auto& request = *read;
        if (!request) {
            output->write_line(error_envelope("null", parse_error_code, "Parse error: " + request.error()));
            continue;
        }
        if (!request->has_id) {
            // Notifications are never answered; a cancellation stops the call it names.
            if (request->method == "notifications/cancelled") {
                if (auto id = cancelled_request_id(request->params); !id.empty()) calls->cancel(id);
            }
            continue;
        }
        if (is_long_call(*request)) {
            auto control = std::make_shared<CallControl>();
            // Keyed by the id as read (not as echoed) so that a cancellation's requestId, read the
            // same way, finds it whatever digits a large integer had.
            auto entry = calls->add(write_json(request->id), control);
            auto answered = make_signal(executor);
            boost::asio::co_spawn(executor,
                                  run_call(std::move(*request), service, session, control, calls, entry,
                                           output, answered),
                                  boost::asio::detached);
            // A call that ends at once (a missing argument, a parse error) answers before the next
            // line is read, so answers keep the order of their requests unless a call takes long.
            co_await boost::asio::co_spawn(boost::asio::make_strand(executor), wait_in_turn(answered),
                                           boost::asio::use_awaitable);
            continue;
        }
        std::string response = co_await handle_request(std::move(*request), service, session, nullptr);
        if (!response.empty()) output->write_line(response);
    }
    // The host closed the input: what still runs ends and answers before the process does.
    while (!calls->empty()) co_await calls->emptied().async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace orinth::mcp
