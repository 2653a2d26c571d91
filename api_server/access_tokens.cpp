// Access tokens as JWTs: the key set fetched with libcurl, signatures checked with OpenSSL (RS256),
// the claims with the kernel's JSON reader.
#include "api_server/access_tokens.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>

namespace orinth {

// Fetches an authorization server's RSA public keys, judges signed tokens against them, and builds
// the texts that send clients to that server. refresh_keys finds the key set's address, fetches it
// and swaps a complete new map into keys_; check reads that map, so a refresh must have succeeded
// before a token can come out valid. mutex_ guards keys_ and last_demand_ and is not held during a
// fetch or a signature check, so a slow server does not stall other checks. After unknown_key the
// caller asks may_refresh, calls refresh_keys and checks again.
struct PublicKey {
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_free accepts null, so a PublicKey that rsa_key could not fill is destroyed without
    // harm.
    ~PublicKey() { EVP_PKEY_free(key); }
};

namespace {

constexpr std::chrono::seconds min_refresh{30};
// Clocks of the two servers may differ a little.
constexpr std::int64_t leeway_seconds = 30;

// Base64url without padding, as JWTs and JWKs write it; none when the text is not that.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // The outer remainder turns 4 into 0 for whole groups of four. A length with remainder 1 gives
    // 3 and is refused: its last character holds 6 bits, too few for a byte.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    if (padding == 3) return std::nullopt;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as decoded bytes, so they are cut off: "YWI" becomes "YWI=",
    // decodes to 3 bytes and keeps 3 - 1 = 2, "ab".
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // Taking fewer bytes than offered makes libcurl stop with a write error, so an oversized body
    // fails in fetch_json instead of being cut short.
    if (body->size() + size * count > 1024 * 1024) return 0;  // no key set is that large
    body->append(data, size * count);
    return size * count;
}

Result<Json> fetch_json(const std::string& url) {
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return fail("could not create an HTTP client");
    std::string body;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which a process with several threads needs.
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 10L);
    // The key set's address may come from fetched metadata, so it is held to HTTP and HTTPS and
    // cannot name a local file.
    curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    if (CURLcode code = curl_easy_perform(handle.get()); code != CURLE_OK) {
        return fail(url + ": " + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl does not follow redirects unless told to, so a 301 also ends here.
    if (status != 200) return fail(url + ": HTTP " + std::to_string(status));
    auto json = read_json(body);
    if (!json) return fail(url + ": " + json.error());
    return json;
}

std::shared_ptr<PublicKey> rsa_key(const std::string& n, const std::string& e) {
    BIGNUM* modulus = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* exponent = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    auto key = std::make_shared<PublicKey>();
    // Each step runs only when those before it succeeded, and the frees below run either way,
    // since they accept null. The two numbers must live until OSSL_PARAM_BLD_to_param has read
    // them.
    bool ok = modulus && exponent && build && context &&
              OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus) == 1 &&
              OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent) == 1 &&
              (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
              EVP_PKEY_fromdata(context, &key->key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    EVP_PKEY_CTX_free(context);
    BN_free(modulus);
    BN_free(exponent);
    return ok ? key : nullptr;
}

bool verify_rs256(const PublicKey& key, std::string_view signed_part, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Compared with 1 because OpenSSL may report an error as a negative value, which would count
    // as true. An RSA key's default padding, PKCS #1 v1.5, is the one RS256 uses, so none is set.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

bool names_audience(const Json& aud, const std::string& audience) {
    if (aud.is_string()) return aud.get_ref<const std::string&>() == audience;
    if (!aud.is_array()) return false;
    return std::any_of(aud.begin(), aud.end(),
                       [&](const Json& one) { return one.is_string() && one.get_ref<const std::string&>() == audience; });
}

std::optional<std::int64_t> seconds_claim(const Json& claims, const char* name) {
    auto member = claims.find(name);
    if (member == claims.end() || !member->is_number()) return std::nullopt;
    // Read as a double so that whole and fractional times both work; 1000.9 becomes 1000.
    return static_cast<std::int64_t>(member->get<double>());
}

// The origin and the path of a URL ("https://h:1/a/b" -> {"https://h:1", "/a/b"}).
std::pair<std::string, std::string> split_url(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {url, ""};
    // The search starts behind "://", or its slashes would be taken for the start of the path.
    auto slash = url.find('/', scheme + 3);
    if (slash == std::string::npos) return {url, ""};
    std::string path = url.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return {url.substr(0, slash), path == "/" ? "" : path};
}

}  // namespace

std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> scopes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        // Spaces in a row or at the ends leave empty stretches, which are skipped: "a  b" gives
        // "a" and "b".
        if (end > start) scopes.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return scopes;
}

AccessTokens::AccessTokens(OAuthSettings settings) : settings_(std::move(settings)) {}
AccessTokens::~AccessTokens() = default;

bool AccessTokens::may_refresh() const {
    std::lock_guard lock(mutex_);
    // Only looks: refresh_keys sets the time but does not test it, so a caller asks here first.
    // The steady clock keeps the interval right when the wall clock is set.
    return !last_demand_ || std::chrono::steady_clock::now() - *last_demand_ >= min_refresh;
}

Result<void> AccessTokens::refresh_keys(bool on_demand) {
    // Stamped before the fetch, so one that fails or is still under way counts too.
    if (on_demand) {
        std::lock_guard lock(mutex_);
        last_demand_ = std::chrono::steady_clock::now();
    }
    std::string jwks_url;
    if (settings_.jwks_url) {
        jwks_url = *settings_.jwks_url;
    } else {
        // RFC 8414: the metadata of an issuer with a path has the well-known part before the path.
        auto [origin, path] = split_url(settings_.issuer);
        auto metadata = fetch_json(origin + "/.well-known/oauth-authorization-server" + path);
        if (!metadata) return fail("the authorization server's metadata: " + metadata.error());
        if (!metadata->is_object() || !(*metadata)["jwks_uri"].is_string()) {
            return fail("the authorization server's metadata names no jwks_uri");
        }
        jwks_url = (*metadata)["jwks_uri"].get<std::string>();
    }
    auto set = fetch_json(jwks_url);
    if (!set) return fail("the authorization server's keys: " + set.error());
    std::map<std::string, std::shared_ptr<PublicKey>> keys;
    if (set->is_object() && (*set)["keys"].is_array()) {
        for (const Json& jwk : (*set)["keys"]) {
            if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") || !jwk.contains("e")) continue;
            if (jwk.contains("use") && jwk.value("use", "") != "sig") continue;
            auto n = base64url_decode(jwk.value("n", ""));
            auto e = base64url_decode(jwk.value("e", ""));
            // One unreadable key costs only itself, not the set.
            if (!n || !e) continue;
            if (auto key = rsa_key(*n, *e)) keys[jwk.value("kid", "")] = std::move(key);
        }
    }
    // Like the failures above, this leaves keys_ as it was, so tokens signed with keys already
    // held can still pass.
    if (keys.empty()) return fail("the authorization server's key set holds no RSA signing key");
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
    return {};
}

TokenVerdict AccessTokens::check(std::string_view token, std::chrono::system_clock::time_point now) const {
    const std::size_t first = token.find('.');
    // In "h.c.s" first is 1 and second is 3. Without a first dot both are npos, and a third dot is
    // refused below.
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return TokenVerdict::invalid;
    }
    auto header_text = base64url_decode(token.substr(0, first));
    auto claims_text = base64url_decode(token.substr(first + 1, second - first - 1));
    auto signature = base64url_decode(token.substr(second + 1));
    if (!header_text || !claims_text || !signature) return TokenVerdict::invalid;
    auto header = read_json(*header_text);
    auto claims = read_json(*claims_text);
    if (!header || !claims || !header->is_object() || !claims->is_object()) return TokenVerdict::invalid;
    // Only the algorithm the keys are for: never "none", never one the token picks for itself.
    if (header->value("alg", "") != "RS256") return TokenVerdict::invalid;
    std::shared_ptr<PublicKey> key;
    {
        std::lock_guard lock(mutex_);
        const std::string kid = header->value("kid", "");
        auto found = keys_.find(kid);
        // A token that names no kid gets the set's only key, whatever kid that has; with several
        // keys there is no such fallback.
        if (found == keys_.end() && kid.empty() && keys_.size() == 1) found = keys_.begin();
        if (found == keys_.end()) return TokenVerdict::unknown_key;
        // This copy keeps the key alive after the lock is released, even if a refresh replaces the
        // map meanwhile.
        key = found->second;
    }
    // The signature covers the encoded text before the second dot, not the decoded JSON. The
    // claims are judged only once it holds.
    if (!verify_rs256(*key, token.substr(0, second), *signature)) return TokenVerdict::invalid;
    if (claims->value("iss", "") != settings_.issuer) return TokenVerdict::invalid;
    if (!claims->contains("aud") || !names_audience((*claims)["aud"], settings_.audience)) return TokenVerdict::invalid;
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto expires = seconds_claim(*claims, "exp");
    // exp is required, and the leeway extends it: with exp 1000 the token passes at 1029 and fails
    // at 1030.
    if (!expires || *expires + leeway_seconds <= seconds) return TokenVerdict::invalid;
    // nbf may be absent; with nbf 1000 the token passes from 970 on.
    if (auto not_before = seconds_claim(*claims, "nbf"); not_before && *not_before - leeway_seconds > seconds) {
        return TokenVerdict::invalid;
    }
    const std::vector<std::string> granted = split_scopes(claims->value("scope", ""));
    // Checked last, so insufficient_scope means that everything else held. With no scopes
    // configured the loop asks for nothing.
    for (const std::string& wanted : settings_.scopes) {
        if (std::find(granted.begin(), granted.end(), wanted) == granted.end()) return TokenVerdict::insufficient_scope;
    }
    return TokenVerdict::valid;
}

