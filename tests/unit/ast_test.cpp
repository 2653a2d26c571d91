// Source forms of the vocabularies, JSON forms of values and trees, and the text form of expressions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel/ast/program.hpp"

using namespace orinth;

// Pins the exact words the vocabularies accept, the exact JSON of values, actions, blocks and
// programs, and the exact text of expressions. The JSON and text tests build their trees directly
// in C++ and compare whole strings, so a change in member order, null handling or escaping fails
// here. The last test turns to storage: it fills an ExprArena and reads the nodes back through
// handles kept outside it. The tests share no state and need no order among themselves.
TEST(Vocabulary, TypeFromStr) {
    EXPECT_EQ(OrinthType::from_str("JSON_String"), OrinthType(OrinthType::JSONString));
    EXPECT_EQ(OrinthType::from_str("JSON_Object"), OrinthType(OrinthType::JSONObject));
    EXPECT_EQ(OrinthType::from_str("Table"), OrinthType(OrinthType::Table));
    // The accepted word is the source spelling with its underscore; the name that to_json writes,
    // JSONString, is refused on the way in. Case counts and a trailing space is not trimmed.
    for (const char* refused : {"JSONString", "int", "", "Int ", "json"})
        EXPECT_FALSE(OrinthType::from_str(refused)) << refused;
    EXPECT_EQ(write_json(to_json(OrinthType(OrinthType::JSONString))), "\"JSONString\"");
}

TEST(Vocabulary, SafetyLevelFromStr) {
    struct Case { const char* text; std::optional<SafetyLevel::Value> level; };
    // A level can be given by number or by word, and case is ignored in both, as "l3" and
    // "Full_Egress" show. Spaces are not trimmed, and the enumerator's own name, L2StateMod, is no
    // accepted spelling.
    const Case cases[] = {
        {"L3", SafetyLevel::L3NetEgress}, {"l3", SafetyLevel::L3NetEgress},
        {"NET_EGRESS", SafetyLevel::L3NetEgress}, {"Full_Egress", SafetyLevel::L3NetEgress},
        {"pure", SafetyLevel::L0Pure}, {"READ_ONLY", SafetyLevel::L1ReadOnly},
        {"state_mod", SafetyLevel::L2StateMod}, {"System_Root", SafetyLevel::L4SystemRoot},
        {"l5", std::nullopt}, {"root", std::nullopt}, {"", std::nullopt}, {" l2", std::nullopt},
        {"L2StateMod", std::nullopt},
    };
    for (const Case& c : cases) {
        auto level = SafetyLevel::from_str(c.text);
        // Stops the test unless both sides agree on whether there is a level, so the check below
        // can dereference both. For a refused word both are empty and nothing more is compared.
        ASSERT_EQ(level.has_value(), c.level.has_value()) << c.text;
        if (level) {
            EXPECT_EQ(*level, *c.level) << c.text;
        }
    }
    SafetyLevel l4 = SafetyLevel::L4SystemRoot;
    EXPECT_EQ(l4.label(), "L4 (System-Root)");
    EXPECT_EQ(l4.name(), "L4SystemRoot");
    // Levels are ordered by rank, so code may compare them directly.
    EXPECT_LT(SafetyLevel(SafetyLevel::L1ReadOnly), SafetyLevel(SafetyLevel::L2StateMod));
}

TEST(Vocabulary, GuestLangFromStr) {
    EXPECT_EQ(GuestLang::from_str("PYTHON"), GuestLang(GuestLang::Python));
    EXPECT_EQ(GuestLang::from_str("TEXT_GEN"), GuestLang(GuestLang::TextGen));
    // Unlike safety levels, guest languages match by exact case, and the underscore of TEXT_GEN is
    // required.
    EXPECT_FALSE(GuestLang::from_str("python"));
    EXPECT_FALSE(GuestLang::from_str("TEXTGEN"));
    EXPECT_EQ(GuestLang(GuestLang::TextGen).name(), "TextGen");
}

