// Binding the listening socket and accepting connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "api_server/router.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Resolves "host:port" (the port must be a decimal number up to 65535) and tries each address in
// turn until one binds and listens; the message names the cause when none does.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& context,
                                                     std::string_view address_text);

// Accepts connections for as long as the listener is open; each is served on its own strand.
void start_accepting(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor listener,
                     std::shared_ptr<const Router> router);

}  // namespace orinth
