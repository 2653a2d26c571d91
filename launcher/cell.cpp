// The cell a guest runs in, as orinth_launch and a warm interpreter's fork build it: the options
// that describe it, and the run that joins the guest's cgroups, becomes the reaper of its tree,
// forks the guest and confines it, then waits and takes the whole tree down at the end.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/cell.hpp"

#include "kernel/sandbox/cell_protocol.hpp"
#include "launcher/isolation.hpp"
#include "launcher/seccomp_filter.hpp"

namespace orinth::launcher {
namespace {

// Landlock's interface, spelled out here: the system headers of older distributions stop at ABI 2.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};
constexpr std::uint64_t fs_write_file = 1ULL << 1;
constexpr std::uint64_t fs_remove_dir = 1ULL << 4;
constexpr std::uint64_t fs_remove_file = 1ULL << 5;
constexpr std::uint64_t fs_make_char = 1ULL << 6;
constexpr std::uint64_t fs_make_dir = 1ULL << 7;
constexpr std::uint64_t fs_make_reg = 1ULL << 8;
constexpr std::uint64_t fs_make_sock = 1ULL << 9;
constexpr std::uint64_t fs_make_fifo = 1ULL << 10;
constexpr std::uint64_t fs_make_block = 1ULL << 11;
constexpr std::uint64_t fs_make_sym = 1ULL << 12;
constexpr std::uint64_t fs_refer = 1ULL << 13;      // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t fs_resolve_unix = 1ULL << 16;  // ABI 9: connecting to pathname unix sockets
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;  // ABI 4
constexpr std::uint64_t scope_abstract_unix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t scope_signal = 1ULL << 1;         // ABI 6
constexpr int rule_path_beneath = 1;
constexpr int rule_net_port = 2;  // ABI 4
struct NetPortAttr {
    std::uint64_t allowed_access;
    std::uint64_t port;
};
constexpr unsigned create_ruleset_version = 1U << 0;

volatile sig_atomic_t terminate_requested = 0;
extern "C" void on_terminate(int) { terminate_requested = 1; }

[[noreturn]] void die(int status, const std::string& message) {
    std::string line = "orinth_launch: " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(status);
}

std::string errno_text() { return std::strerror(errno); }


std::uint64_t number(const char* text, const char* flag) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') die(126, std::string("bad number for ") + flag);
    return value;
}


void write_file(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) die(126, "cannot open " + path + ": " + errno_text());
    if (::write(fd, text.data(), text.size()) < 0) die(126, "cannot write " + path + ": " + errno_text());
    ::close(fd);
}

// ---- inside the guest, before exec --------------------------------------------------------------

int landlock_abi(int cap) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    if (abi < 0) return 0;
    return cap >= 0 && cap < abi ? cap : static_cast<int>(abi);
}

void add_path_rule(int ruleset, const std::string& path, std::uint64_t access, bool directory) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) die(126, "cannot open " + path + " for the sandbox: " + errno_text());
    PathBeneathAttr attr{access, fd};
    if (::syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &attr, 0) != 0)
        die(126, "Landlock rule for " + path + " refused: " + errno_text());
    ::close(fd);
}

