// orinth_seccomp_rules: the rules of each safety level's seccomp program, compiled with libseccomp
// when the launcher is built into the BPF programs it loads (written as C++ arrays to the file
// named on its command line), so that starting a guest costs no compilation. The programs deny by
// default: a system call is allowed only when it is on the level's lists below, so a call the
// kernel adds later is refused until someone decides otherwise. The lists hold what Python, Node,
// bash and the tools shell nodes use (coreutils, grep, sed, awk, curl, tar, git) were measured to
// call, with scripts/measure-guest-calls; a call outside them fails with EPERM, which interpreters
// report as an ordinary error rather than a crash.
#include <linux/filter.h>

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/sandbox/levels.hpp"

namespace {

using orinth::sandbox::LevelRules;

// What every level with a filter allows: what guest_workload.orn, the examples and the guest test
// suites were measured to call at each level (Python 3.11, Node 20, bash, coreutils, grep, sed,
// awk, tar, gzip, git, file, curl), and beside a measured call the other forms of the same
// operation (the *at, vectored and older entries another program or C library may use instead).
// Files are Landlock's to allow or refuse, signals stay inside the guest's domain, sockets go by
// family and type below.
constexpr const char* everyday_calls[] = {
    // Memory.
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "msync",
    "memfd_create",    // anonymous files: V8's and Python's os.memfd_create, shared-memory helpers
    "pkey_alloc", "pkey_free", "pkey_mprotect",  // glibc probes protection keys, V8 uses them for code
    "map_shadow_stack",  // newer C libraries give each thread a shadow stack where the CPU has them
    // Processes and threads (clone itself: below, without namespace flags).
    "fork", "vfork", "execve", "exit", "exit_group", "wait4", "waitid",
    "set_tid_address", "set_robust_list",
    "rseq",            // glibc registers every thread's restartable sequence
    "arch_prctl",      // the thread pointer of a new thread (x86-64)
    "futex", "sched_yield", "sched_getaffinity", "sched_setaffinity", "sched_getparam",
    "sched_getscheduler", "sched_get_priority_max", "sched_get_priority_min",
    "getpriority", "setpriority",  // nice(1) and os.nice on its own processes
    "getpid", "getppid", "gettid", "getpgid", "setpgid", "getpgrp", "getsid", "setsid",
    "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
    "capget",          // bash and Python's os module ask which capabilities they hold (none)
    "prctl",           // thread names, PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS
    "prlimit64", "getrlimit", "setrlimit", "getrusage", "times", "umask",
    "pidfd_open", "pidfd_send_signal",  // asyncio's child watcher waits on children by pidfd
    // Signals.
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigsuspend", "rt_sigpending",
    "rt_sigtimedwait", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "sigaltstack", "kill", "tkill",
    "tgkill", "signalfd", "signalfd4", "pause", "alarm", "getitimer", "setitimer",
    "restart_syscall",  // the kernel's own, to resume a sleep a signal handler interrupted
    // Time. The C library reads clocks through the vDSO, but falls back to the calls themselves
    // where the machine's clock source has no vDSO reading (some virtual machines).
    "clock_gettime", "clock_getres", "gettimeofday", "time", "getcpu", "clock_nanosleep", "nanosleep",
    "timer_create", "timer_settime", "timer_gettime", "timer_getoverrun", "timer_delete",
    "timerfd_create", "timerfd_settime", "timerfd_gettime",
    // Files and folders.
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2",
    "pwritev2", "open", "openat", "openat2", "creat", "close", "close_range", "lseek", "dup", "dup2",
    "dup3", "fcntl", "flock", "fsync", "fdatasync", "truncate", "ftruncate", "fallocate", "fadvise64",
    "sendfile", "copy_file_range",  // cp, cat and Node copy without a buffer of their own
    "stat", "fstat", "lstat", "newfstatat", "statx", "statfs", "fstatfs", "access", "faccessat",
    "faccessat2", "readlink", "readlinkat", "getdents", "getdents64", "getcwd", "chdir", "fchdir",
    "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link",
    "linkat", "symlink", "symlinkat",
    "mknod", "mknodat",  // mkfifo: device nodes need a capability no guest below L4 holds
    "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
    "utime", "utimes", "utimensat",
    "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr",  // ls, cp -a
    "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
    "inotify_init", "inotify_init1", "inotify_add_watch", "inotify_rm_watch",  // fs.watch, tail -f
    "pipe", "pipe2", "eventfd", "eventfd2",
    "poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "epoll_pwait", "epoll_pwait2",
    // Sockets (socket itself: below, by family and type; ioctl below too).
    "socketpair", "connect", "bind", "listen", "accept", "accept4", "shutdown", "getsockname",
    "getpeername", "getsockopt", "setsockopt", "sendto", "recvfrom", "sendmsg", "recvmsg",
    "sendmmsg", "recvmmsg",  // glibc's resolver asks for A and AAAA records in one call
    // The machine, as the guest may see it.
    "uname", "sysinfo", "getrandom",
};

// A level that does not confine processes (L4 behind its egress proxy) runs system administration
// as the server's user: changing its own identity and capabilities, the clock, the host's name.
constexpr const char* administration_calls[] = {
    "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setfsuid", "setfsgid",
    "setgroups", "capset", "sethostname", "setdomainname", "settimeofday", "clock_settime",
    "adjtimex", "clock_adjtime", "syslog", "acct", "quotactl", "vhangup",
};

// CLONE_NEWNS|NEWCGROUP|NEWUTS|NEWIPC|NEWUSER|NEWPID|NEWNET: a clone with any of them would give
// the guest a fresh view of the machine.
constexpr scmp_datum_t namespace_flags = 0x7E020000;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "orinth_seccomp_rules: %s\n", message.c_str());
    std::exit(1);
}

