// The setup of one posix_spawn: the child's standard streams and descriptors, its signals and its
// process group. Nothing else the parent holds crosses into the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

extern char** environ;

namespace orinth {

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void stdin_from(int fd) { ::posix_spawn_file_actions_adddup2(&actions_, fd, 0); }
    void stdin_from_null() {
        ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    void stdout_to(int fd) { ::posix_spawn_file_actions_adddup2(&actions_, fd, 1); }
    void stderr_to(int fd) { ::posix_spawn_file_actions_adddup2(&actions_, fd, 2); }
    void stdout_to_null() { ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0); }
    // One more descriptor for the child, at `target` (3 and up, in order).
    void descriptor_to(int fd, int target) {
        ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
        first_closed_ = target + 1;
    }
    void chdir_to(const std::string& folder) { ::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()); }

    // The child starts with default SIGPIPE handling and no blocked signals, whatever the
    // spawning thread had (Asio blocks signals in some of its threads); with `own_group` it leads
    // a new process group so that everything it starts can be killed together.
    int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
              bool own_group, char** environment = environ) {
        // Nothing but 0, 1, 2 (and those given) crosses into the child, whatever the rest of the
        // process opened.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        sigset_t mask;
        sigemptyset(&mask);
        ::posix_spawnattr_setsigmask(&attributes_, &mask);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(&attributes_, 0);
        }
        ::posix_spawnattr_setflags(&attributes_, flags);

        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        return ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environment);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int first_closed_ = 3;
};

}  // namespace orinth
