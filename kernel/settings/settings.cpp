// Reading and checking the environment settings: a table of names and the check each value passes.
#include "kernel/settings/settings.hpp"

#include "kernel/util/text.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>


namespace orinth {
namespace {

// Turns environment variables into a Settings value through a table whose rows give a name, the
// programs that read it and a check that both validates the text and stores the result.
// read_settings() starts from the defaults, walks the rows its scope reaches and stops at the
// first bad value. load_settings_or_exit() makes such an error fatal, and otherwise keeps the
// result in a shared copy behind a mutex. current_settings() hands out that copy and fills it
// itself if nothing was loaded, so a program should load first.
std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// A whole decimal number within [minimum, maximum], spaces around it allowed.
Result<std::uint64_t> whole_number(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                   std::string_view unit) {
    // from_chars skips no leading spaces, so they are taken off first; the error below still
    // quotes the text as it was given.
    std::string_view value = trimmed(text);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Comparing end with the end of the text refuses trailing characters: "12x" parses as 12 but
    // stops at the x. A minus or plus sign is refused too, and a number too big for 64 bits sets
    // ec, so it gets this message and not the range one.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return fail("must be a whole number of " + std::string(unit) + ", got \"" + std::string(text) + "\"");
    if (number < minimum || number > maximum)
        return fail("must be between " + std::to_string(minimum) + " and " + std::to_string(maximum) + " " +
                    std::string(unit) + ", got " + std::to_string(number));
    return number;
}

// A literal IPv4/IPv6 address, or a host name made of letters, digits, '-' and '.'.
bool is_host(std::string_view host) {
    // inet_pton needs a terminated string, which a view doesn't promise, hence the copy. The 16
    // scratch bytes fit an IPv6 address, the larger of the two; only the verdict is used.
    std::string text(host);
    unsigned char scratch[16];
    if (::inet_pton(AF_INET, text.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, text.c_str(), scratch) == 1)
        return true;
    // 253 characters is the longest a DNS name can be in text form. Addresses have returned
    // already, so a colon from here on means refusal.
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '.') return false;
    }
    return true;
}

using Check = Result<void> (*)(Settings&, std::string_view);

// Which programs read a setting; the others leave it be.
enum class Reach { all, servers, http, mcp };

// One row of the table. The check is a plain function pointer, so its lambda can capture nothing
// and works only on the Settings it is handed.
struct SettingRow {
    const char* name;
    Reach reach;
    Check check;  // runs only when the variable is set
};

// Decides whether a program of this scope reads a row. Reach::servers means any scope but other,
// so it covers both the HTTP and the MCP server. The switch has no default, which lets a compiler
// warn when a new Reach is not handled.
bool reaches(Reach reach, SettingsScope scope) {
    switch (reach) {
        case Reach::all: return true;
        case Reach::servers: return scope != SettingsScope::other;
        case Reach::http: return scope == SettingsScope::http_server;
        case Reach::mcp: return scope == SettingsScope::mcp_server;
    }
    return false;
}

// 2^40 bytes, or 1 TiB. The 1 is widened before the shift because shifting a 32-bit int by 40 is
// undefined.
constexpr std::uint64_t max_bytes_limit = std::uint64_t{1} << 40;

