// The Streamable HTTP endpoint: the checks of the transport, then the same request handling the
// stdio server uses, answered as JSON or as a per-request event stream.
#include "api_server/mcp_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <chrono>
#include <deque>
#include <mutex>

#include "api_server/url_text.hpp"
#include "kernel/util/text.hpp"
#include "mcp_server/envelope.hpp"
#include "mcp_server/handlers.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;
using mcp::RpcError;

// A comment line while an answer is pending: proxies see the stream alive, and a client that left
// is noticed at the next write.
constexpr std::chrono::seconds keep_alive_interval{15};

// `id_json` goes into the envelope as JSON text already written out, so callers pass the request's
// `id_text` or the literal `null`, not a bare string. There is no stream in the answer: an error
// found here is sent whole.
ApiAnswer rpc_error_answer(unsigned status, std::string_view id_json, const RpcError& error) {
    return ApiAnswer{status, "application/json", mcp::error_envelope(id_json, error), nullptr, nullptr};
}

// For refusals made before a request has been read from the body: no id is known yet, so the
// envelope carries `null`, and no data member is attached.
ApiAnswer transport_error(unsigned status, int code, std::string message) {
    return rpc_error_answer(status, "null", RpcError{code, std::move(message), std::nullopt});
}

// `detail` is used twice, in the message for people and under data.mismatch.body for programs.
// `header` is the value that arrived, or "(missing)" when the header was absent.
RpcError header_mismatch(std::string header, std::string detail) {
    return RpcError{mcp::header_mismatch_code, "Bad Request: the request headers and body disagree: " + detail,
                    Json{{"mismatch", Json{{"body", detail}, {"header", std::move(header)}}}}};
}

// An absent header and a blank one both become the empty string, so a caller that must tell them
// apart tests the optional first, as check_stateless_headers does.
std::string trimmed_header(const std::optional<std::string>& value) {
    return value ? std::string(trim_white_space(*value)) : std::string();
}

// "=?base64?…?=" carries a value that is not plain ASCII; anything else is the value itself.
std::optional<std::string> decoded_name(std::string_view header) {
    constexpr std::string_view open = "=?base64?", close = "?=";
    // The size test catches markers that overlap: "=?base64?=" starts with the 9-character opening
    // and ends with the closing, but has 10 characters where 11 are needed. Without it the length
    // computed for `encoded` would wrap below zero.
    if (!header.starts_with(open) || !header.ends_with(close) || header.size() < open.size() + close.size()) {
        return std::string(header);
    }
    std::string_view encoded = header.substr(open.size(), header.size() - open.size() - close.size());
    std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
    auto [written, read] = boost::beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
    if (read != encoded.size()) return std::nullopt;
    decoded.resize(written);
    return decoded;
}

// What Mcp-Name mirrors: the tool's name, the resource's address or the task's id.
std::optional<std::pair<std::string, std::string>> name_source(const mcp::JsonRpcRequest& request) {
    std::string_view field;
    if (request.method == "tools/call") field = "name";
    else if (request.method == "resources/read") field = "uri";
    else if (request.method == "tasks/get" || request.method == "tasks/cancel") field = "taskId";
    else return std::nullopt;
    // Params of the wrong shape give the same empty result as a method without a mirrored name.
    // The caller then skips the Mcp-Name comparison, and the request goes on to the ordinary
    // handling with its params as they are.
    if (!request.params || !request.params->is_object()) return std::nullopt;
    auto value = request.params->find(field);
    if (value == request.params->end() || !value->is_string()) return std::nullopt;
    return std::pair{std::string(field), value->get<std::string>()};
}

