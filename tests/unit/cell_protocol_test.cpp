// The cell protocol across its two languages: requests and script headers written by the engine's
// code are read back by the warm interpreter's own functions (the text the engine embeds and runs),
// the reports that interpreter writes are read by the engine's reader and are byte for byte what
// the launcher's writer gives, and the reader refuses what is no report.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/guest/spawn_setup.hpp"
#include "kernel/json/json.hpp"
#include "kernel/sandbox/cell_protocol.hpp"

namespace orinth {
// Runs both ends of the protocol against each other over real descriptors. A Python child loads
// the script text declared here and takes requests from a socket; for each node the test pipes in
// a header and the values to report, sends the request, and reads back what the child understood
// and the reports it wrote. Each report is compared with the C++ writer's bytes and then parsed by
// the C++ reader. Closing the request socket ends the child, whose exit status is checked last. A
// separate test gives the reader malformed messages without a child.
extern const std::string_view PYTHON_FORK_SERVER;
}

namespace {

namespace protocol = orinth::cell_protocol;
using orinth::Json;

// Loads the warm interpreter's script without running it, then answers each request on
// descriptor 3: what its own readers made of the request and the header goes out as JSON on the
// node's standard output; the script (JSON: the values to report) comes back as reports written by
// its own writers on the node's report socket.
constexpr std::string_view DRIVER = R"(
import json, os, socket, sys
server = {"__name__": "orinth_cell_protocol_test"}
exec(compile(sys.argv[1], "python_fork_server.py", "exec"), server)
requests = socket.socket(fileno=3)
text = lambda raw: raw.decode("utf-8")
while True:
    message, fds, _, _ = socket.recv_fds(requests, server["REQUEST_CAPACITY"], server["REQUEST_DESCRIPTORS"])
    if not message:
        break
    report, out, err, script = fds
    kind, level = server["read_request"](message)
    options, environment = server["read_header"](script)
    values = json.loads(server["read_to_end"](script))
    os.write(out, json.dumps({
        "kind": text(kind), "level": text(level),
        "contained": kind == server["CONTAINED"], "reaped": kind == server["REAPED"],
        "options": [text(o) for o in options], "environment": [text(e) for e in environment],
    }).encode())
    for pid in values["started"]:
        os.write(report, server["started_report"](pid))
    for status in values["ended"]:
        os.write(report, server["ended_report"](status))
    os.write(report, server["died_report"]())
    for why in values["refused"]:
        os.write(report, server["refused_report"](why.encode("utf-8")))
    for fd in fds:
        os.close(fd)
)";

// Reads until end of file, which comes only when every copy of the write end is closed, in this
// process and in the child. A failed read also ends the loop and returns what was gathered so far.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// One request as the test sends it; environment entries have the form NAME=value, and level may be
// empty.
struct Node {
    protocol::CellKind kind;
    std::string level;
    std::vector<std::string> options;
    std::vector<std::string> environment;
};

