// Detecting what the machine offers for containment, and each guest's cgroups and scratch folder.
#include "kernel/sandbox/containment.hpp"

#include "kernel/sandbox/cgroup_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

// Works out once per process which containment the machine offers, then gives each guest its own
// cgroups, scratch folder and environment. host_support() keeps what detect() found;
// GuestCell::open() builds a cell under the parent groups recorded there, command() wraps the
// guest's program in the launcher with the cell's options, and the destructor kills and removes
// what the cell holds. An empty group path means that cgroup is not in use, and a pids or memory
// path equal to the kill group's path means the v2 tree carries that limit.
extern char** environ;

namespace orinth::sandbox {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file reads as an empty string, so callers find nothing in it instead of
// handling an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opens without O_CREAT, so a control file the kernel does not offer yields false; a short write
// counts as failure too.
bool write_text(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The folders "orinth-<pid>" that engines which are gone left in `base` (killed before they could
// remove them), with the guests' groups inside them.
void remove_stale_groups(const std::string& base) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("orinth-") || !entry.is_directory(ec)) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + 7, &end, 10);
        if (end == name.c_str() + 7 || *end != '\0' || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code inner;
        for (const auto& guest : fs::directory_iterator(entry.path(), inner)) {
            if (!guest.is_directory(inner)) continue;
            empty_group(guest.path().string(), exists(guest.path().string() + "/cgroup.kill"));
            remove_group(guest.path().string());
        }
        remove_group(entry.path().string());
    }
}

// A folder of this process's own in a cgroup hierarchy: "<mount><own path>/orinth-<pid>", made
// now; empty when the hierarchy is missing or not writable for us.
std::string engine_group(const std::string& mount, const std::string& own_path) {
    if (mount.empty()) return "";
    std::string base = mount + (own_path == "/" ? "" : own_path);
    remove_stale_groups(base);
    std::string group = base + "/orinth-" + std::to_string(::getpid());
    if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return "";
    return group;
}

// The engine's groups go when it ends (each guest's group is gone by then).
std::vector<std::string>& engine_groups() {
    static std::vector<std::string> groups;
    return groups;
}

// The guests' groups, made at the first guest's cell where the machine offers any cgroups; never
// destroyed (cells that close while the process ends still give theirs back).
std::mutex pool_mutex;
CgroupPool* pool_made = nullptr;

CgroupPool* existing_pool() {
    std::lock_guard lock(pool_mutex);
    return pool_made;
}

void remove_engine_groups() {
    if (CgroupPool* pool = existing_pool()) pool->close();
    for (const auto& group : engine_groups()) ::rmdir(group.c_str());
}

struct Mounts {
    std::string v2;
    std::string v1_pids;
    std::string v1_memory;
};

Mounts cgroup_mounts() {
    Mounts mounts;
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        // "id parent major:minor root mountpoint options - type source super-options"
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        if (type == "cgroup2" && mounts.v2.empty()) mounts.v2 = point;
        if (type == "cgroup") {
            std::string list = "," + super + ",";
            // The first of each: the machine's own, not a copy mounted later inside some chroot.
            if (list.find(",pids,") != std::string::npos && mounts.v1_pids.empty()) mounts.v1_pids = point;
            if (list.find(",memory,") != std::string::npos && mounts.v1_memory.empty()) mounts.v1_memory = point;
        }
    }
    return mounts;
}

// "0::/path" (v2) and "N:controller,...:/path" (v1) from /proc/self/cgroup.
std::string own_path(std::string_view controller) {
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        // In "5:pids:/a/b" the colons are at 1 and 6, so the controllers are "pids" and the path
        // is "/a/b".
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        // An empty controller asks for the v2 line, whose middle field is empty and so becomes
        // ",,".
        bool match = controller.empty() ? controllers == ",," : controllers.find("," + std::string(controller) + ",") != std::string::npos;
        if (match) return line.substr(second + 1);
    }
    // With no matching line the root is assumed, and engine_group() then works directly below the
    // mount.
    return "/";
}

// A kernel without Landlock answers with an error, which becomes 0 and compares below every ABI
// level tested later.
int kernel_landlock_abi() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

// A launcher beside the running executable comes before the one at the build path. An empty result
// means there is none, and command() then starts the program directly.
std::string find_launcher() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "orinth_launch";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef ORINTH_LAUNCHER_BUILD_PATH
    if (::access(ORINTH_LAUNCHER_BUILD_PATH, X_OK) == 0) return ORINTH_LAUNCHER_BUILD_PATH;
