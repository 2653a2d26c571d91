// AnswerStream: an answer body that is written piece by piece as it comes (an event stream), for
// answers whose end is not known when they start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace orinth {

class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // The next piece of the body, or nothing when the body is complete. The session awaits it on
    // the connection's own executor, one call at a time, and writes each piece before it asks for
    // the next: a reader that does not read holds up only its own stream.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace orinth