// The stateless era's routing headers must say what the body says.
std::optional<RpcError> check_stateless_headers(const McpHeaders& headers, const mcp::JsonRpcRequest& request) {
    // `at` throws when a key is absent, so this may run only after carries_envelope has accepted
    // the params, as in handle_mcp. A version that is not a string is read as empty, and any
    // non-blank header then disagrees with it.
    const std::string version = request.params->at("_meta").at(mcp::protocol_version_key).is_string()
                                    ? request.params->at("_meta").at(mcp::protocol_version_key).get<std::string>()
                                    : std::string();
    if (!headers.protocol_version) {
        return header_mismatch("(missing)", "the body envelope names protocol version " + version +
                                                " but the required MCP-Protocol-Version header is absent");
    }
    if (std::string header = trimmed_header(headers.protocol_version); header != version) {
        return header_mismatch(header, "the body envelope names protocol version " + version +
                                           " but the MCP-Protocol-Version header names " + header);
    }
    if (!headers.method) {
        return header_mismatch("(missing)", "the body names method " + request.method +
                                                " but the required Mcp-Method header is absent");
    }
    if (std::string header = trimmed_header(headers.method); header != request.method) {
        return header_mismatch(header, "the body names method " + request.method + " but the Mcp-Method header names " +
                                           header);
    }
    // Name comparison comes last and only where the body has a name to mirror: a tools/call with
    // params.name "add" yields the pair name and add, and the header must then decode to "add".
    auto source = name_source(request);
    if (!source) return std::nullopt;
    const auto& [field, value] = *source;
    if (!headers.name) {
        return header_mismatch("(missing)", "the body carries params." + field + "=\"" + value +
                                                "\" but the required Mcp-Name header is absent");
    }
    std::string header = trimmed_header(headers.name);
    auto decoded = decoded_name(header);
    if (!decoded) return header_mismatch(header, "the Mcp-Name header carries an invalid Base64 sentinel value");
    // The decoded text is compared, not the raw header, so a plain name and its Base64 form are
    // both accepted for the same body value.
    if (*decoded != value) {
        return header_mismatch(header, "the body carries params." + field + "=\"" + value +
                                           "\" but the Mcp-Name header names \"" + *decoded + "\"");
    }
    return std::nullopt;
}

// The version an initialize-era request speaks: its header's (clients send it after
// `initialize`), 2025-03-26 when it sends none, as Streamable HTTP began with that version.
mcp::ProtocolVersion initialize_era_version(const McpHeaders& headers) {
    static constexpr std::pair<std::string_view, mcp::ProtocolVersion> known[] = {
        {"2024-11-05", mcp::ProtocolVersion::V2024_11_05},
        {"2025-03-26", mcp::ProtocolVersion::V2025_03_26},
        {"2025-06-18", mcp::ProtocolVersion::V2025_06_18},
        {"2025-11-25", mcp::ProtocolVersion::V2025_11_25},
    };
    std::string header = trimmed_header(headers.protocol_version);
    // Only an exact match counts. An unlisted text such as "2025-07-01" falls through to the same
    // default as a missing header rather than being refused.
    for (const auto& [text, version] : known)
        if (header == text) return version;
    return mcp::ProtocolVersion::V2025_03_26;
}

// Whether a tools/call asks for progress notifications.
bool wants_progress(const mcp::JsonRpcRequest& request) {
    // The method itself is not looked at: any request whose params._meta has a progressToken
    // counts, whatever the token's value, even null.
    if (!request.params || !request.params->is_object()) return false;
    auto meta = request.params->find("_meta");
    return meta != request.params->end() && meta->is_object() && meta->contains("progressToken");
}

bool accepts_stream(const McpHeaders& headers) {
    return headers.accept && headers.accept->find("text/event-stream") != std::string::npos;
}

// Errors of the envelope and of the headers are the transport's refusals (400); a method the
// stateless era does not have is 404; every other error answer is the request's own (200).
unsigned status_of(std::string_view line, bool stateless) {
    // The status is found by searching the serialized answer, so these patterns depend on its
    // exact layout: no spaces, and "code" as the first member of "error". A change to how
    // envelopes are written must be matched here, or errors would go out as 200.
    if (stateless && line.find(R"("error":{"code":-32601,)") != std::string_view::npos) return 404;
    // The comma after the number ends the match, so that a code is not taken for the beginning of
    // a longer one.
    for (int code : {mcp::header_mismatch_code, mcp::unsupported_version_code, -32021}) {
        if (line.find(R"("error":{"code":)" + std::to_string(code) + ",") != std::string_view::npos) return 400;
    }
    if (line.find(R"("error":{"code":-32602,"data":{"envelope")") != std::string_view::npos) return 400;
    return 200;
}

// One request's event stream: its notifications as they come, then its answer, then the end. The
// request runs on the runtime; the connection reads the stream on its own executor.
class RequestStream : public AnswerStream {
public:
    // The stream's lifetime is the signal that the client is still there. That works only because
    // the running request holds the stream weakly; a strong reference there would put this
    // destructor off until the call had ended by itself.
    ~RequestStream() override {
        // The client left before the answer: the call it made stops.
        if (!done_ && control_) {
            // The flag is set before cancel() is called, so code woken by the cancellation already
            // finds it set.
            control_->cancelled.store(true);
            control_->cancellation->cancel();
        }
    }

