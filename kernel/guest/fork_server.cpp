// The registry of warm Python interpreters and the hand-over of one node to one of them.
#include "kernel/guest/fork_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/guest/spawn_setup.hpp"
#include "kernel/sandbox/cell_protocol.hpp"
#include "kernel/settings/config_in_force.hpp"

namespace orinth {

extern const std::string_view PYTHON_FORK_SERVER;

using Clock = std::chrono::steady_clock;

// One warm interpreter.
struct WarmServer {
    std::string key;
    pid_t pid = -1;
    int control = -1;         // the engine's end of its request socket
    std::string home;         // its own empty HOME and TMPDIR, removed with it
    Clock::time_point last_used;
    std::atomic<int> running{0};  // nodes handed to it whose lease is not gone yet
};

namespace {

using Server = WarmServer;

// The servers, shared with a thread that stops idle ones; never destroyed, so that thread may
// still look at them while the process exits.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Server>> servers;
    std::condition_variable idle_wake;
    bool janitor_started = false;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

std::string cell_library() {
    const std::string& launcher = sandbox::host_support().launcher;
    if (launcher.empty()) return "";
    std::filesystem::path path = std::filesystem::path(launcher).parent_path() / "liborinth_cell.so";
    return ::access(path.c_str(), R_OK) == 0 ? path.string() : "";
}

// Entries of the guest environment that differ from node to node: its scratch folder, inputs,
// secrets and proxy settings. A warm interpreter never holds them: each node's process gets its own.
bool per_node(std::string_view entry, const sandbox::GuestCell& cell) {
    std::string_view name = entry.substr(0, entry.find('='));
    return name == "TMPDIR" || name == "HOME" || name == "TMP" || name == "TEMP" ||
           name.starts_with(sandbox::input_variable_prefix) || cell.granted(name);
}

// The guest's working folder: the workspace when it is confined, the engine's own otherwise.
std::string working_folder(const sandbox::GuestCell& cell) {
    if (cell.confined()) return sandbox::host_support().workspace;
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

// Ends a server: without its request socket it leaves its loop; its running cells (none, unless
// it has died) end with it. Reaped in the background.
void stop(const std::shared_ptr<Server>& server) {
    if (server->control >= 0) ::close(server->control);
    server->control = -1;
    const pid_t pid = server->pid;
    std::string home = server->home;
    std::thread([pid, home = std::move(home)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }).detach();
}

// Stops the servers no node has used for the idle time; called with the registry's mutex held.
void stop_idle_servers(Clock::time_point now) {
    const auto idle = std::chrono::seconds(config_in_force().warm_idle_seconds);
    std::erase_if(registry().servers, [&](const std::shared_ptr<Server>& server) {
        if (server->running.load() > 0 || now - server->last_used < idle) return false;
        stop(server);
        return true;
    });
}

void start_janitor() {
    Registry& r = registry();
    if (r.janitor_started) return;
    r.janitor_started = true;
    std::thread([&r] {
        std::unique_lock lock(r.mutex);
        for (;;) {
            const auto idle = std::chrono::seconds(config_in_force().warm_idle_seconds);
            r.idle_wake.wait_for(lock, std::min<Clock::duration>(idle, std::chrono::seconds(30)));
            stop_idle_servers(Clock::now());
        }
    }).detach();
}

std::shared_ptr<Server> start_server(const std::string& key, const std::string& interpreter,
                                     const std::string& library, const std::string& folder,
                                     const std::vector<std::string>& environment, const sandbox::GuestCell& cell) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    std::string home = config_in_force().host_environment.temp_folder + "/orinth-warm-XXXXXX";
    if (::mkdtemp(home.data()) == nullptr) {
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    std::vector<std::string> env;
    for (const auto& entry : environment)
        if (!per_node(entry, cell)) env.push_back(entry);
    for (const char* name : {"HOME", "TMPDIR"}) env.push_back(std::string(name) + "=" + home);
    std::vector<char*> env_pointers;
    for (auto& entry : env) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);

    SpawnSetup setup;
    setup.stdin_from_null();
    setup.stdout_to_null();
    setup.descriptor_to(pair[1], 3);
    setup.chdir_to(folder);
    pid_t pid = -1;
    const int rc = setup.spawn(pid, interpreter,
                               {"-c", std::string(PYTHON_FORK_SERVER), library,
                                std::to_string(config_in_force().warm_workers), home},
                               true, env_pointers.data());
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        return nullptr;
    }
    auto server = std::make_shared<Server>();
    server->key = key;
    server->pid = pid;
    server->control = pair[0];
    server->home = std::move(home);
    return server;
}

// Nodes running on one interpreter at which it counts as busy.
constexpr int busy_interpreter = 4;

std::size_t interpreters_at_most() {
    static const std::size_t at_most = std::max(1U, std::thread::hardware_concurrency() / 2);
    return at_most;
}

}  // namespace

WarmLease::~WarmLease() {
    if (report_ >= 0) ::close(report_);
    if (server_) server_->running.fetch_sub(1);
}

int WarmLease::release_report() {
    const int report = report_;
    report_ = -1;
    return report;
}

void WarmLease::retire() {
    if (!server_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::erase(r.servers, server_) > 0) stop(server_);
}

unsigned warm_python_interpreters() {
    std::lock_guard lock(registry().mutex);
    return static_cast<unsigned>(registry().servers.size());
}

bool warm_python_enabled() {
    static const bool library_found = !cell_library().empty();
    return config_in_force().warm && library_found;
}

std::optional<WarmLease> send_to_warm_python(const std::string& interpreter, sandbox::GuestCell& cell, int out,
                                             int err, int script) {
    if (!warm_python_enabled()) return std::nullopt;
    std::vector<std::string> environment;
    for (char** entry = cell.environment(); *entry != nullptr; ++entry) environment.emplace_back(*entry);
    const std::string folder = working_folder(cell);
    std::string key = interpreter + '\0' + folder;
    for (const auto& entry : environment)
        if (!per_node(entry, cell)) key.append(1, '\0').append(entry);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    const int fds[cell_protocol::request_descriptors] = {pair[1], out, err, script};

    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto now = Clock::now();
    stop_idle_servers(now);
    start_janitor();
    auto& servers = r.servers;
    // Nodes that run at the same time share the interpreters of their key, the least busy first.
    // One interpreter forks for every node in turn: another one starts when each is busy, up to
    // one for every two cores.
    std::shared_ptr<Server> server;
    std::size_t of_key = 0;
    for (const auto& candidate : servers) {
        if (candidate->key != key) continue;
        ++of_key;
        if (!server || candidate->running.load() < server->running.load()) server = candidate;
    }
    if (server && server->running.load() >= busy_interpreter && of_key < interpreters_at_most()) server = nullptr;
    // A server that has died is seen when the request cannot be sent: it is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!server) {
            server = start_server(key, interpreter, cell_library(), folder, environment, cell);
            if (!server) break;
            servers.push_back(server);
        }
        const auto kind = cell.tracks_tree() ? cell_protocol::CellKind::Contained : cell_protocol::CellKind::Reaped;
        if (cell_protocol::send_request(server->control, kind, cell.level_name(), fds)) {
            ::close(pair[1]);
            server->last_used = now;
            server->running.fetch_add(1);
            return WarmLease(pair[0], server);
        }
        std::erase(servers, server);
        stop(server);
        server = nullptr;
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return std::nullopt;
}

}  // namespace orinth