// Files may be written only beneath the scratch folder (and the workspace at L2 and up); TCP bind
// and connect are refused unless the level allows them; signals and abstract unix sockets stay
// inside the guest's own domain. What the kernel's ABI lacks is left out (or refused in require).
void apply_landlock(const Options& options, const LevelRules& level) {
    const int abi = landlock_abi(options.landlock_abi_cap);
    const int needed = orinth::sandbox::landlock_abi_needed(level);
    if (needed == 0) return;
    if (abi < needed && options.require)
        die(126, "the level needs Landlock ABI " + std::to_string(needed) + ", the kernel offers " +
                     std::to_string(abi));
    if (abi < 1) return;

    RulesetAttr attr{};
    std::size_t size = sizeof(std::uint64_t);
    if (level.confine_writes) {
        attr.handled_access_fs = fs_write_file | fs_remove_dir | fs_remove_file | fs_make_char | fs_make_dir |
                                 fs_make_reg | fs_make_sock | fs_make_fifo | fs_make_block | fs_make_sym;
        if (abi >= 2) attr.handled_access_fs |= fs_refer;
        if (abi >= 3) attr.handled_access_fs |= fs_truncate;
    }
    // Unix sockets only among the guest's own processes: none made outside its domain (the
    // server's database, the host's daemons), at every level that confines it.
    if (level.confine_processes && abi >= 9) attr.handled_access_fs |= fs_resolve_unix;
    if (abi >= 4) {
        size = 2 * sizeof(std::uint64_t);
        if (!level.any_network) attr.handled_access_net = net_bind_tcp | (level.tcp_connect ? 0 : net_connect_tcp);
        if (options.egress_port != 0) attr.handled_access_net = net_bind_tcp | net_connect_tcp;
    }
    if (abi >= 6) {
        size = sizeof(RulesetAttr);
        if (level.confine_processes) attr.scoped = scope_abstract_unix | scope_signal;
    }
    if (attr.handled_access_fs == 0 && attr.handled_access_net == 0 && attr.scoped == 0) return;
    int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) die(126, "Landlock ruleset refused: " + errno_text());
    if (attr.handled_access_fs != 0) {
        const std::uint64_t everything = attr.handled_access_fs;
        if (!options.scratch.empty()) add_path_rule(ruleset, options.scratch, everything, true);
        if (level.workspace_writable && !options.workspace.empty())
            add_path_rule(ruleset, options.workspace, everything, true);
        // The guest's own /tmp and /dev/shm, when its file tree is its own (nobody else sees them).
        if (namespaces_made())
            for (const char* own : {"/tmp", "/dev/shm"}) add_path_rule(ruleset, own, everything, true);
        // Redirections to /dev/null (">/dev/null", subprocess.DEVNULL) open it for writing.
        add_path_rule(ruleset, "/dev/null", fs_write_file | (abi >= 3 ? fs_truncate : 0), false);
    }
    if (options.egress_port != 0 && abi >= 4) {
        NetPortAttr port{net_connect_tcp, options.egress_port};
        if (::syscall(SYS_landlock_add_rule, ruleset, rule_net_port, &port, 0) != 0)
            die(126, "Landlock rule for port " + std::to_string(options.egress_port) + " refused: " + errno_text());
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) die(126, "Landlock refused: " + errno_text());
    ::close(ruleset);
}

void set_limit(int resource, rlim_t value) {
    struct rlimit limit {value, value};
    ::setrlimit(resource, &limit);
}

// Processes the user runs now: RLIMIT_NPROC counts them all, so the guest's share comes on top.
rlim_t processes_of_user() {
    rlim_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    const uid_t uid = ::getuid();
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        struct stat info {};
        if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) == 0 && info.st_uid == uid) ++count;
    }
    ::closedir(proc);
    return count;
}

// Whether the guest gets its own namespaces, and so its own view of the file tree.
bool isolated(const Options& options) { return options.level && options.isolate; }

// Makes the namespaces the guest will start in, unless its process has them already; in require
// mode a guest without them is not run.
void make_guest_namespaces(const Options& options) {
    if (!isolated(options) || namespaces_made()) return;
    if (!make_namespaces(!options.level->host_network) && options.require)
        die(126, "cannot give the guest namespaces of its own: " + errno_text());
}

// Confines the calling process (the guest-to-be) to its level and limits; dies with 126 on failure.
// `launcher`: its expected parent, 0 when that parent is outside its PID namespace.
void become_guest(const Options& options, pid_t launcher) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launcher) ::_exit(126);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    set_limit(RLIMIT_CORE, 0);
    if (namespaces_made())
        build_view({.scratch = options.scratch,
                    .workspace = options.workspace,
                    .workspace_writable = options.level->workspace_writable,
                    .owner_uid = ::getuid(),
                    .owner_gid = ::getgid(),
                    .uid = options.uid,
                    .gid = options.gid,
                    .identity = options.identity});
    if (!options.workspace.empty() && ::chdir(options.workspace.c_str()) != 0)
        die(126, "cannot enter " + options.workspace + ": " + errno_text());
    if (options.level) {
        if (isolated(options)) drop_privileges(options.identity, options.uid, options.gid);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die(126, "no_new_privs refused: " + errno_text());
        apply_landlock(options, *options.level);
        if (orinth::sandbox::needs_seccomp(*options.level)) apply_seccomp(*options.level);
    }
    // Last, for the guest alone, not for building its cell. Without a pids cgroup and not root
    // (root ignores RLIMIT_NPROC): counted for its user, the guest's own when it has one.
    if (options.processes > 0) set_limit(RLIMIT_NPROC, processes_of_user() + options.processes);
    // Without a memory cgroup: private writable memory (what Python, node and bash allocate; V8's
    // large address-space reservations are not counted until used). Nothing is allocated after it.
    if (options.memory > 0) set_limit(RLIMIT_DATA, options.memory);
}

