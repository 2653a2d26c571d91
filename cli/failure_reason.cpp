// Failure reasons for the run summary: assertions with their values, guest errors placed in the file.
#include "failure_reason.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <regex>
#include <vector>

#include "kernel/guest/runners.hpp"
#include "kernel/analysis/source_form.hpp"
#include "kernel/util/overload.hpp"

namespace orinth::cli {
namespace {

// Turns a failed node into one line of text. For an assertion, the addresses in its condition are
// collected and each is followed by its value, clipped to this many bytes. For a guest, the line
// naming the error is picked from its output, and a script line number found there is mapped back
// to the node's code. That mapping measures how many lines stand before the code by building a
// probe script with the script builders, so it follows them when their preamble changes.
constexpr std::size_t max_value_width = 40;

std::string clipped_json(const Json& value) {
    std::string text = write_json(value);
    if (text.size() <= max_value_width) return text;
    // The cut starts at byte 39 and steps back while it stands on a UTF-8 continuation byte, so no
    // character is split. With a two-byte character at bytes 38 and 39, it moves to 38 and the
    // character is dropped whole.
    std::size_t cut = max_value_width - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

// The views point into the given text, which must outlive them. Blank lines are kept as empty
// views, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A line number from guest output; none when it does not fit (a guest may print anything).
std::optional<std::size_t> line_number(const std::string& digits) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string assertion_reason(const Assertion& assertion, const ActionNode& node, const NodeTrace& trace,
                             const LedgerValues& ledger) {
    std::string text = source_form(assertion);
    const std::vector<std::string> addresses = addresses_read(assertion.condition);
    std::string values;
    for (const std::string& address : addresses) {
        values += values.empty() ? " — " : ", ";
        bool own_output = node.outputs && std::any_of(node.outputs->begin(), node.outputs->end(),
                                                       [&](const OutputBinding& o) { return o.address == address; });
        if (own_output) {
            values += address + " = " + clipped_json(trace.output);
        } else if (auto found = ledger.find(address); found != ledger.end()) {
            values += address + " = " + clipped_json(*found->second);
        } else {
            values += address + " is not in the ledger";
        }
    }
    return text + values;
}

// The place is an extra: whenever a step towards it fails, the text found so far is returned
// without it. The node may be null, and then no place is given.
std::string guest_failure_reason(const GuestFailure& failure, const ActionNode* node, std::size_t input_count,
                                 bool code_was_healed, std::string_view file) {
    if (!failure.ran()) {
        std::string text;
        for (char c : failure.headline) text += c == '\n' ? ' ' : c;
        return text;
    }
    const std::string& head = failure.headline;
    std::vector<std::string_view> lines = lines_of(failure.detail);
    const bool javascript = node && node->language == GuestLang::JS;

    // The line that names the error: for JavaScript the first "SomethingError: …" line (the
    // runtime's version comes last); for Python the traceback's last line.
    static const std::regex error_line(R"(^[A-Za-z_][\w.]*(Error|Exception)\b.*)");
    std::string_view reason;
    if (javascript) {
        for (std::string_view line : lines)
            if (std::regex_match(line.begin(), line.end(), error_line)) {
                reason = line;
                break;
            }
    }
    // Also reached by JavaScript when no line matched, for example after a thrown plain string.
    // Searching from the end, it passes over blank lines and Node's closing notes.
    if (reason.empty()) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->empty() || it->starts_with("Node.js v") || it->starts_with("(Use `node")) continue;
            reason = *it;
            break;
        }
    }
    std::string text = head;
    if (!reason.empty()) text += " " + std::string(reason);

    // Where: Python names frames 'File "<string>", line N' (the innermost last); node and bun
    // start with "[eval]:N" (or "[stdin]:N" for a script read from standard input); bash starts
    // the line that names the error with "bash: line N: " (its path in front when started by it,
    // "-c: " before a syntax error).
    static const std::regex python_frame(R"rx(File "<string>", line (\d+))rx");
    static const std::regex js_frame(R"(\[(eval|stdin)\]:(\d+))");
    static const std::regex shell_frame(R"(^(\S*/)?bash: (-c: )?line (\d+): )");
    const bool shell = node && node->language == GuestLang::Shell;
    std::optional<std::size_t> script_line;
    // Each Python match overwrites the one before, leaving the innermost "<string>" frame; for
    // JavaScript the first usable match stays. Shell output is left to the test on the reason line
    // below.
    for (std::string_view line : lines) {
        if (shell) break;
        std::cmatch match;
        if (!javascript && std::regex_search(line.begin(), line.end(), match, python_frame))
            script_line = line_number(match[1].str());
        if (javascript && !script_line && std::regex_search(line.begin(), line.end(), match, js_frame))
            script_line = line_number(match[2].str());
    }
    if (std::cmatch match; shell && std::regex_search(reason.begin(), reason.end(), match, shell_frame))
        script_line = line_number(match[3].str());
    if (!node || !script_line) return text;
    auto first = first_code_line(node->language, input_count);
    // A line ahead of the node's code belongs to the script's preamble and has no place in the
    // file; going on would also wrap the unsigned subtraction.
    if (!first || *script_line < *first) return text;
    const std::size_t offset = *script_line - *first;
    // Healed code is not the text in the file, so its line is counted within the healed code
    // itself.
    if (code_was_healed) return text + " (line " + std::to_string(offset + 1) + " of the healed code)";
    const std::size_t code_lines = 1 + static_cast<std::size_t>(std::count(node->code.begin(), node->code.end(), '\n'));
    if (offset >= code_lines || node->code_pos.line == 0) return text;
    return text + " (" + std::string(file) + ":" + std::to_string(node->code_pos.line + offset) + ")";
}

}  // namespace orinth::cli