#endif
    return "";
}

// L2 writes under the workspace: the working directory, unless that is / or the home folder,
// where it would mean "almost anywhere"; then a folder of our own under the temporary folder.
void choose_workspace(HostSupport& host) {
    const EngineConfig& config = config_in_force();
    if (config.workspace) {
        host.workspace = *config.workspace;
        return;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    const std::string& home = config.host_environment.home;
    std::error_code ignored;
    bool too_wide = ec || cwd == "/" || (!home.empty() && fs::equivalent(cwd, fs::path(home), ignored));
    if (!too_wide) {
        host.workspace = cwd.string();
        return;
    }
    fs::path picked = fs::path(config.host_environment.temp_folder) / ("orinth-workspace-" + std::to_string(::getuid()));
    ::mkdir(picked.c_str(), 0700);
    host.workspace = picked.string();
    host.workspace_note = "the working directory " + (ec ? std::string("(unknown)") : cwd.string()) +
                          " is too wide for L2 writes: guests run in " + host.workspace;
}

// What the launcher finds it can do here (its --probe): namespaces for the guests, and an
// idmapped mount of the workspace. Started before the cgroups are set up and waited for after
// (finish_probe), so that the launcher's start and that work overlap; -1 when none was started.
pid_t start_probe(HostSupport& host) {
    if (host.launcher.empty() || config_in_force().sandbox == SandboxMode::Off) return -1;
    pid_t pid = -1;
    std::vector<char*> argv = {host.launcher.data(), const_cast<char*>("--probe"), host.workspace.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid, host.launcher.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void finish_probe(HostSupport& host, pid_t pid) {
    if (pid < 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) < 100) return;
    const int found = WEXITSTATUS(status) - 100;
    host.namespaces = (found & 1) != 0;
    host.workspace_idmap = (found & 2) != 0;
    host.identities = host.namespaces && ::geteuid() == 0;
}

HostSupport detect() {
    HostSupport host;
    host.launcher = find_launcher();
    host.landlock_abi = kernel_landlock_abi();
    if (auto cap = config_in_force().landlock_abi_max; cap && *cap < host.landlock_abi) host.landlock_abi = *cap;
    choose_workspace(host);
    const pid_t probe = start_probe(host);

    Mounts mounts = cgroup_mounts();
    if (!mounts.v2.empty()) {
        std::string group = engine_group(mounts.v2, own_path(""));
        if (!group.empty() && exists(group + "/cgroup.kill")) {
            host.kill_parent = group;
            engine_groups().push_back(group);
            // Controllers of a v2 tree, where our own group hands them down.
            std::string enabled = read_text(group + "/cgroup.controllers");
            write_text(group + "/cgroup.subtree_control", "+pids");
            write_text(group + "/cgroup.subtree_control", "+memory");
            std::string handed = read_text(group + "/cgroup.subtree_control");
            host.pids_in_kill_group = handed.find("pids") != std::string::npos;
            host.memory_in_kill_group = handed.find("memory") != std::string::npos;
            (void)enabled;
        } else if (!group.empty()) {
            ::rmdir(group.c_str());
        }
    }
    if (host.pids_in_kill_group) {
        host.pids_parent = host.kill_parent;
    } else if (std::string group = engine_group(mounts.v1_pids, own_path("pids")); !group.empty()) {
        host.pids_parent = group;
        engine_groups().push_back(group);
    }
    if (host.memory_in_kill_group) {
        host.memory_parent = host.kill_parent;
    } else if (std::string group = engine_group(mounts.v1_memory, own_path("memory")); !group.empty()) {
        host.memory_parent = group;
        engine_groups().push_back(group);
    }
    if (!engine_groups().empty()) {
        // What the guests' groups would not take is named on the start line: the engine's own
        // groups, in the same hierarchies, tell.
        GuestGroups probed = probe_limits(host.pids_parent, host.memory_parent, host.memory_in_kill_group);
        host.processes_limit_unset = probed.processes_unset;
        host.memory_limit_unset = probed.memory_unset;
        std::atexit(remove_engine_groups);
    }
    finish_probe(host, probe);
    return host;
}

// The uids guests run as (each also its gid), one per guest alive: a guest's id goes back only
// once every process of it is gone. Taken round the range, so that an id just given back is the
// last to be taken again.
class GuestIds {
public:
    std::optional<std::uint32_t> take() {
        const EngineConfig& s = config_in_force();
        std::lock_guard lock(mutex_);
        if (taken_.empty()) taken_.assign(s.guest_ids_count, false);
        for (std::size_t tried = 0; tried < taken_.size(); ++tried) {
            const std::size_t at = next_;
            next_ = (next_ + 1) % taken_.size();
            if (!taken_[at]) {
                taken_[at] = true;
                return s.guest_ids_first + static_cast<std::uint32_t>(at);
            }
        }
        return std::nullopt;
    }
    void give_back(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        taken_[id - config_in_force().guest_ids_first] = false;
    }

private:
    std::mutex mutex_;
    std::vector<bool> taken_;
    std::size_t next_ = 0;
};

// Never destroyed: cells that close while the process ends give their ids back after statics are
// gone.
GuestIds& guest_ids() {
    static GuestIds& ids = *new GuestIds;
    return ids;
}

// Reads "name value" pairs and compares whole names, so "oom_kill" does not stop at
// "oom_kill_disable". A missing file, a missing key and a value that is not a number all give 0.
std::uint64_t counter_in(const std::string& file, std::string_view key) {
    std::istringstream lines(read_text(file));
    for (std::string name; lines >> name;) {
        std::uint64_t value = 0;
        if (!(lines >> value)) return 0;
        if (name == key) return value;
    }
    return 0;
}

}  // namespace

// Detection runs at the first call, and the language makes concurrent first calls wait for it.
// Settings that detect() reads have no further effect on this result afterwards.
const HostSupport& host_support() {
    static const HostSupport host = detect();
    return host;
}

namespace {

// The pool, made at its first use; none when the machine offers no cgroups.
CgroupPool* cgroup_pool() {
    const HostSupport& host = host_support();
    if (host.kill_parent.empty() && host.pids_parent.empty() && host.memory_parent.empty()) return nullptr;
    const EngineConfig& s = config_in_force();
    std::lock_guard lock(pool_mutex);
    // One more process than the guest's share: its launcher lives in the same groups.
    if (!pool_made)
        pool_made = new CgroupPool(CgroupLayout{.kill_parent = host.kill_parent,
                                                .pids_parent = host.pids_parent,
                                                .memory_parent = host.memory_parent,
                                                .pids_in_kill_group = host.pids_in_kill_group,
                                                .memory_in_kill_group = host.memory_in_kill_group,
                                                .processes = s.guest_processes + 1,
                                                .memory_bytes = s.guest_memory_bytes});
    return pool_made;
}

}  // namespace

std::string enforcement_line() {
    const HostSupport& host = host_support();
    const EngineConfig& s = config_in_force();
    std::string line = "Guest sandbox " + std::string(sandbox_mode_name(s.sandbox)) + ": ";
    std::vector<std::string> on, off;
    if (s.sandbox == SandboxMode::Off) {
        off.push_back("levels not confined (ORINTH_SANDBOX=off)");
    } else if (host.launcher.empty()) {
        off.push_back("levels not confined (launcher orinth_launch not found)");
    } else {
        const int abi = host.landlock_abi;
        if (abi >= 1) on.push_back("Landlock ABI " + std::to_string(abi) + " file writes");
        else off.push_back("file writes (no Landlock)");
        if (abi >= 4) on.push_back("TCP rules");
        else off.push_back("TCP rules (Landlock ABI < 4)");
        // An "_egress" node's guest is held to its proxy's port by the TCP rules alone.
        if (abi >= 4) on.push_back("egress through the proxy only");
        else off.push_back("egress through the proxy only (Landlock ABI < 4: a guest can connect past its proxy)");
        if (abi >= 6) on.push_back("signal scoping");
        else off.push_back("signal scoping (Landlock ABI < 6)");
        on.push_back("seccomp allow list");
        if (host.namespaces) on.push_back("PID, mount, IPC and UTS namespaces, loopback-only network below L3");
        else off.push_back("namespaces (the kernel refused them)");
        if (host.identities) {
            const EngineConfig& ids = config_in_force();
            on.push_back("a uid of its own per guest (" + std::to_string(ids.guest_ids_first) + "-" +
                         std::to_string(ids.guest_ids_first + ids.guest_ids_count - 1) + "), no capabilities");
            if (!host.workspace_idmap)
                off.push_back("own uid at L2/L3 (no idmapped mount of the workspace: they run as the server's user)");
        } else {
            on.push_back("no capabilities");
            off.push_back("a uid of its own per guest (the server is not root: guests keep its uid)");
        }
    }
    if (!host.kill_parent.empty()) on.push_back("cgroup v2 tree kill");
    else on.push_back("subreaper tree kill");
    // A limit the cgroup would not take: under require no guest starts without it, otherwise the
    // rlimit stands in.
    const bool required = s.sandbox == SandboxMode::Require;
    auto unset = [required](const std::string& what, const std::string& why, const char* instead) {
        return what + " (" + why + (required ? ": guests are refused" : std::string("; ") + instead + " instead") + ")";
    };
    if (host.pids_parent.empty()) off.push_back("pids cgroup (RLIMIT_NPROC instead)");
    else if (host.processes_limit_unset) off.push_back(unset("pids cgroup limit", *host.processes_limit_unset, "RLIMIT_NPROC"));
    else on.push_back(std::string("pids cgroup ") + (host.pids_in_kill_group ? "v2" : "v1"));
    if (host.memory_parent.empty()) off.push_back("memory cgroup (RLIMIT_DATA instead)");
    else if (host.memory_limit_unset) off.push_back(unset("memory cgroup limit", *host.memory_limit_unset, "RLIMIT_DATA"));
    else on.push_back(std::string("memory cgroup ") + (host.memory_in_kill_group ? "v2" : "v1"));
    auto join = [](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) {
            if (!text.empty()) text += ", ";
            text += item;
        }
        return text;
    };
    line += "enforced: " + join(on);
    if (!off.empty()) line += "; not enforced: " + join(off);
    line += "; limits: " + guest_limits_summary(config_in_force());
    if (!host.workspace_note.empty()) line += "; " + host.workspace_note;
    return line;
}

