// A guest's own view of the machine: its PID, mount, IPC and UTS namespaces (and below L3 a network
// of loopback only), a file tree that is read-only but for its scratch folder (and the workspace
// from L2), private /tmp, /run and /dev/shm, and an identity of its own with no capabilities.
#pragma once

#include <sys/types.h>

#include <string>

namespace orinth::launcher {

// Whether this process has made its namespaces already (a warm interpreter's spare made ready for
// a level): the next child it forks is the first process of a PID namespace of its own.
bool namespaces_made();

// Makes the namespaces the caller's next child will start in: PID (for that child), mount, IPC, UTS
// and, with `private_network`, network (loopback only, up). Not as root, a user namespace of its
// own comes first, mapping the caller's uid and gid to themselves. False (errno set) on failure.
bool make_namespaces(bool private_network);

// For the first process of a new PID namespace, before anything else: /proc of its own namespace.
bool mount_own_proc();

// Forks the first process of the namespaces made (its init: it mounts /proc, forks the guest-to-be,
// reaps whatever is left to it and, when the guest ends, writes the guest's wait status to
// `status_fd` and ends). Returns 0 in the guest-to-be (the second process of its namespace, so its
// signals to itself work as anywhere), the init's pid in the caller, -1 on failure.
pid_t fork_first(int status_fd);

// The init of a namespace: reaps every child until `guest` ends, then writes its wait status to
// `status_fd` and ends.
[[noreturn]] void be_init(pid_t guest, int status_fd);

// Ends the way the guest ended: the wait status `child` (an init, which cannot die of a signal of
// its own) writes to `status_fd`, without waiting for the init's own end; or, when it ends
// without writing one, the child's.
[[noreturn]] void relay_end(pid_t child, int status_fd);

// Ends the calling process by signal `number` (with no core file), as the guest it stands for did.
[[noreturn]] void die_of_signal(int number);

// What one guest sees, built in its mount namespace while it may still mount: the file tree
// read-only; /tmp, /run, /var/run and /dev/shm fresh and empty; its scratch folder writable at the
// same path; the workspace writable from L2 (through an idmapped mount when the guest has an
// identity of its own, so that its files belong to the server's user on disk). Dies with 126 on
// failure.
struct View {
    std::string scratch;
    std::string workspace;
    bool workspace_writable = false;
    uid_t owner_uid = 0;  // the server's ids, which the workspace's files keep on disk
    gid_t owner_gid = 0;
    uid_t uid = 0;        // the guest's own ids; 0 with `identity` false: none
    gid_t gid = 0;
    bool identity = false;
};
void build_view(const View& view);

// Leaves every capability (effective, permitted, inheritable, ambient, bounding) and, with
// `identity`, becomes `uid`/`gid` with no supplementary groups. Dies with 126 on failure.
void drop_privileges(bool identity, uid_t uid, gid_t gid);

// What this machine allows, tried in a child: 1 when guests can have their namespaces, plus 2 when
// `workspace` can be mounted idmapped (on a detached copy, dropped at once).
int probe(const std::string& workspace);

}  // namespace orinth::launcher
