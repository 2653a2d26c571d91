// The guests started ahead, waiting for their nodes.
#include "kernel/guest/prestarted.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "kernel/guest/cold_start.hpp"
#include "kernel/settings/config_in_force.hpp"

namespace orinth {
namespace {

using Clock = std::chrono::steady_clock;

struct Waiting {
    std::string key;
    PrestartedGuest guest;
    int pidfd = -1;
    Clock::time_point started;
};

// What nodes have asked for: kept filled until no node has asked for it for the idle time.
struct Wanted {
    std::string key;
    std::string program;
    std::vector<std::string> args;
    std::optional<sandbox::LevelIndex> level;
    Clock::time_point last_asked;
};

// Never destroyed: its thread may still look at it while the process exits. That thread starts
// every guest ahead, so that their launchers' death signal follows a thread that lives as long as
// the process, not the thread of whichever node asked.
struct Registry {
    std::mutex mutex;
    std::vector<Waiting> waiting;
    std::vector<Wanted> wanted;
    std::condition_variable wake;
    bool thread_started = false;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// The settings a guest started ahead must share with the node that takes it.
std::string key_of(const std::string& program, const std::vector<std::string>& args,
                   std::optional<sandbox::LevelIndex> level) {
    std::string key = program;
    for (const auto& arg : args) key.append(1, '\0').append(arg);
    key.append(1, '\0').append(level ? std::to_string(*level) : "-");
    for (char** entry = environ; *entry != nullptr; ++entry) key.append(1, '\0').append(*entry);
    return key;
}

bool has_ended(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return pidfd < 0 || (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0);
}

// Ends a waiting guest: its launcher takes its tree down, then it is reaped and its cell removed,
// in the background unless `now`.
void discard(Waiting waiting, bool now) {
    if (waiting.pidfd >= 0) ::close(waiting.pidfd);
    StartedChild& process = waiting.guest.process;
    process.in.reset();
    process.out.reset();
    process.err.reset();
    ::kill(process.pid, SIGCONT);
    ::kill(process.pid, now ? SIGKILL : SIGTERM);
    auto finish = [process = std::move(process), cell = std::move(waiting.guest.cell)]() mutable {
        process.reap();
        if (cell) cell->kill_tree();
        cell.reset();
    };
    if (now)
        finish();
    else
        std::thread(std::move(finish)).detach();
}

void end_all_at_exit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& waiting : r.waiting) discard(std::move(waiting), true);
    r.waiting.clear();
}

std::optional<Waiting> start_ahead(const std::string& key, const std::string& program,
                                   const std::vector<std::string>& args, std::optional<sandbox::LevelIndex> level) {
    auto opened = sandbox::GuestCell::open(level, {});
    if (!opened) return std::nullopt;
    Waiting waiting;
    waiting.key = key;
    waiting.guest.cell = std::move(*opened);
    auto [launcher, arguments] = waiting.guest.cell->command(program, args);
    auto started = start_cold(launcher, arguments, waiting.guest.cell->environment(), true);
    if (!started) return std::nullopt;
    waiting.guest.process = std::move(*started);
    waiting.guest.process.launcher = waiting.guest.cell->launched();
    waiting.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, waiting.guest.process.pid, 0));
    waiting.started = Clock::now();
    return waiting;
}

// Ends what has waited for the idle time and fills what is wanted; called with the mutex held.
void tend(Registry& r, Clock::time_point now) {
    const auto idle = std::chrono::seconds(config_in_force().warm_idle_seconds);
    auto idle_end = std::stable_partition(r.waiting.begin(), r.waiting.end(),
                                          [&](const Waiting& w) { return now - w.started < idle; });
    for (auto it = idle_end; it != r.waiting.end(); ++it) discard(std::move(*it), false);
    r.waiting.erase(idle_end, r.waiting.end());
    std::erase_if(r.wanted, [&](const Wanted& w) { return now - w.last_asked >= idle; });
    for (const Wanted& want : r.wanted) {
        auto ready = std::count_if(r.waiting.begin(), r.waiting.end(), [&](const Waiting& w) { return w.key == want.key; });
        for (; static_cast<unsigned>(ready) < config_in_force().warm_workers; ++ready) {
            auto started = start_ahead(want.key, want.program, want.args, want.level);
            if (!started) break;
            r.waiting.push_back(std::move(*started));
        }
    }
}

void start_thread(Registry& r) {
    if (r.thread_started) return;
    r.thread_started = true;
    std::atexit(end_all_at_exit);
    std::thread([&r] {
        std::unique_lock lock(r.mutex);
        for (;;) {
            tend(r, Clock::now());
            const auto idle = std::chrono::seconds(config_in_force().warm_idle_seconds);
            r.wake.wait_for(lock, std::min<Clock::duration>(idle, std::chrono::seconds(30)));
        }
    }).detach();
}

}  // namespace

unsigned prestarted_waiting() {
    std::lock_guard lock(registry().mutex);
    return static_cast<unsigned>(registry().waiting.size());
}

std::optional<PrestartedGuest> take_prestarted(const std::string& program, const std::vector<std::string>& args,
                                               std::optional<sandbox::LevelIndex> level) {
    const std::string key = key_of(program, args, level);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    start_thread(r);
    std::optional<PrestartedGuest> taken;
    for (auto it = r.waiting.begin(); it != r.waiting.end() && !taken;) {
        if (it->key != key) {
            ++it;
            continue;
        }
        Waiting waiting = std::move(*it);
        it = r.waiting.erase(it);
        // One that has ended meanwhile (killed from outside) is not handed out.
        if (has_ended(waiting.pidfd)) {
            discard(std::move(waiting), false);
            continue;
        }
        ::close(waiting.pidfd);
        taken = std::move(waiting.guest);
    }
    // Refilled at once by the registry's thread: the replacements start while this node runs.
    auto want = std::find_if(r.wanted.begin(), r.wanted.end(), [&](const Wanted& w) { return w.key == key; });
    if (want == r.wanted.end()) want = r.wanted.insert(r.wanted.end(), Wanted{key, program, args, level, {}});
    want->last_asked = Clock::now();
    r.wake.notify_one();
    return taken;
}

}  // namespace orinth
