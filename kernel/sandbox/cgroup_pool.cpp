// The pool of guests' cgroups: made ahead with their limits, removed behind once emptied.
#include "kernel/sandbox/cgroup_pool.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orinth::sandbox {
namespace {

// Groups kept ready: as many as guests have been open at once, at most this many.
constexpr unsigned most_ready = 16;
// A group given back is looked at again this long after it was still busy, and given up on (left
// for the next start's cleanup of this engine's folder) after this many looks.
constexpr auto busy_retry = std::chrono::milliseconds(2);
constexpr int busy_attempts = 1000;

// The name of each guest's groups, one number per guest for the life of the process.
std::atomic<unsigned long> next_group{0};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel's reason when `text` cannot be written to `path` whole.
std::optional<std::string> write_text(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (n == static_cast<ssize_t>(text.size())) return std::nullopt;
    return std::string(n < 0 ? std::strerror(error) : "short write");
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Makes `parent` + `name`; empty when there is no such hierarchy.
Result<std::string> make_group(const std::string& parent, const std::string& name) {
    if (parent.empty()) return std::string();
    std::string path = parent + name;
    bool made = ::mkdir(path.c_str(), 0755) == 0;
    if (!made && errno == EEXIST) {
        // Left by an earlier engine that had this process id and died before cleaning up: the
        // name is ours now, and whatever still runs in it belongs to no live engine.
        empty_group(path, exists(path + "/cgroup.kill"));
        remove_group(path);
        made = ::mkdir(path.c_str(), 0755) == 0;
    }
    if (!made) return fail("cannot make cgroup " + path + ": " + std::strerror(errno));
    return path;
}

// One pass of SIGKILL over the processes a v1 group lists.
void kill_members(const std::string& group) {
    std::istringstream pids(read_text(group + "/cgroup.procs"));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
}

// The distinct groups of a set, each once (a v2 group may hold all three controllers).
std::vector<std::string> distinct(const GuestGroups& groups) {
    std::vector<std::string> out;
    for (const auto* group : {&groups.kill, &groups.pids, &groups.memory})
        if (!group->empty() && std::find(out.begin(), out.end(), *group) == out.end()) out.push_back(*group);
    return out;
}

// Removes what is empty of `groups` now: true when nothing of them is left. A v1 group still
// listing a process (one that has not finished dying) is killed again and looked at later.
bool remove_now(GuestGroups& groups) {
    for (std::string* group : {&groups.kill, &groups.pids, &groups.memory}) {
        if (group->empty()) continue;
        const std::string path = *group;
        if (::rmdir(path.c_str()) != 0 && errno == EBUSY) {
            if (path != groups.kill) kill_members(path);
            return false;
        }
        for (std::string* same : {&groups.kill, &groups.pids, &groups.memory})
            if (*same == path) same->clear();
    }
    return true;
}

}  // namespace

void empty_group(const std::string& group, bool v2) {
    if (group.empty()) return;
    if (v2 && !write_text(group + "/cgroup.kill", "1")) return;
    for (int round = 0; round < 100; ++round) {
        std::istringstream pids(read_text(group + "/cgroup.procs"));
        bool any = false;
        for (pid_t pid; pids >> pid;) {
            any = true;
            ::kill(pid, SIGKILL);
        }
        if (!any) return;
        ::usleep(1000);
    }
}

void remove_group(const std::string& group) {
    if (group.empty()) return;
    // A group empties a little after its last process is reaped.
    for (int round = 0; round < 200 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++round) ::usleep(500);
}

GuestGroups probe_limits(const std::string& pids_group, const std::string& memory_group, bool memory_v2) {
    GuestGroups probed;
    if (!pids_group.empty())
        if (auto why = write_text(pids_group + "/pids.max", "max")) probed.processes_unset = "pids.max: " + *why;
    if (!memory_group.empty()) {
        const std::string file = memory_v2 ? "memory.max" : "memory.limit_in_bytes";
        if (auto why = write_text(memory_group + "/" + file, memory_v2 ? "max" : "-1")) probed.memory_unset = file + ": " + *why;
    }
    return probed;
}

CgroupPool::CgroupPool(CgroupLayout layout) : layout_(std::move(layout)) {
    // Signals are for the program's own threads: this one, started with every signal blocked, may
    // be started before the program blocks those it takes from a signalfd (Ctrl-C for `orinth run`).
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Result<GuestGroups> CgroupPool::make() {
    const std::string name = "/g" + std::to_string(next_group++);
    GuestGroups groups;
    auto kill = make_group(layout_.kill_parent, name);
    if (!kill) return fail(kill.error());
    groups.kill = *kill;
    auto own = [&](const std::string& parent, bool in_kill_group) -> Result<std::string> {
        if (in_kill_group) return parent.empty() ? std::string() : groups.kill;
        return make_group(parent, name);
    };
    auto pids = own(layout_.pids_parent, layout_.pids_in_kill_group);
    auto memory = pids ? own(layout_.memory_parent, layout_.memory_in_kill_group) : Result<std::string>();
    if (!pids || !memory) {
        // Nothing half made stays behind.
        if (pids) groups.pids = *pids;
        for (const auto& group : distinct(groups)) ::rmdir(group.c_str());
        return fail(!pids ? pids.error() : memory.error());
    }
    groups.pids = *pids;
    groups.memory = *memory;
    if (!groups.pids.empty())
        if (auto why = write_text(groups.pids + "/pids.max", std::to_string(layout_.processes)))
            groups.processes_unset = "pids.max: " + *why;
    if (!groups.memory.empty()) {
        const bool v2 = layout_.memory_in_kill_group;
        const std::string file = v2 ? "memory.max" : "memory.limit_in_bytes";
        if (auto why = write_text(groups.memory + "/" + file, std::to_string(layout_.memory_bytes))) {
            groups.memory_unset = file + ": " + *why;
        } else if (v2 && exists(groups.memory + "/memory.swap.max")) {
            // Without swap accounting there is no file, and no swap to reach past the limit through.
            if (auto swap = write_text(groups.memory + "/memory.swap.max", "0")) groups.memory_unset = "memory.swap.max: " + *swap;
        }
    }
    return groups;
}

Result<GuestGroups> CgroupPool::take() {
    {
        std::lock_guard lock(mutex_);
        most_open_ = std::max(most_open_, ++open_);
        ++taken_;
        if (!ready_.empty()) {
            GuestGroups groups = std::move(ready_.front());
            ready_.pop_front();
            wake_.notify_one();
            return groups;
        }
        wake_.notify_one();
    }
    auto made = make();
    if (!made) {
        std::lock_guard lock(mutex_);
        --open_;
    }
    return made;
}

void CgroupPool::give_back(GuestGroups groups, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        --open_;
        if (!closed_) {
            doomed_.push_back(Doomed{std::move(groups), std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    for (const auto& group : distinct(groups)) remove_group(group);
    if (done) done();
}

void CgroupPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const unsigned wanted = taken_ < 2 ? 0 : std::min(most_open_, most_ready);
        auto busy = [&] { return ready_.size() < wanted || std::any_of(doomed_.begin(), doomed_.end(), [](const Doomed& d) { return d.attempts == 0; }); };
        if (doomed_.empty())
            wake_.wait(lock, [&] { return closed_ || busy() || !doomed_.empty(); });
        else if (!busy())
            wake_.wait_for(lock, busy_retry);
        if (closed_) return;
        // The work is done outside the lock: a node taking groups never waits for a removal.
        std::vector<Doomed> doomed = std::move(doomed_);
        doomed_.clear();
        const bool short_of_groups = ready_.size() < wanted;
        lock.unlock();
        std::vector<std::function<void()>> finished;
        for (auto it = doomed.begin(); it != doomed.end();) {
            ++it->attempts;
            if (remove_now(it->groups) || it->attempts >= busy_attempts) {
                finished.push_back(std::move(it->done));
                it = doomed.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& done : finished)
            if (done) done();
        std::optional<Result<GuestGroups>> made;
        if (short_of_groups) made = make();
        lock.lock();
        for (auto& still : doomed) doomed_.push_back(std::move(still));
        if (made && *made) ready_.push_back(std::move(**made));
    }
}

void CgroupPool::close() {
    std::vector<Doomed> doomed;
    std::deque<GuestGroups> ready;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        wake_.notify_one();
    }
    // The thread ends after the round it is in: what that round made or still had to remove is
    // in the lists then.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        doomed = std::move(doomed_);
        ready = std::move(ready_);
    }
    for (auto& d : doomed) {
        for (const auto& group : distinct(d.groups)) remove_group(group);
        if (d.done) d.done();
    }
    for (const auto& groups : ready)
        for (const auto& group : distinct(groups)) ::rmdir(group.c_str());
}

}  // namespace orinth::sandbox
