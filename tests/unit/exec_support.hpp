// Shared pieces of the execution tests: a fast `python` on PATH, running awaitables on a
// multi-threaded runtime, small program-tree builders, a stand-in Messages API on 127.0.0.1 and a
// check for children left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/executor/engine.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/json/json.hpp"
#include "kernel/settings/config_in_force.hpp"

namespace exec_test {

namespace asio = boost::asio;
using orinth::Json;

// ---- environment ----------------------------------------------------------------------------

// The engine the tests run their guests and executions on (see ExecEnvironment).
inline std::shared_ptr<orinth::Engine>& test_engine() {
    static std::shared_ptr<orinth::Engine> engine;
    return engine;
}
inline const std::shared_ptr<orinth::Engine>& engine() { return test_engine(); }

inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The `python` found on PATH may be a slow version-manager shim (~0.6 s per start): put a folder
// holding a `python` link to the real interpreter first on PATH (the guests' environment and the
// engine's search path). The engine is built from a literal configuration: no API key and no guest
// time limit unless a test makes an engine of its own; the "_cold" run of a test (CTest sets
// ORINTH_WARM=off for it) starts every guest afresh. SIGPIPE is ignored, as each program's main
// has it: a guest that exits before it has read its script gives EPIPE then.
class ExecEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Guests run as users of their own: Debian's interpreter, which every user may run, before
        // one found on PATH (pyenv keeps its interpreters in root's home folder).
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::string real =
            command_output(std::string(python) + " -c 'import os,sys;print(os.path.realpath(sys.executable))'");
        ASSERT_FALSE(real.empty()) << "python3 is needed for these tests";
        // Not in /tmp, which guests see empty, their own.
        char pattern[] = "/var/tmp/orinth-exec-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        std::filesystem::create_symlink(real, dir_ / "python");
        std::string path = dir_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        const char* warm = std::getenv("ORINTH_WARM");
        orinth::EngineConfig config = test_config(path, warm != nullptr && std::string_view(warm) == "off");
        std::signal(SIGPIPE, SIG_IGN);
        // The parts of the engine not yet handed their configuration (the sandbox, the warm
        // interpreters) read the one in force: the same.
        orinth::put_config_in_force(config);
        test_engine() = orinth::make_engine(std::move(config));
    }

    // The configuration of these tests: guests confined to L2 (the default ceiling) write only
    // under the workspace, and the tests' guests leave their files in temporary folders.
    static orinth::EngineConfig test_config(std::string path, bool cold) {
        orinth::EngineConfig config;
        config.workspace = std::filesystem::temp_directory_path().string();
        config.warm = !cold;
        config.host_environment.path = std::move(path);
        if (const char* home = std::getenv("HOME")) config.host_environment.home = home;
        return config;
    }
    void TearDown() override {
        test_engine().reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::filesystem::path dir_;
};

inline ::testing::Environment* const exec_environment =
    ::testing::AddGlobalTestEnvironment(new ExecEnvironment);

// For one scope, the tests' engine is one made from a changed copy of its configuration (which is
// also put in force); the engine before comes back after it.
class ScopedConfig {
public:
    template <class Change>
    explicit ScopedConfig(Change change) : before_(test_engine()) {
        orinth::EngineConfig changed = before_->config();
        change(changed);
        orinth::put_config_in_force(changed);
        test_engine() = orinth::make_engine(std::move(changed));
    }
    ~ScopedConfig() {
        orinth::put_config_in_force(before_->config());
        test_engine() = before_;
    }

private:
    std::shared_ptr<orinth::Engine> before_;
};

