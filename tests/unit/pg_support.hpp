// A real PostgreSQL server for tests: made in a temporary folder with initdb, on a free port of
// 127.0.0.1, run as the `postgres` user when the tests run as root, stopped by its PID.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace pg_test {

// Runs a throwaway database server for as long as a Server object lives. The constructor finds the
// binaries, makes the folder, picks a port, runs initdb and calls start(); the first step that
// fails leaves its reason in problem_ and ends construction without throwing, so callers check
// problem() before using url(). Folder and port stay fixed, so stop() followed by start() brings
// back the same data at the same URL.
inline std::optional<std::filesystem::path> find_bindir() {
    for (const char* dir : {"/usr/lib/postgresql/17/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/15/bin"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / "initdb")) return dir;
    }
    return std::nullopt;
}

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind let the kernel choose one, which getsockname then writes back
    // here.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Server {
public:
    // Empty `problem()` when the server is up.
    Server() {
        auto bindir = find_bindir();
        if (!bindir) {
            problem_ = "PostgreSQL server binaries not found (Debian package postgresql)";
            return;
        }
        bindir_ = *bindir;
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/orinth-pg-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            problem_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        // PostgreSQL refuses to run as root, and the 0700 folder made by root would be closed to
        // the postgres user without the change of owner.
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (user == nullptr) {
                problem_ = "running as root and there is no postgres user to run the server as";
                return;
            }
            ::chown(dir_.c_str(), user->pw_uid, user->pw_gid);
            as_user_ = "runuser -u postgres -- ";
        }
        port_ = free_port();
        if (!shell(bin("initdb") + " -D " + (dir_ / "data").string() +
                   " -A trust -U postgres -E UTF8 --no-sync >" + (dir_ / "initdb.log").string() + " 2>&1")) {
            problem_ = "initdb failed, see " + (dir_ / "initdb.log").string();
            return;
        }
        if (!start()) problem_ = "the server did not start, see " + (dir_ / "server.log").string();
    }

    ~Server() {
        // The server must be gone before its files are; the error_code overload keeps the
        // destructor from throwing.
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& problem() const { return problem_; }
    std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

    bool start() {
        // The Unix socket goes into the test folder, as the default socket folder may not be
        // writable.
        const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.string() +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=60";
        // -w waits up to 60 seconds until the server accepts connections; the single quotes keep
        // the options one argument of -o.
        if (!shell(bin("pg_ctl") + " -D " + (dir_ / "data").string() + " -l " + (dir_ / "server.log").string() +
                   " -w -t 60 -o '" + options + "' start >/dev/null 2>&1")) {
            return false;
        }
        // The first line of postmaster.pid is the server's PID.
        std::ifstream pid_file(dir_ / "data" / "postmaster.pid");
        pid_file >> pid_;
        return pid_ > 0;
    }

    static bool running(pid_t pid) {
        // Signal 0 delivers nothing and only tests that the process can be signalled.
        if (::kill(pid, 0) != 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, name, state;
        stat >> pid_field >> name >> state;
        return state != "Z";  // a zombie has ended; only its parent has not looked yet
    }

    // Fast shutdown: sessions are ended at once, as when the database goes away under a client.
    void stop() {
        // Makes a second stop harmless; kill with PID 0 would signal the tests' own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        // Polls for up to 600 x 50 ms = 30 seconds before resorting to SIGKILL.
        for (int i = 0; i < 600 && running(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (running(pid_)) ::kill(pid_, SIGKILL);
        pid_ = 0;
    }

private:
    std::string bin(const char* name) const { return as_user_ + (bindir_ / name).string(); }
    static bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

    std::filesystem::path bindir_;
    std::filesystem::path dir_;
    std::string as_user_;
    std::string problem_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace pg_test
