// Sequential round trips to MCP stdio servers from a client that adds next to nothing of its own:
// one write of the request line, blocking reads until the answer's line feed.
//
//     mcp_roundtrip COUNT REQUEST_FILE SERVER...
//
// Starts each SERVER (a program path) on two pipes, does the handshake, sends 500 requests to warm
// up, then COUNT requests to each server, one at a time and in ten alternating rounds, so that a
// change of machine load weighs on every server alike. REQUEST_FILE holds one request line. Prints
// one line per server: "SERVER median_us p99_us". Run by bench/mcp_bench.py.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

class Server {
public:
    explicit Server(const char* path) : path_(path) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) die("pipe");
        pid_ = fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (dup2(to[0], 0) < 0 || dup2(from[1], 1) < 0 || null < 0 || dup2(null, 2) < 0) _exit(127);
            execl(path, path, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in_ = to[1];
        out_ = from[0];
    }
    ~Server() {
        close(in_);
        close(out_);
        waitpid(pid_, nullptr, 0);
    }

    const char* path() const { return path_; }

    void send(std::string_view line) {
        while (!line.empty()) {
            ssize_t n = write(in_, line.data(), line.size());
            if (n <= 0) die("write");
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads up to and including the next line feed; the answers come one at a time.
    void receive() {
        for (;;) {
            ssize_t n = read(out_, buffer_.data(), buffer_.size());
            if (n <= 0) {
                std::fprintf(stderr, "%s: no answer\n", path_);
                std::exit(2);
            }
            if (buffer_[static_cast<std::size_t>(n) - 1] == '\n') return;
        }
    }
    double round_trip_us(std::string_view line) {
        auto start = std::chrono::steady_clock::now();
        send(line);
        receive();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }

private:
    const char* path_;
    pid_t pid_;
    int in_, out_;
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: mcp_roundtrip COUNT REQUEST_FILE SERVER...\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    std::ifstream file(argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    std::string request = text.str();
    if (request.empty() || request.back() != '\n') request += '\n';

    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 3; i < argc; ++i) servers.push_back(std::make_unique<Server>(argv[i]));
    for (const auto& server : servers) {
        server->send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
                     "\n");
        server->receive();
        server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                     "\n");
        for (int i = 0; i < 500; ++i) server->round_trip_us(request);
    }
    std::vector<std::vector<double>> times(servers.size());
    constexpr int rounds = 10;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t s = 0; s < servers.size(); ++s)
            for (int i = 0; i < count / rounds; ++i) times[s].push_back(servers[s]->round_trip_us(request));
    for (std::size_t s = 0; s < servers.size(); ++s) {
        std::vector<double>& t = times[s];
        std::sort(t.begin(), t.end());
        std::printf("%s %.1f %.1f\n", servers[s]->path(), t[t.size() / 2], t[t.size() * 99 / 100]);
    }
    return 0;
}
