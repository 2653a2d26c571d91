// The egress proxy: its accept loop, the request head it reads, the checks of name and address,
// and the relay between the guest and the host it reached.
#include "kernel/egress/egress_proxy.hpp"
#include "kernel/util/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace orinth {

// Forwards a guest's HTTP traffic only to hosts its rules allow. start() opens a loopback listener
// and spawns accept_loop, which runs one serve coroutine for each connection it takes. serve
// parses the request head, checks the name against the rules, resolves it, filters the addresses,
// connects, then copies bytes both ways with two pumps; a failure on the way becomes a status that
// one place answers. Sockets and the stop flag belong to the strand, while the reached and refused
// lists have a mutex because report() reads them from outside it. The coroutines share ownership
// of State, so it can outlive the EgressProxy.
extern const std::string_view FETCH_PROXY_JS;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Operations awaited with this hand their error back as a value in a tuple instead of throwing, so
// each caller has to look at it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A guest may hold this many connections through its proxy at once; more are closed at once, so
// that no guest can spend the engine's descriptors.
constexpr std::size_t max_connections = 256;
// The longest request head the proxy reads.
constexpr std::size_t max_head_bytes = 64 * 1024;

// Compares the address with fixed network ranges and, on a match, writes the kind to `why` if one
// was given; without a match `why` keeps its old text.
bool v4_reserved(const asio::ip::address_v4& address, std::string* why) {
    const std::uint32_t a = address.to_uint();
    auto in = [a](std::uint32_t network, int bits) {
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (a & mask) == network;
    };
    const char* kind = nullptr;
    // The order matters for the text only: the metadata address lies inside the link-local range
    // and has to be tested before it to get its own name.
    if (in(0x7F000000, 8)) kind = "a loopback address";
    else if (in(0xA9FEA9FE, 32)) kind = "the cloud metadata address";
    else if (in(0xA9FE0000, 16)) kind = "a link-local address";
    else if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) kind = "a private address";
    else if (in(0x64400000, 10)) kind = "a shared (carrier-grade NAT) address";
    else if (in(0x00000000, 8)) kind = "an unspecified address";
    else if (in(0xE0000000, 4) || in(0xF0000000, 4)) kind = "a multicast or reserved address";
    else if (in(0xC0000000, 24) || in(0xC6120000, 15)) kind = "a reserved address";
    if (kind != nullptr && why != nullptr) *why = kind;
    return kind != nullptr;
}

bool v6_reserved(const asio::ip::address_v6& address, std::string* why) {
    const auto bytes = address.to_bytes();
    const char* kind = nullptr;
    if (address.is_v4_mapped()) return v4_reserved(asio::ip::make_address_v4(asio::ip::v4_mapped, address), why);
    // NAT64 (64:ff9b::/96) carries an IPv4 address in its last four bytes.
    const bool nat64 = bytes[0] == 0 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b &&
                       std::all_of(bytes.begin() + 4, bytes.begin() + 12, [](unsigned char b) { return b == 0; });
    if (nat64) {
        asio::ip::address_v4::bytes_type v4{bytes[12], bytes[13], bytes[14], bytes[15]};
        return v4_reserved(asio::ip::address_v4(v4), why);
    }
    // Loopback (::1) and unspecified (::) also begin with twelve zero bytes, so they come before
    // the IPv4-compatible test, which would otherwise give them its own label.
    if (address.is_loopback()) kind = "a loopback address";
    else if (address.is_unspecified()) kind = "an unspecified address";
    else if (address.is_link_local()) kind = "a link-local address";
    else if ((bytes[0] & 0xFE) == 0xFC || address.is_site_local()) kind = "a private address";
    else if (address.is_multicast()) kind = "a multicast address";
    else if (std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; }))
        kind = "an IPv4-compatible address";
    if (kind != nullptr && why != nullptr) *why = kind;
    return kind != nullptr;
}