// The size must match the number of rows: one row too many doesn't compile, but one too few leaves
// a last row with null pointers, which getenv and the check call would then use. The order decides
// which of several bad values is reported first.
const std::array<SettingRow, 26> setting_table{{
    {"ORINTH_HOST", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         if (value.empty()) return fail("is empty; it must name an address to listen on (for example 127.0.0.1)");
         if (!is_host(value)) return fail("is not an address or host name: \"" + std::string(value) + "\"");
         s.host = std::string(value);
         return {};
     }},
    {"ORINTH_PORT", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         // The port is written exactly: "8080", not " 8080".
         if (value != trimmed(value)) return fail("must be a port number from 0 to 65535, got \"" + std::string(value) + "\"");
         auto port = whole_number(value, 0, 65535, "port number");
         if (!port) return fail("must be a port number from 0 to 65535, got \"" + std::string(value) + "\"");
         s.port = static_cast<std::uint16_t>(*port);
         // The text is kept beside the number because bind_address() appends it as written.
         s.port_text = std::string(value);
         return {};
     }},
    {"ORINTH_API_TOKEN", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         // Refused rather than ignored: a token that cannot be compared must never mean "no token".
         if (value.empty()) return fail("is empty; unset it to run without authentication");
         // The comparison with trimmed() catches a tab or space at either end, and find() a space
         // in the middle.
         if (value != trimmed(value) || value.find(' ') != std::string_view::npos)
             return fail("must not contain spaces");
         s.api_token = std::string(value);
         return {};
     }},
    {"ORINTH_GUEST_TIMEOUT", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto seconds = whole_number(value, 0, 31'536'000, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         // 0 is accepted but not stored, so it leaves the field just as an unset variable does.
         // The upper bound is 365 days in seconds.
         if (*seconds > 0) s.guest_timeout_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {"ORINTH_EVAL_MAX_BYTES", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto bytes = whole_number(value, 1024, max_bytes_limit, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         s.eval_max_value_bytes = static_cast<std::size_t>(*bytes);
         return {};
     }},
    {"ORINTH_MAX_CONNECTIONS", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto count = whole_number(value, 1, 1'000'000, "connections");
         if (!count) return std::unexpected(count.error());
         s.max_connections = static_cast<std::size_t>(*count);
         return {};
     }},
    {"ORINTH_MAX_EVENT_STREAMS", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto count = whole_number(value, 1, 1'000'000, "streams");
         if (!count) return std::unexpected(count.error());
         s.max_event_streams = static_cast<std::size_t>(*count);
         return {};
     }},
    {"ORINTH_MAX_EVENT_STREAMS_PER_CLIENT", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto count = whole_number(value, 1, 1'000'000, "streams");
         if (!count) return std::unexpected(count.error());
         s.max_event_streams_per_client = static_cast<std::size_t>(*count);
         return {};
     }},
    {"ORINTH_APPROVAL_TIMEOUT", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto seconds = whole_number(value, 1, 86'400, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         s.approval_timeout_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {"ORINTH_HEADER_TIMEOUT", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto seconds = whole_number(value, 1, 3600, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         s.header_timeout_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {"ORINTH_BODY_TIMEOUT", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto seconds = whole_number(value, 1, 3600, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         s.body_timeout_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {"ORINTH_STORE", Reach::servers,
     [](Settings& s, std::string_view value) -> Result<void> {
         // "sqlite:" is 7 characters long, so a longer value has at least one character of path;
         // "sqlite:" alone is refused.
         bool sqlite = value.starts_with("sqlite:") && value.size() > 7;
         bool postgres = value.starts_with("postgresql://") || value.starts_with("postgres://");
         if (value != "memory" && !sqlite && !postgres)
             return fail("must be memory, sqlite:PATH or a postgresql:// URL, got \"" + std::string(value) + "\"");
         s.store = std::string(value);
         return {};
     }},
    {"ORINTH_STORE_MEMORY_BYTES", Reach::servers,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto bytes = whole_number(value, 1024 * 1024, max_bytes_limit, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         s.store_memory_bytes = *bytes;
         return {};
     }},
    {"ORINTH_METRICS_ADDRESS", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         // Splitting at the last colon keeps an IPv6 host whole: "[::1]:9464" gives the host
         // "[::1]" and the port "9464".
         auto colon = value.rfind(':');
         std::string_view host = colon == std::string_view::npos ? std::string_view() : value.substr(0, colon);
         // is_host() knows no brackets, so they come off for the check only; the stored address
         // keeps them.
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
         // A value without a colon fails on the first test. whole_number() allows spaces around
         // the port, so the last comparison is what refuses "host: 9464".
         if (colon == std::string_view::npos || !is_host(host) ||
             !whole_number(value.substr(colon + 1), 0, 65535, "port number") ||
             value.substr(colon + 1) != trimmed(value.substr(colon + 1)))
             return fail("must be host:port (for example 127.0.0.1:9464), got \"" + std::string(value) + "\"");
         s.metrics_address = std::string(value);
         return {};
     }},
    {"ORINTH_MCP_MAX_LINE_BYTES", Reach::mcp,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto bytes = whole_number(value, 1024, max_bytes_limit, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         s.mcp_max_line_bytes = static_cast<std::size_t>(*bytes);
         return {};
     }},
    {"ORINTH_OAUTH_ISSUER", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         if (!value.starts_with("https://") && !value.starts_with("http://"))
             return fail("must be the authorization server's http(s):// URL, got \"" + std::string(value) + "\"");
         s.oauth_issuer = std::string(value);
         return {};
     }},
    {"ORINTH_OAUTH_AUDIENCE", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         if (value.empty()) return fail("is empty; it must name this server's /mcp as tokens name it");
         s.oauth_audience = std::string(value);
         return {};
     }},
    {"ORINTH_OAUTH_SCOPE", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         // Any text is accepted here, an empty one included.
         s.oauth_scope = std::string(value);
         return {};
     }},
    {"ORINTH_OAUTH_JWKS_URL", Reach::http,
     [](Settings& s, std::string_view value) -> Result<void> {
         if (!value.starts_with("https://") && !value.starts_with("http://"))
             return fail("must be an http(s):// URL, got \"" + std::string(value) + "\"");
         s.oauth_jwks_url = std::string(value);
         return {};
     }},
    {"ORINTH_MCP_RESULT_BYTES", Reach::servers,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto bytes = whole_number(value, 1024, max_bytes_limit, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         s.mcp_result_bytes = static_cast<std::size_t>(*bytes);
         return {};
     }},
    {"ORINTH_WORKER_RUNS", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto runs = whole_number(value, 0, 4096, "runs");
         if (!runs) return std::unexpected(runs.error());
         s.worker_runs = static_cast<std::size_t>(*runs);
         return {};
     }},
    {"ORINTH_RUN_ATTEMPTS", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto attempts = whole_number(value, 1, 100, "attempts");
         if (!attempts) return std::unexpected(attempts.error());
         s.run_attempts = static_cast<unsigned>(*attempts);
         return {};
     }},
    {"ORINTH_RUN_LEASE_SECONDS", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto seconds = whole_number(value, 2, 3600, "seconds");
         if (!seconds) return std::unexpected(seconds.error());
         s.run_lease_seconds = static_cast<unsigned>(*seconds);
         return {};
     }},
    {"ORINTH_MAX_QUEUED_RUNS", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto runs = whole_number(value, 1, 100'000'000, "runs");
         if (!runs) return std::unexpected(runs.error());
         s.max_queued_runs = *runs;
         return {};
     }},
    {"ORINTH_MAX_QUEUED_RUNS_PER_CLIENT", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         auto runs = whole_number(value, 1, 100'000'000, "runs");
         if (!runs) return std::unexpected(runs.error());
         s.max_queued_runs_per_client = *runs;
         return {};
     }},
    {"ORINTH_RETENTION", Reach::all,
     [](Settings& s, std::string_view value) -> Result<void> {
         std::string_view text = trimmed(value);
         const char unit = text.empty() ? '\0' : text.back();
         // The last character picks the seconds per unit: "12h" gives 3600. A digit or any other
         // character gives 0, which sends the text to the branch for a number of runs.
         const std::uint64_t scale = unit == 'd' ? 86'400 : unit == 'h' ? 3'600 : unit == 'm' ? 60 : unit == 's' ? 1 : 0;
         if (scale == 0) {
             auto runs = whole_number(text, 1, UINT64_MAX, "runs");
             // The message of whole_number() is replaced, since it would not mention the age
             // forms.
             if (!runs) return fail("must be an age such as 30d, 12h, 90m or 600s, or a number of runs to keep, got \"" +
                                    std::string(value) + "\"");
             s.retention_runs = *runs;
             return {};
         }
         // The bound is 36,500 days expressed in the chosen unit, for example 876,000 for hours.
         // That keeps the product below at 3,153,600,000 seconds or less, far from overflow.
         auto count = whole_number(text.substr(0, text.size() - 1), 1, 36'500ull * 86'400 / scale, "units");
         if (!count) return fail("must be an age such as 30d, 12h, 90m or 600s, or a number of runs to keep, got \"" +
                                 std::string(value) + "\"");
         // "12h" is stored as 12 * 3600 = 43,200 seconds. A value sets either the age or the
         // number of runs, and the other field keeps its default.
         s.retention_seconds = *count * scale;
         return {};
     }},
}};

