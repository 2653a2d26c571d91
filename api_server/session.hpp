// One client connection: reads requests one after another, answers each through the router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "api_server/router.hpp"

namespace orinth {

// How long a client may take to send one whole request (and how long an idle keep-alive
// connection stays open); also the limit for sending one answer. Running a request has no limit.
inline constexpr std::chrono::seconds request_io_timeout{30};

// Serves the connection until the client closes it, a time-out strikes, or an answer ends it.
// Must run on the stream's strand.
boost::asio::awaitable<void> serve_connection(boost::beast::tcp_stream stream,
                                              std::shared_ptr<const Router> router);

}  // namespace orinth