// ---- the reaper ---------------------------------------------------------------------------------

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(task_dir.c_str());
    if (!tasks) return children;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string path = task_dir + "/" + task->d_name + "/children";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        const char* p = text.c_str();
        while (*p) {
            char* end = nullptr;
            long child = std::strtol(p, &end, 10);
            if (end == p) break;
            children.push_back(static_cast<pid_t>(child));
            p = end;
            while (*p == ' ') ++p;
        }
    }
    ::closedir(tasks);
    return children;
}

// Stopped before its children are listed, a process cannot add new ones behind our back.
void kill_tree(pid_t pid, int depth = 0) {
    ::kill(pid, SIGSTOP);
    if (depth < 64)
        for (pid_t child : children_of(pid)) kill_tree(child, depth + 1);
    ::kill(pid, SIGKILL);
}

// Everything below the launcher: the guest's group, then whatever is still a descendant (escapes
// into other sessions are reparented here), until no child is left.
void end_everything(pid_t guest, int& guest_status, bool& guest_reaped) {
    ::kill(-guest, SIGKILL);
    for (;;) {
        for (pid_t child : children_of(::getpid())) kill_tree(child);
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, 0);
        if (reaped < 0 && errno == ECHILD) return;
        if (reaped == guest && !guest_reaped) {
            guest_status = status;
            guest_reaped = true;
        }
    }
}

}  // namespace

Options parse_options(int argc, char** argv, bool program_required) {
    Options options;
    int i = 1;
    auto value = [&](const char* flag) -> char* {
        if (i + 1 >= argc) die(126, std::string("missing value for ") + flag);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--engine") {
            options.engine = static_cast<pid_t>(number(value("--engine"), "--engine"));
        } else if (arg == "--level") {
            std::string_view name = value("--level");
            for (const auto& rules : orinth::sandbox::level_rules)
                if (rules.name == name) options.level = &rules;
            if (!options.level) die(126, "unknown level " + std::string(name));
        } else if (arg == "--isolate") {
            options.isolate = true;
        } else if (arg == "--identity") {
            const std::string ids = value("--identity");
            const auto colon = ids.find(':');
            if (colon == std::string::npos) die(126, "--identity takes UID:GID");
            options.uid = static_cast<uid_t>(number(ids.substr(0, colon).c_str(), "--identity"));
            options.gid = static_cast<gid_t>(number(ids.substr(colon + 1).c_str(), "--identity"));
            options.identity = true;
        } else if (arg == "--require") {
            options.require = true;
        } else if (arg == "--landlock-abi") {
            options.landlock_abi_cap = static_cast<int>(number(value("--landlock-abi"), "--landlock-abi"));
        } else if (arg == "--scratch") {
            options.scratch = value("--scratch");
        } else if (arg == "--workspace") {
            options.workspace = value("--workspace");
        } else if (arg == "--join") {
            options.joins.emplace_back(value("--join"));
        } else if (arg == "--memory") {
            options.memory = number(value("--memory"), "--memory");
        } else if (arg == "--processes") {
            options.processes = number(value("--processes"), "--processes");
        } else if (arg == "--egress-port") {
            const std::uint64_t port = number(value("--egress-port"), "--egress-port");
            if (port == 0 || port > 65535) die(126, "bad port for --egress-port");
            options.egress_port = static_cast<std::uint16_t>(port);
        } else {
            die(126, "unknown option " + std::string(arg));
        }
    }
    if (options.egress_port != 0 && options.level)
        options.level = &orinth::sandbox::proxied_level_rules[static_cast<std::size_t>(
            options.level - orinth::sandbox::level_rules.data())];
    if (i >= argc && program_required) die(126, "no program to run");
    for (; i < argc; ++i) options.program.push_back(argv[i]);
    if (!options.program.empty()) options.program.push_back(nullptr);
    return options;
}

bool isolates(std::string_view level_name) {
    for (const auto& level : orinth::sandbox::level_rules)
        if (level.name == level_name) return level.confine_processes;
    return false;
}

bool isolate_ahead(std::string_view level_name) {
    for (const auto& level : orinth::sandbox::level_rules)
        if (level.name == level_name && level.confine_processes) return make_namespaces(!level.host_network);
    return false;
}

bool settle_isolated() { return mount_own_proc(); }

