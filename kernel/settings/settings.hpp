// The environment settings of the three programs: one table, every value checked once at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/service/log_store.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Runs a worker takes at once unless ORINTH_WORKER_RUNS says otherwise: one per core.
std::size_t default_worker_runs();

struct Settings {
    std::string host = "0.0.0.0";          // ORINTH_HOST
    std::string port_text = "3737";        // ORINTH_PORT
    std::uint16_t port = 3737;
    std::optional<std::string> api_token;  // ORINTH_API_TOKEN; unset: no authentication
    std::optional<unsigned> guest_timeout_seconds;           // ORINTH_GUEST_TIMEOUT; 0 or unset: none
    std::size_t eval_max_value_bytes = 16 * 1024 * 1024;     // ORINTH_EVAL_MAX_BYTES
    std::size_t max_connections = 512;                       // ORINTH_MAX_CONNECTIONS
    // Event streams open at once, in all and per client address; unset: a quarter of the
    // connections, and half of that per client.
    std::optional<std::size_t> max_event_streams;            // ORINTH_MAX_EVENT_STREAMS
    std::optional<std::size_t> max_event_streams_per_client; // ORINTH_MAX_EVENT_STREAMS_PER_CLIENT
    unsigned header_timeout_seconds = 10;                    // ORINTH_HEADER_TIMEOUT
    unsigned body_timeout_seconds = 30;                      // ORINTH_BODY_TIMEOUT
    std::string store = "memory";                            // ORINTH_STORE: memory, sqlite:PATH, postgresql://…
    std::uint64_t store_memory_bytes = default_memory_store_bytes;  // ORINTH_STORE_MEMORY_BYTES
    unsigned approval_timeout_seconds = 300;                 // ORINTH_APPROVAL_TIMEOUT
    std::size_t mcp_max_line_bytes = 64u * 1024 * 1024;      // ORINTH_MCP_MAX_LINE_BYTES
    // /mcp as an OAuth resource server: the authorization server, this resource's identifier (the
    // tokens' audience), the scopes a token must grant, and where the keys are (else the issuer's
    // metadata says). The audience is required with the issuer.
    std::optional<std::string> oauth_issuer;    // ORINTH_OAUTH_ISSUER
    std::optional<std::string> oauth_audience;  // ORINTH_OAUTH_AUDIENCE
    std::string oauth_scope;                    // ORINTH_OAUTH_SCOPE
    std::optional<std::string> oauth_jwks_url;  // ORINTH_OAUTH_JWKS_URL
    // Execution logs longer than this go out to stateless-era MCP clients as a summary with a link.
    std::size_t mcp_result_bytes = 1024 * 1024;               // ORINTH_MCP_RESULT_BYTES
    std::optional<std::string> metrics_address;              // ORINTH_METRICS_ADDRESS: "host:port"
    // Runs of a shared store (SQLite, PostgreSQL).
    std::size_t worker_runs = default_worker_runs();         // ORINTH_WORKER_RUNS; 0: serve only
    unsigned run_attempts = 3;                               // ORINTH_RUN_ATTEMPTS
    unsigned run_lease_seconds = 10;                         // ORINTH_RUN_LEASE_SECONDS
    std::uint64_t max_queued_runs = 10'000;                  // ORINTH_MAX_QUEUED_RUNS; queued + running
    std::uint64_t max_queued_runs_per_client = 1'000;        // ORINTH_MAX_QUEUED_RUNS_PER_CLIENT
    // ORINTH_RETENTION: an age ("30d", "12h", "90m", "600s") or a count of finished runs to keep.
    std::optional<std::uint64_t> retention_seconds;
    std::optional<std::uint64_t> retention_runs;

    // "host:port" as the banner shows it and bind resolves it ("[::1]:3737" for an IPv6 host).
    std::string bind_address() const;
};

// Which settings a program reads: a server's own (the HTTP server's host, port, token and
// connection limits; the log store of both servers; the MCP line limit) are checked only by that
// server, so a shell that configures it does not stop the command line.
enum class SettingsScope { http_server, mcp_server, other };

// The settings the environment holds, or the first invalid one as "NAME: problem".
Result<Settings> read_settings(SettingsScope scope);

// Reads and keeps the settings for the process; on an invalid value prints
// "<program>: invalid setting NAME: problem" to standard error and exits with status 2.
const Settings& load_settings_or_exit(const char* program, SettingsScope scope);

// The names of the settings read_settings checks, in its order.
std::vector<std::string_view> server_setting_names();

// The settings loaded at start; the defaults (and the environment's guest timeout) when no
// program loaded them, as in unit tests.
const Settings& current_settings();

}  // namespace orinth