TEST(CellProtocol, RoundTripThroughTheWarmInterpretersOwnCode) {
    // A SEQPACKET socket keeps each request a separate message. Close-on-exec keeps the child from
    // inheriting this side's end, which would stop it from ever seeing the socket close.
    int requests[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, requests), 0);
    orinth::SpawnSetup setup;
    setup.stdin_from_null();
    setup.descriptor_to(requests[1], 3);
    pid_t pid = -1;
    // With -c, Python puts the next argument in sys.argv[1], which is where the driver looks for
    // the server's text.
    ASSERT_EQ(setup.spawn(pid, ORINTH_TEST_PYTHON, {"-c", std::string(DRIVER), std::string(orinth::PYTHON_FORK_SERVER)},
                          true),
              0);
    ::close(requests[1]);

    // The entries cover what a separator or decoding mistake would break: a space and non-ASCII
    // letters in a path, "=" inside a value, an empty value, and an empty level, option list or
    // environment.
    const std::vector<Node> nodes = {
        {protocol::CellKind::Contained, "l0",
         {"--level", "l0", "--workspace", "/work space/é", "--join", "/sys/fs/cgroup/unified/g1/cgroup.procs"},
         {"PATH=/usr/bin:/bin", "_orn_text=a=b=c", "EMPTY=", "UNICODE=ünïcödé ✓"}},
        {protocol::CellKind::Reaped, "", {"--memory", "1073741824"}, {}},
        {protocol::CellKind::Reaped, "l4", {}, {"ONE=1"}},
    };
    // Every number a report carries, at its edges: pids, and wait statuses of exits and signals.
    const std::vector<std::int64_t> pids = {1, 4'194'304, 2'147'483'647};
    // Raw wait statuses: an exit code sits in the second byte, so 126 << 8 is exit code 126, while
    // a signal sits in the low seven bits, with 0x80 marking a core dump. So 9 is death by signal
    // 9, and 15 | 0x80 is signal 15 with a core dump.
    const std::vector<int> statuses = {0, 1 << 8, 126 << 8, 255 << 8, 9, 15 | 0x80, 2};
    const std::vector<std::string> reasons = {"cannot fork", ""};

    for (const Node& node : nodes) {
        SCOPED_TRACE(protocol::request(node.kind, node.level));
        int report[2], out[2], err[2], script[2];
        // Message boundaries matter here as well: each read below must return exactly one report.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(script, O_CLOEXEC), 0);
        // These are borrowed pointers into the node's strings, closed by a null pointer because
        // the array is passed without a length.
        std::vector<const char*> environment;
        for (const auto& entry : node.environment) environment.push_back(entry.c_str());
        environment.push_back(nullptr);
        Json values = {{"started", pids}, {"ended", statuses}, {"refused", reasons}};
        // The JSON follows the header directly, so it parses in the child only if the header
        // reader stops at the header's exact end.
        const std::string piped = protocol::script_header(node.options, environment.data()) + orinth::write_json(values);
        // Nobody reads the pipe yet, so the whole text must fit in its buffer or this write would
        // block. Closing the write end afterwards gives the child its end of file.
        ASSERT_EQ(::write(script[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
        ::close(script[1]);
        // The descriptors' order is part of the protocol: the driver unpacks them as report, out,
        // err, script.
        ASSERT_TRUE(protocol::send_request(requests[0], node.kind, node.level, {report[1], out[1], err[1], script[0]}));
        // The child has its own copies by now. Keeping these open would leave read_all waiting
        // forever and hide the end of the report socket.
        for (int fd : {report[1], out[1], err[1], script[0]}) ::close(fd);

        // Returns once the child has closed its output, which it does after writing its reports,
        // so they are already queued in the socket.
        auto parsed = orinth::read_json(read_all(out[0]));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ((*parsed)["kind"], std::string(1, static_cast<char>(node.kind)));
        EXPECT_EQ((*parsed)["contained"], node.kind == protocol::CellKind::Contained);
        EXPECT_EQ((*parsed)["reaped"], node.kind == protocol::CellKind::Reaped);
        EXPECT_EQ((*parsed)["options"], Json(node.options));
        EXPECT_EQ((*parsed)["environment"], Json(node.environment));
        EXPECT_EQ((*parsed)["level"], node.level);

        // Built in the order in which the driver writes: started, ended, died, refused.
        std::vector<std::string> expected;
        for (auto p : pids) expected.push_back(protocol::started_report(p));
        for (int s : statuses) expected.push_back(protocol::ended_report(s));
        expected.push_back(protocol::died_report());
        for (const auto& why : reasons) expected.push_back(protocol::refused_report(why));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            char buffer[protocol::report_capacity];
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "report " << i;
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            EXPECT_EQ(got, expected[i]);
            auto read = protocol::read_report(got);
            ASSERT_TRUE(read) << got;
            // The index tells which kind is due: 0 to 2 are pids, 3 to 9 statuses, 10 the died
            // report, 11 and 12 refusals. For i = 11 the reason's index is 11 - 3 - 7 - 1 = 0,
            // "cannot fork".
            if (i < pids.size()) {
                EXPECT_EQ(read->kind, protocol::ReportKind::Started);
                EXPECT_EQ(read->number, pids[i]);
            } else if (i < pids.size() + statuses.size()) {
                EXPECT_EQ(read->kind, protocol::ReportKind::Ended);
                EXPECT_EQ(read->number, statuses[i - pids.size()]);
            } else if (i == pids.size() + statuses.size()) {
                EXPECT_EQ(read->kind, protocol::ReportKind::Died);
            } else {
                EXPECT_EQ(read->kind, protocol::ReportKind::Refused);
                EXPECT_EQ(read->text, reasons[i - pids.size() - statuses.size() - 1]);
            }
        }
        char extra[protocol::report_capacity];
        // A read of 0 means the child closed its end with nothing left queued; one report too many
        // would give a positive length.
        EXPECT_EQ(::read(report[0], extra, sizeof extra), 0) << "no report beyond those asked for";
        for (int fd : {report[0], out[0], err[0]}) ::close(fd);
    }
    ::close(requests[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // With the request socket closed, the driver receives an empty message and leaves its loop,
    // ending with 0. An uncaught Python exception would end it with 1 and fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CellProtocol, ReaderRefusesWhatIsNoReport) {
    // Beside the empty message and unknown letters, these show that a number must be plain digits
    // up to the message's end: a sign, a trailing space or letters spoil it. P0 is refused as
    // well, and D allows nothing after it.
    for (std::string_view message : {"", "P", "P0", "P-4", "Pabc", "P12 ", "S", "S1x", "S+1", "Dx", "X12", "p12"}) {
        EXPECT_FALSE(protocol::read_report(message)) << '"' << message << '"';
    }
}

}  // namespace
