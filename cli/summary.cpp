// Renders the run summary table and status lines of `orinth run`.
#include "summary.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "failure_reason.hpp"
#include "kernel/analysis/ordering.hpp"

namespace orinth::cli {
namespace {

// Renders an execution log as text: a table with a row per trace entry, a detail for nodes that
// neither completed nor were skipped, and a closing status line. render_summary gathers all the
// rows before it prints, because column widths depend on every cell. For an unfinished node,
// detail chooses between a guest failure, a plain error string and the failed assertions, and uses
// the source program for better wording when it is known. The helpers share no mutable state; data
// passes through arguments and returned strings.
constexpr std::size_t max_intent_width = 40;
// Limits the detail text alone; the node's id and the colon that render_summary puts before it
// come on top.
constexpr std::size_t max_detail_width = 110;

// Columns are counted in code points: intents and messages may hold non-ASCII text.
std::size_t width(std::string_view text) {
    // UTF-8 continuation bytes look like 10xxxxxx and are left out, so "é" (0xC3 0xA9) counts
    // once. The cast keeps the mask independent of whether char is signed.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most `limit` code points, the last one an ellipsis when something was cut.
std::string clip(std::string_view text, std::size_t limit) {
    if (width(text) <= limit) return std::string(text);
    std::size_t kept = 0;
    std::size_t i = 0;
    // Stops only at the first byte of a code point, so a sequence is not split. With limit 4,
    // "abcdef" breaks at i = 3 with three kept and becomes "abc" plus the ellipsis. The limit must
    // be at least 1, since limit - 1 would wrap at 0.
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (kept == limit - 1) break;
        ++kept;
    }
    return std::string(text.substr(0, i)) + "\u2026";
}

std::string pad(std::string text, std::size_t to) {
    std::size_t w = width(text);
    if (w < to) text.append(to - w, ' ');
    return text;
}

std::string pad_left(std::string text, std::size_t to) {
    std::size_t w = width(text);
    if (w < to) text.insert(0, to - w, ' ');
    return text;
}

// The default case also takes a status added later, which shows as red until it gets a case of its
// own.
const char* status_colour(NodeStatus status) {
    switch (status) {
        case NodeStatus::Completed: return "\033[32m";  // green
        case NodeStatus::Skipped: return "\033[2m";     // dim
        case NodeStatus::Blocked: return "\033[33m";    // yellow
        default: return "\033[31m";                     // red: every failure
    }
}

const char* global_colour(const SysInfo& sys) {
    if (sys.global_status == "SUCCESS") return "\033[32m";
    if (sys.global_status == "PARTIAL_FAILURE") return "\033[33m";
    return "\033[31m";
}

// The reset ends all attributes at once, so painted text must not be nested: the inner reset would
// end the outer colour too.
std::string paint(const std::string& text, const char* colour, bool on) {
    return on ? std::string(colour) + text + "\033[0m" : text;
}

// 999 gives "999 ms", 1000 gives "1.0 s" and 1540 gives "1.5 s". The largest 64-bit count has 17
// digits before the point, so the 32-byte buffer is enough.
std::string duration_text(std::uint64_t ms) {
    if (ms < 1000) return std::to_string(ms) + " ms";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The first line of a message, clipped for one terminal line.
std::string first_line(std::string_view text) { return clip(text.substr(0, text.find('\n')), max_detail_width); }

// A guest's failure in one line: for a guest that ran, its headline and the last line of what it
// said ("Python execution failed: ValueError: nope"); else the message's lines side by side.
std::string failure_line(const GuestFailure& failure) {
    // Trailing newlines and spaces go first; otherwise a detail ending in a newline would have an
    // empty last line and the useful one would be lost.
    std::string_view detail = failure.ran() ? std::string_view(failure.detail) : std::string_view(failure.headline);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.remove_suffix(1);
    std::string line;
    if (failure.ran()) {
        auto last = detail.rfind('\n');
        std::string_view tail = last == std::string_view::npos ? detail : detail.substr(last + 1);
        line = failure.headline;
        if (!tail.empty()) line += " " + std::string(tail);
    } else {
        for (char c : detail) line += c == '\n' ? ' ' : c;
    }
    return clip(line, max_detail_width);
}

// The node a trace entry names (the first with that id), when the program is known.
const ActionNode* find_node(const SummarySource* source, const std::string& id) {
    return source == nullptr || source->program == nullptr ? nullptr : find_action_node(*source->program, id);
}

// Counts addresses, not bindings: a, b, a gives 2. The views point into the node's own strings, so
// they are used only within this call.
std::size_t distinct_inputs(const ActionNode& node) {
    if (!node.inputs) return 0;
    std::vector<std::string_view> seen;
    for (const InputBinding& input : *node.inputs)
        if (std::find(seen.begin(), seen.end(), input.address) == seen.end()) seen.push_back(input.address);
    return seen.size();
}

// Why a node did not complete, in one line: the error, the reason, or the failed assertions.
std::string detail(const NodeTrace& node, const LedgerValues& ledger, const SummarySource* source) {
    const ActionNode* written = find_node(source, node.node);
    // An error string in the output wins: the function returns before it looks at assertions. An
    // "error" that is not a string falls through to them.
    if (node.output->is_object()) {
        auto error = node.output->find("error");
        if (error != node.output->end() && error->is_string()) {
            if (!node.guest_failure) return first_line(error->get_ref<const std::string&>());
            if (written == nullptr) return failure_line(*node.guest_failure);
            // A node can be found only through a non-null source, so source->file needs no check
            // here.
            return clip(guest_failure_reason(*node.guest_failure, written, distinct_inputs(*written),
                                             node.healed_code.has_value(), source->file),
                        max_detail_width);
        }
    }
    // Assertions pair with their results by position: every assertion is evaluated, in order.
    const bool quoted = written != nullptr && written->validation &&
                        written->validation->size() == node.validation_results.size();
    // When the counts differ, index i could name the wrong assertion or run past the end of the
    // program's list, so the recorded action and assertion text stand in.
    std::string failed;
    for (std::size_t i = 0; i < node.validation_results.size(); ++i) {
        const ValidationResult& result = node.validation_results[i];
        if (result.passed) continue;
        if (!failed.empty()) failed += "; ";
        failed += quoted ? assertion_reason((*written->validation)[i], *written, node, ledger)
                         : result.action + " " + result.assertion;
    }
    // Empty tells render_summary to print nothing for this node; a repair log without a failed
    // assertion does not produce a detail.
    if (failed.empty()) return "";
    std::string text = quoted ? clip("assertion failed: " + failed, max_detail_width)
                              : first_line("assertion failed: " + failed);
    // The retry loop's last word says whether a repair was tried at all.
    if (!node.heal_log.empty()) text += "\n      " + first_line(node.heal_log.back());
    return text;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because bytes above 0x7F could be negative as plain char and would then pass
        // the test for being below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        // Escape (0x1B) comes out as the four characters \x1b. Newline is escaped as well, so
        // callers with several lines must split them before calling.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 15];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// The guest's standard error under its node's row: "stderr: " before the first line, the others
// lined up beneath it.
std::string stderr_lines(const std::string& text, bool colour) {
    static constexpr std::string_view label = "      stderr: ";
    const std::string indent(label.size(), ' ');
    std::string out;
    std::string_view rest(text);
    bool first = true;
    while (true) {
        const std::size_t end = rest.find('\n');
        std::string line = terminal_safe(rest.substr(0, end));
        out += paint(std::string(first ? label : std::string_view(indent)) + line, "\033[2m", colour) + "\n";
        first = false;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

bool use_colour(int fd, bool no_color) { return ::isatty(fd) && !no_color; }

std::string render_summary(const ExecutionLog& log, bool colour, const SummarySource* source, bool verbose) {
    struct Row {
        std::string node, intent, status, duration;
    };
    std::vector<Row> rows;
    // The heading is row 0, so it takes part in the widths, and trace entry i sits in row i + 1;
    // hence the i - 1 lookups below.
    rows.push_back({"NODE", "INTENT", "STATUS", "DURATION"});
    for (const NodeTrace& node : log.trace) {
        std::string status(node.status.name());
        if (node.healed_code) status += " (healed)";
        rows.push_back({node.node, clip(node.intent.empty() ? "-" : node.intent, max_intent_width),
                        std::move(status), duration_text(node.duration_ms)});
    }
    std::size_t widths[4] = {0, 0, 0, 0};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], width(row.node));
        widths[1] = std::max(widths[1], width(row.intent));
        widths[2] = std::max(widths[2], width(row.status));
        widths[3] = std::max(widths[3], width(row.duration));
    }

    std::string out = "\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        std::string line = "  " + pad(row.node, widths[0]) + "  " + pad(row.intent, widths[1]) + "  ";
        // Padded while still plain: green and its reset add nine characters, which width would
        // count as visible.
        std::string status = pad(row.status, widths[2]);
        if (i == 0) {
            line += status + "  " + pad_left(row.duration, widths[3]);
            out += paint(line, "\033[1m", colour) + "\n";
            continue;
        }
        line += paint(status, status_colour(log.trace[i - 1].status), colour);
        line += "  " + pad_left(row.duration, widths[3]);
        out += line + "\n";
        const NodeTrace& node = log.trace[i - 1];
        if (verbose && !node.guest_stderr.empty()) out += stderr_lines(node.guest_stderr, colour);
    }
    if (log.trace.empty()) out += "  (no action nodes)\n";

    // Puts one blank line before the first detail and none when no node has one.
    bool any_detail = false;
    for (const NodeTrace& node : log.trace) {
        if (node.status == NodeStatus::Completed || node.status == NodeStatus::Skipped) continue;
        std::string why = detail(node, log.ledger, source);
        if (why.empty()) continue;
        if (!any_detail) out += "\n";
        any_detail = true;
        out += "  " + paint(node.node, status_colour(node.status), colour) + ": " + why + "\n";
    }

    // These counters come from the log's telemetry, not from the rows above. One node in 999 ms
    // reads "1 node, 0 failed, 999 ms".
    const Telemetry& t = log.telemetry;
    out += "\nGlobal status: " + paint(log.sys.global_status, global_colour(log.sys), colour) +
           " (" + std::to_string(t.nodes_executed) + (t.nodes_executed == 1 ? " node, " : " nodes, ") +
           std::to_string(t.nodes_failed) + " failed, " + duration_text(t.total_duration_ms) + ")\n";
    return out;
}

}  // namespace orinth::cli