// The file a JavaScript guest loads (NODE_OPTIONS=--require) to send fetch through the proxy:
// written once per process into a folder of its own, readable by guests, removed at exit.
const std::string& fetch_preload_path() {
    // The initializer of a local static runs once even when several threads arrive together. An
    // empty path, kept for the life of the process, means the folder could not be made, and
    // guest_variables() then leaves NODE_OPTIONS out.
    static const std::string path = [] {
        // mkdtemp replaces the six X characters in place and creates the folder with mode 0700,
        // which is why the mode is widened afterwards for guests running as another user.
        std::string folder = config_in_force().host_environment.temp_folder + "/orinth-egress-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) return std::string();
        ::chmod(folder.c_str(), 0755);
        std::string file = folder + "/fetch_proxy.js";
        std::ofstream(file, std::ios::binary) << FETCH_PROXY_JS;
        ::chmod(file.c_str(), 0644);
        // The exit handler is a plain function pointer and can capture nothing, so the folder's
        // name needs static storage. It is constructed before the handler is registered, and is
        // therefore destroyed only after the handler has run.
        static const std::string remove = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(remove, ignored);
        });
        return file;
    }();
    return path;
}

// A linear search keeps the list free of duplicates and in the order first seen, which a set would
// lose.
void remember(std::vector<std::string>& list, std::string item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

struct Target {
    std::string host;
    std::uint16_t port = 0;
    bool tunnel = false;
    std::string head;  // what goes to the host first (plain HTTP): the rewritten request head
};

// The target of a request head, or the reason it is none.
Result<Target> read_target(std::string_view head) {
    // Relies on the caller passing a head that ends in a blank line, so a line end is always found
    // here and again when the fields are copied.
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Method and version are cut at the first and the last space; a line with one space or none
    // has no target and is refused.
    const std::size_t first = line.find(' '), last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return fail("a request line is METHOD TARGET VERSION");
    std::string_view method = line.substr(0, first), target = line.substr(first + 1, last - first - 1),
                     version = line.substr(last + 1);
    Target out;
    std::string_view authority;
    std::string_view path = "/";
    if (method == "CONNECT") {
        out.tunnel = true;
        authority = target;
    } else {
        if (!target.starts_with("http://"))
            return fail("the proxy takes CONNECT for https and absolute http:// targets for plain HTTP");
        target.remove_prefix(7);
        const std::size_t slash = target.find_first_of("/?");
        authority = target.substr(0, slash);
        if (slash != std::string_view::npos) path = target.substr(slash);
    }
    std::string_view host = authority, port_text;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("an IPv6 address is written [address]:port");
        // The brackets are dropped, so [::1]:8080 gives the host ::1 and the port text 8080.
        // Without brackets the last colon is the separator.
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // CONNECT has no default port: 0 fails the check below unless the target names one. Plain HTTP
    // falls back to 80.
    unsigned port = out.tunnel ? 0 : 80;
    if (!port_text.empty()) {
        port = 0;
        // A character that is no digit, or a value already past 65535, turns the port into 70000,
        // which then stays and is refused. Testing before each multiplication keeps long digit
        // strings from overflowing: "443" passes through 4 and 44 to 443, and "80x" ends at 70000.
        for (char c : port_text) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + static_cast<unsigned>(c - '0') : 70000;
    }
    if (host.empty() || port == 0 || port > 65535) return fail("the target needs a host and a port from 1 to 65535");
    // Lower case here makes the later comparisons with the private names and the resolve list
    // exact ones, so an entry there matches only if it is in lower case too.
    out.host = ascii_lower(host);
    out.port = static_cast<std::uint16_t>(port);
    if (!out.tunnel) {
        // One request per connection: the next one on it could name another host.
        out.head.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
        // Starts at the first header field and stops at the blank line. Fields about the guest's
        // connection to the proxy, credentials for it included, are dropped; the others go on
        // unchanged and in order.
        std::size_t at = line_end + 2;
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string_view::npos || end == at) break;
            std::string_view field = head.substr(at, end - at);
            const std::string name = ascii_lower(field.substr(0, field.find(':')));
            if (name != "connection" && name != "keep-alive" && name != "proxy-connection" &&
                name != "proxy-authorization")
                out.head.append(field).append("\r\n");
            at = end + 2;
        }
        // Asks the host to close after its response, which ends the relay and with it the guest's
        // connection.
        out.head += "Connection: close\r\n\r\n";
    }
    return out;
}

}  // namespace