Result<void> fully_enforceable(const LevelRules& rules) {
    const HostSupport& host = host_support();
    if (host.launcher.empty() && (rules.confine_writes || rules.confine_processes))
        return fail("the guest launcher orinth_launch was not found");
    const int needed = landlock_abi_needed(rules);
    if (host.landlock_abi < needed)
        return fail("level " + std::string(rules.name) + " needs Landlock ABI " + std::to_string(needed) +
                    ", this kernel offers " + std::to_string(host.landlock_abi));
    if (rules.confine_processes && !host.namespaces)
        return fail("level " + std::string(rules.name) + " needs namespaces of its own, which this machine refused");
    return {};
}

Result<void> required_support() {
    const HostSupport& host = host_support();
    if (config_in_force().sandbox != SandboxMode::Require || host.launcher.empty()) return {};
    if (!host.namespaces) return fail("guests cannot get namespaces of their own on this machine");
    if (!host.identities) return fail("guests cannot get a uid of their own (the server must run as root)");
    if (!host.workspace_idmap)
        return fail("the workspace " + host.workspace + " cannot be mounted idmapped for L2 and L3 guests");
    return {};
}

bool withheld_from_guests(std::string_view name) {
    // The secrets' own variables, whatever the allow list says: a node gets a secret by naming it.
    if (name.starts_with("ORINTH_SECRET_") || name == "ORINTH_SECRETS_FILE") return true;
    const EngineConfig& s = config_in_force();
    for (const auto& allowed : s.guest_env_allow)
        if (allowed == name) return false;
    if (name == "ANTHROPIC_API_KEY" || name == "ORINTH_API_TOKEN") return true;
    for (const auto& denied : s.guest_env_deny)
        if (denied == name) return true;
    return false;
}

