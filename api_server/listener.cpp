// The listener: resolve, bind, listen, then an accept loop that hands each connection to a session.
#include "api_server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

// One descriptor kept open for the moment the process runs out: closing it lets the accept loop
// take the waiting connection and close it, instead of leaving it (and the loop) stuck.
class SpareDescriptor {
public:
    SpareDescriptor() { reopen(); }
    ~SpareDescriptor() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void reopen() {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// Counts the connections that hold a slot; a slot is given back when its session ends.
struct ConnectionCount {
    std::atomic<std::size_t> served{0};
    std::atomic<std::size_t> overflow{0};
};

std::shared_ptr<void> take_slot(const std::shared_ptr<ConnectionCount>& count, std::atomic<std::size_t>& counter) {
    counter.fetch_add(1);
    return std::shared_ptr<void>(nullptr, [count, &counter](void*) { counter.fetch_sub(1); });
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const Router> router,
                                  ListenerLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    auto count = std::make_shared<ConnectionCount>();
    SpareDescriptor spare;
    for (;;) {
        // Each connection gets a strand: its socket and its read timer never run at the same time.
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(executor),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!listener.is_open()) co_return;
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                // Out of descriptors: take the waiting connection with the spare one and close it,
                // so the client learns at once and the backlog does not stall.
                spare.release();
                boost::system::error_code ignored;
                tcp::socket dropped(executor);
                listener.accept(dropped, ignored);
                dropped.close(ignored);
                spare.reopen();
            }
            // Wait a moment instead of spinning, then go on.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection_executor = socket.get_executor();
        if (count->served.load() < limits.max_connections) {
            auto slot = take_slot(count, count->served);
            boost::beast::tcp_stream stream(std::move(socket));
            auto session = serve_connection(std::move(stream), router, limits.session, std::move(slot));
            asio::co_spawn(connection_executor, std::move(session), asio::detached);
        } else if (count->overflow.load() < limits.overflow) {
            auto slot = take_slot(count, count->overflow);
            boost::beast::tcp_stream stream(std::move(socket));
            auto session = serve_overflow(std::move(stream), router, std::move(slot));
            asio::co_spawn(connection_executor, std::move(session), asio::detached);
        } else {
            socket.close(ec);
        }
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

ListenerLimits fit_to_descriptor_limit(ListenerLimits limits) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    // Each execution's guests need pipes and the stores need files: keep a quarter (at least 16,
    // at most half) of the descriptors out of the connections' reach.
    const std::size_t available = files.rlim_cur == RLIM_INFINITY ? SIZE_MAX / 2 : static_cast<std::size_t>(files.rlim_cur);
    const std::size_t reserve = std::min(available / 2, std::max<std::size_t>(16, available / 4));
    const std::size_t room = available > reserve ? available - reserve : 1;
    limits.overflow = std::min(limits.overflow, std::max<std::size_t>(1, room / 8));
    const std::size_t for_served = room > limits.overflow ? room - limits.overflow : 1;
    limits.max_connections = std::max<std::size_t>(1, std::min(limits.max_connections, for_served));
    return limits;
}

void start_accepting(asio::io_context& context, tcp::acceptor listener, std::shared_ptr<const Router> router,
                     ListenerLimits limits) {
    auto loop = accept_loop(std::move(listener), std::move(router), limits);
    asio::co_spawn(context, std::move(loop), asio::detached);
}

}  // namespace orinth