// Guards the optional below, whose empty state means that no settings have been loaded yet.
std::mutex loaded_mutex;
std::optional<Settings> loaded;

}  // namespace

// hardware_concurrency() may return 0 when the number of cores is unknown; 1 is used then, so the
// result is at least 1.
std::size_t default_worker_runs() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// Joins host and port for listening. An IPv6 literal needs brackets to set its colons apart from
// the port's: "::1" and "3737" give "[::1]:3737", while a host that already starts with a bracket
// is left as it is.
std::string Settings::bind_address() const {
    bool ipv6_literal = host.find(':') != std::string::npos && !host.starts_with("[");
    return (ipv6_literal ? "[" + host + "]" : host) + ":" + port_text;
}

std::vector<std::string_view> server_setting_names() {
    std::vector<std::string_view> names;
    for (const SettingRow& row : setting_table) names.push_back(row.name);
    return names;
}

Result<Settings> read_settings(SettingsScope scope) {
    Settings settings;
    for (const SettingRow& row : setting_table) {
        // Skipped before the variable is looked up, so a bad ORINTH_PORT doesn't stop a program
        // that has no use for it.
        if (!reaches(row.reach, scope)) continue;
        const char* value = std::getenv(row.name);
        // Only an unset variable keeps the default. One that is set but empty still goes to its
        // check, which may refuse it.
        if (value == nullptr) continue;
        std::string_view text(value);
        // Tested ahead of the check because many checks quote the value in their error text.
        if (!is_valid_utf8(text)) return fail(std::string(row.name) + ": is not valid UTF-8 text");
        if (auto checked = row.check(settings, text); !checked)
            return fail(std::string(row.name) + ": " + checked.error());
    }
    return settings;
}

// Reads the environment before taking the lock, so the exit path never holds it. Status 2 marks a
// bad setting.
const Settings& load_settings_or_exit(const char* program, SettingsScope scope) {
    auto settings = read_settings(scope);
    if (!settings) {
        std::fprintf(stderr, "%s: invalid setting %s\n", program, settings.error().c_str());
        std::fflush(stderr);
        std::exit(2);
    }
    std::lock_guard lock(loaded_mutex);
    // Assigns into the shared object that earlier references point to. Load before other threads
    // start, since they read through such references without the lock.
    loaded = *std::move(settings);
    return *loaded;
}

const Settings& current_settings() {
    std::lock_guard lock(loaded_mutex);
    // The lock is held during the whole read, so two first callers cannot both fill the settings.
    if (!loaded) {
        // Not loaded by a program (unit tests): the defaults, invalid values ignored.
        auto settings = read_settings(SettingsScope::http_server);
        // read_settings() returns either a full result or an error, so a single bad value here
        // means defaults for all fields, not just for that one.
        loaded = settings ? *std::move(settings) : Settings{};
    }
    return *loaded;
}

}  // namespace orinth