bool reserved_address(const std::string& text, std::string* why) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return false;
    return address.is_v4() ? v4_reserved(address.to_v4(), why) : v6_reserved(address.to_v6(), why);
}

// What the coroutines share. The fields start() fills in are set before the accept loop is spawned
// and not changed afterwards, so the rules can be read without the mutex.
struct EgressProxy::State : std::enable_shared_from_this<EgressProxy::State> {
    explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), acceptor(strand) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::string node;
    std::vector<EgressRule> rules;
    std::vector<std::string> private_names;
    // Pairs of name and address, consulted before the system resolver.
    std::vector<std::pair<std::string, std::string>> resolve;
    // On the strand only: every socket still open, closed by stop().
    std::vector<std::weak_ptr<tcp::socket>> sockets;
    bool stopped = false;
    mutable std::mutex mutex;  // guards the two lists below
    std::vector<std::string> reached, refused;

    // Must run on the strand. The list holds weak pointers only, so a socket still closes when the
    // serve coroutine owning it ends; expired entries are swept out at each call.
    std::shared_ptr<tcp::socket> track(tcp::socket socket) {
        std::erase_if(sockets, [](const std::weak_ptr<tcp::socket>& held) { return held.expired(); });
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        sockets.push_back(shared);
        return shared;
    }

    void note(bool allowed, const Target& target) {
        std::lock_guard lock(mutex);
        remember(allowed ? reached : refused, target.host + ":" + std::to_string(target.port));
    }

    std::string refusal(const Target& target) const {
        return "egress to " + target.host + ":" + std::to_string(target.port) + " is not allowed for node " + node;
    }

    asio::awaitable<void> answer(tcp::socket& client, int status, std::string reason) {
        // The reason phrase carries the message: it is what urllib, requests, curl and the fetch
        // preload show.
        for (auto& c : reason)
            if (c == '\r' || c == '\n') c = ' ';
        // The length counts the newline added after the reason: "request head too large" has 22
        // characters and is sent as 23. The text lives in the coroutine's frame, so it stays valid
        // until the write has finished.
        std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                           "Content-Length: " + std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" +
                           reason + "\n";
        co_await asio::async_write(client, asio::buffer(text), tuple_awaitable);
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Entries of the resolve list win, and a name may have several. Addresses that do not parse
    // are skipped, and if none is left the system resolver is asked. An empty result stands for a
    // failed lookup. Nothing is filtered here: serve checks addresses from both sources.
    asio::awaitable<std::vector<tcp::endpoint>> endpoints_of(const Target& target) {
        std::vector<tcp::endpoint> out;
        for (const auto& [name, address] : resolve) {
            if (name != target.host) continue;
            boost::system::error_code ec;
            auto parsed = asio::ip::make_address(address, ec);
            if (!ec) out.emplace_back(parsed, target.port);
        }
        if (!out.empty()) co_return out;
        tcp::resolver resolver(strand);
        auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), tuple_awaitable);
        if (!ec)
            for (const auto& entry : results) out.push_back(entry.endpoint());
        co_return out;
    }

    // Copies one direction until end of file or an error. Only the sending side of `to` is shut
    // down, so a guest that has finished its request can still receive the response through the
    // other pump.
    static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
            // Bytes that arrived are passed on before the read error is looked at.
            if (n > 0) {
                auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple_awaitable);
                if (write_error) break;
            }
            if (read_error) break;
        }
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Every object lives at function scope: g++ 12 mishandles objects of nested scopes that live
    // across a suspension of the coroutine.
    static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> client) {
        using namespace asio::experimental::awaitable_operators;
        // The buffer's size limit makes the read fail with not_found when it fills up before a
        // blank line appears, which becomes the 431 below.
        asio::streambuf head(max_head_bytes);
        int status = 0;  // when not 0, the answer the guest gets instead of a connection
        std::string reason;
        Result<Target> target = fail("");
        std::vector<tcp::endpoint> endpoints, usable;
        std::shared_ptr<tcp::socket> upstream;
        boost::system::error_code error;
        std::string ahead;

        auto [read_error, length] = co_await asio::async_read_until(*client, head, "\r\n\r\n", tuple_awaitable);
        if (read_error == asio::error::not_found) {
            status = 431;
            reason = "request head too large";
        } else if (read_error) {
            co_return;
        } else {
            const std::string text(asio::buffers_begin(head.data()),
                                   asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(length));
            // The read may have taken in more than the head. `length` ends just after the blank
            // line, so what stays in the buffer is body or tunnel data and is sent on later.
            head.consume(length);
            target = read_target(text);
            if (!target) {
                status = 400;
                reason = target.error();
            } else if (!egress_allowed(self->rules, target->host, target->port)) {
                // The rules are checked before any lookup, so a refused name causes no DNS query.
                self->note(false, *target);
                status = 403;
                reason = self->refusal(*target) + " (allowed: " + egress_rules_text(self->rules) + ")";
            }
        }
        if (status == 0) {
            // The name is resolved once, and the connection goes to the very endpoints checked
            // below. Handing the name to the connect step instead would allow a second lookup with
            // a different answer.
            endpoints = co_await self->endpoints_of(*target);
            const bool private_allowed = std::find(self->private_names.begin(), self->private_names.end(),
                                                   target->host) != self->private_names.end();
            std::string why, first_reserved;
            for (const auto& endpoint : endpoints) {
                // Reserved addresses are passed over one by one: a name with one public and one
                // private address is still reached at the public one. The first one skipped is
                // kept for the message.
                if (!private_allowed && reserved_address(endpoint.address().to_string(), &why)) {
                    if (first_reserved.empty()) first_reserved = endpoint.address().to_string() + ", " + why;
                    continue;
                }
                usable.push_back(endpoint);
            }
            if (endpoints.empty()) {
                status = 502;
                reason = "egress to " + target->host + ":" + std::to_string(target->port) +
                         " failed: the name does not resolve";
            } else if (usable.empty()) {
                self->note(false, *target);
                status = 403;
                reason = self->refusal(*target) + ": it resolves to " + first_reserved +
                         " (ORINTH_EGRESS_PRIVATE allows a name there)";
            }
        }
        if (status == 0) {
            // Tracked before connecting, so stop() can also close a socket whose connection
            // attempt is still under way.
            upstream = self->track(tcp::socket(self->strand));
            std::tie(error, std::ignore) = co_await asio::async_connect(*upstream, usable, tuple_awaitable);
            if (error) {
                status = 502;
                reason = "egress to " + target->host + ":" + std::to_string(target->port) + " failed: " + error.message();
            }
        }
        if (status != 0) {
            co_await self->answer(*client, status, std::move(reason));
            co_return;
        }
        // Only a connection that was made counts as reached. A failed lookup or connect, answered
        // with 502, appears in neither list.
        self->note(true, *target);
        if (target->tunnel) {
            ahead = "HTTP/1.1 200 Connection established\r\n\r\n";
            std::tie(error, std::ignore) = co_await asio::async_write(*client, asio::buffer(ahead), tuple_awaitable);
            if (error) co_return;
        }
        // The rewritten head (plain HTTP) and whatever of the body came with the head.
        ahead = std::move(target->head);
        ahead.append(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        // For a tunnel the rewritten head is empty, so this holds only what the guest sent without
        // waiting for the 200, and often nothing.
        if (!ahead.empty()) {
            std::tie(error, std::ignore) = co_await asio::async_write(*upstream, asio::buffer(ahead), tuple_awaitable);
            if (error) co_return;
        }
        // Waits for both directions to end. The coroutine then drops its pointers, which closes
        // both sockets.
        co_await (pump(*client, *upstream) && pump(*upstream, *client));
    }

    // Ends at the first accept error, which is also how closing the acceptor in stop() ends it.
    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(tuple_awaitable);
            if (ec || self->stopped) co_return;
            std::erase_if(self->sockets, [](const std::weak_ptr<tcp::socket>& held) { return held.expired(); });
            // The limit counts sockets, and a relayed connection holds two, one to the guest and
            // one to the host: 512 sockets make 256 relays. Expired entries were removed just
            // before, so finished connections do not count.
            if (self->sockets.size() >= 2 * max_connections) continue;  // the socket closes here
            auto client = self->track(std::move(socket));
            asio::co_spawn(self->strand, serve(self, std::move(client)), asio::detached);
        }
    }
};

