// The one small client of the hosted Messages API, shared by self-healing and the audit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/settings/engine_config.hpp"

namespace orinth::llm {

inline constexpr std::string_view messages_model = "claude-haiku-4-5-20251001";
inline constexpr std::string_view anthropic_version = "2023-06-01";

// The value of ANTHROPIC_API_KEY in the configuration; none when it is unset or empty (the settings
// table refuses one that is not UTF-8). The key is never logged and never part of a message.
std::optional<std::string> read_api_key(const EngineConfig& config);

// ANTHROPIC_BASE_URL (default "https://api.anthropic.com", a trailing "/" dropped) + "/v1/messages".
std::string messages_endpoint(const EngineConfig& config);

// What came back: the HTTP status and the whole body, whatever the status.
struct HttpReply {
    long status = 0;
    std::string body;
};

// Why no reply came back. `after_head` tells whether the status line and headers had arrived
// before the failure (the audit reports the two cases differently).
struct HttpFailure {
    std::string message;  // the HTTP client's description
    bool after_head = false;
};

// POSTs `body` (written compactly, members in ascending byte order) to the endpoint with the
// headers x-api-key, anthropic-version and content-type, in that order, and nothing else of our
// own. A new client per call, TLS verified, no time limit; the exchange runs on the blocking pool,
// never on the caller's threads. A key that cannot be a header value fails without sending.
boost::asio::awaitable<std::expected<HttpReply, HttpFailure>> post_messages(const EngineConfig& config, Json body,
                                                                           std::string api_key);

}  // namespace orinth::llm
