// `orinth lens [LOG]`: a small local web server for the Lens page and one execution log.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "commands.hpp"
#include "kernel/util/result.hpp"

namespace orinth {
// The page, compiled in from api_server/lens.html (the same file orinth_api serves at /ui).
extern const std::string_view LENS_HTML;
}  // namespace orinth

namespace orinth::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LensOptions {
    std::string log = "output.orn.json";
    unsigned port = 3738;
};

// A connection that sends nothing for this long is closed: browsers open spare connections
// that they may never use.
constexpr int idle_seconds = 30;

struct FileText {
    std::string text;
    int error = 0;  // errno of the failed read, 0 on success
};

// The file is read at every request, so a new run shows when the page is reloaded.
FileText read_file(const std::string& path) {
    FileText result;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        result.error = errno;
        return result;
    }
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) result.text.append(buffer, got);
    // fread on a directory fails with EISDIR only here, not at fopen.
    if (std::ferror(file)) result.error = errno != 0 ? errno : EIO;
    std::fclose(file);
    return result;
}

// Only a page this machine opened by its loopback name may read the log: a Host of another name
// means a web page reached us through a name of its own (DNS rebinding).
bool host_allowed(const http::request<http::string_body>& request, unsigned short port) {
    auto host = request.find(http::field::host);
    if (host == request.end()) return false;
    const std::string suffix = ":" + std::to_string(port);
    const std::string_view value(host->value().data(), host->value().size());
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
        if (value == std::string(name) + suffix) return true;
    return false;
}

http::response<http::string_body> answer(const http::request<http::string_body>& request,
                                         const std::string& log_path, unsigned short port) {
    auto reply = [&](http::status status, std::string_view type, std::string body) {
        http::response<http::string_body> response(status, request.version());
        response.set(http::field::content_type, type);
        // Always fetched afresh: the log changes with every run.
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(request.keep_alive());
        response.body() = std::move(body);
        response.prepare_payload();
        return response;
    };
    if (!host_allowed(request, port))
        return reply(http::status::forbidden, "text/plain; charset=utf-8",
                     "Forbidden: open the Lens at http://127.0.0.1:" + std::to_string(port) + "/\n");
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));
    const bool page = target == "/";
    const bool log = target == "/output.orn.json";
    if (!page && !log) return reply(http::status::not_found, "text/plain; charset=utf-8", "Not found\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto response = reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    if (page) return reply(http::status::ok, "text/html; charset=utf-8", std::string(LENS_HTML));
    FileText file = read_file(log_path);
    if (file.error == ENOENT)
        return reply(http::status::not_found, "text/plain; charset=utf-8",
                     log_path + " does not exist yet: run a program first (orinth run FILE)\n");
    if (file.error != 0)
        return reply(http::status::internal_server_error, "text/plain; charset=utf-8",
                     "cannot read " + log_path + ": " + std::strerror(file.error) + "\n");
    return reply(http::status::ok, "application/json", std::move(file.text));
}

// Connections served at once; any beyond are closed at once.
constexpr int max_connections = 64;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One connection, on the server's one thread: requests in turn until the client closes, goes idle
// or asks to close. Waiting for a slow or silent client holds no thread.
asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<int> open,
                                       std::string log_path, unsigned short port) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);  // only GET and HEAD are served; no request needs a body
        stream.expires_after(std::chrono::seconds(idle_seconds));
        auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error) break;
        const auto& request = parser.get();
        auto response = answer(request, log_path, port);
        stream.expires_after(std::chrono::seconds(idle_seconds));
        boost::system::error_code write_error;
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> serializer(response);
            std::tie(write_error, std::ignore) = co_await http::async_write_header(stream, serializer, use_tuple);
        } else {
            std::tie(write_error, std::ignore) = co_await http::async_write(stream, response, use_tuple);
        }
        if (write_error || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    --*open;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::string log_path, unsigned short port) {
    auto open = std::make_shared<int>(0);
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            // A connection that failed while being accepted, or no descriptors left for a while.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (*open >= max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++*open;
        asio::co_spawn(acceptor.get_executor(),
                       serve_connection(beast::tcp_stream(std::move(socket)), open, log_path, port), asio::detached);
    }
}

void lens(const LensOptions& options) {
    if (FileText file = read_file(options.log); file.error != 0) {
        std::cerr << "orinth: cannot read " << options.log << ": " << std::strerror(file.error) << "\n";
        if (file.error == ENOENT) std::cerr << "Run a program first: orinth run FILE\n";
        throw CLI::RuntimeError(exit_error);
    }
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "orinth: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message() << "\n";
        throw CLI::RuntimeError(exit_error);
    }
    const unsigned short port = acceptor.local_endpoint().port();
    std::cout << "Orinth Lens: http://127.0.0.1:" << port << "/\n"
              << "Showing " << options.log << " (read again at each reload). Press Ctrl+C to stop.\n"
              << std::flush;
    // One thread serves every connection; the counter of open ones lives on it alone.
    asio::co_spawn(io, accept_connections(acceptor, options.log, port), asio::detached);
    io.run();
}

}  // namespace

void add_lens_command(CLI::App& app) {
    auto options = std::make_shared<LensOptions>();
    CLI::App* verb = app.add_subcommand(
        "lens", "Serve the Orinth Lens page and an execution log on 127.0.0.1 and print the URL");
    verb->add_option("LOG", options->log, "Execution log to show")->capture_default_str();
    verb->add_option("--port", options->port, "Port to listen on (0: any free port)")
        ->check(CLI::Range(0u, 65535u))
        ->capture_default_str();
    verb->callback([options] { lens(*options); });
}

}  // namespace orinth::cli
