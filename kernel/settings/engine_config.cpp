// The settings table: each row's name, readers, documentation and check, and the reading of a
// program's environment through it.
#include "kernel/settings/engine_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kernel/util/text.hpp"

namespace orinth {
namespace {

// Each program is one bit, so a row's programs field can hold a set of them. reads() tests a
// single bit, while used_by_text() compares the whole set with servers and all_three before it
// spells out the names.
constexpr unsigned api = static_cast<unsigned>(Program::api);
constexpr unsigned mcp = static_cast<unsigned>(Program::mcp);
constexpr unsigned cli = static_cast<unsigned>(Program::cli);
constexpr unsigned servers = api | mcp;
constexpr unsigned all_three = api | mcp | cli;

// A whole decimal number within [minimum, maximum], spaces around it allowed.
Result<std::uint64_t> whole_number(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                   std::string_view unit) {
    // Blanks are trimmed first because from_chars skips none itself. Rows that want the value
    // written exactly compare it with its trimmed form on their own.
    std::string_view value = trim_blanks(text);
    std::uint64_t number = 0;
    // Reading into an unsigned type makes from_chars refuse a sign, so "-1" and "+1" both fail
    // instead of wrapping or passing.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The end pointer must reach the end of the text, otherwise "12x" would be read as 12. A
    // number too large for 64 bits sets ec and so gets this message, not the one about the range.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return fail("must be a whole number of " + std::string(unit) + ", got \"" + std::string(text) + "\"");
    // Both bounds are inclusive. The message shows the number as parsed, so "007" is reported as
    // 7.
    if (number < minimum || number > maximum)
        return fail("must be between " + std::to_string(minimum) + " and " + std::to_string(maximum) + " " +
                    std::string(unit) + ", got " + std::to_string(number));
    return number;
}

// A unit's name as a template argument.
template <std::size_t N>
struct Unit {
    // The text must be a public array for Unit to serve as a template argument, which a string
    // literal or a string_view cannot do directly. N is deduced from the literal and counts its
    // closing zero: "bytes" gives N = 6.
    char text[N];
    constexpr Unit(const char (&given)[N]) { std::copy_n(given, N, text); }
    // Leaves the closing zero out, so the view of "bytes" has 5 characters and can be put in the
    // middle of a message.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The check of a whole number within [low, high] of `unit`, kept times `scale` in `field`.
template <auto field, std::uint64_t low, std::uint64_t high, Unit unit, unsigned shift = 0>
Result<void> whole(EngineConfig& config, std::string_view value, const Environment&) {
    // Each instantiation is an ordinary function with the signature of a row's apply, so a row
    // names it with its field, bounds and unit and needs no lambda. The error carries no setting
    // name; apply_row puts that in front.
    auto number = whole_number(value, low, high, unit.view());
    if (!number) return std::unexpected(number.error());
    using Field = std::remove_reference_t<decltype(config.*field)>;
    // The bounds are checked before the shift and the cast, so a row must choose a high that, once
    // shifted, still fits the field's type. ORINTH_GUEST_MEMORY_MB uses a shift of 20: 1024 MiB is
    // kept as 1,073,741,824 bytes, and its upper bound of 2^20 MiB becomes 2^40 bytes.
    config.*field = static_cast<Field>(*number << shift);
    return {};
}

// A literal IPv4/IPv6 address, or a host name made of letters, digits, '-' and '.'.
bool is_host(std::string_view host) {
    // inet_pton needs a string ending in a zero, which a string_view does not promise, hence the
    // copy.
    std::string text(host);
    // Sixteen bytes hold the binary form of an IPv6 address, the larger of the two; the result
    // itself is not used, only whether the parsing succeeded.
    unsigned char scratch[16];
    if (::inet_pton(AF_INET, text.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, text.c_str(), scratch) == 1)
        return true;
    // The name rules start here. A DNS name has at most 253 characters in its text form, and a
    // leading '-' or '.' is refused.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        // Plain ASCII ranges are compared, so the answer does not depend on the locale. A colon is
        // not in the set, so a host containing one can pass only as an IPv6 literal above, which
        // bind_address relies on.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

// Keeps apart a variable that is unset (nullopt) and one set to nothing (an empty view), because
// several rows refuse the empty value but not the missing one. The view points into the
// environment's own string and must not outlive that entry.
std::optional<std::string_view> variable(const Environment& environment, std::string_view name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return std::string_view(found->second);
}

// Whether the folder `path` is the home folder the environment names.
bool is_home(const std::filesystem::path& path, const Environment& environment) {
    auto home = variable(environment, "HOME");
    std::error_code ignored;
    // equivalent compares the folders themselves, not their spelling, so a symbolic link to the
    // home folder counts as it. When HOME is unset or empty, or the comparison fails, the answer
    // is no.
    return home && !home->empty() && std::filesystem::equivalent(path, std::filesystem::path(*home), ignored);
}

// 2^40 bytes, the common upper bound of the byte settings.
constexpr std::uint64_t max_bytes_limit = std::uint64_t{1} << 40;

// One row per setting is both its documentation, handed out by setting_rows, and its check, run by
// apply_row. read_engine_config goes through the rows in this order, so with several wrong values
// the earliest row is the one reported. A row without apply is documentation alone: the reading
// skips it and apply_setting refuses it. An apply returns an error that starts with a verb ("must
// be", "is"), since the setting's name is put before it.
const SettingRow rows[] = {
    {.name = "ORINTH_PORT", .programs = api, .default_text = "`3737`",
     .meaning = "port to listen on (0–65535, written exactly)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The port is written exactly: "8080", not " 8080".
         auto port = whole_number(value, 0, 65535, "port number");
         // whole_number accepts blanks around the digits, so the exact form needs its own
         // comparison. One message serves both cases, replacing the one whole_number gives.
         if (value != trim_blanks(value) || !port)
             return fail("must be a port number from 0 to 65535, got \"" + std::string(value) + "\"");
         // The bound of 65535 makes the cast to 16 bits lossless.
         c.port = static_cast<std::uint16_t>(*port);
         // The text is kept beside the number because bind_address joins it to the host as it was
         // written.
         c.port_text = std::string(value);
         return {};
     }},
    {.name = "ORINTH_HOST", .programs = api, .default_text = "`0.0.0.0`",
     .meaning = "address (or host name) to listen on; `127.0.0.1` keeps the server to this machine",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // is_host would refuse an empty value too; testing it first gives a message that says
         // what is missing.
         if (value.empty()) return fail("is empty; it must name an address to listen on (for example 127.0.0.1)");
         // An IPv6 address is written here without brackets: "::1" passes, "[::1]" does not, since
         // a bracket is neither part of a literal nor of a name. bind_address adds the brackets.
         if (!is_host(value)) return fail("is not an address or host name: \"" + std::string(value) + "\"");
         c.host = std::string(value);
         return {};
     }},
    {.name = "ORINTH_API_TOKEN", .programs = api, .default_text = "unset",
     .meaning = "when set, `POST /validate`, `/execute`, `/inspect` and `/executions`, `GET /inspect/{id}`, `GET /executions` and `/executions/{id}` (and its `/events`), `POST /executions/{id}/approvals`, `DELETE /executions/{id}`, `GET /metrics` and `POST /mcp` require `Authorization: Bearer <token>`; checked from the header before any body is read. Empty, not UTF-8 or with spaces: refused at start",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Refused rather than ignored: a token that cannot be compared must never mean "no token".
         if (value.empty()) return fail("is empty; unset it to run without authentication");
         // The comparison with the trimmed text catches blanks at either end, the search catches a
         // space inside. Neither message quotes the value, unlike those of most rows, because
         // load_engine_config_or_exit prints the message to standard error.
         if (value != trim_blanks(value) || value.find(' ') != std::string_view::npos) return fail("must not contain spaces");
         c.api_token = std::string(value);
         return {};
     }},
    {.name = "ORINTH_MAX_CONNECTIONS", .programs = api, .default_text = "`512`",
     .meaning = "connections served at once (lowered to fit the descriptor limit); a few more get `/health` or `503 {\"error\":\"too many connections\"}`, the rest are closed",
     .apply = whole<&EngineConfig::max_connections, 1, 1'000'000, "connections">},
    {.name = "ORINTH_MAX_EVENT_STREAMS", .programs = api, .default_text = "a quarter of the connections",
     .meaning = "event streams (`GET /executions/{id}/events`) open at once, held below the connection cap (at most one fewer); one more is refused with `503` and `Retry-After` while every other request is served as usual",
     .apply = whole<&EngineConfig::max_event_streams, 1, 1'000'000, "streams">},
    {.name = "ORINTH_MAX_EVENT_STREAMS_PER_CLIENT", .programs = api,
     .default_text = "half of `ORINTH_MAX_EVENT_STREAMS`",
     .meaning = "event streams one client address holds open at once; one more is refused with `429` and `Retry-After` (behind a proxy every client has the proxy's address: raise it to `ORINTH_MAX_EVENT_STREAMS`)",
     .apply = whole<&EngineConfig::max_event_streams_per_client, 1, 1'000'000, "streams">},
    {.name = "ORINTH_HEADER_TIMEOUT", .programs = api, .default_text = "`10`",
     .meaning = "seconds a client has to send a request's header (and an idle keep-alive connection stays open)",
     .apply = whole<&EngineConfig::header_timeout_seconds, 1, 3600, "seconds">},
    {.name = "ORINTH_BODY_TIMEOUT", .programs = api, .default_text = "`30`",
     .meaning = "seconds a client has to send a request's body once its header is in",
     .apply = whole<&EngineConfig::body_timeout_seconds, 1, 3600, "seconds">},
    {.name = "ORINTH_EVAL_MAX_BYTES", .programs = all_three, .default_text = "`16777216` (16 MB)",
     .meaning = "the largest value a condition or assertion may build; the work of one evaluation is held to 16 times this. Going over it is an evaluation error (\"Evaluation limit exceeded: …\")",
     .apply = whole<&EngineConfig::eval_max_value_bytes, 1024, max_bytes_limit, "bytes">},
    {.name = "ANTHROPIC_API_KEY", .programs = all_three, .default_text = "unset",
     .meaning = "self-healing of nodes whose `RETRY` assertions fail, and the audit (`orinth audit`, the `orinth_audit` tool); taken out of the program's environment at start (as `ORINTH_API_TOKEN` and `ORINTH_STORE` are), so no process reads it there. Unset or empty, healing is skipped and the audit refuses.",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // An empty key is no key: sending it would only earn an authentication error from the network.
         if (!value.empty()) c.anthropic_api_key = std::string(value);
         // An empty value leaves the field as it was. Through apply_setting, this means that a key
         // already in the configuration is not cleared by an empty one.
         return {};
     }},
    {.name = "ANTHROPIC_BASE_URL", .programs = all_three, .default_text = "`https://api.anthropic.com`",
     .meaning = "where the Messages API is reached (`<base>/v1/messages`): a proxy or gateway",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // An empty value keeps the base URL the configuration already has, which is the default
         // when the environment is being read.
         if (!value.empty()) c.anthropic_base_url = std::string(value);
         return {};
     }},
    {.name = "ORINTH_STORE", .programs = servers, .default_text = "`memory`",
     .meaning = "where finished logs are kept: `memory` (this process only), `sqlite:PATH` (kept across restarts; several processes may share the file) or a `postgresql://…` URL (shared by many instances; the table is made on first start). A value of another form stops the server with status 2; a store that cannot be opened, with status 1. See [docs/deploying.md](docs/deploying.md)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // "sqlite:" has 7 characters, so a longer value has at least some path. Where that path
         // lies is not judged here but by check_store_placement.
         bool sqlite = value.starts_with("sqlite:") && value.size() > 7;
         bool postgres = value.starts_with("postgresql://") || value.starts_with("postgres://");
         // "memory" must match exactly; no blanks are trimmed, so " memory" is refused. Only the
         // form is tested, and nothing is opened or connected to.
         if (value != "memory" && !sqlite && !postgres)
             return fail("must be memory, sqlite:PATH or a postgresql:// URL, got \"" + std::string(value) + "\"");
         c.store = std::string(value);
         return {};
     }},
    {.name = "ORINTH_STORE_MEMORY_BYTES", .programs = servers, .default_text = "`536870912` (512 MiB)",
     .meaning = "bytes of log text the `memory` store holds; the oldest logs are evicted first, and reading one then says it was evicted (at least 1 MiB)",
     .apply = whole<&EngineConfig::store_memory_bytes, 1024 * 1024, max_bytes_limit, "bytes">},
    {.name = "ORINTH_OAUTH_ISSUER", .programs = api, .default_text = "unset",
     .meaning = "the OAuth authorization server whose access tokens `POST /mcp` takes (JWTs checked against its keys for signature, issuer, audience, lifetime and scope); requires `ORINTH_OAUTH_AUDIENCE`. See [docs/mcp.md](docs/mcp.md#authorization)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Only the scheme is tested, which also refuses an empty value. The audience this setting
         // requires is not looked at here: its row comes later in the table, so it has not been
         // applied yet when the environment is read.
         if (!value.starts_with("https://") && !value.starts_with("http://"))
             return fail("must be the authorization server's http(s):// URL, got \"" + std::string(value) + "\"");
         c.oauth_issuer = std::string(value);
         return {};
     }},
    {.name = "ORINTH_OAUTH_AUDIENCE", .programs = api, .default_text = "unset",
     .meaning = "this server's `/mcp` as its tokens name it in `aud` (for example `https://orinth.example.com/mcp`); also where the protected resource metadata is served",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Any other text is taken as written. Tokens name the audience as a plain string, so it
         // is not trimmed or rewritten here.
         if (value.empty()) return fail("is empty; it must name this server's /mcp as tokens name it");
         c.oauth_audience = std::string(value);
         return {};
     }},
    {.name = "ORINTH_OAUTH_SCOPE", .programs = api, .default_text = "empty: none",
     .meaning = "space-separated scopes every access token must grant; a token without one is refused with 403 `insufficient_scope`",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Taken as it stands, since the empty value is meaningful here: no scope is required.
         c.oauth_scope = std::string(value);
         return {};
     }},
    {.name = "ORINTH_OAUTH_JWKS_URL", .programs = api, .default_text = "the issuer's `jwks_uri`",
     .meaning = "where the authorization server's signing keys are; unset, the issuer's metadata (`/.well-known/oauth-authorization-server`) says",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The same scheme test as for the issuer. An empty value is refused, so using the
         // issuer's own metadata means leaving the variable unset.
         if (!value.starts_with("https://") && !value.starts_with("http://"))
             return fail("must be an http(s):// URL, got \"" + std::string(value) + "\"");
         c.oauth_jwks_url = std::string(value);
         return {};
     }},
    {.name = "ORINTH_MCP_RESULT_BYTES", .programs = servers, .default_text = "`1048576` (1 MiB)",
     .meaning = "longest execution log (indented) an `orinth_execute` or `orinth_inspect` result of the stateless MCP era carries whole; a longer one goes out as a summary with a link to `orinth://executions/{id}` (at least 1024)",
     .apply = whole<&EngineConfig::mcp_result_bytes, 1024, max_bytes_limit, "bytes">},
    {.name = "ORINTH_METRICS_ADDRESS", .programs = api, .default_text = "unset",
     .meaning = "`host:port` of a second listener that answers only `GET /metrics`, without the token (bind it where only the scraper reaches, for example `127.0.0.1:9464`); unset, `/metrics` is served on the API's own port only, behind the token when one is set",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The last colon separates the port, since an IPv6 address has colons of its own:
         // "[::1]:9464" splits into "[::1]" and "9464".
         auto colon = value.rfind(':');
         std::string_view host = colon == std::string_view::npos ? std::string_view() : value.substr(0, colon);
         // The brackets are taken off because is_host knows the bare address only. "[]" is too
         // short to be unwrapped and then fails is_host on its bracket.
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
         if (colon == std::string_view::npos || !is_host(host) ||
             !whole_number(value.substr(colon + 1), 0, 65535, "port number") ||
             value.substr(colon + 1) != trim_blanks(value.substr(colon + 1)))
             return fail("must be host:port (for example 127.0.0.1:9464), got \"" + std::string(value) + "\"");
         // The whole text is kept, brackets included; the parts cut out above served the check
         // alone.
         c.metrics_address = std::string(value);
         return {};
     }},
    {.name = "OTEL_EXPORTER_OTLP_ENDPOINT", .programs = servers, .default_text = "unset: no traces",
     .meaning = "base URL of an OpenTelemetry collector's OTLP/HTTP receiver (`http://collector:4318`); spans go to `<base>/v1/traces` as OTLP JSON, a span per execution and per node, continuing an incoming `traceparent` (HTTP header, MCP `_meta.traceparent`); see [docs/deploying.md](docs/deploying.md#traces)"},
    {.name = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", .programs = servers, .default_text = "unset",
     .meaning = "the traces URL itself, used as written (it wins over `OTEL_EXPORTER_OTLP_ENDPOINT`)"},
    {.name = "OTEL_EXPORTER_OTLP_HEADERS", .programs = servers, .default_text = "unset",
     .meaning = "`name=value,…` headers sent with every export (values may be percent-encoded), e.g. a collector's API key; `OTEL_EXPORTER_OTLP_TRACES_HEADERS` adds more. An entry without `=` stops the server at start"},
    {.name = "OTEL_SERVICE_NAME", .programs = servers, .default_text = "the program's name",
     .meaning = "`service.name` of the exported spans"},
    {.name = "OTEL_SDK_DISABLED", .programs = servers, .default_text = "unset",
     .meaning = "`true` (or `OTEL_TRACES_EXPORTER=none`) turns tracing off whatever the endpoint says"},
    {.name = "ORINTH_WORKER_RUNS", .programs = all_three, .verbs = "worker",
     .default_text = "one per core (memory store: `ORINTH_MAX_GUESTS`)",
     .meaning = "on a shared store (`sqlite:…`, `postgresql://…`): runs this process claims from the store's queue and carries out at once; `0`: `orinth_api` serves only. `orinth worker --runs N` wins over it. With the memory store: background runs (`POST /executions`, MCP tasks) one server carries out at once, the others waiting their turn client by client (`0`: no limit). See [docs/deploying.md](docs/deploying.md)",
     .apply = whole<&EngineConfig::worker_runs, 0, 4096, "runs">},
    {.name = "ORINTH_RUN_LEASE_SECONDS", .programs = all_three, .default_text = "`10`",
     .meaning = "how long a worker's claim on a run of a shared store holds without renewal (renewed every third of it); a run whose worker stopped is taken over by another after it (2–3600)",
     .apply = whole<&EngineConfig::run_lease_seconds, 2, 3600, "seconds">},
    {.name = "ORINTH_RUN_ATTEMPTS", .programs = all_three, .default_text = "`3`",
     .meaning = "claims of one run of a shared store (its first and each takeover) before it is not run again: its unfinished nodes end `ERROR` with \"Run stopped: …\" (1–100)",
     .apply = whole<&EngineConfig::run_attempts, 1, 100, "attempts">},
    {.name = "ORINTH_MAX_QUEUED_RUNS", .programs = all_three, .default_text = "`10000`",
     .meaning = "queued and running background runs, all together (of every instance on a shared store; of this one with the memory store); `POST /executions` beyond it answers `429` with `Retry-After`",
     .apply = whole<&EngineConfig::max_queued_runs, 1, 100'000'000, "runs">},
    {.name = "ORINTH_MAX_QUEUED_RUNS_PER_CLIENT", .programs = all_three, .default_text = "`1000`",
     .meaning = "the same, per client address",
     .apply = whole<&EngineConfig::max_queued_runs_per_client, 1, 100'000'000, "runs">},
    {.name = "ORINTH_RETENTION", .programs = api | cli, .verbs = "worker", .default_text = "unset: nothing pruned",
     .meaning = "prunes a shared store's finished runs with their events, checkpoints and logs, at start and once a minute: an age (`30d`, `12h`, `90m`, `600s`) or a number of the newest runs to keep",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         std::string_view text = trim_blanks(value);
         // The zero character stands for "no text", so that back() is not called on an empty view.
         // It gives scale 0, and the empty text then fails as a number of runs.
         const char unit = text.empty() ? '\0' : text.back();
         // Seconds per unit. 0 means the last character is none of the four letters, so the text
         // is read as a number of runs.
         const std::uint64_t scale = unit == 'd' ? 86'400 : unit == 'h' ? 3'600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
         const std::string problem = "must be an age such as 30d, 12h, 90m or 600s, or a number of runs to keep, got \"" +
                                     std::string(value) + "\"";
         if (scale == 0) {
             // Zero is refused: the least that can be kept is one run. The upper bound is the
             // type's own, so only overflow limits it.
             auto runs = whole_number(text, 1, UINT64_MAX, "runs");
             if (!runs) return fail(problem);
             c.retention_runs = *runs;
             return {};
         }
         // The limit is 36,500 days expressed in the unit given: 36,500 for d, 876,000 for h,
         // 3,153,600,000 for s. The product below therefore stays at or under 3,153,600,000 and
         // cannot overflow 64 bits.
         auto count = whole_number(text.substr(0, text.size() - 1), 1, 36'500ull * 86'400 / scale, "units");
         // The error of whole_number would speak of "units" and of the text without its letter, so
         // the message made from the full value is returned instead.
         if (!count) return fail(problem);
         // For "30d" the count is 30 and the scale 86,400, which gives 2,592,000 seconds.
         c.retention_seconds = *count * scale;
         return {};
     }},
    {.name = "ORINTH_MCP_MAX_LINE_BYTES", .programs = mcp, .default_text = "`67108864`",
     .meaning = "longest request line read; longer lines are refused with a JSON-RPC error and skipped unread (at least 1024)",
     .apply = whole<&EngineConfig::mcp_max_line_bytes, 1024, max_bytes_limit, "bytes">},
    {.name = "ORINTH_GUEST_TIMEOUT", .programs = all_three, .default_text = "unset or `0`: no limit",
     .meaning = "whole seconds a guest program may run; a guest still running then is killed with everything it started, and its node ends `EXEC_ERROR` (\"… execution failed:\" / \"timed out after N s\")",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The upper bound is 365 days in seconds.
         auto seconds = whole_number(value, 0, 31'536'000, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         // The field is emptied first so that 0 also removes a limit set earlier, as when
         // apply_setting changes a configuration already read. No limit is held as an empty
         // optional, not as 0.
         c.guest_timeout_seconds.reset();
         if (*seconds > 0) c.guest_timeout_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {.name = "ORINTH_APPROVAL_TIMEOUT", .programs = all_three, .default_text = "`300`",
     .meaning = "seconds a node above the ceiling waits for a person's decision when the run asks for approvals (`\"approval\": \"ask\"`, `orinth run --approve ask`); then it ends `BLOCKED` (1–86400)",
     .apply = whole<&EngineConfig::approval_timeout_seconds, 1, 86'400, "seconds">},
    {.name = "ORINTH_SANDBOX", .programs = all_three, .default_text = "`enforce`",
     .meaning = "`enforce`: confine each guest to its level with what the kernel offers (the start line on standard error says what is and is not enforced); `require`: a guest whose level cannot be enforced in full is not run (node `EXEC_ERROR`, \"Sandbox required but not available: …\"); `off`: guests are not confined (limits and withheld secrets still apply). `orinth run --sandbox MODE` sets it for one run",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Blanks around the word are allowed, but its case counts: "Enforce" is refused. A
         // refused value leaves the mode as it was.
         std::string_view v = trim_blanks(value);
         if (v == "enforce") c.sandbox = SandboxMode::Enforce;
         else if (v == "require") c.sandbox = SandboxMode::Require;
         else if (v == "off") c.sandbox = SandboxMode::Off;
         else return fail("must be enforce, require or off, got \"" + std::string(value) + "\"");
         return {};
     }},
    {.name = "ORINTH_GUEST_IDS", .programs = all_three, .default_text = "`200000-265535`",
     .meaning = "when the program runs as root: the uids (each also a gid) guests below L4 run as, `FIRST-LAST`, one per guest alive at once; give no other user of the machine, and no other Orinth server, these ids",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         std::string_view v = trim_blanks(value);
         // Splitting at the first dash is enough to refuse malformed ranges: "-5000" leaves an
         // empty first part, and "1000-2000-3000" leaves "2000-3000" as the second, which is no
         // whole number.
         const auto dash = v.find('-');
         const std::string problem = "must be FIRST-LAST, two whole numbers from 1000 to 4294967294 with FIRST <= LAST, "
                                     "got \"" + std::string(value) + "\"";
         if (dash == std::string_view::npos) return fail(problem);
         // The upper bound is 2^32 - 2, because 2^32 - 1 is the value (uid_t)-1, which the Linux
         // id-changing calls take as "leave unchanged".
         auto first = whole_number(v.substr(0, dash), 1000, 4294967294U, "ids");
         auto last = whole_number(v.substr(dash + 1), 1000, 4294967294U, "ids");
         // Equal ends are allowed and give a range of one id. The order must be checked before the
         // subtraction below, which is unsigned and would wrap.
         if (!first || !last || *first > *last) return fail(problem);
         c.guest_ids_first = static_cast<std::uint32_t>(*first);
         // Both ends belong to the range, hence the + 1: 200000-265535 holds 65,536 ids. The count
         // is capped at 2^20 = 1,048,576, so of a wider range only the first ids are counted.
         c.guest_ids_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*last - *first + 1, 1U << 20));
         return {};
     }},
    {.name = "ORINTH_GUEST_MEMORY_MB", .programs = all_three, .default_text = "`1024`",
     .meaning = "memory of one guest's process tree",
     .apply = whole<&EngineConfig::guest_memory_bytes, 16, 1u << 20, "MiB", 20>},
    {.name = "ORINTH_GUEST_PROCESSES", .programs = all_three, .default_text = "`128`",
     .meaning = "processes and threads one guest's tree may hold at once (a fork bomb ends at it)",
     .apply = whole<&EngineConfig::guest_processes, 4, 1u << 16, "processes">},
    {.name = "ORINTH_GUEST_OUTPUT_BYTES", .programs = all_three, .default_text = "`67108864` (64 MiB)",
     .meaning = "bytes kept of a guest's standard output and of its standard error; a guest that writes more is killed",
     .apply = whole<&EngineConfig::guest_output_bytes, 1024, std::uint64_t{1} << 32, "bytes">},
    {.name = "ORINTH_EXECUTION_OUTPUT_BYTES", .programs = all_three, .default_text = "`268435456` (256 MiB)",
     .meaning = "bytes of standard output and standard error all the guests of one execution may write together; the node that goes past it is killed and ends `EXEC_ERROR`, naming the setting",
     .apply = whole<&EngineConfig::execution_output_bytes, 1024, max_bytes_limit, "bytes">},
    {.name = "ORINTH_MAX_GUESTS", .programs = all_three, .default_text = "4 × cores, at least 8",
     .meaning = "guests running at once in one process; further nodes of a wide level wait for a slot",
     .apply = whole<&EngineConfig::max_guests, 1, 4096, "guests">},
    {.name = "ORINTH_HEAL_ATTEMPTS_MAX", .programs = all_three, .default_text = "`10`",
     .meaning = "most healing attempts per node, whatever `RETRY(n)` asks",
     .apply = whole<&EngineConfig::heal_attempts_max, 0, 1000, "attempts">},
    {.name = "ORINTH_GUEST_ENV_DENY", .programs = all_three, .default_text = "unset",
     .meaning = "comma-separated variables guests never receive, besides `ANTHROPIC_API_KEY` and `ORINTH_API_TOKEN`",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The list replaces the one the configuration had; it does not add to it.
         c.guest_env_deny = comma_list(value);
         return {};
     }},
    {.name = "ORINTH_GUEST_ENV_ALLOW", .programs = all_three, .default_text = "unset",
     .meaning = "comma-separated variables passed to every guest on purpose (for a secret, prefer `_secrets`: see Security)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         c.guest_env_allow = comma_list(value);
         return {};
     }},
    {.name = "ORINTH_SECRETS_FILE", .programs = all_three, .default_text = "unset",
     .meaning = "a file of `NAME=value` lines (`#` comments, blank lines; one pair of quotes around a value is taken off): the secrets nodes may name in `_secrets`. Refused at start (status 2) when others may read or write it or its group may write it (`chmod 600`)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // A blank value leaves the field as it was. Only the path is stored: the file is neither
         // opened nor checked in this step.
         if (!trim_blanks(value).empty()) c.secrets_file = std::string(trim_blanks(value));
         return {};
     }},
    {.name = "ORINTH_SECRET_<NAME>", .programs = all_three, .default_text = "unset",
     .meaning = "one more secret `NAME` (wins over the file's line of that name); never passed to a guest as such"},
    {.name = "ORINTH_SECRETS_MIN_LEVEL", .programs = all_three, .default_text = "`l3`",
     .meaning = "the lowest level (`l0`…`l4`) at which a node may receive secrets; a node below it that names one ends `EXEC_ERROR`",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         std::string_view v = trim_blanks(value);
         // The length is tested before the two characters are read, and it keeps "l10" from
         // passing as level 1. Either case of the letter is taken.
         if (v.size() == 2 && (v[0] == 'l' || v[0] == 'L') && v[1] >= '0' && v[1] <= '4') {
             // The digit's distance from '0' is the level, so "L3" gives 3.
             c.secrets_min_level = static_cast<unsigned>(v[1] - '0');
             return {};
         }
         return fail("must be l0, l1, l2, l3 or l4, got \"" + std::string(value) + "\"");
     }},
    {.name = "ORINTH_EGRESS", .programs = all_three, .default_text = "`declared`",
     .meaning = "`declared`: an L3 node with `_egress` reaches only the hosts it lists, one without it the whole network; `strict`: an L3 node without `_egress` reaches nothing (its proxy refuses every host). Refused at start under `ORINTH_SANDBOX=require` on a kernel without Landlock's TCP rules (ABI 4)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // As with the sandbox mode, blanks around the word are allowed and its case counts.
         std::string_view v = trim_blanks(value);
         if (v == "declared") c.egress = EgressMode::Declared;
         else if (v == "strict") c.egress = EgressMode::Strict;
         else return fail("must be declared or strict, got \"" + std::string(value) + "\"");
         return {};
     }},
    {.name = "ORINTH_EGRESS_PRIVATE", .programs = all_three, .default_text = "unset",
     .meaning = "comma-separated host names the egress proxy may connect to at loopback, private, link-local or metadata addresses (a node must still list them in `_egress`)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // The names are appended below, so without the clear a second application would add to
         // the earlier list instead of replacing it.
         c.egress_private.clear();
         // Host names do not depend on case, so they are kept in lower case, as those of
         // ORINTH_EGRESS_RESOLVE are.
         for (auto& name : comma_list(value)) c.egress_private.push_back(ascii_lower(name));
         return {};
     }},
    {.name = "ORINTH_EGRESS_RESOLVE", .programs = all_three, .default_text = "unset",
     .meaning = "for tests only: `name:address` pairs the egress proxy uses instead of DNS; refused at start unless `ORINTH_EGRESS_RESOLVE_ENABLE=on` is set too",
     .apply = [](EngineConfig& c, std::string_view value, const Environment& environment) -> Result<void> {
         // An unset variable is an empty optional, which differs from "on", so one comparison
         // covers both unset and any other value. apply_setting hands over an environment with
         // HOME alone, so this setting is refused there and can come only from the program's
         // environment.
         if (variable(environment, "ORINTH_EGRESS_RESOLVE_ENABLE") != "on")
             return fail("is a test setting: ORINTH_EGRESS_RESOLVE is refused unless ORINTH_EGRESS_RESOLVE_ENABLE=on");
         c.egress_resolve.clear();
         for (const auto& pair : comma_list(value)) {
             // The first colon ends the name, so an IPv6 address keeps its own colons: "db:::1"
             // gives the name "db" and the address "::1".
             const std::size_t colon = pair.find(':');
             // Both sides must have text. The address is not parsed here, so only the pair's form
             // is settled.
             if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size())
                 return fail("must be name:address pairs, got \"" + pair + "\"");
             // The name is lowered, the address kept as written.
             c.egress_resolve.emplace_back(ascii_lower(pair.substr(0, colon)), pair.substr(colon + 1));
         }
         return {};
     }},
    {.name = "ORINTH_WORKSPACE", .programs = all_three, .default_text = "the working directory",
     .meaning = "the folder guests run in and L2–L4 guests may write in; never `/` or `$HOME` itself (refused; when the working directory is one of them, guests run in `$TMPDIR/orinth-workspace-<uid>` and the start line says so)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment& environment) -> Result<void> {
         std::error_code ec;
         // Links and ".." are resolved before the tests below, so "/tmp/.." is recognised as "/".
         std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::path(value), ec);
         // weakly_canonical accepts a path that does not exist, so existence needs this separate
         // test. An empty value fails it too.
         if (ec || !std::filesystem::is_directory(path, ec))
             return fail("must name an existing folder, got \"" + std::string(value) + "\"");
         // Just these two folders themselves are refused here; a folder inside the home folder
         // passes. The home folder comes from the environment handed in, which apply_setting fills
         // from the configuration.
         if (path == "/" || is_home(path, environment))
             return fail("must not be / or the home folder itself: L2 guests may write anywhere beneath it");
         // The resolved path is stored, so a value given relative to the working directory no
         // longer depends on it.
         c.workspace = path.string();
         return {};
     }},
    {.name = "ORINTH_LANDLOCK_ABI_MAX", .programs = all_three, .default_text = "the kernel's",
     .meaning = "use at most this Landlock ABI, as on an older kernel (0: none)",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // 0 is a real value here, not "unset": it asks for no Landlock at all.
         auto abi = whole_number(value, 0, 1000, "ABI versions");
         if (!abi) return std::unexpected(abi.error());
         // The bound of 1000 keeps the number well within an int.
         c.landlock_abi_max = static_cast<int>(*abi);
         return {};
     }},
    {.name = "ORINTH_WARM", .programs = all_three, .default_text = "`on`",
     .meaning = "`on`: a Python node's process is forked from a warm interpreter that has already started, and a JavaScript node takes an interpreter started ahead that waits for its script on standard input (see [docs/architecture.md](docs/architecture.md)); `off`: every node starts its interpreter afresh",
     .apply = [](EngineConfig& c, std::string_view value, const Environment&) -> Result<void> {
         // Only these two words are taken; "1", "true" or "ON" are refused rather than read as a
         // guess.
         std::string_view v = trim_blanks(value);
         if (v == "on") c.warm = true;
         else if (v == "off") c.warm = false;
         else return fail("must be on or off, got \"" + std::string(value) + "\"");
         return {};
     }},
    {.name = "ORINTH_WARM_WORKERS", .programs = all_three, .default_text = "`2`",
     .meaning = "processes kept ready ahead of need, replaced as nodes take them (1–64): JavaScript interpreters started ahead per level and environment, and processes each warm Python interpreter keeps forked per level",
     .apply = whole<&EngineConfig::warm_workers, 1, 64, "processes">},
    {.name = "ORINTH_WARM_IDLE_SECONDS", .programs = all_three, .default_text = "`300`",
     .meaning = "a warm interpreter no node has used this long is stopped (1–86400)",
     .apply = whole<&EngineConfig::warm_idle_seconds, 1, 86'400, "seconds">},
};

