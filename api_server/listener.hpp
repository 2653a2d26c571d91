// Binding the listening socket and accepting connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "api_server/router.hpp"
#include "api_server/session.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Resolves "host:port" (the port must be a decimal number up to 65535) and tries each address in
// turn until one binds and listens; the message names the cause when none does.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& context,
                                                     std::string_view address_text);

struct ListenerLimits {
    // Connections served at once; a few more beyond this (`overflow`) are answered briefly (/health,
    // or 503 "too many connections") and closed, and any beyond those are closed at once.
    std::size_t max_connections = 512;
    std::size_t overflow = 32;
    SessionLimits session;
};

// Raises the soft descriptor limit to the hard one and lowers `limits.max_connections` so that
// connections, their overflow and a reserve for the server's own files fit under it.
ListenerLimits fit_to_descriptor_limit(ListenerLimits limits);

// Accepts connections for as long as the listener is open; each is served on its own strand.
void start_accepting(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor listener,
                     std::shared_ptr<const Router> router, ListenerLimits limits);

}  // namespace orinth
