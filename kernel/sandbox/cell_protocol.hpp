// The messages between the engine, a guest's cell and a warm Python interpreter: the request that
// hands a node to the interpreter, the header before the node's script, and the reports on the
// node's report socket. Header-only, so the launcher and its cell library read the same text as
// the engine; python_fork_server.py mirrors it, and a round-trip test holds the two the same.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orinth::cell_protocol {

// ---- Reports: one message per packet on the node's SOCK_SEQPACKET report socket, to the engine.

enum class ReportKind : char {
    Started = 'P',  // the node's process runs; the number is its pid (the engine's to signal)
    Ended = 'S',    // the node's process ended; the number is its wait status, as waitpid gives it
    Died = 'D',     // the warm interpreter (or the process that started the cell) ended first
    Refused = 'E',  // no process could be had for the node; the text says why
};

struct Report {
    ReportKind kind;
    std::int64_t number = 0;  // Started, Ended
    std::string text;         // Refused
};

// Room for the longest report: a kind and a number, or a short reason.
inline constexpr std::size_t report_capacity = 64;

inline std::string started_report(std::int64_t pid) { return "P" + std::to_string(pid); }
inline std::string ended_report(int wait_status) { return "S" + std::to_string(wait_status); }
inline std::string died_report() { return "D"; }
inline std::string refused_report(std::string_view why) { return "E" + std::string(why); }

// None when `message` is no report: empty, an unknown kind, or a number that is not one.
inline std::optional<Report> read_report(std::string_view message) {
    if (message.empty()) return std::nullopt;
    const std::string_view rest = message.substr(1);
    switch (message[0]) {
        case 'P':
        case 'S': {
            std::int64_t number = 0;
            const char* end = rest.data() + rest.size();
            auto [at, ec] = std::from_chars(rest.data(), end, number);
            if (rest.empty() || ec != std::errc() || at != end) return std::nullopt;
            if (message[0] == 'P' && number <= 0) return std::nullopt;
            return Report{static_cast<ReportKind>(message[0]), number, {}};
        }
        case 'D':
            if (!rest.empty()) return std::nullopt;
            return Report{ReportKind::Died, 0, {}};
        case 'E':
            return Report{ReportKind::Refused, 0, std::string(rest)};
        default:
            return std::nullopt;
    }
}

// ---- The request: one packet on the interpreter's request socket, with descriptors beside it.

// How the node's cell is built: `Contained` when its cgroup tracks and kills its whole tree (the
// node's process confines itself and is the guest), `Reaped` otherwise (the guest is forked beside
// a reaper that stays in the cell).
enum class CellKind : char { Contained = 'G', Reaped = 'C' };

// The descriptors that ride with a request, in this order: the node's report socket, its standard
// output, its standard error, and the pipe that brings the script header and then the script.
inline constexpr int request_descriptors = 4;
// Room for the longest request: the kind and a level's name.
inline constexpr std::size_t request_capacity = 16;

// `level`: the level's name ("l0"); empty when the node runs unconfined.
inline std::string request(CellKind kind, std::string_view level) {
    std::string message(1, static_cast<char>(kind));
    message.append(level);
    return message;
}

// Sends a request with its descriptors without waiting; false when it could not be sent whole
// (the interpreter is gone, or its socket is full).
inline bool send_request(int socket, CellKind kind, std::string_view level, const int (&fds)[request_descriptors]) {
    std::string message = request(kind, level);
    iovec io{message.data(), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
    ssize_t sent;
    while ((sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(message.size());
}

// ---- The script header: what precedes the script on the script pipe.

// 16 bytes: the length of the fields in 15 decimal digits and "\n"; then the fields, each ended
// by a NUL: the count of the cell's options, the options (the launcher's, without the engine and
// the program), then the guest's environment entries ("NAME=value").
inline constexpr std::size_t header_length_size = 16;

inline std::string script_header(const std::vector<std::string>& options, const char* const* environment) {
    std::string fields = std::to_string(options.size());
    fields.push_back('\0');
    for (const auto& option : options) fields.append(option).push_back('\0');
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
        fields.append(*entry).push_back('\0');
    char length[header_length_size + 1];
    std::snprintf(length, sizeof length, "%015zu\n", fields.size());
    return std::string(length, header_length_size) + fields;
}

}  // namespace orinth::cell_protocol