struct Builder {
    scmp_filter_ctx filter;
    bool ok = true;

    void allow(int call, unsigned count = 0, const scmp_arg_cmp* args = nullptr) {
        ok = ok && ::seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, count, args) == 0;
    }
    void allow_named(const char* name) {
        const int call = ::seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR) die(std::string("seccomp does not know the system call ") + name);
        if (call >= 0) allow(call);  // negative: not a call of this architecture
    }
};

// Allowed sockets: unix sockets always (local IPC, socketpair); IPv4/IPv6 stream sockets when
// TCP is allowed; every family and type only at the levels with the whole network.
void allow_sockets(Builder& b, const LevelRules& level) {
    if (level.any_network) {
        b.allow(SCMP_SYS(socket));
        return;
    }
    const scmp_arg_cmp unix_family = SCMP_A0(SCMP_CMP_EQ, AF_UNIX);
    b.allow(SCMP_SYS(socket), 1, &unix_family);
    if (level.tcp_connect)
        for (scmp_datum_t family : {AF_INET, AF_INET6}) {
            // The type's low bits; SOCK_NONBLOCK and SOCK_CLOEXEC sit above them.
            const scmp_arg_cmp stream[] = {SCMP_A0(SCMP_CMP_EQ, family), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xF, SOCK_STREAM)};
            b.allow(SCMP_SYS(socket), 2, stream);
        }
}

// Every request (terminals, FIONREAD, FICLONE ...) but TIOCSTI, which puts bytes into a terminal's
// input: a guest that opens the engine's controlling terminal (orinth run in a shell) would type
// commands into the user's shell. The kernel reads the request as 32 bits, so the high ones must
// not count: allowed when any of the low 32 bits differs from TIOCSTI's (libseccomp takes no
// "not equal" under a mask).
void allow_ioctl(Builder& b) {
    for (unsigned bit = 0; bit < 32; ++bit) {
        const scmp_datum_t mask = scmp_datum_t{1} << bit;
        const scmp_arg_cmp differs = SCMP_A1(SCMP_CMP_MASKED_EQ, mask, ~scmp_datum_t{TIOCSTI} & mask);
        b.allow(SCMP_SYS(ioctl), 1, &differs);
    }
}

