// One client connection: reads requests one after another, answers each through the router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "api_server/router.hpp"

namespace orinth {

// How long sending one answer may take. Running a request has no limit.
inline constexpr std::chrono::seconds request_io_timeout{30};

struct SessionLimits {
    // How long a client may take to send a request's header (also how long an idle keep-alive
    // connection stays open), and then its body: slow clients are dropped, not waited for.
    std::chrono::seconds header_timeout{10};
    std::chrono::seconds body_timeout{30};
};

// Serves the connection until the client closes it, a time-out strikes, or an answer ends it.
// Must run on the stream's strand. `slot` is held for as long as the connection lives.
boost::asio::awaitable<void> serve_connection(boost::beast::tcp_stream stream,
                                              std::shared_ptr<const Router> router, SessionLimits limits,
                                              std::shared_ptr<void> slot);

// A connection beyond the cap: its one request is read within a short time; /health is answered
// as usual, anything else with 503 "too many connections"; then the connection is closed.
boost::asio::awaitable<void> serve_overflow(boost::beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                            std::shared_ptr<void> slot);

}  // namespace orinth
