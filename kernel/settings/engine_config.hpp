// The engine's configuration: one table of every setting the three programs read (name, who reads
// it, default, meaning, check), applied once in each program's main to the environment it started
// with, and the host environment values the engine needs, copied at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

// The environment a program started with, by name: built once in main (environment_of), or
// written out as a literal by a test.
using Environment = std::map<std::string, std::string, std::less<>>;

// The entries of a process environment ("NAME=value" strings, as `environ` holds them).
Environment environment_of(char** entries);

enum class SandboxMode { Enforce, Require, Off };

// What an L3 node that declares no "_egress" may reach: the whole network, or nothing.
enum class EgressMode { Declared, Strict };

std::string_view sandbox_mode_name(SandboxMode mode);

// The programs, as bits: a row names the programs that read (and so check) it.
enum class Program : unsigned { api = 1, mcp = 2, cli = 4 };

// Bytes of log text the memory store holds unless ORINTH_STORE_MEMORY_BYTES says otherwise.
inline constexpr std::uint64_t default_memory_store_bytes = 512ull * 1024 * 1024;

// Runs a worker takes at once unless ORINTH_WORKER_RUNS says otherwise: one per core.
std::size_t default_worker_runs();

// Guests running at once unless ORINTH_MAX_GUESTS says otherwise: 4 x cores, at least 8.
unsigned default_max_guests();

// What the engine takes from the host's own environment rather than from a setting of ours.
struct HostEnvironment {
    std::optional<std::string> path;  // PATH; none when unset
    std::string home;                 // HOME; empty when unset
    std::string temp_folder = "/tmp"; // TMPDIR when set and not empty
    std::string node_options;         // NODE_OPTIONS, which a JavaScript guest's proxy preload extends
    bool no_color = false;            // NO_COLOR set and not empty
};

struct EngineConfig {
    // orinth_api's listener.
    std::string host = "0.0.0.0";          // ORINTH_HOST
    std::string port_text = "3737";        // ORINTH_PORT
    std::uint16_t port = 3737;
    std::optional<std::string> api_token;  // ORINTH_API_TOKEN; unset: no authentication
    std::size_t max_connections = 512;     // ORINTH_MAX_CONNECTIONS
    // Event streams open at once, in all and per client address; unset: a quarter of the
    // connections, and half of that per client.
    std::optional<std::size_t> max_event_streams;             // ORINTH_MAX_EVENT_STREAMS
    std::optional<std::size_t> max_event_streams_per_client;  // ORINTH_MAX_EVENT_STREAMS_PER_CLIENT
    unsigned header_timeout_seconds = 10;  // ORINTH_HEADER_TIMEOUT
    unsigned body_timeout_seconds = 30;    // ORINTH_BODY_TIMEOUT
    std::optional<std::string> metrics_address;  // ORINTH_METRICS_ADDRESS: "host:port"
    // /mcp as an OAuth resource server: the authorization server, this resource's identifier (the
    // tokens' audience), the scopes a token must grant, and where the keys are (else the issuer's
    // metadata says). The audience is required with the issuer.
    std::optional<std::string> oauth_issuer;    // ORINTH_OAUTH_ISSUER
    std::optional<std::string> oauth_audience;  // ORINTH_OAUTH_AUDIENCE
    std::string oauth_scope;                    // ORINTH_OAUTH_SCOPE
    std::optional<std::string> oauth_jwks_url;  // ORINTH_OAUTH_JWKS_URL

    // The servers' log store and MCP answers.
    std::string store = "memory";                                   // ORINTH_STORE
    std::uint64_t store_memory_bytes = default_memory_store_bytes;  // ORINTH_STORE_MEMORY_BYTES
    std::size_t mcp_max_line_bytes = 64u * 1024 * 1024;             // ORINTH_MCP_MAX_LINE_BYTES
    // Execution logs longer than this go out to stateless-era MCP clients as a summary with a link.
    std::size_t mcp_result_bytes = 1024 * 1024;                     // ORINTH_MCP_RESULT_BYTES

    // Runs of a shared store (SQLite, PostgreSQL).
    // ORINTH_WORKER_RUNS; unset: default_worker_runs() on a shared store, max_guests for the
    // memory store's background runs; 0 on a shared store: serve only.
    std::optional<std::size_t> worker_runs;
    unsigned run_attempts = 3;                         // ORINTH_RUN_ATTEMPTS
    unsigned run_lease_seconds = 10;                   // ORINTH_RUN_LEASE_SECONDS
    std::uint64_t max_queued_runs = 10'000;            // ORINTH_MAX_QUEUED_RUNS; queued + running
    std::uint64_t max_queued_runs_per_client = 1'000;  // ORINTH_MAX_QUEUED_RUNS_PER_CLIENT
    // ORINTH_RETENTION: an age ("30d", "12h", "90m", "600s") or a count of finished runs to keep.
    std::optional<std::uint64_t> retention_seconds;
    std::optional<std::uint64_t> retention_runs;

