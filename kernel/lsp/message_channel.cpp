// Reading and writing framed messages: headers up to an empty line, then exactly the body's bytes.
#include "kernel/lsp/message_channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <strings.h>

namespace orinth {

// Cuts a byte stream into Content-Length framed messages and frames what is sent back. read()
// alternates between take(), which removes one whole message from buffer_, and fill(), which
// blocks for more input, until a message is complete, the input ends or the framing fails. Bytes
// before start_ are already consumed. Once broken_ is set nothing here clears it, because the
// start of the next message can no longer be found.
std::optional<std::string> MessageChannel::take() {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (pending.size() > 8192) broken_ = true;  // a header section no client writes
        return std::nullopt;
    }
    std::string_view headers = pending.substr(0, end);
    std::optional<std::size_t> length;
    while (!headers.empty()) {
        std::size_t line_end = headers.find("\r\n");
        std::string_view line = headers.substr(0, line_end);
        headers = line_end == std::string_view::npos ? std::string_view{} : headers.substr(line_end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name.size() == 14 && ::strncasecmp(name.data(), "Content-Length", 14) == 0) {
            std::size_t parsed = 0;
            auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // The whole value must be digits: `12x` sets nothing. Of two valid headers, the later
            // wins.
            if (error == std::errc() && rest == value.data() + value.size()) length = parsed;
        }
    }
    if (!length || *length > max_body) {
        broken_ = true;
        return std::nullopt;
    }
    // Nothing is consumed while the body is incomplete; the next call parses the headers again.
    if (pending.size() < end + 4 + *length) return std::nullopt;
    std::string body(pending.substr(end + 4, *length));
    start_ += end + 4 + *length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > (1u << 20)) {
        // Erasing moves the remaining bytes, so it waits until more than 1 MiB has been consumed.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return body;
}

bool MessageChannel::fill() {
    char chunk[65536];
    while (true) {
        ssize_t got = ::read(input_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> MessageChannel::read() {
    while (!broken_) {
        if (auto body = take()) return body;
        if (broken_ || !fill()) return std::nullopt;
    }
    return std::nullopt;
}

bool MessageChannel::has_pending() {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    // Complete headers count even when the body is still arriving, so the next read() may block.
    if (pending.find("\r\n\r\n") != std::string_view::npos) return true;
    // A zero timeout only checks. A closed input also counts as ready, so read() gets to see the
    // end.
    pollfd ready{input_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

void MessageChannel::write(std::string_view body) {
    std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    message += body;
    std::string_view rest = message;
    // A pipe may take only part of the message at a time.
    while (!rest.empty()) {
        ssize_t done = ::write(output_, rest.data(), rest.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;  // the client has gone; the read side will see it
        rest.remove_prefix(static_cast<std::size_t>(done));
    }
}

}  // namespace orinth