// An execution's configuration on the tests' engine.
inline orinth::ExecutionConfig on_engine(orinth::ExecutionConfig config = {}) {
    config.engine = engine();
    return config;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the awaitable made by `make` on a runtime of two threads.
template <class F>
auto run(F make) {
    using Awaitable = std::invoke_result_t<F&>;
    using T = typename Awaitable::value_type;
    return orinth::run_on_threads<T>(std::function<Awaitable()>(std::move(make)), 2);
}

// The text of a file under /proc/PID, or what could be read of it: empty once the process is gone.
// (A process that ends while its file is read fails the read with ESRCH, which a stream buffer
// iterator would throw; other tests' processes come and go all the time.)
inline std::string proc_file(int pid, const char* name) {
    std::string text;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Whether `pid` is a warm Python interpreter (its command line names the cell library it loads).
inline bool warm_interpreter(int pid) {
    return proc_file(pid, "cmdline").find("liborinth_cell.so") != std::string::npos;
}

// Whether `pid` is a process a warm interpreter forked ahead of need, waiting for a node.
inline bool warm_spare(int pid) {
    return proc_file(pid, "comm") == "orinth-spare\n";
}

// The arguments of `pid`'s command line.
inline std::vector<std::string> command_line(int pid) {
    const std::string text = proc_file(pid, "cmdline");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Whether `pid` is the launcher of a JavaScript interpreter started ahead, waiting for a script on
// standard input (the runs under ORINTH_WARM=off check that no JavaScript guest is left behind).
inline bool started_ahead(int pid, const std::vector<std::pair<int, int>>& parents, int depth = 0) {
    for (auto [child, parent] : parents) {
        if (parent != pid) continue;
        auto args = command_line(child);
        if (args.size() == 2 && args[1] == "-" && args[0].ends_with("/node")) return true;
        // Inside namespaces of its own, the interpreter is the child of their first process.
        if (depth == 0 && started_ahead(child, parents, 1)) return true;
    }
    return false;
}

// What this process has left running or unreaped: its children (running or not yet reaped) other
// than the warm interpreters and the guests started ahead it keeps, and the children of the warm
// interpreters other than their spares (the processes of nodes).
inline std::vector<int> descendants_now() {
    std::vector<std::pair<int, int>> parents;  // (pid, parent pid)
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return {};
    while (dirent* entry = ::readdir(proc)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string text = proc_file(pid, "stat");
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        parents.emplace_back(pid, ppid);
    }
    ::closedir(proc);
    const int self = ::getpid();
    std::vector<int> warm, pids;
    for (auto [pid, ppid] : parents)
        if (ppid == self && (warm_interpreter(pid) || started_ahead(pid, parents))) warm.push_back(pid);
    for (auto [pid, ppid] : parents) {
        const bool of_warm = std::find(warm.begin(), warm.end(), ppid) != warm.end() && warm_interpreter(ppid) &&
                             !warm_spare(pid);
        if ((ppid == self && std::find(warm.begin(), warm.end(), pid) == warm.end()) || of_warm)
            pids.push_back(pid);
    }
    return pids;
}

// descendants_now, after a warm interpreter has had up to two seconds to reap the cells of nodes
// that have ended (it does so once the engine lets go of them).
inline std::vector<int> child_pids() {
    std::vector<int> pids = descendants_now();
    for (int round = 0; round < 100 && !pids.empty(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids = descendants_now();
    }
    return pids;
}

// Whether `pid` names a process that is still running (not gone, not a zombie).
inline bool process_running(int pid) {
    const std::string text = proc_file(pid, "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = text.size() > close + 2 ? text[close + 2] : 'X';
    return state != 'Z' && state != 'X';
}

// ---- program trees ---------------------------------------------------------------------------

using namespace orinth;

inline Expr address(std::string text) { return Expr{Expr::Address{std::move(text)}}; }
inline Expr integer(std::int64_t value) { return Expr{Expr::Int{value}}; }
inline Expr string_lit(std::string value) { return Expr{Expr::Str{std::move(value)}}; }
inline Expr binary(Expr left, BinOperator op, Expr right) {
    return Expr{Expr::BinOp{std::make_shared<const Expr>(std::move(left)), op,
                            std::make_shared<const Expr>(std::move(right))}};
}

inline OrinthValue value_of(Json json) {
    OrinthValue value;
    value.value = std::move(json);
    return value;
}

struct NodeBuilder {
    ActionNode node;

    NodeBuilder(std::string id, GuestLang language, std::string code) {
        node.id = std::move(id);
        node.language = language;
        node.code = std::move(code);
    }
    NodeBuilder& intent(std::string text) {
        if (!node.meta) node.meta.emplace();
        node.meta->intent = std::move(text);
        return *this;
    }
    NodeBuilder& safety(SafetyLevel level) {
        if (!node.meta) node.meta.emplace();
        node.meta->safety = level;
        return *this;
    }
    NodeBuilder& ref(std::string address, std::string source) {
        if (!node.inputs) node.inputs.emplace();
        InputBinding binding;
        binding.address = std::move(address);
        binding.source.kind = InputSource::Ref;
        binding.source.ref = source;
        node.inputs->push_back(std::move(binding));
        node.depends_on.push_back(std::move(source));
        return *this;
    }
    NodeBuilder& literal(std::string address, Json value) {
        if (!node.inputs) node.inputs.emplace();
        InputBinding binding;
        binding.address = std::move(address);
        binding.source.kind = InputSource::Literal;
        binding.source.literal = value_of(std::move(value));
        node.inputs->push_back(std::move(binding));
        return *this;
    }
    NodeBuilder& out(std::string address, OrinthType type = OrinthType::JSON) {
        if (!node.outputs) node.outputs.emplace();
        node.outputs->push_back(OutputBinding{std::move(address), type, {}});
        return *this;
    }
    NodeBuilder& when(Expr condition) {
        node.condition = std::move(condition);
        return *this;
    }
    NodeBuilder& check(Expr condition, HaltAction::Kind kind, std::optional<std::uint32_t> count = {}) {
        if (!node.validation) node.validation.emplace();
        HaltAction action;
        action.kind = kind;
        action.retry_count = count;
        node.validation->push_back(Assertion{std::move(condition), action, {}});
        return *this;
    }
    operator ActionNode() const { return node; }
};

inline ContextBlock context(std::vector<std::pair<std::string, Json>> entries) {
    ContextBlock block;
    for (auto& [key, value] : entries) block.data[key] = value_of(std::move(value));
    return block;
}

inline RootBlock root(std::string id, std::vector<Block> blocks) {
    RootBlock r;
    r.id = std::move(id);
    r.blocks = std::move(blocks);
    return r;
}

// ---- a stand-in for the Messages API --------------------------------------------------------

// Listens on 127.0.0.1, records every request (head as received, body) and answers each with the
// reply that `respond` picks. A reply with `drop` set closes the connection without answering.
class FakeMessagesApi {
public:
    struct Request {
        std::string head;  // request line and header lines, CRLF-separated, without the blank line
        std::string body;
        std::vector<std::string> header_lines() const {
            std::vector<std::string> lines;
            std::size_t start = head.find("\r\n");
            while (start != std::string::npos) {
                start += 2;
                std::size_t end = head.find("\r\n", start);
                lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
                start = end;
            }
            return lines;
        }
    };
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;
    };

    explicit FakeMessagesApi(std::function<Reply(const Request&, std::size_t index)> respond)
        : respond_(std::move(respond)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeMessagesApi() {
        io_.stop();
        thread_.join();
    }

    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A reply whose first content element carries `text`.
    static Reply text_reply(const std::string& text) {
        Json body = Json::object();
        Json element = Json::object();
        element["text"] = text;
        element["type"] = "text";
        body["content"] = Json::array({element});
        return Reply{200, orinth::write_json(body), false};
    }

private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await handle(std::move(socket));
        }
    }

    asio::awaitable<void> handle(asio::ip::tcp::socket socket) {
        std::string data;
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Request request;
        request.head = data.substr(0, n - 4);
        data.erase(0, n);
        std::size_t length = 0;
        for (const auto& line : request.header_lines()) {
            std::string lower = line;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
        }
        if (data.size() < length) {
            std::size_t missing = length - data.size();
            std::string rest(missing, '\0');
            auto [ec2, got] = co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
            if (ec2) co_return;
            data += rest.substr(0, got);
        }
        request.body = data.substr(0, length);
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            index = requests_.size() - 1;
        }
        Reply reply = respond_(request, index);
        if (reply.drop) co_return;
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n" +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    std::function<Reply(const Request&, std::size_t)> respond_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace exec_test