    // Executions.
    std::optional<unsigned> guest_timeout_seconds;        // ORINTH_GUEST_TIMEOUT; 0 or unset: none
    std::size_t eval_max_value_bytes = 16 * 1024 * 1024;  // ORINTH_EVAL_MAX_BYTES
    unsigned approval_timeout_seconds = 300;              // ORINTH_APPROVAL_TIMEOUT
    unsigned heal_attempts_max = 10;                      // ORINTH_HEAL_ATTEMPTS_MAX
    std::optional<std::string> anthropic_api_key;         // ANTHROPIC_API_KEY; none when unset or empty
    std::string anthropic_base_url = "https://api.anthropic.com";  // ANTHROPIC_BASE_URL

    // Guests.
    SandboxMode sandbox = SandboxMode::Enforce;                     // ORINTH_SANDBOX
    std::uint64_t guest_memory_bytes = std::uint64_t{1024} << 20;  // ORINTH_GUEST_MEMORY_MB
    std::uint64_t guest_processes = 128;                            // ORINTH_GUEST_PROCESSES
    std::uint64_t guest_output_bytes = std::uint64_t{64} << 20;    // ORINTH_GUEST_OUTPUT_BYTES
    std::uint64_t execution_output_bytes = std::uint64_t{256} << 20;  // ORINTH_EXECUTION_OUTPUT_BYTES
    unsigned max_guests = default_max_guests();                     // ORINTH_MAX_GUESTS
    std::vector<std::string> guest_env_deny;                        // ORINTH_GUEST_ENV_DENY
    std::vector<std::string> guest_env_allow;                       // ORINTH_GUEST_ENV_ALLOW
    std::optional<std::string> workspace;        // ORINTH_WORKSPACE (absolute); none: the sandbox picks
    std::optional<int> landlock_abi_max;         // ORINTH_LANDLOCK_ABI_MAX
    bool warm = true;                            // ORINTH_WARM
    unsigned warm_idle_seconds = 300;            // ORINTH_WARM_IDLE_SECONDS
    unsigned warm_workers = 2;                   // ORINTH_WARM_WORKERS
    std::uint32_t guest_ids_first = 200000;      // ORINTH_GUEST_IDS: the ids guests take, when
    std::uint32_t guest_ids_count = 65536;       //   the engine runs as root
    std::optional<std::string> secrets_file;     // ORINTH_SECRETS_FILE
    unsigned secrets_min_level = 3;              // ORINTH_SECRETS_MIN_LEVEL, as a level index
    EgressMode egress = EgressMode::Declared;    // ORINTH_EGRESS
    // Host names the egress proxy may connect to at loopback, private, link-local or metadata
    // addresses.
    std::vector<std::string> egress_private;     // ORINTH_EGRESS_PRIVATE
    // Test-only: "name:address" pairs the egress proxy takes instead of asking DNS; honoured only
    // with ORINTH_EGRESS_RESOLVE_ENABLE=on.
    std::vector<std::pair<std::string, std::string>> egress_resolve;  // ORINTH_EGRESS_RESOLVE

    HostEnvironment host_environment;

    // "host:port" as the banner shows it and bind resolves it ("[::1]:3737" for an IPv6 host).
    std::string bind_address() const;
};

// Applies one set value to the configuration; `environment` is there for the checks that look at
// another variable (ORINTH_EGRESS_RESOLVE_ENABLE).
using ApplySetting = Result<void> (*)(EngineConfig&, std::string_view value, const Environment& environment);

// One setting: what the docs' tables show and how a set value is checked. A row without `apply`
// is read by another part (OTEL_* by the tracer, ORINTH_SECRET_<NAME> by the secret store).
struct SettingRow {
    std::string_view name;
    unsigned programs;              // Program bits of the programs that read it
    std::string_view verbs = {};    // the `orinth` verbs that read it, when not all do ("worker")
    std::string_view default_text;  // Markdown, as the tables show it
    std::string_view meaning;       // Markdown
    ApplySetting apply = nullptr;
};

// Every setting, in the order the tables list them.
std::span<const SettingRow> setting_rows();

// Whether `row` is read by `program`.
bool reads(const SettingRow& row, Program program);

// "all three", "both servers", "`orinth_api`", "`orinth_api`, `orinth` (worker)": who reads a row.
std::string used_by_text(const SettingRow& row);

// The configuration `environment` gives `program`: every row that program reads and the
// environment sets is checked; the first invalid one is the error, "NAME: problem".
Result<EngineConfig> read_engine_config(const Environment& environment, Program program);

// Applies `value` of the setting `name` to `config` with that setting's own check (a command-line
// flag that stands for a setting, such as `orinth run --sandbox`): "NAME: problem" when refused.
Result<void> apply_setting(EngineConfig& config, std::string_view name, std::string_view value);

// read_engine_config, or on an invalid value "<program>: invalid setting NAME: problem" on
// standard error and exit status 2.
EngineConfig load_engine_config_or_exit(const char* program, Program program_bit, const Environment& environment);

// "memory 1024 MiB, 128 processes, …" of the guest limits in force, for each program's start line.
std::string guest_limits_summary(const EngineConfig& config);

}  // namespace orinth