// Names are compared exactly, case included. The pointer refers to the constant table, so it stays
// valid as long as the program runs; an unknown name gives null, which apply_setting turns into an
// error.
const SettingRow* row_named(std::string_view name) {
    for (const SettingRow& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// These variables belong to the host, not to the settings table, so they pass no check of a row,
// not even the one for UTF-8. A variable that is unset leaves the default of its field.
HostEnvironment host_environment_of(const Environment& environment) {
    HostEnvironment host;
    if (auto path = variable(environment, "PATH")) host.path = std::string(*path);
    if (auto home = variable(environment, "HOME")) host.home = std::string(*home);
    // An empty TMPDIR counts as unset, so the default folder stays. check_store_placement later
    // compares the database's path with this folder.
    if (auto tmp = variable(environment, "TMPDIR"); tmp && !tmp->empty()) host.temp_folder = std::string(*tmp);
    if (auto options = variable(environment, "NODE_OPTIONS")) host.node_options = std::string(*options);
    // By the NO_COLOR convention its presence with any text turns colours off, so "0" does so as
    // well, while an empty value does not.
    if (auto no_colour = variable(environment, "NO_COLOR")) host.no_color = !no_colour->empty();
    return host;
}

Result<void> apply_row(const SettingRow& row, EngineConfig& config, std::string_view value,
                       const Environment& environment) {
    // Tested before the row's own check because most rows quote the value in their message. This
    // message leaves the value out.
    if (!is_valid_utf8(value)) return fail(std::string(row.name) + ": is not valid UTF-8 text");
    // The setting's name is added here once for all rows, which gives, for example: ORINTH_WARM:
    // must be on or off, got "yes".
    if (auto applied = row.apply(config, value, environment); !applied)
        return fail(std::string(row.name) + ": " + applied.error());
    return {};
}

}  // namespace

// Takes the form of a process's environ: an array of NAME=value strings closed by a null pointer.
// A null array gives an empty environment.
Environment environment_of(char** entries) {
    Environment environment;
    for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // The first '=' ends the name, so a value may hold more of them: "A=b=c" is the variable A
        // with the value "b=c".
        const std::size_t equals = text.find('=');
        // An entry without '=' names no value and is passed over.
        if (equals == std::string_view::npos) continue;
        // The first of two entries of one name is the one getenv would have answered.
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

// The words are those the ORINTH_SANDBOX row accepts, so a name returned here can be given back as
// a setting. A new mode needs a case here and a branch there.
std::string_view sandbox_mode_name(SandboxMode mode) {
    switch (mode) {
        case SandboxMode::Enforce: return "enforce";
        case SandboxMode::Require: return "require";
        case SandboxMode::Off: return "off";
    }
    // Reached only by a value that is none of the three enumerators; the function must still
    // return something.
    return "enforce";
}

std::size_t default_worker_runs() {
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the number of cores is unknown. One run is then used,
    // because 0 would mean that no run is taken, as the ORINTH_WORKER_RUNS row describes.
    return cores == 0 ? 1 : cores;
}

unsigned default_max_guests() {
    // A small multiple of the cores: guests mostly wait on their interpreter's start and on I/O.
    unsigned cores = std::thread::hardware_concurrency();
    // An unknown number of cores counts as 2. The floor of 8 applies up to 2 cores; 16 cores give
    // 64 guests.
    return std::max(8u, 4 * (cores == 0 ? 2 : cores));
}

std::string EngineConfig::bind_address() const {
    // A colon in the host marks an IPv6 literal, since is_host lets no name contain one. Without
    // brackets its last group could not be told from the port: "::1" with port 8080 becomes
    // "[::1]:8080". A host that already has its brackets is left alone.
    bool ipv6_literal = host.find(':') != std::string::npos && !host.starts_with("[");
    return (ipv6_literal ? "[" + host + "]" : host) + ":" + port_text;
}

// The span covers the constant table itself, including rows without apply, so it can be held for
// the whole run of the program.
std::span<const SettingRow> setting_rows() { return rows; }

// The row's verbs play no part: a row with the cli bit is read whichever verb of that program is
// run.
bool reads(const SettingRow& row, Program program) { return (row.programs & static_cast<unsigned>(program)) != 0; }

std::string used_by_text(const SettingRow& row) {
    // The two common sets must be matched whole and before the loop, which would otherwise list
    // their programs one by one.
    if (row.programs == all_three) return "all three";
    if (row.programs == servers) return "both servers";
    std::string text;
    // The order of this list is the order of the names in the text. ORINTH_RETENTION, with the api
    // and cli bits and the verb worker, names orinth_api, then orinth followed by (worker).
    for (auto [bit, name] : {std::pair{api, "`orinth_api`"}, std::pair{mcp, "`orinth_mcp`"}, std::pair{cli, "`orinth`"}}) {
        if ((row.programs & bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += name;
        if (bit == cli && !row.verbs.empty()) text += " (" + std::string(row.verbs) + ")";
    }
    return text;
}

// Starts from the defaults and lets each variable that is set overwrite its field. The first error
// ends the reading, and the half-filled configuration is dropped with it, so a caller gets a whole
// configuration or none.
Result<EngineConfig> read_engine_config(const Environment& environment, Program program) {
    EngineConfig config;
    config.host_environment = host_environment_of(environment);
    for (const SettingRow& row : rows) {
        // The program is tested before the value is looked up, so a wrong value of a setting that
        // this program does not read cannot stop it: orinth_mcp starts whatever ORINTH_PORT says.
        if (row.apply == nullptr || !reads(row, program)) continue;
        auto value = variable(environment, row.name);
        // Only an unset variable keeps the default without a check. One set to nothing goes to its
        // row, which decides whether empty is an error.
        if (!value) continue;
        if (auto applied = apply_row(row, config, *value, environment); !applied) return std::unexpected(applied.error());
    }
    return config;
}

// Changes one field of a configuration already read, through the same check as the environment's
// value. It does not ask which programs read the row, so the caller must choose a setting that
// fits its program.
Result<void> apply_setting(EngineConfig& config, std::string_view name, std::string_view value) {
    const SettingRow* row = row_named(name);
    // A row that is documentation alone gets the same error as an unknown name, since it has no
    // field to set.
    if (row == nullptr || row->apply == nullptr) return fail(std::string(name) + ": is no setting of the engine");
    // The checks that look at the environment see the one the configuration was read from.
    const Environment host{{"HOME", config.host_environment.home}};
    // HOME is what the ORINTH_WORKSPACE check needs to recognise the home folder. An empty home
    // makes that comparison answer no, as when HOME is unset.
    return apply_row(*row, config, value, host);
}

// Meant for a program's start: a wrong setting ends the process with status 2, so the caller needs
// no error path. An error's text already begins with the setting's name, which completes the
// printed line.
EngineConfig load_engine_config_or_exit(const char* program, Program program_bit, const Environment& environment) {
    auto config = read_engine_config(environment, program_bit);
    if (!config) {
        std::fprintf(stderr, "%s: invalid setting %s\n", program, config.error().c_str());
        std::fflush(stderr);
        // std::exit does not return and does not destroy the local objects of the calling
        // functions, so what they hold is not released by their destructors.
        std::exit(2);
    }
    // Moves the configuration out of the result instead of copying its strings and lists.
    return *std::move(config);
}

std::string guest_limits_summary(const EngineConfig& c) {
    // The shift by 20 undoes the one made when ORINTH_GUEST_MEMORY_MB was stored, so the line
    // shows MiB again: 1,073,741,824 bytes print as 1024. The output limit is kept and shown in
    // bytes.
    return "memory " + std::to_string(c.guest_memory_bytes >> 20) + " MiB, " + std::to_string(c.guest_processes) +
           " processes, output " + std::to_string(c.guest_output_bytes) + " bytes per stream, " +
           std::to_string(c.max_guests) + " guests at once, " + std::to_string(c.heal_attempts_max) +
           " healing attempts";
}

}  // namespace orinth