namespace {

// Whether a user with no rights of the owner's may run `path`: the file and every folder on the
// way to it (as named, and as its links resolve) let others through.
bool runnable_by_others(const std::string& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    for (const fs::path& start : {fs::path(path), real}) {
        for (fs::path at = start; !at.empty(); at = at.parent_path()) {
            struct stat info {};
            if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
            if (at == at.root_path()) break;
        }
    }
    return true;
}

std::optional<std::string> search_path(const std::string& program, bool for_others) {
    const std::optional<std::string>& path = config_in_force().host_environment.path;
    std::string_view dirs = path && !path->empty() ? std::string_view(*path) : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        std::string dir(dirs.substr(start, end - start));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0 &&
            (!for_others || runnable_by_others(candidate)))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    // Guests that run as users of their own can only start what every user may run: an
    // interpreter under root's home folder (a version manager's shim) is out of their reach.
    // Debian names its Python "python3" unless python-is-python3 adds "python".
    const bool for_others = host_support().identities;
    if (auto found = search_path(program, for_others)) return *found;
    if (for_others && program == "python")
        if (auto found = search_path("python3", true)) return *found;
    return fail(std::strerror(ENOENT));
}

// Builds a new list from the base entries that are neither dropped nor replaced, followed by the
// additions. The drop test applies to the base only, so an addition may carry a name that drop()
// refuses.
std::vector<std::string> environment_with(char** base, std::vector<std::string> additions,
                                          const std::function<bool(std::string_view)>& drop) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** entry = base; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = name_of(text);
        if (drop(name)) continue;
        const bool replaced = std::any_of(additions.begin(), additions.end(),
                                          [&](const std::string& added) { return name_of(added) == name; });
        if (!replaced) out.emplace_back(text);
    }
    for (auto& added : additions) {
        // A later addition of the same name wins over an earlier one.
        std::string_view name = name_of(added);
        // The erase comes before the move because name is a view into added.
        std::erase_if(out, [&](const std::string& kept) { return name_of(kept) == name; });
        out.push_back(std::move(added));
    }
    return out;
}