TEST(JsonForms, ValuesAndActions) {
    // JSON has no NaN, so such a number is written as null.
    EXPECT_EQ(write_json(OrinthValue{std::nan("")}.to_json()), "null");
    EXPECT_EQ(write_json(OrinthValue{std::int64_t{-3}}.to_json()), "-3");
    EXPECT_EQ(write_json(OrinthValue{Json::array({1, Json::object({{"a", 2}})})}.to_json()), "[1,{\"a\":2}]");
    // Retry is always an object, with null when no count was given; Warn, which has no count, is a
    // bare string.
    EXPECT_EQ(write_json(to_json(HaltAction{HaltAction::Retry, std::nullopt})), R"({"Retry":null})");
    EXPECT_EQ(write_json(to_json(HaltAction{HaltAction::Retry, 3u})), R"({"Retry":3})");
    EXPECT_EQ(write_json(to_json(HaltAction{HaltAction::Warn, std::nullopt})), R"("Warn")");
    Expr call{Expr::FuncCall{"f", {}}};
    // Members come out in byte order, not in the order of the struct: args precedes name although
    // the name is given first.
    EXPECT_EQ(write_json(call.to_json()), R"({"FuncCall":{"args":[],"name":"f"}})");
}

TEST(JsonForms, WorkedActionNode) {
    ActionNode node;
    node.id = "0x1";
    // A Literal source carries its value and leaves the reference text empty; a Ref source does
    // the reverse. The expected JSON writes just the half that applies, under a key naming the
    // kind. The two trailing members left empty here do not appear in it.
    node.inputs = std::vector<InputBinding>{
        {"$n", std::nullopt, InputSource{InputSource::Literal, OrinthValue{std::int64_t{5}}, ""}, {}, {}},
        {"$src", "s", InputSource{InputSource::Ref, {}, "$0xAB"}, {}, {}},
    };
    node.language = GuestLang::Python;
    node.code = "print(1)";
    node.outputs = std::vector<OutputBinding>{{"$r", OrinthType::Int, {}}};
    Expr check{Expr::BinOp{Expr::make(Expr::Address{"$r"}), BinOperator::Gt, Expr::make(Expr::Int{0})}};
    node.validation = std::vector<Assertion>{{check, HaltAction{HaltAction::Retry, 2u}, {}}};
    node.depends_on = {"$0xAB"};
    // Wrapping the node in a Block adds the outer "Action" key; passing an ActionNode by itself,
    // as the next test does, gives the members alone. An absent condition and meta are still
    // written, as null.
    EXPECT_EQ(write_json(to_json(Block(node))),
              R"j({"Action":{"code":"print(1)","condition":null,"depends_on":["$0xAB"],"id":"0x1",)j"
              R"("inputs":[{"address":"$n","alias":null,"source":{"Literal":5}},)"
              R"({"address":"$src","alias":"s","source":{"Ref":"$0xAB"}}],"language":"Python",)"
              R"("meta":null,"outputs":[{"address":"$r","declared_type":"Int"}],)"
              R"("validation":[{"condition":{"BinOp":{"left":{"Address":"$r"},"op":"Gt",)"
              R"("right":{"Int":0}}},"on_fail":{"Retry":2}}]}})");
}

TEST(JsonForms, EmptyAndOptionalMembers) {
    EXPECT_EQ(write_json(to_json(OrinthProgram{})), R"({"roots":[]})");
    ActionNode bare;
    bare.id = "0x2";
    bare.language = GuestLang::Text;
    bare.code = "hi";
    EXPECT_EQ(write_json(to_json(bare)),
              R"({"code":"hi","condition":null,"depends_on":[],"id":"0x2","inputs":null,)"
              R"("language":"Text","meta":null,"outputs":null,"validation":null})");
    // An input list that is present but empty is written as [], while an absent one is null, as in
    // the text above. Readers can tell the two apart.
    bare.inputs.emplace();
    EXPECT_NE(write_json(to_json(bare)).find(R"("inputs":[])"), std::string::npos);

    ContextBlock context;
    context.data["$z"] = OrinthValue{std::string("last")};
    context.data["a"] = OrinthValue{true};
    MetaBlock meta{"std.io.read", SafetyLevel::L1ReadOnly, {}, {}, {}, {}};
    RequestBlock request{"0x9", "agent", std::nullopt, std::nullopt, "do it", {}};
    OrinthProgram program{{RootBlock{"0xA1", {context, request, FailureBlock{"0xF", {}},
                                              ParallelBlock{std::nullopt, {}}}}}};
    // Missing ids, context and target stay in the text as null, and empty data as {}. In the
    // context's data "$z" stands before "a" because the byte of "$" (0x24) is lower than that of
    // "a" (0x61).
    EXPECT_EQ(write_json(to_json(program)),
              R"({"roots":[{"blocks":[{"Context":{"data":{"$z":"last","a":true},"id":null}},)"
              R"({"Request":{"context":null,"data":{},"id":"0x9","instructions":"do it",)"
              R"("sender":"agent","target":null}},{"Failure":{"data":{},"id":"0xF"}},)"
              R"({"Parallel":{"id":null,"nodes":[]}}],"id":"0xA1"}]})");
    (void)meta;
}