Json AccessTokens::resource_metadata() const {
    Json metadata{{"authorization_servers", Json::array({settings_.issuer})},
                  {"bearer_methods_supported", Json::array({"header"})},
                  {"resource", settings_.audience}};
    if (!settings_.scopes.empty()) metadata["scopes_supported"] = settings_.scopes;
    return metadata;
}

std::vector<std::string> AccessTokens::metadata_paths() const {
    auto [origin, path] = split_url(settings_.audience);
    std::vector<std::string> paths{"/.well-known/oauth-protected-resource"};
    if (!path.empty()) paths.push_back(paths.front() + path);
    return paths;
}

std::string AccessTokens::metadata_url() const {
    auto [origin, path] = split_url(settings_.audience);
    // Has to name one of the paths from metadata_paths: for a resource at /mcp, the second one
    // there.
    return origin + "/.well-known/oauth-protected-resource" + path;
}

std::string AccessTokens::challenge() const { return "Bearer resource_metadata=\"" + metadata_url() + "\""; }

std::string AccessTokens::invalid_token_challenge() const {
    return "Bearer error=\"invalid_token\", resource_metadata=\"" + metadata_url() + "\"";
}

std::string AccessTokens::scope_challenge() const {
    std::string scopes;
    // A space goes before each scope but the first, giving the form that split_scopes reads.
    for (const std::string& scope : settings_.scopes) scopes += (scopes.empty() ? "" : " ") + scope;
    return "Bearer error=\"insufficient_scope\", scope=\"" + scopes + "\", resource_metadata=\"" + metadata_url() + "\"";
}

}  // namespace orinth