    // Must be called before the stream is handed out, since without a control the destructor has
    // nothing to cancel. The control is shared with the running call.
    void set_control(std::shared_ptr<mcp::CallControl> control) { control_ = std::move(control); }

    // From any thread.
    void push(std::string_view message, bool last) {
        // Messages pushed between two reads pile up in `pending_` and leave as one chunk holding
        // several events. Each message must be a single line, because a line break would end its
        // data field early.
        std::lock_guard lock(mutex_);
        pending_ += "event: message\ndata: ";
        pending_ += message;
        pending_ += "\n\n";
        // Set under the same lock that appended the answer, so the reader cannot see the end
        // without the answer being there to collect first.
        if (last) finished_ = true;
        // The reader's timer is touched only on the reader's executor.
        if (auto timer = waiting_.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

    asio::awaitable<std::optional<std::string>> next() override {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            // A fresh timer for each round. A push cancels it and the loop looks again; if 15
            // seconds pass without one, a keep-alive goes out.
            auto timer = std::make_shared<asio::steady_timer>(executor, keep_alive_interval);
            {
                // Checking for data and publishing the timer happen under one lock, so a push
                // comes either before the check and is seen, or after it and finds a timer to
                // cancel. The block ends before the wait, because the mutex must not be held while
                // the coroutine is suspended.
                std::lock_guard lock(mutex_);
                if (!pending_.empty()) co_return std::exchange(pending_, std::string());
                // Tested only once `pending_` is empty: the call that returns the answer is
                // followed by another that returns the end, and only that one marks the stream as
                // done.
                if (finished_) {
                    done_ = true;
                    co_return std::nullopt;
                }
                waiting_ = timer;
            }
            boost::system::error_code error;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
            // No error means that the interval ran out. A cancelled wait reports an error and goes
            // round the loop to collect what was pushed.
            if (!error) co_return std::string(": keep-alive\n\n");
        }
    }

private:
    // Guards `pending_`, `finished_` and `waiting_`, which push() and next() share across threads.
    std::mutex mutex_;
    std::string pending_;
    bool finished_ = false;
    // Differs from `finished_`: that one says the answer has been pushed, this one that the reader
    // has been told of the end. The destructor goes by this one.
    bool done_ = false;
    // Weak because the timer belongs to the next() that is waiting on it; with no reader waiting,
    // push() finds nothing to wake and just leaves its data.
    std::weak_ptr<asio::steady_timer> waiting_;
    std::shared_ptr<mcp::CallControl> control_;
};

// Everything is taken by value, since this coroutine goes on after handle_mcp has returned its
// answer. The stream is locked only at the end; if it is gone, the answer is dropped.
asio::awaitable<void> run_streamed(mcp::JsonRpcRequest request, std::shared_ptr<Service> service,
                                   std::shared_ptr<mcp::Session> session, std::shared_ptr<mcp::CallControl> control,
                                   std::weak_ptr<RequestStream> stream) {
    std::string answer = co_await mcp::handle_request(std::move(request), std::move(service), std::move(session),
                                                      std::move(control));
    if (auto open = stream.lock()) open->push(answer, true);
}

}  // namespace

bool mcp_origin_allowed(const McpHeaders& headers) {
    if (!headers.origin) return true;
    // Only pages of this machine: a page whose name was rebound to this server's address still
    // sends its own origin, even when it names itself as the Host too.
    std::string origin = trimmed_header(headers.origin);
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!origin.starts_with(scheme)) continue;
        std::string_view authority = std::string_view(origin).substr(scheme.size());
        std::string_view host = authority.substr(0, authority.starts_with("[") ? authority.find(']') + 1
                                                                               : authority.find(':'));
        return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    }
    // Reached by any origin without an http or https scheme, including the "null" that browsers
    // send for opaque origins and a blank header.
    return false;
}

