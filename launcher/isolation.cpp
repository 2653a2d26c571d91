// The namespaces, the file tree and the identity a guest runs with (see isolation.hpp).
#include "launcher/isolation.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace orinth::launcher {
namespace {

bool made = false;

[[noreturn]] void die(const std::string& message) {
    std::string line = "orinth_launch: " + message + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(126);
}

bool write_whole(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

int open_tree_clone(const std::string& path) {
    return static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
}

bool set_mount_attributes(int dirfd, const char* path, unsigned flags, const mount_attr& attributes) {
    return ::syscall(SYS_mount_setattr, dirfd, path, flags, &attributes, sizeof attributes) == 0;
}

bool move_mount_to(int tree, const std::string& target) {
    return ::syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
}

// The holder of a mapping namespace: waits until its namespace has been opened (the gate's other
// end closes; its own copy of that end first).
int hold_namespace(void* gate) {
    const int* ends = static_cast<int*>(gate);
    ::close(ends[1]);
    char byte;
    (void)!::read(ends[0], &byte, 1);
    return 0;
}

// A user namespace in which on-disk `owner` ids stand for the guest's `uid`/`gid`: the mapping an
// idmapped mount takes. Held by a child that shares this process's memory (a warm interpreter's
// would cost a copy of its page tables) and runs on a small stack of its own.
int mapping_namespace(uid_t owner_uid, gid_t owner_gid, uid_t uid, gid_t gid) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
    alignas(16) static thread_local char stack[16 * 1024];
    const pid_t holder = ::clone(hold_namespace, stack + sizeof stack, CLONE_VM | CLONE_NEWUSER | SIGCHLD, gate);
    if (holder < 0) {
        ::close(gate[0]);
        ::close(gate[1]);
        return -1;
    }
    const std::string proc = "/proc/" + std::to_string(holder);
    int ns = -1;
    if (write_whole(proc + "/uid_map", std::to_string(owner_uid) + " " + std::to_string(uid) + " 1\n") &&
        write_whole(proc + "/setgroups", "deny") &&
        write_whole(proc + "/gid_map", std::to_string(owner_gid) + " " + std::to_string(gid) + " 1\n"))
        ns = ::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    ::close(gate[1]);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    return ns;
}

bool idmap(int tree, uid_t owner_uid, gid_t owner_gid, uid_t uid, gid_t gid) {
    const int ns = mapping_namespace(owner_uid, owner_gid, uid, gid);
    if (ns < 0) return false;
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_IDMAP;
    attributes.userns_fd = static_cast<std::uint64_t>(ns);
    const bool ok = set_mount_attributes(tree, "", AT_EMPTY_PATH, attributes);
    ::close(ns);
    return ok;
}

// mkdir -p, for a mount point inside a fresh tmpfs.
void make_path(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + prefix);
        if (slash == std::string::npos) return;
    }
}

}  // namespace

bool namespaces_made() { return made; }

bool make_namespaces(bool private_network) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    int flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | (private_network ? CLONE_NEWNET : 0);
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) return false;
    if (flags & CLONE_NEWUSER) {
        if (!write_whole("/proc/self/setgroups", "deny") ||
            !write_whole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write_whole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return false;
    }
    // Nothing mounted here reaches the server's namespace, nor the other way round.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (private_network && !loopback_up()) return false;
    made = true;
    return true;
}

bool mount_own_proc() {
    return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

pid_t fork_first(int status_fd) {
    const pid_t init = ::fork();
    if (init != 0) return init;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!mount_own_proc()) ::_exit(126);
    const pid_t guest = ::fork();
    if (guest < 0) ::_exit(126);
    if (guest == 0) {
        ::close(status_fd);
        return 0;
    }
    be_init(guest, status_fd);
}

