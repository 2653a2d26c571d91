// The bounded console queues: a writer thread per stream does the blocking writes.
#include "kernel/util/console_writer.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace orinth {
namespace {

// Enough for bursts of thousands of progress lines; beyond it a stalled reader costs only drops.
constexpr std::size_t queue_byte_limit = 256 * 1024;

void flush_at_exit();

class ConsoleQueue {
public:
    explicit ConsoleQueue(std::FILE* stream) : stream_(stream) {}

    void push(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + line.size() > queue_byte_limit) {
            ++dropped_;
            return;
        }
        if (!started_) {
            // Detached: a reader that never reads must not hold up the process's exit.
            std::thread([this] { drain(); }).detach();
            started_ = true;
            // Lines queued when the program ends are still written, unless the reader is stuck.
            static const bool registered = [] { return std::atexit(flush_at_exit) == 0; }();
            (void)registered;
        }
        queued_bytes_ += line.size();
        lines_.emplace_back(line);
        wake_.notify_one();
    }

    void flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !lines_.empty() || dropped_ > 0; });
            std::string text;
            while (!lines_.empty()) {
                text += lines_.front();
                queued_bytes_ -= lines_.front().size();
                lines_.pop_front();
            }
            if (dropped_ > 0) {
                text += "  [WARN] " + std::to_string(dropped_) + " console lines dropped: the reader is slow\n";
                dropped_ = 0;
            }
            writing_ = true;
            lock.unlock();
            ::flockfile(stream_);
            std::fwrite(text.data(), 1, text.size(), stream_);
            std::fflush(stream_);
            ::funlockfile(stream_);
            lock.lock();
            writing_ = false;
            if (lines_.empty()) idle_.notify_all();
        }
    }

    std::FILE* stream_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> lines_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool started_ = false;
    bool writing_ = false;
};


ConsoleQueue* queue_for(std::FILE* stream) {
    // Never destroyed: the writer threads may outlive static destruction at exit.
    static ConsoleQueue* out = new ConsoleQueue(stdout);
    static ConsoleQueue* err = new ConsoleQueue(stderr);
    if (stream == stdout) return out;
    if (stream == stderr) return err;
    return nullptr;
}

void flush_at_exit() {
    queue_for(stdout)->flush(std::chrono::seconds(2));
    queue_for(stderr)->flush(std::chrono::seconds(2));
}

}  // namespace

void write_console_line(std::FILE* stream, std::string_view line) {
    if (stream == nullptr) return;
    if (ConsoleQueue* queue = queue_for(stream)) {
        queue->push(line);
        return;
    }
    ::flockfile(stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    ::funlockfile(stream);
}

void flush_console_lines(std::FILE* stream, std::chrono::milliseconds timeout) {
    if (ConsoleQueue* queue = queue_for(stream)) queue->flush(timeout);
}

}  // namespace orinth
