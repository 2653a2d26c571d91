// The terminal's questions and answers for nodes above the ceiling.
#include "terminal_approvals.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/executor/log.hpp"
#include "summary.hpp"

namespace orinth::cli {
namespace {

// Asks the person at the terminal whether a node may run and turns the reply, or the lack of one,
// into an ApprovalDecision. ask hands the question to a pool with a single thread and awaits the
// result; there the question is written, and standard input is polled until a line, the end of
// input, cancellation or the deadline settles it. The polling blocks that thread, so a second
// question is not shown until the first is decided.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A line of blanks returns its full length, which is how shown_code tells it from a line with
// text.
std::size_t leading_blanks(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos ? line.size() : first;
}

// The node's code as written keeps its block's indentation on every line but the first; shown
// with that indentation taken off, and indented under the question.
std::string shown_code(std::string_view code) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = code.find('\n', start);
        lines.push_back(code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The first line has already lost its indentation and blank lines say nothing about it, so
    // neither counts. For lines indented 0, 4 and 8 the result is 4, and they are shown at 0, 0
    // and 4. It stays npos when no later line has text.
    std::size_t indent = std::string_view::npos;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (leading_blanks(lines[i]) < lines[i].size()) indent = std::min(indent, leading_blanks(lines[i]));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Bounded by the line's own blanks, because removing more than a short blank line holds
        // would be undefined.
        if (i > 0 && indent != std::string_view::npos) line.remove_prefix(std::min(indent, leading_blanks(line)));
        out += "    ";
        out += terminal_safe(line);
        out += "\n";
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The timestamp is the moment of the decision, not of the question.
ApprovalDecision decision(ApprovalDecision::Kind kind, std::string note = "") {
    return ApprovalDecision{kind, std::move(note), format_timestamp(WallClock::now())};
}

// "y" or "yes" (any case) allows; anything else denies. Words after the first are the note.
ApprovalDecision read_answer(std::string_view line) {
    line = trimmed(line);
    // "Yes looks fine" gives the word "yes" and the note "looks fine". An empty line gives an
    // empty word and so denies, matching the capital N in the prompt.
    std::size_t space = line.find_first_of(" \t");
    std::string word(line.substr(0, space));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string note(space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space)));
    const bool yes = word == "y" || word == "yes";
    return decision(yes ? ApprovalDecision::Kind::Allow : ApprovalDecision::Kind::Deny, std::move(note));
}

}  // namespace

TerminalApprovals::TerminalApprovals(std::chrono::milliseconds timeout, std::shared_ptr<Cancellation> cancellation)
    : timeout_(timeout), cancellation_(std::move(cancellation)) {}

// Open questions use this object's members, so the pool must finish before they are destroyed;
// this waits until each is decided.
TerminalApprovals::~TerminalApprovals() { asker_.join(); }

boost::asio::awaitable<ApprovalDecision> TerminalApprovals::ask(ApprovalRequest request) {
    // Taken before the question queues: with a 60 s timeout, one that waits 50 s behind another
    // leaves 10 s to answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    auto question = [this, request = std::move(request), deadline]() -> boost::asio::awaitable<ApprovalDecision> {
        // Ids, intents and code are the program's: shown inert, so none of it can redraw the question.
        const std::string node = terminal_safe(request.node);
        std::string text = "\norinth: node " + node + " wants " + request.level + ", above the ceiling " +
                           request.ceiling + "\n";
        if (!request.intent.empty()) text += "  intent: " + terminal_safe(request.intent) + "\n";
        if (!request.inputs.empty()) text += "  inputs: " + write_json(request.inputs) + "\n";
        text += "  code:\n" + shown_code(request.code);
        text += "Allow node " + node + "? [y/N] ";
        write_all(STDERR_FILENO, text);
        std::string line;
        for (;;) {
            // Checked ahead of the deadline, so a run that is both cancelled and out of time
            // reports Cancelled. The pointer may be null.
            if (cancellation_ && cancellation_->cancelled()) co_return decision(ApprovalDecision::Kind::Cancelled);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                write_all(STDERR_FILENO, "\norinth: no answer in time: node " + node + " is blocked\n");
                co_return decision(ApprovalDecision::Kind::Timeout);
            }
            // Woken now and then to notice Ctrl-C and the deadline.
            pollfd in{STDIN_FILENO, POLLIN, 0};
            // With 250 ms left the waits are 100, 100 and 50 ms. The cap also keeps a long timeout
            // within int.
            int ready = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (ready <= 0) continue;
            char buffer[512];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The end of input is no yes.
            if (n <= 0) co_return read_answer(line);
            line.append(buffer, static_cast<std::size_t>(n));
            if (auto end = line.find('\n'); end != std::string::npos) co_return read_answer(std::string_view(line).substr(0, end));
        }
    };
    // co_spawn keeps the moved closure, and with it the captured request, alive while the
    // coroutine runs.
    co_return co_await boost::asio::co_spawn(asker_.get_executor(), std::move(question), boost::asio::use_awaitable);
}

}  // namespace orinth::cli