std::vector<sock_filter> compile(const LevelRules& level) {
    Builder b{::seccomp_init(SCMP_ACT_ERRNO(EPERM))};
    if (!b.filter) die("seccomp unavailable");
    // The native architecture only (libseccomp checks it before any number is read, and on
    // x86-64 refuses the x32 numbers too): a call made through another architecture's entry
    // means another call under the same number, a way around every rule below, so the process
    // is killed.
    b.ok = ::seccomp_attr_set(b.filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    // A binary tree instead of a list: each call of the guest passes a few comparisons, not one per
    // allowed call.
    b.ok = b.ok && ::seccomp_attr_set(b.filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;

    for (const char* name : everyday_calls) b.allow_named(name);
    if (!level.confine_processes)
        for (const char* name : administration_calls) b.allow_named(name);

    const scmp_arg_cmp own_view = SCMP_A0(SCMP_CMP_MASKED_EQ, namespace_flags, 0);
    b.allow(SCMP_SYS(clone), 1, &own_view);
    // clone3 passes its flags in memory that seccomp cannot read: refused as not implemented, so
    // that the C library falls back to clone.
    b.ok = b.ok && ::seccomp_rule_add(b.filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    allow_sockets(b, level);
    allow_ioctl(b);
    if (!b.ok) die("seccomp rules refused");

    // The program as the kernel takes it, read back through a memory file.
    const int file = static_cast<int>(::syscall(SYS_memfd_create, "orinth-seccomp", MFD_CLOEXEC));
    if (file < 0 || ::seccomp_export_bpf(b.filter, file) != 0)
        die(std::string("seccomp filter not compiled: ") + std::strerror(errno));
    ::seccomp_release(b.filter);
    std::vector<sock_filter> program(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)) / sizeof(sock_filter));
    const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
    if (program.empty() || ::pread(file, program.data(), static_cast<std::size_t>(bytes), 0) != bytes)
        die(std::string("seccomp filter not read back: ") + std::strerror(errno));
    ::close(file);
    return program;
}

// One level's program as a C++ array named `name`.
std::string array_of(const char* name, const std::vector<sock_filter>& program) {
    std::string text = std::string("inline constexpr sock_filter ") + name + "[] = {\n";
    char line[64];
    for (const sock_filter& op : program) {
        std::snprintf(line, sizeof line, "    {0x%02x, %u, %u, 0x%08x},\n", unsigned{op.code}, unsigned{op.jt},
                      unsigned{op.jf}, unsigned{op.k});
        text += line;
    }
    return text + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: orinth_seccomp_rules OUTPUT");
    using orinth::sandbox::level_rules;
    using orinth::sandbox::proxied_level_rules;
    std::string text =
        "// The seccomp program of each safety level, compiled by orinth_seccomp_rules (launcher/seccomp_rules.cpp).\n"
        "// Generated when the launcher is built: do not edit.\n";
    std::string table = "// By level: level_rules' order, then proxied_level_rules'; empty: no filter.\n"
                        "inline constexpr std::span<const sock_filter> seccomp_programs[] = {\n";
    std::vector<std::pair<std::string, std::vector<sock_filter>>> written;
    for (const auto* rules : {&level_rules, &proxied_level_rules}) {
        const std::string prefix = rules == &level_rules ? "seccomp_" : "seccomp_proxied_";
        for (const LevelRules& level : *rules) {
            if (!orinth::sandbox::needs_seccomp(level)) {
                table += "    {},\n";
                continue;
            }
            // A proxied level that is its plain one (L0 to L2) shares its array.
            std::vector<sock_filter> program = compile(level);
            auto same = std::find_if(written.begin(), written.end(), [&](const auto& w) {
                return w.second.size() == program.size() &&
                       std::memcmp(w.second.data(), program.data(), program.size() * sizeof(sock_filter)) == 0;
            });
            if (same == written.end()) {
                const std::string name = prefix + std::string(level.name);
                text += array_of(name.c_str(), program);
                same = written.insert(written.end(), {name, std::move(program)});
            }
            table += "    " + same->first + ",\n";
        }
    }
    text += table + "};\n";
    FILE* out = std::fopen(argv[1], "w");
    if (!out || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0) die(std::string("cannot write ") + argv[1]);
    return 0;
}