Result<std::unique_ptr<GuestCell>> GuestCell::open(std::optional<LevelIndex> level, std::vector<std::string> inputs,
                                                   std::vector<std::string> granted,
                                                   std::optional<std::uint16_t> egress_port) {
    for (const auto& entry : inputs) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (!name.starts_with(input_variable_prefix) || entry.find('=') == std::string::npos) {
            std::string message = "guest input variable ";
            message.append(name).append(" is outside the inputs' namespace (").append(input_variable_prefix).append("…)");
            return fail(std::move(message));
        }
    }
    const HostSupport& host = host_support();
    const EngineConfig& s = config_in_force();
    std::unique_ptr<GuestCell> cell(new GuestCell());
    cell->level_ = level;
    cell->egress_port_ = egress_port;
    for (const auto& entry : granted) cell->granted_.push_back(entry.substr(0, entry.find('=')));
    if (level && s.sandbox == SandboxMode::Require)
        if (auto full = fully_enforceable(egress_port ? proxied_level_rules[*level] : level_rules[*level]); !full)
            return fail("Sandbox required but not available: " + full.error());

    if (CgroupPool* pool = cgroup_pool()) {
        auto groups = pool->take();
        if (!groups) return fail(groups.error());
        cell->kill_group_ = groups->kill;
        cell->pids_group_ = groups->pids;
        cell->memory_group_ = groups->memory;
        cell->processes_unset_ = groups->processes_unset.has_value();
        cell->memory_unset_ = groups->memory_unset.has_value();
        cell->pooled_ = true;
        // A limit the group would not take: the guest does not start under require; otherwise
        // its rlimit stands in (see options).
        if (s.sandbox == SandboxMode::Require) {
            if (groups->processes_unset)
                return fail("Sandbox required but not available: the process limit cannot be set (" +
                            *groups->processes_unset + ")");
            if (groups->memory_unset)
                return fail("Sandbox required but not available: the memory limit cannot be set (" +
                            *groups->memory_unset + ")");
        }
    }

    if (level && host.namespaces && level_rules[*level].confine_processes) {
        cell->isolated_ = true;
        // An L2 or L3 guest writes the workspace as its own uid only through an idmapped mount.
        if (host.identities && (!level_rules[*level].workspace_writable || host.workspace_idmap)) {
            cell->id_ = guest_ids().take();
            if (!cell->id_) return fail("no guest id is free (ORINTH_GUEST_IDS)");
        }
    }
    if (level) {
        const std::string& tmp = config_in_force().host_environment.temp_folder;
        std::string pattern = (exists(tmp) ? tmp : std::string("/tmp")) + "/orinth-scratch-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail("cannot make a scratch folder: " + std::string(std::strerror(errno)));
        cell->scratch_ = pattern;
        if (cell->id_ && ::chown(pattern.c_str(), *cell->id_, *cell->id_) != 0)
            return fail("cannot give the scratch folder to the guest: " + std::string(std::strerror(errno)));
    }

    const bool scratch = !cell->scratch_.empty();
    inputs.insert(inputs.end(), std::make_move_iterator(granted.begin()), std::make_move_iterator(granted.end()));
    const bool confined = level.has_value();
    cell->env_ = environment_with(environ, std::move(inputs), [scratch, confined](std::string_view name) {
        return withheld_from_guests(name) || name.starts_with(input_variable_prefix) ||
               (confined && name == "PYTHONSAFEPATH") ||
               (scratch && (name == "TMPDIR" || name == "HOME" || name == "TMP" || name == "TEMP"));
    });
    if (scratch) {
        for (const char* name_of : {"TMPDIR", "HOME", "TMP", "TEMP"})
            cell->env_.push_back(std::string(name_of) + "=" + cell->scratch_);
    }
    // Python imports nothing from the working folder (the workspace, which L2 guests write) unless
    // the node's code puts it on sys.path itself.
    if (level) cell->env_.push_back("PYTHONSAFEPATH=1");
    for (auto& entry : cell->env_) cell->env_pointers_.push_back(entry.data());
    cell->env_pointers_.push_back(nullptr);
    return cell;
}

