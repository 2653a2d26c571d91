// The direct writer of the program tree against the document path: the same bytes, compact and
// indented, over hand-made trees, every example program and the parser's fuzz seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "kernel/ast/program.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {
namespace {

// The tree written as the text of a JSON string, as a tool result carries it.
std::string program_as_string_content(const OrinthProgram& program, int indent) {
    std::string text;
    // The writer appends only the escaped content, so the quotes are added below to match what
    // append_json_string produces.
    JsonWriter out(text, indent, JsonForm::string_content);
    write_json(out, program);
    return "\"" + text + "\"";
}

// Takes the document path as the reference: the tree becomes a Json once, and each direct form is
// compared with that document's text. The label names the program in a failure.
void expect_same_bytes(const OrinthProgram& program, const std::string& what) {
    const Json document = to_json(program);
    EXPECT_EQ(write_program_json(program, false), write_json(document)) << what;
    EXPECT_EQ(write_program_json(program, true), write_json_pretty(document)) << what;
    // Zero stands for compact and 2 for pretty, so the direct writer at indent 2 must match the
    // step write_json_pretty uses. The reference renders first and escapes afterwards, while the
    // direct writer escapes as it goes.
    for (int indent : {0, 2}) {
        std::string escaped;
        append_json_string(escaped, indent ? write_json_pretty(document) : write_json(document));
        EXPECT_EQ(program_as_string_content(program, indent), escaped) << what << ", indent " << indent;
    }
}

// Expression nodes hold their children through shared pointers to const, so nested operands are
// wrapped here.
ExprPtr leaf(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

// Every kind of block, value and expression, with the awkward cases of each: empty maps and lists,
// absent optionals, non-finite and negative-zero floats, text that needs escaping or is not UTF-8.
OrinthProgram every_construct() {
    OrinthProgram program;
    RootBlock root;
    root.id = "0xR";

    ContextBlock context;
    context.data["$a"] = OrinthValue{std::int64_t{-7}};
    context.data["$b"] = OrinthValue{std::numeric_limits<double>::infinity()};
    context.data["$c"] = OrinthValue{-0.0};
    // The byte FF can't occur in valid UTF-8, while C3 A9 is a proper two-byte character. The
    // space after each hex escape matters: without it, the e of end would be read as another hex
    // digit.
    context.data["$d"] = OrinthValue{std::string("q\"\\\n\t\x01 \xC3\xA9 \xFF end")};
    // Keys are out of alphabetical order on purpose of comparison, so both paths must also agree
    // on member order inside a nested value.
    context.data["$e"] = OrinthValue{Json::parse(R"({"z":[1,{"y":null}],"a":{},"m":[],"f":1.5e300})")};
    context.data["$f"] = OrinthValue{};
    context.data["$g"] = OrinthValue{true};
    context.data["$\xC3\xA4"] = OrinthValue{1e-7};
    root.blocks.emplace_back(context);
    root.blocks.emplace_back(ContextBlock{});

    // Only the id is set, so everything else is written from its defaults. It is used again inside
    // the parallel block below.
    ActionNode bare;
    bare.id = "0x1";
    root.blocks.emplace_back(bare);

    ActionNode full;
    full.id = "0x2";
    full.code = "return {\"k\": 1}\n\tdone";
    full.language = GuestLang::JS;
    full.meta = MetaBlock{};
    full.meta->intent = "std.x";
    full.meta->safety = SafetyLevel::L3NetEgress;
    full.meta->extra["owner"] = OrinthValue{std::string("me")};
    // The first input is a reference; the second leaves its source kind at the default and sets
    // only the literal.
    full.inputs = std::vector<InputBinding>(2);
    (*full.inputs)[0].address = "$in";
    (*full.inputs)[0].alias = "rows";
    (*full.inputs)[0].source.kind = InputSource::Ref;
    (*full.inputs)[0].source.ref = "$a";
    (*full.inputs)[1].address = "$lit";
    (*full.inputs)[1].source.literal = OrinthValue{Json::array({1, "two", nullptr})};
    // A repeated dependency must come out twice, not merged.
    full.depends_on = {"$a", "$a"};
    const double nan = std::nan("");
    std::vector<Expr> args;
    args.push_back(Expr{Expr::Address{"$x"}});
    args.push_back(Expr{Expr::Float{nan}});
    args.push_back(Expr{Expr::Null{}});
    // Reads as (not false) or obj.f"ld["k\x02"], which puts a quote in a field name and a control
    // character in an index key.
    full.condition = Expr{Expr::BinOp{
        leaf(Expr{Expr::UnaryOp{UnaryOperator::Not, leaf(Expr{Expr::Bool{false}})}}), BinOperator::Or,
        leaf(Expr{Expr::Index{leaf(Expr{Expr::DotAccess{leaf(Expr{Expr::Identifier{"obj"}}), "f\"ld"}}),
                              leaf(Expr{Expr::Str{"k\x02"}})}})}};
    full.outputs = std::vector<OutputBinding>{{"$o", OrinthType::Table, {}}, {"$p", OrinthType::Int, {}}};
    // Retry appears both without a count and with 4. The smallest 64-bit integer,
    // -9223372036854775808, has no positive counterpart, so a writer that negated it first would
    // overflow.
    full.validation = std::vector<Assertion>{
        {Expr{Expr::FuncCall{"len", std::move(args)}}, HaltAction{HaltAction::Retry, std::nullopt}, {}},
        {Expr{Expr::Int{std::numeric_limits<std::int64_t>::min()}}, HaltAction{HaltAction::Retry, 4u}, {}},
        {Expr{Expr::FuncCall{"now", {}}}, HaltAction{HaltAction::Warn, std::nullopt}, {}},
        {Expr{Expr::Float{2.5}}, HaltAction{HaltAction::Halt, std::nullopt}, {}},
    };
    // Copied, not moved, because the parallel block below needs the same action again.
    root.blocks.emplace_back(full);

    RequestBlock request;
    request.id = "0xB";
    request.sender = "a";
    request.context = ValueMap{};
    request.instructions = "do \"it\"";
    request.data["priority"] = OrinthValue{std::int64_t{2}};
    root.blocks.emplace_back(request);
    root.blocks.emplace_back(RequestBlock{});
    root.blocks.emplace_back(FailureBlock{"0xF", {}});
    root.blocks.emplace_back(ParallelBlock{std::nullopt, {}});
    root.blocks.emplace_back(ParallelBlock{"0xP", {bare, full}});
    program.roots.push_back(std::move(root));
    // A second, default root makes the writer separate two roots and handle one without blocks.
    program.roots.push_back(RootBlock{});
    return program;
}

TEST(TreeWriter, HandMadeTreesGiveTheDocumentsBytes) {
    expect_same_bytes(OrinthProgram{}, "no roots");
    expect_same_bytes(every_construct(), "every construct");
}

// Finds the checkout from ORINTH_SOURCE_DIR, or else from the running binary: the first
// parent_path drops the file name and the next two climb two folders, so /w/build/tests/t gives
// /w.
std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("ORINTH_SOURCE_DIR")) return dir;
    // Run by hand from a build directory inside the checkout.
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
}

TEST(TreeWriter, ExamplesAndParserSeedsGiveTheDocumentsBytes) {
    std::size_t parsed = 0;
    for (const char* folder : {"examples", "fuzz/seeds/parse"}) {
        const auto dir = source_dir() / folder;
        // Stops the test with the path in the message; iterating over a missing folder would throw
        // instead.
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            auto program = parse_orinth(text.str());
            if (!program) continue;  // seeds that hold errors on purpose
            ++parsed;
            expect_same_bytes(*program, entry.path().string());
        }
    }
    // Without this count, a parser that refused every file would let the test pass with nothing
    // compared.
    EXPECT_GE(parsed, 5u) << "too few programs parsed to compare";
}

}  // namespace
}  // namespace orinth
