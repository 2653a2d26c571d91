// Guests' cgroups kept ready ahead of need. Each guest gets groups of its own, one in each
// hierarchy the machine offers, made with their limits written by the pool's thread before a guest
// asks, and removed by that thread once the guest's cell has closed (its processes gone), so
// neither the making nor the removing waits on the kernel's cgroup lock on a node's path. A group
// serves one guest only and is removed after it: a guest's charges and event counts (an OOM kill,
// pids.events "max") can never reach the next guest, whose groups are new, every counter zero.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth::sandbox {

// Where the groups are made and what is written into them.
struct CgroupLayout {
    std::string kill_parent;    // cgroup v2 (cgroup.kill); empty: none
    std::string pids_parent;    // a pids controller (v2 in kill_parent, or v1); empty: none
    std::string memory_parent;  // a memory controller (v2 in kill_parent, or v1); empty: none
    bool pids_in_kill_group = false;
    bool memory_in_kill_group = false;
    std::uint64_t processes = 0;     // pids.max
    std::uint64_t memory_bytes = 0;  // memory.max (v2) or memory.limit_in_bytes (v1)
};

// One guest's groups (empty where the machine offers no such hierarchy), and the limits that could
// not be written into them, each with the kernel's reason ("pids.max: Permission denied").
struct GuestGroups {
    std::string kill, pids, memory;
    std::optional<std::string> processes_unset;
    std::optional<std::string> memory_unset;
};

class CgroupPool {
public:
    // Starts the thread that keeps groups ready, once a second guest has asked for groups (a
    // process that runs one guest never pays for a set it does not use).
    explicit CgroupPool(CgroupLayout layout);
    CgroupPool(const CgroupPool&) = delete;
    CgroupPool& operator=(const CgroupPool&) = delete;

    // Groups made ahead, or made now when none is ready. Fails when a group cannot be made.
    Result<GuestGroups> take();
    // A closed cell's groups, every process in them killed already: the pool's thread removes
    // them once they are empty, then runs `done` (what must wait until the guest is gone).
    void give_back(GuestGroups groups, std::function<void()> done);
    // Stops the thread and removes every group the pool holds, on the calling thread; groups
    // given back later are removed at once.
    void close();

private:
    struct Doomed {
        GuestGroups groups;
        std::function<void()> done;
        int attempts = 0;
    };
    Result<GuestGroups> make();
    void run();

    const CgroupLayout layout_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<GuestGroups> ready_;
    std::vector<Doomed> doomed_;
    unsigned open_ = 0;  // groups taken and not given back
    unsigned most_open_ = 0;
    unsigned taken_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

// Whether `group`'s limit files take a write: each is written the value it has until a limit is
// set ("max"), which changes nothing. The kernel's reason for the limit that would not.
GuestGroups probe_limits(const std::string& pids_group, const std::string& memory_group, bool memory_v2);

// Kills what a cgroup holds, through cgroup.kill (v2) or one process at a time (v1), until it is
// empty.
void empty_group(const std::string& group, bool v2);
// Removes an emptied group, waiting a little for one that empties just after its last process.
void remove_group(const std::string& group);

}  // namespace orinth::sandbox