Result<std::shared_ptr<EgressProxy>> EgressProxy::start(asio::any_io_executor executor, std::string node,
                                                        std::vector<EgressRule> rules, const EngineConfig& settings) {
    auto state = std::make_shared<State>(executor);
    state->node = std::move(node);
    state->rules = std::move(rules);
    state->private_names = settings.egress_private;
    state->resolve = settings.egress_resolve;
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(local.protocol(), ec);
    if (!ec) state->acceptor.bind(local, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("the egress proxy cannot listen: " + ec.message());
    std::shared_ptr<EgressProxy> proxy(new EgressProxy());
    proxy->port_ = state->acceptor.local_endpoint().port();
    proxy->state_ = state;
    asio::co_spawn(state->strand, State::accept_loop(state), asio::detached);
    return proxy;
}

EgressProxy::~EgressProxy() { stop(); }

void EgressProxy::stop() {
    if (!state_) return;
    // The sockets may be touched on the strand only, so the work is handed over and may still be
    // pending when this returns. The lambda holds its own pointer to the state, which makes the
    // call valid from the destructor; a second call finds nothing left to close.
    asio::dispatch(state_->strand, [state = state_] {
        state->stopped = true;
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (const auto& held : state->sockets)
            if (auto socket = held.lock()) socket->close(ignored);
        state->sockets.clear();
    });
}

std::vector<std::string> EgressProxy::guest_variables() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> out;
    // Clients differ in the spelling they read; curl, for one, takes http_proxy in lower case
    // only.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "npm_config_proxy", "npm_config_https_proxy", "PIP_PROXY"})
        out.push_back(std::string(name) + "=" + url);
    // Nothing bypasses it: an inherited NO_PROXY would send those names past the proxy, into the
    // connection the guest may not make.
    out.push_back("NO_PROXY=");
    out.push_back("no_proxy=");
    if (const std::string& preload = fetch_preload_path(); !preload.empty()) {
        // Inherited options are kept and come first: --no-warnings becomes --no-warnings --require
        // "<path>". The quotes keep a path with spaces in one piece.
        const std::string& inherited = config_in_force().host_environment.node_options;
        std::string options = inherited.empty() ? std::string() : inherited + " ";
        out.push_back("NODE_OPTIONS=" + options + "--require \"" + preload + "\"");
    }
    return out;
}

Json EgressProxy::report() const {
    Json out = Json::object();
    // Connections may be noting hosts on the strand at this moment; the lock keeps the copies of
    // both lists consistent.
    std::lock_guard lock(state_->mutex);
    out["allowed"] = egress_rules_text(state_->rules);
    out["reached"] = state_->reached;
    out["refused"] = state_->refused;
    return out;
}

}  // namespace orinth
