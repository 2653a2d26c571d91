// The language server's messages on a pair of descriptors: Content-Length headers, JSON bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orinth {

class MessageChannel {
public:
    // Bodies larger than this end the conversation: no client sends a document of 256 MiB.
    static constexpr std::size_t max_body = 256u << 20;

    MessageChannel(int input, int output) : input_(input), output_(output) {}

    // The next message's body; none at the end of input or after a malformed header.
    std::optional<std::string> read();
    // Whether a whole message is waiting, or input is ready to read, so that a read would not block
    // for long.
    bool has_pending();
    void write(std::string_view body);

private:
    std::optional<std::string> take();
    bool fill();

    int input_, output_;
    std::string buffer_;
    std::size_t start_ = 0;  // where the unread part of the buffer begins
    bool broken_ = false;
};

}  // namespace orinth