TEST(TextForm, Expressions) {
    auto addr = [](const char* a) { return Expr::make(Expr::Address{a}); };
    struct Case { Expr expr; const char* text; };
    const Case cases[] = {
        {Expr{Expr::Null{}}, "Null"},
        {Expr{Expr::Bool{true}}, "Bool(true)"},
        {Expr{Expr::Int{-5}}, "Int(-5)"},
        {Expr{Expr::Float{2.0}}, "Float(2.0)"},
        {Expr{Expr::Float{-0.0}}, "Float(-0.0)"},
        {Expr{Expr::Float{0.0001}}, "Float(0.0001)"},
        {Expr{Expr::Float{2.5e-5}}, "Float(2.5e-5)"},
        {Expr{Expr::Float{std::nan("")}}, "Float(NaN)"},
        {Expr{Expr::Str{"a \"b\"\\\n\t\x1b"}}, R"(Str("a \"b\"\\\n\t\u{1b}"))"},
        {Expr{Expr::Identifier{"ok"}}, R"(Identifier("ok"))"},
        {Expr{Expr::BinOp{addr("$a"), BinOperator::Add, Expr::make(Expr::Float{1e20})}},
         R"(BinOp { left: Address("$a"), op: Add, right: Float(1e20) })"},
        {Expr{Expr::UnaryOp{UnaryOperator::Not, addr("$x")}}, R"(UnaryOp { op: Not, expr: Address("$x") })"},
        {Expr{Expr::Index{addr("$xs"), Expr::make(Expr::Int{0})}},
         R"(Index { object: Address("$xs"), key: Int(0) })"},
        {Expr{Expr::DotAccess{addr("$o"), "name"}}, R"(DotAccess { object: Address("$o"), field: "name" })"},
        {Expr{Expr::FuncCall{"len", {Expr{Expr::Address{"$xs"}}, Expr{Expr::Int{1}}}}},
         R"(FuncCall { name: "len", args: [Address("$xs"), Int(1)] })"},
    };
    // Comparing text rather than values lets the NaN case be checked too, since NaN is unequal to
    // itself.
    for (const Case& c : cases) EXPECT_EQ(c.expr.to_text(), c.text);
}

// An arena that grows from small chunks through pooled ones into large chunks on huge pages:
// every node stays where it was placed and keeps its value (texts too long to be held inline
// among them), whichever kind of chunk it went to, and freeing the arena frees them all.
TEST(ExprArenaStorage, NodesStayInPlaceAcrossEveryChunkKind) {
    constexpr int count = 300'000;  // past the small and pooled chunks, into several large ones
    // Declared outside the arena's block, so the handles outlive the nodes. Once that block ends
    // they must not be followed.
    std::vector<ExprPtr> placed;
    placed.reserve(count);
    {
        ExprArena arena;
        // Even indexes hold integers and odd ones texts of at least 35 characters, so neighbouring
        // nodes differ in kind and the reading loop can tell from the index what to expect.
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) placed.push_back(arena.emplace(Expr::Int{i}));
            else placed.push_back(arena.emplace(Expr::Str{"a text longer than inline storage " + std::to_string(i)}));
        }
        ASSERT_EQ(arena.size(), static_cast<std::size_t>(count));
        // Reading starts only after the last node is placed, so a node moved or overwritten by
        // later growth is caught. Index 7, for example, must still hold the text ending in 7.
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                ASSERT_EQ(std::get<Expr::Int>(placed[i]->node).value, i) << i;
            } else {
                ASSERT_EQ(std::get<Expr::Str>(placed[i]->node).value,
                          "a text longer than inline storage " + std::to_string(i)) << i;
            }
        }
    }
    // Drops the handles into the freed arena; without this the new ones would be appended behind
    // them and placed[i] would still mean an old node.
    placed.clear();
    // A second arena after the first was freed reuses what was pooled and maps large chunks anew.
    ExprArena again;
    // Negated values differ from those of the first round at every index but 0, so stale contents
    // in reused memory would show.
    for (int i = 0; i < count; ++i) placed.push_back(again.emplace(Expr::Int{-i}));
    // A step of 997 samples 301 nodes across the whole range. Being odd, it lands in turn on even
    // and odd indexes, which held integers and texts in the first round.
    for (int i = 0; i < count; i += 997) EXPECT_EQ(std::get<Expr::Int>(placed[i]->node).value, -i);
}