void be_init(pid_t guest, int status_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Holds none of the guest's streams: they end when the guest's processes do.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (status_fd > 3) ::syscall(SYS_close_range, 3, status_fd - 1, 0);
    ::syscall(SYS_close_range, status_fd + 1, ~0U, 0);
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, 0);
        if (reaped == guest) {
            (void)!::write(status_fd, &status, sizeof status);
            ::_exit(0);  // and the kernel takes down what is left in the namespace
        }
        if (reaped < 0 && errno == ECHILD) ::_exit(0);
    }
}

void relay_end(pid_t child, int status_fd) {
    // The guest's status comes before the init's end, which takes its namespaces down (their
    // mounts): the guest's end is told without waiting for that.
    int status = 0;
    ssize_t got;
    while ((got = ::read(status_fd, &status, sizeof status)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof status))
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    if (WIFSIGNALED(status)) die_of_signal(WTERMSIG(status));
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

void die_of_signal(int number) {
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), number);
    ::kill(::getpid(), SIGKILL);
    ::_exit(128 + number);
}

void build_view(const View& view) {
    // Copies of the folders the guest may write, taken before the tree above them turns read-only
    // and /tmp is covered.
    int scratch = -1;
    if (!view.scratch.empty() && (scratch = open_tree_clone(view.scratch)) < 0) die("cannot copy " + view.scratch);
    int workspace = -1;
    if (!view.workspace.empty()) {
        if ((workspace = open_tree_clone(view.workspace)) < 0) die("cannot copy " + view.workspace);
        // The guest sees the workspace as the server's user would (below L2 the engine hands out
        // an identity even where the mapping is refused: the guest then reads it as others do).
        if (view.identity && !idmap(workspace, view.owner_uid, view.owner_gid, view.uid, view.gid) &&
            view.workspace_writable)
            die("cannot map the workspace to the guest's identity");
        if (!view.workspace_writable) {
            mount_attr read_only{};
            read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
            if (!set_mount_attributes(workspace, "", AT_EMPTY_PATH, read_only)) die("cannot make the workspace read-only");
        }
    }
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
    if (!set_mount_attributes(AT_FDCWD, "/", AT_RECURSIVE, read_only)) die("cannot make the file tree read-only");
    // The host's sockets and runtime files live in these: the guest gets empty ones of its own.
    for (const char* folder : {"/tmp", "/run", "/var/run", "/dev/shm"}) {
        struct stat info {};
        if (::lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) die(std::string("cannot mount ") + folder);
    }
    // The workspace may lie in /tmp (a test's folder, say): both go back where they were.
    for (auto [tree, path] : {std::pair{workspace, &view.workspace}, std::pair{scratch, &view.scratch}}) {
        if (tree < 0) continue;
        make_path(*path);
        if (!move_mount_to(tree, *path)) die("cannot mount " + *path);
        ::close(tree);
    }
}

void drop_privileges(bool identity, uid_t uid, gid_t gid) {
    // The bounding set first: dropping from it takes a capability that the rest takes away.
    for (int capability = 0; capability <= 63; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno == EINVAL) break;
    if (identity) {
        if (::setgroups(0, nullptr) != 0) die("cannot leave the supplementary groups");
        if (::setresgid(gid, gid, gid) != 0) die("cannot take gid " + std::to_string(gid));
        if (::setresuid(uid, uid, uid) != 0) die("cannot take uid " + std::to_string(uid));
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // A change of ids leaves the process undumpable, its /proc files the server's: the guest may
    // read its own (its uid is its alone).
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) die("cannot clear the capabilities");
}

int probe(const std::string& workspace) {
    const pid_t child = ::fork();
    if (child < 0) return 0;
    if (child == 0) {
        if (!make_namespaces(true)) ::_exit(0);
        const pid_t first = ::fork();
        if (first < 0) ::_exit(0);
        if (first == 0) ::_exit(mount_own_proc() ? 1 : 0);
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int found = WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 0;
    if (::geteuid() == 0) {
        const int tree = open_tree_clone(workspace);
        if (tree >= 0) {
            if (idmap(tree, ::getuid(), ::getgid(), 65534, 65534)) found |= 2;
            ::close(tree);
        }
    }
    return found;
}

}  // namespace orinth::launcher