void serve_as_init(pid_t guest, int status_fd) { be_init(guest, status_fd); }

void relay(pid_t child, int status_fd) { relay_end(child, status_fd); }

void contain_self(const Options& options) {
    // A process made ready ahead is the first of its PID namespace: its parent is outside it.
    const bool ready = namespaces_made();
    if (options.engine == 0 || (!ready && ::getppid() != options.engine)) ::_exit(126);  // its parent is gone
    // "0": the writer itself, whichever PID namespace it sees.
    for (const auto& procs : options.joins) write_file(procs, "0");
    make_guest_namespaces(options);
    pid_t parent = options.engine;
    if (!ready && namespaces_made()) {
        // Not made ready ahead: the guest is forked into the namespaces, and this process ends as
        // it ends.
        int status[2];
        if (::pipe2(status, O_CLOEXEC) != 0) die(126, "pipe failed: " + errno_text());
        const pid_t init = fork_first(status[1]);
        if (init < 0) die(126, "fork failed: " + errno_text());
        if (init > 0) {
            ::close(status[1]);
            relay_end(init, status[0]);
        }
        ::close(status[0]);
    }
    // Inside namespaces of its own, the guest's parent is their init.
    if (namespaces_made()) parent = 1;
    become_guest(options, parent);
}

int run_cell(const Options& options, int report_fd) {
    // SIGTERM from the engine (time limit, cancellation, its own end through the death signal)
    // interrupts the wait below.
    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (options.engine != 0 && !namespaces_made() && ::getppid() != options.engine) {  // the engine is gone already
        if (report_fd >= 0) {
            const std::string died = cell_protocol::died_report();
            (void)!::write(report_fd, died.data(), died.size());
        }
        return 126;
    }

    const pid_t self = ::getpid();
    for (const auto& procs : options.joins) write_file(procs, std::to_string(self));
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const bool ready = namespaces_made();
    make_guest_namespaces(options);
    const bool fresh = !ready && namespaces_made();

    // In fresh namespaces the guest is the second process, beside their init (whose own end
    // stands for the guest's, and which says how the guest ended).
    int status[2] = {-1, -1};
    if (fresh && ::pipe2(status, O_CLOEXEC) != 0) die(126, "pipe failed: " + errno_text());
    pid_t guest = fresh ? fork_first(status[1]) : ::fork();
    if (guest < 0) die(126, "fork failed: " + errno_text());
    if (guest == 0) {
        if (report_fd >= 0) ::close(report_fd);
        if (fresh) ::close(status[0]);
        become_guest(options, fresh ? 1 : self);
        if (options.program.empty()) return -1;
        ::execv(options.program[0], options.program.data());
        die(127, std::string("cannot run ") + options.program[0] + ": " + errno_text());
    }

    // The launcher keeps no end of the guest's pipes: they close when the guest's tree is gone.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }

    int guest_status = 0;
    bool guest_reaped = false;
    while (!guest_reaped && !terminate_requested) {
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, 0);
        if (reaped == guest) {
            guest_status = status;
            guest_reaped = true;
        } else if (reaped < 0 && errno == ECHILD) {
            break;
        }
    }
    const bool terminated = !guest_reaped;
    end_everything(guest, guest_status, guest_reaped);
    if (fresh) {
        ::close(status[1]);
        int inner = 0;
        if (::read(status[0], &inner, sizeof inner) == static_cast<ssize_t>(sizeof inner)) guest_status = inner;
        ::close(status[0]);
    }
    // The status the launcher itself ends with, as its parent would see it.
    int ending = 1 << 8;
    if (terminated)
        ending = (128 + SIGTERM) << 8;
    else if (WIFEXITED(guest_status))
        ending = WEXITSTATUS(guest_status) << 8;
    else if (WIFSIGNALED(guest_status))
        ending = WTERMSIG(guest_status);
    if (report_fd >= 0) {
        // Ended because the process that started it is gone (its death signal), not by the engine.
        const bool orphaned = terminated && options.engine != 0 && ::getppid() != options.engine;
        const std::string report = orphaned ? cell_protocol::died_report() : cell_protocol::ended_report(ending);
        (void)!::write(report_fd, report.data(), report.size());
    }
    // The engine reads the guest's own end: die of the same signal.
    if (WIFSIGNALED(ending)) die_of_signal(WTERMSIG(ending));
    return WEXITSTATUS(ending);
}

}  // namespace orinth::launcher