std::vector<std::string> GuestCell::options() const {
    const HostSupport& host = host_support();
    const EngineConfig& s = config_in_force();
    std::vector<std::string> out;
    if (level_) {
        out.insert(out.end(), {"--level", std::string(level_rules[*level_].name), "--workspace", host.workspace,
                               "--landlock-abi", std::to_string(host.landlock_abi)});
        if (s.sandbox == SandboxMode::Require) out.push_back("--require");
        if (!scratch_.empty()) out.insert(out.end(), {"--scratch", scratch_});
        if (egress_port_) out.insert(out.end(), {"--egress-port", std::to_string(*egress_port_)});
        if (isolated_) out.push_back("--isolate");
        if (id_) out.insert(out.end(), {"--identity", std::to_string(*id_) + ":" + std::to_string(*id_)});
    }
    for (const auto* group : {&kill_group_, &pids_group_, &memory_group_})
        if (!group->empty() && (group == &kill_group_ || *group != kill_group_))
            out.insert(out.end(), {"--join", *group + "/cgroup.procs"});
    if (memory_group_.empty() || memory_unset_) out.insert(out.end(), {"--memory", std::to_string(s.guest_memory_bytes)});
    if ((pids_group_.empty() || processes_unset_) && (::getuid() != 0 || id_))
        out.insert(out.end(), {"--processes", std::to_string(s.guest_processes)});
    return out;
}

std::pair<std::string, std::vector<std::string>> GuestCell::command(const std::string& program,
                                                                    const std::vector<std::string>& args) const {
    const HostSupport& host = host_support();
    // Without a launcher the program runs as given, and none of the cell's options reach it.
    if (host.launcher.empty()) return {program, args};
    std::vector<std::string> out = {"--engine", std::to_string(::getpid())};
    std::vector<std::string> own = options();
    out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    // Ends the launcher's own options, so a program argument such as "-c" is not taken for one of
    // them.
    out.push_back("--");
    out.push_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return {host.launcher, std::move(out)};
}

// Groups that share a path are emptied once. The v1 groups go process by process, and a cell
// without groups has nothing to kill here.
void GuestCell::kill_tree() {
    empty_group(kill_group_, true);
    if (pids_group_ != kill_group_) empty_group(pids_group_, false);
    if (memory_group_ != kill_group_ && memory_group_ != pids_group_) empty_group(memory_group_, false);
}

std::optional<std::string> GuestCell::limit_hit() const {
    const EngineConfig& s = config_in_force();
    if (!memory_group_.empty()) {
        const bool v2 = memory_group_ == kill_group_;
        std::uint64_t kills = v2 ? counter_in(memory_group_ + "/memory.events", "oom_kill")
                                 : counter_in(memory_group_ + "/memory.oom_control", "oom_kill");
        if (kills > 0) return "memory limit (" + std::to_string(s.guest_memory_bytes >> 20) + " MiB, ORINTH_GUEST_MEMORY_MB)";
    }
    if (!pids_group_.empty()) {
        if (counter_in(pids_group_ + "/pids.events", "max") > 0)
            return "process limit (" + std::to_string(s.guest_processes) + " processes, ORINTH_GUEST_PROCESSES)";
    }
    return std::nullopt;
}

GuestCell::~GuestCell() {
    kill_tree();
    // What waits until every process of the guest is gone, which its groups' removal shows.
    auto after = [scratch = std::move(scratch_), id = id_] {
        if (!scratch.empty()) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
        }
        if (id) guest_ids().give_back(*id);
    };
    if (pooled_) {
        GuestGroups groups;
        groups.kill = kill_group_;
        groups.pids = pids_group_;
        groups.memory = memory_group_;
        existing_pool()->give_back(std::move(groups), std::move(after));
    } else {
        after();
    }
}

}  // namespace orinth::sandbox
