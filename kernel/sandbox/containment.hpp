// What the machine offers for containing guests (Landlock, seccomp through the launcher, cgroups),
// detected once, and the containment of one guest: its scratch folder, its cgroups, the launcher's
// command line and the environment it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/sandbox/levels.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/util/result.hpp"

namespace orinth::sandbox {

struct HostSupport {
    std::string launcher;       // the launcher program; empty when it was not found
    int landlock_abi = 0;       // what the kernel offers, capped by ORINTH_LANDLOCK_ABI_MAX
    // Folders in which each guest gets a cgroup of its own; empty when the machine offers none.
    std::string kill_parent;    // cgroup v2: tracking the whole tree, cgroup.kill
    std::string pids_parent;    // a pids controller (v2 in kill_parent, or v1)
    std::string memory_parent;  // a memory controller (v2 in kill_parent, or v1)
    bool pids_in_kill_group = false;
    bool memory_in_kill_group = false;
    std::string workspace;      // where guests run; writable from L2 up
    std::string workspace_note; // why it is not the working directory, when it is not
    bool namespaces = false;    // guests below L4 get PID, mount, IPC, UTS and network namespaces
    bool identities = false;    // and a uid of their own (the engine runs as root)
    bool workspace_idmap = false;  // the workspace can be mounted idmapped for an L2/L3 guest's uid
    // A limit the guests' cgroups would not take when the first guest's groups were made: the
    // kernel's reason ("pids.max: Permission denied").
    std::optional<std::string> processes_limit_unset;
    std::optional<std::string> memory_limit_unset;
};

// Detected at the first call; cheap afterwards.
const HostSupport& host_support();

// The one line each program prints on standard error at start: mode, what is enforced, what not.
std::string enforcement_line();

// Whether `rules` can be enforced in full on this machine; the message says what is missing.
Result<void> fully_enforceable(const LevelRules& rules);

// Under ORINTH_SANDBOX=require: whether guests can have namespaces and identities of their own
// here, so that a program may start at all; the message says what is missing. (What a kernel's
// Landlock lacks refuses the guests of the levels that need it, one by one.)
Result<void> required_support();

// The level a guest runs at: index into level_rules.
using LevelIndex = std::size_t;

// One guest's containment, from before its start until after its last process is gone. Made on
// the engine's thread; kill_tree may be called from any thread.
class GuestCell {
public:
    // `level`: none when the sandbox is off. `inputs`: "NAME=value" entries for the guest's
    // environment, every NAME in the inputs' own namespace (input_variable_prefix). Fails when a
    // cgroup or the scratch folder cannot be made, when an input is named outside that namespace,
    // or (in require mode) when the level cannot be enforced in full or its cgroups would not take
    // a limit (otherwise the limit's rlimit stands in). Its cgroups come from the pool made ahead.
    // `granted`: "NAME=value" entries given on purpose (a node's secrets and proxy settings), which
    // replace inherited variables of the same name. `egress_port`: the one TCP port a confined
    // guest may connect to (its egress proxy's).
    static Result<std::unique_ptr<GuestCell>> open(std::optional<LevelIndex> level,
                                                   std::vector<std::string> inputs = {},
                                                   std::vector<std::string> granted = {},
                                                   std::optional<std::uint16_t> egress_port = std::nullopt);
    ~GuestCell();
    GuestCell(const GuestCell&) = delete;
    GuestCell& operator=(const GuestCell&) = delete;

    // Whether the launcher is used (it is unless it was not found and the mode allows that).
    bool launched() const { return !host_support().launcher.empty(); }
    // The program and arguments to spawn: the launcher with this guest's options, then `program`
    // (already resolved to an absolute path) with `args`.
    std::pair<std::string, std::vector<std::string>> command(const std::string& program,
                                                             const std::vector<std::string>& args) const;
    // The launcher's options for this guest without the engine and the program: what a warm
    // interpreter hands its cell library.
    std::vector<std::string> options() const;
    // Whether the guest is confined to a level (and so runs in the workspace).
    bool confined() const { return level_.has_value(); }
    // The uid the guest runs as, when it has one of its own.
    std::optional<std::uint32_t> guest_id() const { return id_; }
    // The name of the level it is confined to ("l0"); empty when it is not.
    std::string_view level_name() const { return level_ ? level_rules[*level_].name : std::string_view(); }
    // The guest's environment: the engine's, without secrets and without variables in the inputs'
    // namespace, with TMPDIR and HOME in the scratch folder when there is one, and the inputs.
    // Stays valid as long as the cell.
    char** environment() { return env_pointers_.data(); }

    // Whether `name` is one of the variables given to this guest on purpose: they differ from node
    // to node, like its inputs.
    bool granted(std::string_view name) const {
        for (const auto& granted_name : granted_) if (granted_name == name) return true;
        return false;
    }

    // Whether a cgroup of its own tracks the guest's whole tree and can kill it (cgroup.kill), so
    // that no reaper needs to stay beside the guest.
    bool tracks_tree() const { return !kill_group_.empty(); }
    // Kills every process of the guest's cgroups (the launcher's own reaping covers the rest).
    void kill_tree();
    // Whether the guest has cgroup limits worth looking at while it runs.
    bool watchable() const { return !pids_group_.empty() || !memory_group_.empty(); }
    // The limit the guest ran into, when its cgroups say it did: "memory limit (1024 MiB)".
    std::optional<std::string> limit_hit() const;

private:
    GuestCell() = default;
    std::optional<LevelIndex> level_;
    std::optional<std::uint16_t> egress_port_;
    std::vector<std::string> granted_;
    bool isolated_ = false;
    std::optional<std::uint32_t> id_;  // the uid and gid the guest runs as
    std::string scratch_;
    std::string kill_group_, pids_group_, memory_group_;
    bool pooled_ = false;  // the groups came from the pool, and go back to it
    bool processes_unset_ = false, memory_unset_ = false;  // limits the groups would not take
    std::vector<std::string> env_;
    std::vector<char*> env_pointers_;
};

// Every variable an input becomes starts with this, and no other variable a guest receives does:
// an input can never stand in for a variable the engine, the launcher or an interpreter reads.
inline constexpr std::string_view input_variable_prefix = "_orn_";

// The entries of `base` (a null-ended environment) that `drop` does not name, then `additions`
// ("NAME=value"), each replacing an earlier entry of the same name.
std::vector<std::string> environment_with(char** base, std::vector<std::string> additions,
                                          const std::function<bool(std::string_view)>& drop);

// Resolves a guest's `program` on the search path like execvp would: the absolute path, or the
// error text. Where guests run as users of their own, only a program every user may run counts
// (the file and the folders on its way), and "python" falls back to "python3".
Result<std::string> find_program(const std::string& program);

// Whether a variable name is one a guest never receives (secrets, ORINTH_SECRET_<NAME> and
// ORINTH_GUEST_ENV_DENY, minus ORINTH_GUEST_ENV_ALLOW).
bool withheld_from_guests(std::string_view name);

}  // namespace orinth::sandbox
