// The listener: resolve, bind, listen, then an accept loop that hands each connection to a session.
#include "api_server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "api_server/session.hpp"

namespace orinth {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const Router> router) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each connection gets a strand: its socket and its read timer never run at the same time.
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(executor),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!listener.is_open()) co_return;
            // Out of descriptors and the like: wait a moment instead of spinning, then go on.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection_executor = socket.get_executor();
        boost::beast::tcp_stream stream(std::move(socket));
        auto session = serve_connection(std::move(stream), router);
        asio::co_spawn(connection_executor, std::move(session), asio::detached);
    }
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& context, std::string_view address_text) {
    auto colon = address_text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    std::string_view host = address_text.substr(0, colon);
    std::string_view port_text = address_text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto port = port_number(port_text);
    if (!port) return fail("invalid port value");

    tcp::resolver resolver(context);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    if (endpoints.empty()) return fail("could not resolve to any address");

    boost::system::error_code last_error;
    for (const auto& entry : endpoints) {
        tcp::acceptor listener(context);
        auto endpoint = entry.endpoint();
        listener.open(endpoint.protocol(), last_error);
        if (last_error) continue;
        boost::system::error_code ignored;
        listener.set_option(asio::socket_base::reuse_address(true), ignored);
        listener.bind(endpoint, last_error);
        if (last_error) continue;
        listener.listen(asio::socket_base::max_listen_connections, last_error);
        if (last_error) continue;
        return listener;
    }
    return fail(last_error.message());
}

void start_accepting(asio::io_context& context, tcp::acceptor listener, std::shared_ptr<const Router> router) {
    auto loop = accept_loop(std::move(listener), std::move(router));
    asio::co_spawn(context, std::move(loop), asio::detached);
}

}  // namespace orinth
