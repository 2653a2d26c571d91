// The connection loop: header, body (within the limit), answer, keep-alive.
#include "api_server/session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>

namespace orinth {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long, and how much, a connection that is being closed with part of a request unread is
// drained. Closing a socket that still has unread input makes the kernel send a reset, which can
// destroy the answer before the client reads it; reading the rest first lets the client finish
// sending and see the answer.
constexpr std::chrono::seconds drain_timeout{5};
constexpr std::size_t drain_limit = 64 * 1024 * 1024;

asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream.expires_after(drain_timeout);
    std::array<char, 16384> scratch;
    std::size_t drained = 0;
    while (drained < drain_limit) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (read_error) break;
        drained += n;
    }
    stream.close();
}

// How long a connection beyond the cap has for its one request.
constexpr std::chrono::seconds overflow_header_timeout{2};

// An answer the transport gives on its own when a request cannot even be read.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, http::status status) {
    http::response<http::empty_body> response(status, 11);
    response.keep_alive(false);
    response.prepare_payload();
    stream.expires_after(request_io_timeout);
    co_await http::async_write(stream, response, use_tuple);
    co_await drain_and_close(stream);
}

// A request the parser refused (as opposed to a connection that ended or timed out).
bool is_malformed(const boost::system::error_code& ec) {
    static const auto& parser_errors = http::make_error_code(http::error::end_of_stream).category();
    return ec && ec.category() == parser_errors && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

bool wants_continue(const HttpRequest& request) {
    auto expect = request.find(http::field::expect);
    return expect != request.end() && beast::iequals(expect->value(), "100-continue");
}

// Writes the header, then each piece the stream gives as it comes (a chunk each on HTTP/1.1), then
// the end. Each write has the answer's time-out: a client that stops reading is dropped then, and
// the stream holds at most one piece for it meanwhile. False when the connection failed.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, HttpResponse& response, AnswerStream& body) {
    const bool chunked = response.chunked();
    http::response_serializer<SharedTextBody> serializer(response);
    stream.expires_after(request_io_timeout);
    auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
    if (head_error) co_return false;
    for (;;) {
        // Waiting for the next piece is no I/O of this connection's.
        stream.expires_never();
        std::optional<std::string> piece = co_await body.next();
        stream.expires_after(request_io_timeout);
        if (!piece) break;
        if (piece->empty()) continue;
        boost::system::error_code error;
        if (chunked) {
            auto [chunk_error, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), use_tuple);
            error = chunk_error;
        } else {
            auto [raw_error, n] = co_await asio::async_write(stream, asio::buffer(*piece), use_tuple);
            error = raw_error;
        }
        if (error) co_return false;
    }
    if (chunked) {
        auto [end_error, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
        if (end_error) co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> serve_connection(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                       SessionLimits limits, std::shared_ptr<void> slot) {
    (void)slot;  // held, not used: the connection counts against the cap while this runs
    // Room for a usual request, head and body, in one read (reads start at 512 bytes otherwise).
    beast::flat_buffer buffer;
    buffer.reserve(16 * 1024);
    boost::system::error_code peer_error;
    const auto peer = stream.socket().remote_endpoint(peer_error).address();
    const bool loopback_peer =
        !peer_error && (peer.is_loopback() ||
                        (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                         asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback()));
    // Who asks, for the bound on each client's queued runs.
    const std::string peer_address = peer_error ? std::string() : peer.to_string();
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The size check happens below, once the header says what is coming.
        parser.body_limit(boost::none);
        stream.expires_after(limits.header_timeout);
        auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (header_error == http::error::header_limit) {
            co_await refuse_and_close(stream, http::status::request_header_fields_too_large);
            co_return;
        }
        if (is_malformed(header_error)) {
            co_await refuse_and_close(stream, http::status::bad_request);  // malformed request head
            co_return;
        }
        if (header_error) {
            // The client went away, or stalled past the time-out.
            stream.close();
            co_return;
        }

        if (auto refusal = router->answer_before_body(parser.get(), loopback_peer)) {
            // Refused on its header alone: the body is never read into memory, and the
            // connection ends after the answer.
            refusal->keep_alive(false);
            stream.expires_after(request_io_timeout);
            auto [write_error, written] = co_await http::async_write(stream, *refusal, use_tuple);
            if (write_error || parser.is_done()) {
                stream.close();
                co_return;
            }
            co_await drain_and_close(stream);
            co_return;
        }

        BodyStatus body_status = BodyStatus::complete;
        std::string transport_detail;
        if (!parser.is_done()) {
            stream.expires_after(limits.body_timeout);
            auto announced = parser.content_length();
            if (announced && *announced > max_body_bytes) {
                body_status = BodyStatus::too_large;
            } else {
                if (wants_continue(parser.get())) {
                    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
                    if (ec) { stream.close(); co_return; }
                }
                parser.body_limit(max_body_bytes);
                auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (body_error == http::error::body_limit) {
                    body_status = BodyStatus::too_large;
                } else if (is_malformed(body_error)) {
                    body_status = BodyStatus::unreadable;  // for example a malformed chunk
                    transport_detail = body_error.message();
                } else if (body_error) {
                    stream.close();
                    co_return;
                }
            }
        }
        // The request is in: running it may take as long as it takes.
        stream.expires_never();

        bool keep_alive = parser.get().keep_alive() && body_status == BodyStatus::complete;
        HttpRequest request = parser.release();
        RoutedAnswer answer = co_await router->answer(std::move(request), body_status, std::move(transport_detail), peer_address);
        HttpResponse& response = answer.response;
        // Without chunks, the end of a streamed body is the end of the connection.
        if (answer.stream && !response.chunked()) keep_alive = false;
        if (answer.close) keep_alive = false;
        response.keep_alive(keep_alive);

        bool written = false;
        if (answer.stream) {
            written = co_await write_streamed(stream, response, *answer.stream);
        } else {
            stream.expires_after(request_io_timeout);
            auto [write_error, bytes] = co_await http::async_write(stream, response, use_tuple);
            written = !write_error;
        }
        if (!written) {
            stream.close();
            co_return;
        }
        if (answer.close && body_status == BodyStatus::complete) {
            // The request is in whole: nothing is left to drain, the connection goes at once.
            boost::system::error_code ignored;
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            stream.close();
            co_return;
        }
        if (!keep_alive) {
            // Part of the request may still be on its way (a refused body): take it in first.
            co_await drain_and_close(stream);
            co_return;
        }
    }
}

asio::awaitable<void> serve_overflow(beast::tcp_stream stream, std::shared_ptr<const Router> router,
                                     std::shared_ptr<void> slot) {
    (void)slot;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    stream.expires_after(overflow_header_timeout);
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (header_error) {
        stream.close();
        co_return;
    }
    const auto& head = parser.get();
    HttpResponse response;
    if (head.target() == "/health" && (head.method() == http::verb::get || head.method() == http::verb::head)) {
        HttpRequest request(head.method(), head.target(), head.version());
        response = (co_await router->answer(std::move(request), BodyStatus::complete, {})).response;
    } else {
        response = HttpResponse(http::status::service_unavailable, head.version());
        response.set(http::field::content_type, "application/json");
        response.set(http::field::retry_after, "1");
        response.body() = std::make_shared<const std::string>(R"({"error":"too many connections"})");
        response.prepare_payload();
    }
    response.keep_alive(false);
    stream.expires_after(overflow_header_timeout);
    co_await http::async_write(stream, response, use_tuple);
    if (parser.is_done()) {
        stream.close();
        co_return;
    }
    co_await drain_and_close(stream);
}

}  // namespace orinth