// The checks run in order and the first refusal wins: origin, body status, media type, UTF-8,
// JSON-RPC form, then the agreement of headers and era. Until the request is read, refusals carry
// a null id; after that they carry the request's own id if it has one.
asio::awaitable<ApiAnswer> handle_mcp(McpHeaders headers, RawBody body, std::shared_ptr<Service> service,
                                      std::size_t result_bytes) {
    if (!mcp_origin_allowed(headers)) {
        co_return transport_error(403, -32000, "Forbidden: the Origin may not call this server");
    }
    switch (body.status) {
        case BodyStatus::too_large:
            co_return transport_error(413, mcp::invalid_request_code,
                                      "Invalid request: the body is larger than " + std::to_string(max_body_bytes) +
                                          " bytes");
        case BodyStatus::unreadable:
            co_return transport_error(400, mcp::parse_error_code, "Parse error: " + body.transport_detail);
        case BodyStatus::complete: break;
    }
    if (!body.content_type || !is_json_media_type(*body.content_type)) {
        co_return transport_error(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    }
    if (!is_valid_utf8(body.bytes)) {
        co_return transport_error(400, mcp::parse_error_code, "Parse error: the body is not valid UTF-8");
    }
    auto request = mcp::read_request(body.bytes);
    if (!request) co_return transport_error(400, mcp::parse_error_code, "Parse error: " + request.error());
    // Counted before the header checks, so requests refused by those are in the count, while
    // bodies that could not be read as a request are not.
    if (const auto& metrics = service->metrics()) metrics->mcp_request(request->method);

    // The body alone decides the era; the version header is then held against that decision.
    const bool stateless = mcp::carries_envelope(request->params);
    if (!stateless) {
        std::string header = trimmed_header(headers.protocol_version);
        // Versions are compared as text, which works because ISO dates sort by time: "2025-06-18"
        // comes before "2025-11-25". A missing header is empty and sorts before them all, so it
        // passes as the older era.
        if (request->method == "initialize" && header >= mcp::stateless_version) {
            co_return rpc_error_answer(400, request->has_id ? request->id_text : "null",
                                       header_mismatch(header, "an initialize request (legacy handshake) was sent "
                                                               "with a modern MCP-Protocol-Version header"));
        }
        // A header of the stateless era on a body without an envelope. Only requests with an id
        // are refused; a notification goes on to the 202 below.
        if (header >= mcp::stateless_version && request->has_id) {
            co_return rpc_error_answer(400, request->id_text, mcp::missing_envelope());
        }
    } else if (request->has_id) {
        if (auto mismatch = check_stateless_headers(headers, *request)) {
            co_return rpc_error_answer(400, request->id_text, *mismatch);
        }
    }
    // Notifications are taken and not answered (a cancellation on this transport is the client
    // closing the request's stream).
    if (!request->has_id) co_return ApiAnswer{202, {}, {}, nullptr, nullptr};

    const bool streamed = wants_progress(*request) && accepts_stream(headers);
    if (!streamed) {
        // The session lives for this one request and has an empty sink, as a plain JSON answer has
        // no place for notifications.
        auto session = std::make_shared<mcp::Session>(mcp::LineSink{}, result_bytes);
        if (!stateless) {
            // No earlier handshake is remembered, so the state that `initialize` would have left
            // in a session is filled in from the header for each request.
            session->version.store(initialize_era_version(headers));
            session->opening.store(mcp::Opening::with_initialize);
        }
        std::string answer = co_await mcp::handle_request(*std::move(request), std::move(service), std::move(session),
                                                          nullptr);
        if (answer.empty()) co_return ApiAnswer{202, {}, {}, nullptr, nullptr};
        // Worked out before the answer's text is moved into the result.
        const unsigned status = status_of(answer, stateless);
        co_return ApiAnswer{status, "application/json", std::move(answer), nullptr, nullptr};
    }
    auto stream = std::make_shared<RequestStream>();
    auto control = std::make_shared<mcp::CallControl>();
    stream->set_control(control);
    // From here on the sink and the coroutine get only this weak reference. The one strong
    // reference leaves with the returned answer, so dropping that answer destroys the stream and
    // cancels the call.
    std::weak_ptr<RequestStream> weak = stream;
    auto session = std::make_shared<mcp::Session>(
        [weak](std::string_view line) {
            if (auto open = weak.lock()) open->push(line, false);
        },
        result_bytes);
    if (!stateless) {
        session->version.store(initialize_era_version(headers));
        session->opening.store(mcp::Opening::with_initialize);
    }
    auto executor = co_await asio::this_coro::executor;
    // Started without being awaited, so that the answer can go out while the call still runs. The
    // status is therefore 200 before the outcome is known, and an error of the call travels as an
    // event in the stream.
    asio::co_spawn(executor, run_streamed(*std::move(request), std::move(service), std::move(session), control, weak),
                   asio::detached);
    co_return ApiAnswer{200, "text/event-stream", {}, nullptr, std::move(stream)};
}

}  // namespace orinth
