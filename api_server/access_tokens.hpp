// The OAuth 2.1 resource-server role of /mcp: access tokens are JWTs that the authorization server
// signs; they are checked against its published keys (JWKS) for signature, issuer, audience,
// lifetime and scope. The protected resource metadata (RFC 9728) tells clients where to get one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct OAuthSettings {
    std::string issuer;                 // ORINTH_OAUTH_ISSUER: the authorization server
    std::string audience;               // ORINTH_OAUTH_AUDIENCE: this resource, as tokens name it
    std::vector<std::string> scopes;    // ORINTH_OAUTH_SCOPE: every token must grant each of them
    std::optional<std::string> jwks_url;  // ORINTH_OAUTH_JWKS_URL; else the issuer's metadata names it
};

// How a token fared.
enum class TokenVerdict {
    valid,
    invalid,             // malformed, badly signed, expired, or for another issuer or audience: 401
    insufficient_scope,  // valid, but without a scope this resource wants: 403
    unknown_key,         // signed with a key not (yet) in the key set: fetch it again, then ask again
};

struct PublicKey;  // an OpenSSL key, kept behind a pointer

class AccessTokens {
public:
    explicit AccessTokens(OAuthSettings settings);
    ~AccessTokens();

    // Fetches the key set (the issuer's metadata first when no JWKS address is set). Blocking:
    // call it before serving, or off the I/O threads. A fetch on demand (a token with a key not
    // in the set) is let through at most once per half minute, so tokens with made-up key ids
    // cannot make the server hammer the authorization server.
    Result<void> refresh_keys(bool on_demand = true);
    bool may_refresh() const;

    TokenVerdict check(std::string_view token, std::chrono::system_clock::time_point now) const;

    // RFC 9728 metadata, and where it is served (the well-known path with the resource's own path
    // after it, and the bare one).
    Json resource_metadata() const;
    std::vector<std::string> metadata_paths() const;
    std::string metadata_url() const;

    // WWW-Authenticate values for a request without a token, with an invalid one, and with too
    // little scope.
    std::string challenge() const;
    std::string invalid_token_challenge() const;
    std::string scope_challenge() const;

private:
    OAuthSettings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PublicKey>> keys_;  // by kid
    std::optional<std::chrono::steady_clock::time_point> last_demand_;
};

// "a b c" as {"a", "b", "c"}: scopes as OAuth writes them.
std::vector<std::string> split_scopes(std::string_view text);

}  // namespace orinth
