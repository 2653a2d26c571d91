// The guests' settings (sandbox mode and limits): a table of environment variables, each with its
// default, its check and what it does; validated at start, so a bad value stops a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

enum class SandboxMode { Enforce, Require, Off };

// What an L3 node that declares no "_egress" may reach: the whole network, or nothing.
enum class EgressMode { Declared, Strict };

std::string_view sandbox_mode_name(SandboxMode mode);

struct GuestSettings {
    SandboxMode sandbox = SandboxMode::Enforce;        // ORINTH_SANDBOX
    std::uint64_t guest_memory_bytes = 0;               // ORINTH_GUEST_MEMORY_MB
    std::uint64_t guest_processes = 0;                  // ORINTH_GUEST_PROCESSES
    std::uint64_t guest_output_bytes = 0;               // ORINTH_GUEST_OUTPUT_BYTES
    unsigned max_guests = 0;                            // ORINTH_MAX_GUESTS
    unsigned heal_attempts_max = 0;                     // ORINTH_HEAL_ATTEMPTS_MAX
    std::vector<std::string> guest_env_deny;            // ORINTH_GUEST_ENV_DENY
    std::vector<std::string> guest_env_allow;           // ORINTH_GUEST_ENV_ALLOW
    std::optional<std::string> workspace;               // ORINTH_WORKSPACE (absolute); none: see sandbox
    std::optional<int> landlock_abi_max;                // ORINTH_LANDLOCK_ABI_MAX
    bool warm = true;                                   // ORINTH_WARM
    unsigned warm_idle_seconds = 0;                     // ORINTH_WARM_IDLE_SECONDS
    unsigned warm_workers = 0;                          // ORINTH_WARM_WORKERS
    std::optional<std::string> secrets_file;            // ORINTH_SECRETS_FILE
    unsigned secrets_min_level = 3;                     // ORINTH_SECRETS_MIN_LEVEL, as a level index
    EgressMode egress = EgressMode::Declared;           // ORINTH_EGRESS
    // Host names the egress proxy may connect to at loopback, private, link-local or metadata
    // addresses.
    std::vector<std::string> egress_private;            // ORINTH_EGRESS_PRIVATE
    // Test-only: "name:address" pairs the egress proxy takes instead of asking DNS; honoured only
    // with ORINTH_EGRESS_RESOLVE_ENABLE=on.
    std::vector<std::pair<std::string, std::string>> egress_resolve;  // ORINTH_EGRESS_RESOLVE
    std::uint32_t guest_ids_first = 200000;             // ORINTH_GUEST_IDS: the ids guests take, when
    std::uint32_t guest_ids_count = 65536;              //   the engine runs as root
    std::uint64_t execution_output_bytes = 0;           // ORINTH_EXECUTION_OUTPUT_BYTES
};

struct GuestSettingRow {
    std::string_view name;
    std::string_view default_text;  // as the README shows it
    std::string_view description;
};

// Every setting this module reads, in the order the README lists them.
const std::vector<GuestSettingRow>& guest_setting_rows();

// Reads and checks every setting; the error names the setting and what is wrong with its value.
Result<GuestSettings> read_guest_settings();

// The settings in force. Read at the first call (or by load_guest_settings_or_exit); a value that does
// not pass its check there leaves the default in place, which is why programs call
// load_guest_settings_or_exit first.
const GuestSettings& guest_settings();

// Validates the environment at start: on a bad value prints "<program>: <message>" on standard
// error and exits with status 2.
void load_guest_settings_or_exit(std::string_view program);

// Reads the environment again (for tests and for a command-line flag that sets a variable).
Result<void> reload_guest_settings();

// "name=value" of the guest limits in force, for the start line of each program.
std::string guest_settings_summary();

}  // namespace orinth
