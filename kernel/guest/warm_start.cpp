// The hand-over of one Python node to a warm interpreter, up to the report of its process.
#include "kernel/guest/warm_start.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/sandbox/cell_protocol.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// An interpreter that has not reported the node's process within this time is taken for hung.
constexpr auto start_limit = std::chrono::seconds(20);

// Writes what the pipe takes at once of `prefix` then `data`, without waiting: bytes written.
std::size_t write_ahead(int fd, const std::string& prefix, const std::string& data) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    iovec pieces[2] = {{const_cast<char*>(prefix.data()), prefix.size()}, {const_cast<char*>(data.data()), data.size()}};
    ssize_t n;
    while ((n = ::writev(fd, pieces, 2)) < 0 && errno == EINTR) {
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

asio::awaitable<std::optional<StartedChild>> start_warm_python(const std::string& interpreter,
                                                               sandbox::GuestCell& cell, const std::string& script) {
    using namespace asio::experimental::awaitable_operators;
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) co_return std::nullopt;
    OwnedFd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) co_return std::nullopt;
    OwnedFd err_read(err[0]), err_write(err[1]);
    if (::pipe2(in, O_CLOEXEC) != 0) co_return std::nullopt;
    OwnedFd in_read(in[0]), in_write(in[1]);

    std::optional<WarmLease> lease = send_to_warm_python(interpreter, cell, out_write.get(), err_write.get(), in_read.get());
    if (!lease) co_return std::nullopt;
    // The interpreter holds its own copies of the node's ends now.
    out_write.reset();
    err_write.reset();
    in_read.reset();

    // The script waits in the pipe while the interpreter hands the node over.
    StartedChild child;
    child.prefix = cell_protocol::script_header(cell.options(), cell.environment());
    child.written_ahead = write_ahead(in_write.get(), child.prefix, script);

    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor report(executor, lease->release_report());
    asio::steady_timer limit(executor, start_limit);
    std::array<char, cell_protocol::report_capacity> message{};
    auto first = co_await (report.async_read_some(asio::buffer(message), asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::optional<cell_protocol::Report> started;
    bool answered = false;
    if (first.index() == 0) {
        auto [ec, n] = std::get<0>(first);
        // The end of the socket without a word: the interpreter died (a failed fork says so).
        answered = !ec && n > 0;
        if (answered) started = cell_protocol::read_report(std::string_view(message.data(), n));
    }
    if (!answered) lease->retire();
    if (!started || started->kind != cell_protocol::ReportKind::Started) co_return std::nullopt;

    child.pid = static_cast<pid_t>(started->number);
    child.out = std::move(out_read);
    child.err = std::move(err_read);
    child.in = std::move(in_write);
    child.report.reset(report.release());
    child.lease = std::move(lease);
    child.launcher = cell.launched();
    co_return std::move(child);
}

}  // namespace orinth
