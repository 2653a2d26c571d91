// Fuzzes the front end: any input gives a tree or a message, a tree always serializes, and the
// grammar's recursive-descent form and the machine agree on every input; the descent takes every
// program that parses unless it nests deeper than the descent goes; and a program that parses
// formats, to a text that formats to itself.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "kernel/format/formatter.hpp"
#include "kernel/json/json.hpp"
#include "kernel/parser/orinth_parser.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/parser/program_descent.hpp"

namespace {

bool same(const orinth::ParseTree& a, const orinth::ParseTree& b) {
    if (a.nodes.size() != b.nodes.size()) return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const orinth::ParseNode &x = a.nodes[i], &y = b.nodes[i];
        if (x.start != y.start || x.end != y.end || x.next != y.next || x.rule != y.rule) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto program = orinth::parse_orinth(source);
    if (program) (void)orinth::write_json(orinth::to_json(*program));
    if (program) {
        // The formatter checks the tree and the comments of its result itself and fails rather
        // than hand out a changed program: any failure here is a layout it got wrong.
        auto formatted = orinth::format_source(source);
        if (!formatted) std::abort();
        auto again = orinth::format_source(*formatted);
        if (!again || *again != *formatted) std::abort();
    }

    using orinth::OrinthParser;
    auto descent = OrinthParser::parse(orinth::Rule::program, source);
    auto machine = OrinthParser::parse(orinth::Rule::program, source, {.program_descent = false});
    if (descent.has_value() != machine.has_value()) std::abort();
    if (descent && !same(*descent, *machine)) std::abort();
    if (!descent) {
        const orinth::ParseFailure &a = descent.error(), &b = machine.error();
        if (a.kind != b.kind || a.position != b.position || a.positives != b.positives || a.negatives != b.negatives)
            std::abort();
    }
    // No more nesting levels than characters that open one.
    auto openers = std::count_if(source.begin(), source.end(), [](char c) { return c == '(' || c == '[' || c == '!' || c == '-'; });
    if (machine && openers <= orinth::descent_depth && !orinth::descend_program(source, nullptr).tree) std::abort();
    return 0;
}
