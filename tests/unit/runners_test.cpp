// Guest runners over real interpreters: scripts, results and messages, input injection, large
// scripts, the time limit and child processes that must never be left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "exec_support.hpp"
#include "kernel/executor/eval.hpp"
#include "kernel/guest/guest_languages.hpp"
#include "kernel/llm/messages_healer.hpp"
#include "kernel/guest/runners.hpp"
#include "kernel/util/text.hpp"

namespace {

using namespace exec_test;
using orinth::Result;

Result<Json> guest(GuestLang language, std::string code, Json inputs = Json::object()) {
    return run([&]() { return orinth::execute_guest(language, code, inputs, orinth::GuestRun(engine())); });
}

std::string message_of(const Result<Json>& result) {
    return result ? "<no error, got " + orinth::write_json(*result) + ">" : result.error();
}

// A fresh empty file for a guest to write a pid into.
std::string temporary_file(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? pattern : std::string();
}

// The pid a guest wrote into `path` (0 if none), which is then removed.
int recorded_pid(const std::string& path) {
    int pid = 0;
    std::ifstream(path) >> pid;
    std::remove(path.c_str());
    return pid;
}

// Whether the process ends within five seconds.
bool ends_soon(int pid) {
    for (int i = 0; i < 250; ++i) {
        if (!process_running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(Dedent, StripsCommonIndentation) {
    struct Case {
        std::string code, expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"\n", ""},
        {"return 1", "return 1"},
        // A first line at column 0 stays; the others lose their common indentation.
        {"x = 1\n    y = 2\n    return y\n", "x = 1\ny = 2\nreturn y"},
        {"    a\n      b\n    c\n", "a\n  b\nc"},
        // The first line deeper than the rest: the smaller width wins.
        {"    a\n  b", "  a\nb"},
        {"        if x:\n            y = 1\n", "if x:\n    y = 1"},
        // Blank lines become empty and do not count; a blank first line does not either.
        {"   \n    a\n\n    b\n", "\na\n\nb"},
        {"x\r\n    y\r\n", "x\ny"},
        {"a\n\tb", "a\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(orinth::dedent(c.code), c.expected) << "code: " << c.code;
}

TEST(Scripts, PythonScriptInjectsEscapesAndRewritesTopLevelReturns) {
    Json inputs = Json::object();
    inputs["$a"] = 1;
    inputs["$a.b"] = "it's";
    const std::string code =
        "    def f(v):\n"
        "        return v\n"
        "    return [f($a), $a.b]\n";
    const std::string expected =
        "import json, sys\n"
        "\n"
        "# Inject inputs from Orinth ledger\n"
        "_orn_a = json.loads(r'''1''')\n"
        "_orn_a_b = json.loads(r'''\"it\\u0027s\"''')\n"
        "\n"
        "# User code\n"
        "_orn_result = None\n"
        "def f(v):\n"
        "    return v\n"
        // $a is replaced first (ascending order), so $a.b has become _orn_a.b.
        "_orn_result = [f(_orn_a), _orn_a.b]\n"
        "\n"
        "# Output result as JSON\n"
        "if _orn_result is not None:\n"
        "    print(json.dumps(_orn_result))\n"
        "else:\n"
        "    print(\"null\")\n";
    EXPECT_EQ(orinth::build_python_script(code, inputs), expected);

    const std::string no_inputs = orinth::build_python_script("return 1", Json::object());
    EXPECT_NE(no_inputs.find("# Inject inputs from Orinth ledger\n\n\n# User code\n"), std::string::npos);
}

TEST(Scripts, JavaScriptScriptWrapsCodeAndEscapesTemplateText) {
    Json inputs = Json::object();
    inputs["$s"] = "a`b${c}\\d";
    const std::string expected =
        "\n"
        "const _orn_s = JSON.parse(`\"a\\`b\\${c}\\\\\\\\d\"`);\n"
        "\n"
        "const _orn_exec = () => {\n"
        "    return _orn_s;\n"
        "  // kept as written\n"
        "};\n"
        "\n"
        "const _orn_print = (_orn_result) => {\n"
        "    if (_orn_result !== undefined && _orn_result !== null) {\n"
        "        console.log(JSON.stringify(_orn_result));\n"
        "    } else {\n"
        "        console.log(\"null\");\n"
        "    }\n"
        "};\n"
        "const _orn_result = _orn_exec();\n"
        "if (_orn_result !== null && (typeof _orn_result === \"object\" || typeof _orn_result === \"function\") &&\n"
        "    typeof _orn_result.then === \"function\") {\n"
        "    let _orn_settled = false;\n"
        "    process.on(\"exit\", (code) => {\n"
        "        if (!_orn_settled && code === 0) {\n"
        "            console.error(\"The Promise the code returned never settled\");\n"
        "            process.exitCode = 1;\n"
        "        }\n"
        "    });\n"
        "    Promise.resolve(_orn_result).finally(() => { _orn_settled = true; }).then(_orn_print);\n"
        "} else {\n"
        "    _orn_print(_orn_result);\n"
        "}\n";
    EXPECT_EQ(orinth::build_js_script("return $s;\n  // kept as written", inputs), expected);
}

// Only code that awaits runs as an async body: the word, not a name that contains it.
TEST(Scripts, JavaScriptBodyIsAsyncOnlyWhenTheCodeAwaits) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"return await f();", true},
        {"const x = await\n  g();\nreturn x;", true},
        {"return awaited;", false},
        {"return o.await;", false},
        {"return $await;", false},
        {"return 1;", false},
    };
    for (const auto& [code, async] : cases) {
        const std::string script = orinth::build_js_script(code, Json::object());
        EXPECT_EQ(script.find("const _orn_exec = async () => {") != std::string::npos, async) << code;
    }
}

// Code that is one block whose first line lost its indentation to trimming gets it back; any other
// shape comes back unchanged, so dedent treats it as it always did.
TEST(Dedent, FirstLineIndentFromTheSource) {
    struct Case {
        std::string code, indent, expected;
    };
    const std::vector<Case> cases = {
        {"with open(p) as f:\n          return json.load(f)", "      ",
         "      with open(p) as f:\n          return json.load(f)"},
        {"while True:\n\n        pass", "    ", "    while True:\n\n        pass"},
        // Later lines at the first line's depth, or shallower: as before.
        {"x = 1\n      return x", "      ", "x = 1\n      return x"},
        {"x = 1\n    return x", "      ", "x = 1\n    return x"},
        // One line, or code that followed the brace: as before.
        {"return 1", "      ", "return 1"},
        {"if a:\n   b", "", "if a:\n   b"},
    };
    for (const auto& c : cases) EXPECT_EQ(orinth::with_first_line_indent(c.code, c.indent), c.expected) << c.code;
    // What dedent then makes of the block: the body stays one level down.
    EXPECT_EQ(orinth::dedent(orinth::with_first_line_indent("for x in xs:\n        y(x)\n        z()", "    ")),
              "for x in xs:\n    y(x)\n    z()");
}

// Every line four spaces deeper: code as it stands in a node's body, its first line's indentation
// given back (with_first_line_indent).
std::string as_in_a_body(std::string_view code) {
    std::string out = "    ";
    for (char c : code) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

// Python code written as one block, through the real interpreter: a return inside a top-level
// block ends the code with its value; returns in functions, string text and code without such a
// return are left alone.
TEST(Runners, PythonReturnsInsideTopLevelBlocks) {
    struct Case {
        std::string name, code, expected;
    };
    const std::vector<Case> cases = {
        {"with", "with open('/dev/null') as f:\n    return {'read': f.read()}", R"({"read":""})"},
        // The first match, not the last: the loop ends at the return.
        {"for", "for x in [1, 5, 7, 9]:\n    if x > 4:\n        return x\nreturn -1", "5"},
        {"fall through", "for x in [1, 2]:\n    if x > 4:\n        return x\nreturn -1", "-1"},
        {"multi-line value", "try:\n    return [\n        1,\n        2]\nfinally:\n    print('', end='')", "[1,2]"},
        {"while", "n = 0\nwhile True:\n    n += 1\n    if n == 3:\n        return n", "3"},
        {"def untouched", "if True:\n    def f(v):\n        return v * 2\n    return f(21)", "42"},
        {"string text", "if True:\n    s = '''\n    return nothing'''\n    return s.strip()", R"("return nothing")"},
        // An `except Exception` in the code does not catch the early end.
        {"except", "try:\n    if True:\n        return 'early'\nexcept Exception:\n    pass\nreturn 'late'",
         R"("early")"},
    };
    for (const auto& c : cases) {
        auto value = guest(GuestLang::Python, as_in_a_body(c.code));
        ASSERT_TRUE(value) << c.name << ": " << value.error();
        EXPECT_EQ(orinth::write_json(*value), c.expected) << c.name;
    }
    // A traceback names the same script line for the code's second line with or without an early end.
    for (const std::string code : {"x = 1\nraise ValueError('at 2')", "if True:\n    raise ValueError('at 2')\n    return 1"}) {
        auto failed = guest(GuestLang::Python, as_in_a_body(code));
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find("line 9, in <module>"), std::string::npos) << failed.error();
    }
}

// A Promise (or any thenable) is awaited; its rejection and one that never settles are failures.
TEST(Runners, JavaScriptPromisesAreAwaited) {
    struct Case {
        std::string name, code, expected;
    };
    const std::vector<Case> resolved = {
        {"resolved", "return Promise.resolve({ a: 1 });", R"({"a":1})"},
        {"async function", "const f = async () => [1, 2];\nreturn f();", "[1,2]"},
        {"top-level await", "const v = await new Promise((r) => setTimeout(() => r(41), 5));\nreturn v + 1;", "42"},
        {"thenable", "return { then(ok) { ok('fine'); } };", R"("fine")"},
        {"resolves to nothing", "return Promise.resolve(undefined);", "null"},
        {"await without a return", "await null;", "null"},
    };
    for (const auto& c : resolved) {
        auto value = guest(GuestLang::JS, c.code);
        ASSERT_TRUE(value) << c.name << ": " << value.error();
        EXPECT_EQ(orinth::write_json(*value), c.expected) << c.name;
    }
    struct Failing {
        std::string name, code, detail;
    };
    const std::vector<Failing> failing = {
        {"rejected", "return Promise.reject(new Error('remote said no'));", "Error: remote said no"},
        {"thrown after await", "await null;\nthrow new TypeError('late');", "TypeError: late"},
        {"never settles", "return new Promise(() => {});", "The Promise the code returned never settled"},
    };
    for (const auto& c : failing) {
        auto failed = run([&]() { return orinth::run_guest(GuestLang::JS, c.code, Json::object(), orinth::GuestRun(engine())); });
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().kind, orinth::GuestFailureKind::Exited) << c.name;
        EXPECT_EQ(failed.error().headline, "node execution failed:");
        EXPECT_NE(failed.error().detail.find(c.detail), std::string::npos) << c.name << ": " << failed.error().detail;
    }
    // The rejection's stack names where in the code it came from.
    auto stacked = guest(GuestLang::JS, "const boom = async () => { throw new Error('deep'); };\nreturn boom();");
    ASSERT_FALSE(stacked);
    EXPECT_NE(stacked.error().find("    at boom ("), std::string::npos) << stacked.error();
    EXPECT_TRUE(child_pids().empty());
}

TEST(Runners, ResultsAndFailureMessages) {
    // Python code that returns a dictionary literal.
    auto dict = guest(GuestLang::Python, "return {'a': 1, 'b': [True, None]}");
    ASSERT_TRUE(dict) << dict.error();
    EXPECT_EQ(orinth::write_json(*dict), R"({"a":1,"b":[true,null]})");

    // Printing is not returning: the number and then null make two lines, not one JSON value.
    auto printed = guest(GuestLang::Python, "print(5)");
    ASSERT_FALSE(printed);
    EXPECT_TRUE(printed.error().starts_with("Python output is not valid JSON: ")) << printed.error();
    EXPECT_TRUE(printed.error().ends_with(" (output was: 5\nnull)")) << printed.error();

    auto raised = guest(GuestLang::Python, "raise ValueError('nope')");
    ASSERT_FALSE(raised);
    EXPECT_TRUE(raised.error().starts_with("Python execution failed:\nTraceback")) << raised.error();
    EXPECT_NE(raised.error().find("ValueError: nope\n"), std::string::npos) << raised.error();

    auto nothing = guest(GuestLang::Python, "x = 1");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is_null());

    // bun is not installed here, so JavaScript runs under node.
    ASSERT_FALSE(orinth::on_search_path("bun"));
    auto thrown = guest(GuestLang::JS, "throw new Error('bad js');");
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().starts_with("node execution failed:\n")) << thrown.error();
    EXPECT_NE(thrown.error().find("bad js"), std::string::npos);

    auto js_text = guest(GuestLang::JS, "console.log('extra'); return 1;");
    ASSERT_FALSE(js_text);
    EXPECT_TRUE(js_text.error().starts_with("JS output is not valid JSON: ")) << js_text.error();
    EXPECT_TRUE(js_text.error().ends_with(" (output was: extra\n1)")) << js_text.error();

    // Numbers keep the kind the interpreter prints: JavaScript writes 2.0 as 2.
    auto js_two = guest(GuestLang::JS, "return 2.0;");
    ASSERT_TRUE(js_two) << js_two.error();
    EXPECT_TRUE(js_two->is_number_unsigned());
    auto py_two = guest(GuestLang::Python, "return 2.0");
    ASSERT_TRUE(py_two) << py_two.error();
    EXPECT_TRUE(py_two->is_number_float());

    auto boom = guest(GuestLang::Shell, "echo partial; echo boom >&2; exit 3");
    EXPECT_EQ(message_of(boom), "Shell execution failed:\nboom");

    auto shell = guest(GuestLang::Shell, "echo '  hi  '; echo warn >&2", Json::object({{"$ignored", 1}}));
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ(orinth::write_json(*shell), R"({"exit_code":0,"stderr":"warn","stdout":"hi"})");
    EXPECT_TRUE((*shell)["exit_code"].is_number_unsigned());

    // Output that is not UTF-8 is decoded with replacement characters.
    auto bytes = guest(GuestLang::Shell, "printf 'a\\377b'");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ((*bytes)["stdout"], "a\xEF\xBF\xBD" "b");

    auto text = guest(GuestLang::Text, "hello");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, Json("hello"));
    auto text_gen = guest(GuestLang::TextGen, "  spaced  ");
    ASSERT_TRUE(text_gen);
    EXPECT_EQ(*text_gen, Json("  spaced  "));

    EXPECT_EQ(message_of(guest(GuestLang::SQL, "select 1")), "Runner for SQL is not yet implemented");
    EXPECT_EQ(message_of(guest(GuestLang::Rust, "fn main(){}")), "Runner for Rust is not yet implemented");
    EXPECT_EQ(message_of(guest(GuestLang::Wasm, "")), "Runner for Wasm is not yet implemented");
    EXPECT_TRUE(child_pids().empty());
}

TEST(Runners, SpawnFailuresNameTheRuntime) {
    ScopedConfig path([](orinth::EngineConfig& c) { c.host_environment.path = "/nonexistent-orinth-dir"; });
    EXPECT_EQ(message_of(guest(GuestLang::Python, "return 1")),
              "Failed to spawn Python: No such file or directory");
    EXPECT_EQ(message_of(guest(GuestLang::JS, "return 1;")), "Failed to spawn node: No such file or directory");
    EXPECT_EQ(message_of(guest(GuestLang::Shell, "true")), "Failed to spawn shell: No such file or directory");
    EXPECT_FALSE(orinth::on_search_path("bash"));
}

// A repair of some code in `language`, named as node execution names it.
orinth::RepairRequest repair_of(GuestLang language) {
    return {.intent = "i", .language = language, .language_label = orinth::language_label(language),
            .code = "code", .failure = "$x > 0", .actual_output = Json(1)};
}

// Every row of the language table: its interpreter is found on the search path, its command lines
// carry the script as intended, its label names the language in a repair prompt, and a failing
// guest's message and kind come from the row.
TEST(Runners, LanguageTable) {
    struct Row {
        GuestLang language;
        const char* program;
        std::vector<std::string> inline_args;
        std::vector<std::string> stdin_args;
        const char* label;
        const char* failing_code;
        const char* failure_headline;
    };
    const std::vector<Row> rows = {
        {GuestLang::Python, "python", {"-c"}, {"-c", "import sys;exec(compile(sys.stdin.buffer.read(),'<string>','exec'))"},
         "Python", "raise ValueError('nope')", "Python execution failed:"},
        {GuestLang::JS, "node", {"-e"}, {"-"}, "JavaScript", "throw new Error('nope');", "node execution failed:"},
        {GuestLang::Shell, "bash", {"-c"}, {"-s"}, "Shell", "echo nope >&2; exit 4", "Shell execution failed:"},
    };
    ASSERT_EQ(orinth::guest_languages().size(), rows.size());
    for (const Row& expected : rows) {
        SCOPED_TRACE(std::string(expected.language.name()));
        const orinth::GuestLanguage* row = orinth::guest_language(expected.language);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->language, expected.language);
        const orinth::Interpreter interpreter = orinth::interpreter_for(*row);
        EXPECT_EQ(interpreter.program, expected.program);
        EXPECT_TRUE(orinth::on_search_path(interpreter.program));
        EXPECT_EQ(interpreter.inline_args, expected.inline_args);
        EXPECT_EQ(interpreter.stdin_args, expected.stdin_args);
        EXPECT_EQ(row->prompt_label, expected.label);
        const std::string prompt = orinth::heal_prompt(repair_of(expected.language));
        EXPECT_NE(prompt.find(std::string("\nLanguage: ") + expected.label + "\n"), std::string::npos) << prompt;
        EXPECT_NE(prompt.find(std::string("Return ONLY the corrected ") + expected.label + " code."), std::string::npos);

        auto failed = run([&]() { return orinth::run_guest(expected.language, expected.failing_code, Json::object(), orinth::GuestRun(engine())); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, orinth::GuestFailureKind::Exited);
        EXPECT_EQ(failed.error().headline, expected.failure_headline);
        EXPECT_NE(failed.error().detail.find("nope"), std::string::npos) << failed.error().detail;
        EXPECT_EQ(failed.error().message(), failed.error().headline + "\n" + failed.error().detail);
    }
    // Languages that start no process have no row, and a prompt names them as they are.
    for (GuestLang other : {GuestLang::Text, GuestLang::TextGen, GuestLang::SQL, GuestLang::Rust, GuestLang::Wasm}) {
        EXPECT_EQ(orinth::guest_language(other), nullptr);
        const std::string prompt = orinth::heal_prompt(repair_of(other));
        EXPECT_NE(prompt.find("\nLanguage: " + std::string(other.name()) + "\n"), std::string::npos) << prompt;
    }
}

// The interpreter is looked up again when the search path changes, and only then: bun put in
// front of the path takes JavaScript over; without it node runs it again.
TEST(Runners, InterpreterFollowsTheSearchPath) {
    const orinth::GuestLanguage& js = *orinth::guest_language(GuestLang::JS);
    ASSERT_EQ(orinth::interpreter_for(js).program, "node");
    // Where guests, users of their own, may run it: not in /tmp (theirs is empty), open to others.
    char folder[] = "/var/tmp/orinth-bun-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ASSERT_EQ(::chmod(folder, 0755), 0);
    const std::string bun = std::string(folder) + "/bun";
    {
        std::ofstream script(bun);
        script << "#!/bin/sh\necho 7\n";
    }
    ASSERT_EQ(::chmod(bun.c_str(), 0755), 0);
    {
        ScopedConfig path([&](orinth::EngineConfig& c) {
            c.host_environment.path = std::string(folder) + ":" + c.host_environment.path.value_or("");
        });
        const orinth::Interpreter found = orinth::interpreter_for(js);
        EXPECT_EQ(found.program, "bun");
        EXPECT_EQ(found.stdin_args, (std::vector<std::string>{"run", "-"}));
        // The stand-in bun answers 7 whatever the script: the node ran under it.
        auto seven = guest(GuestLang::JS, "return 1;");
        ASSERT_TRUE(seven) << seven.error();
        EXPECT_EQ(*seven, Json(7u));
    }
    EXPECT_EQ(orinth::interpreter_for(js).program, "node");
    ::unlink(bun.c_str());
    ::rmdir(folder);
}

// Each way a guest can fail has its own kind, and the message keeps its form.
TEST(Runners, FailureKinds) {
    using orinth::GuestFailureKind;
    struct Case {
        GuestLang language;
        std::string code;
        Json inputs;
        GuestFailureKind kind;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {GuestLang::Python, std::string("return 1\0", 9), Json::object(), GuestFailureKind::Refused,
         "Guest code contains a NUL byte"},
        {GuestLang::Shell, "true", Json::object({{"$a", std::string("x\0y", 3)}}), GuestFailureKind::Refused,
         "Shell input $a cannot be passed: "},
        {GuestLang::SQL, "select 1", Json::object(), GuestFailureKind::NotImplemented, "Runner for SQL is not yet implemented"},
        {GuestLang::Python, "print('x')\nreturn 1", Json::object(), GuestFailureKind::BadOutput,
         "Python output is not valid JSON: "},
        {GuestLang::Python, "import sys\nsys.exit(3)", Json::object(), GuestFailureKind::Exited,
         "Python execution failed:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto failed = run([&]() { return orinth::run_guest(c.language, c.code, c.inputs, orinth::GuestRun(engine())); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, c.kind);
        EXPECT_TRUE(failed.error().message().starts_with(c.message_start)) << failed.error().message();
    }
    ScopedConfig path([](orinth::EngineConfig& c) { c.host_environment.path = "/nonexistent-orinth-dir"; });
    auto unstarted = run([&]() { return orinth::run_guest(GuestLang::Python, "return 1", Json::object(), orinth::GuestRun(engine())); });
    ASSERT_FALSE(unstarted);
    EXPECT_EQ(unstarted.error().kind, GuestFailureKind::Spawn);
}

// Every string a ledger may hold reaches the guest as exactly that value: data can never close
// the literal it is injected into.
TEST(Runners, InjectedInputsReachTheGuestUnchanged) {
    const std::vector<Json> values = {
        "'''",
        "ends with a backslash\\",
        "\\",
        "'",
        "''''''",
        "x''');import os;os._exit(7)#",
        "back`quote",
        "`; process.exit(7); `",
        "${x}",
        "${process.exit(7)}",
        "$${{}}",
        "\"double\" and 'single'",
        "line one\nline two\r\nline three\ttab",
        "\\u0027 written out",
        "\\`",
        "h\xC3\xA9llo \xE2\x98\x83 \xF0\x9D\x84\x9E \xE2\x80\xA8 separator",
        std::string("nul\0byte", 8),
        Json::object({{"k'''`${}", "v\\"}, {"list", Json::array({"'", "`", 1.5, -3, nullptr, true})}}),
        1.25,
        -7,
    };
    for (const auto& value : values) {
        Json inputs = Json::object();
        inputs["$v"] = value;
        auto python = guest(GuestLang::Python, "return $v", inputs);
        ASSERT_TRUE(python) << orinth::write_json(value) << ": " << python.error();
        EXPECT_TRUE(orinth::json_equal(*python, value))
            << orinth::write_json(value) << " came back as " << orinth::write_json(*python);
        auto js = guest(GuestLang::JS, "return $v;", inputs);
        ASSERT_TRUE(js) << orinth::write_json(value) << ": " << js.error();
        if (value.is_number_float())  // JavaScript has one number kind
            EXPECT_EQ(js->get<double>(), value.get<double>());
        else
            EXPECT_TRUE(orinth::json_equal(*js, value))
                << orinth::write_json(value) << " came back as " << orinth::write_json(*js);
    }
}

// The shell reads an input by its address: references become the input's variable, and only
// where the text after the name cannot continue a shell variable name.
TEST(Scripts, ShellReferencesToInputsAreRewritten) {
    const Json inputs = Json::object({{"$s", 1}, {"$src", 2}, {"$0x1f", 3}});
    const struct {
        const char* code;
        const char* rewritten;
    } cases[] = {
        {"echo $s", "echo $_orn_s"},
        {"echo \"$s\"x", "echo \"$_orn_s\"x"},
        {"echo ${s} ${s:-none} ${#s} ${s//a/b}", "echo ${_orn_s} ${_orn_s:-none} ${#_orn_s} ${_orn_s//a/b}"},
        // The longest input wins; a name that goes on is another variable.
        {"echo $src $sx $s_1 $s.txt $s-1", "echo $_orn_src $sx $s_1 $_orn_s.txt $_orn_s-1"},
        {"echo $0x1f $0", "echo $_orn_0x1f $0"},
        // "$$" is the shell's process id; an escaped "$" is a plain dollar sign.
        {"echo $$s \\$s \\\\$s", "echo $$s \\$s \\\\$_orn_s"},
        {"echo $S $", "echo $S $"},
        {"s=2; echo $s", "s=2; echo $_orn_s"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(orinth::rewrite_shell_references(c.code, inputs), c.rewritten) << c.code;
    EXPECT_EQ(orinth::rewrite_shell_references("echo $s", Json::object()), "echo $s");
}

// Each input reaches a shell node as the variable its address names: a string as its text, any
// other value as compact JSON, and the text is data — never code, never split or globbed.
TEST(Runners, ShellInputsArriveAsEnvironmentVariables) {
    const std::string planted = temporary_file("orinth-shell-input");
    ASSERT_FALSE(planted.empty());
    std::remove(planted.c_str());
    const struct {
        const char* name;
        Json value;
        std::string shown;  // what printf '[%s]' prints
    } cases[] = {
        {"a string", "Ada Lovelace", "Ada Lovelace"},
        {"an empty string", "", ""},
        {"an integer", 42, "42"},
        {"a float", 2.5, "2.5"},
        {"a negative number", -7, "-7"},
        {"true", true, "true"},
        {"null", nullptr, "null"},
        {"an object", Json::object({{"b", Json::array({1, "x"})}, {"a", nullptr}}), R"({"a":null,"b":[1,"x"]})"},
        {"a list of texts", Json::array({"it's", "\"q\""}), R"(["it's","\"q\""])"},
        {"quotes and newlines", "it's \"quoted\"\nsecond line\n\tthird", "it's \"quoted\"\nsecond line\n\tthird"},
        {"shell syntax", "$(touch " + planted + ") `touch " + planted + "` ; * $HOME",
         "$(touch " + planted + ") `touch " + planted + "` ; * $HOME"},
        {"non-ASCII", "h\xC3\xA9llo \xE2\x98\x83", "h\xC3\xA9llo \xE2\x98\x83"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = guest(GuestLang::Shell, "printf '[%s]' \"$v\"; printf '<%s>' $n", Json::object({{"$v", c.value}, {"$n", 5}}));
        ASSERT_TRUE(shell) << shell.error();
        EXPECT_EQ((*shell)["stdout"], "[" + c.shown + "]<5>");
    }
    EXPECT_NE(::access(planted.c_str(), F_OK), 0) << "text of an input ran as a command";
    // Read as $src, not as $s followed by "rc".
    auto longer = guest(GuestLang::Shell, "echo \"$s|$src|${s}rc\"", Json::object({{"$s", "short"}, {"$src", "long"}}));
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_EQ((*longer)["stdout"], "short|long|shortrc");
    EXPECT_TRUE(child_pids().empty());
}

// An input can never stand in for a variable the launcher, the sandbox or the interpreter reads:
// it only ever becomes a variable of its own namespace.
TEST(Runners, ShellInputsNeverReplaceTheGuestsOwnVariables) {
    const std::string sourced = temporary_file("orinth-bash-env");
    const std::string ran = sourced + ".ran";
    ASSERT_FALSE(sourced.empty());
    std::ofstream(sourced) << "touch " << ran << "\n";
    ScopedEnv leak("_orn_leak", "from the engine");
    const Json inputs = Json::object({{"$PATH", "/nonexistent-orinth"},
                                      {"$HOME", "/nonexistent-home"},
                                      {"$TMPDIR", "/nonexistent-tmp"},
                                      {"$LD_PRELOAD", "/nonexistent-preload.so"},
                                      {"$BASH_ENV", sourced}});
    const std::string code =
        "printenv PATH; printenv HOME; printenv TMPDIR || echo no-tmpdir; printenv LD_PRELOAD || echo no-preload; "
        "printenv BASH_ENV || echo no-bash-env; printenv _orn_leak || echo no-leak; echo \"$PATH $HOME\"";
    struct Level {
        const char* name;
        std::optional<orinth::sandbox::LevelIndex> level;
    };
    for (const Level& at : {Level{"unconfined", std::nullopt}, Level{"l0", orinth::sandbox::LevelIndex{0}}}) {
        SCOPED_TRACE(at.name);
        auto shell = run([&]() {
            return orinth::execute_guest(GuestLang::Shell, code, inputs, orinth::GuestRun(engine(), at.level));
        });
        ASSERT_TRUE(shell) << shell.error();
        std::vector<std::string> lines;
        std::istringstream out((*shell)["stdout"].get<std::string>());
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 7u) << (*shell)["stdout"];
        EXPECT_EQ(lines[0], std::getenv("PATH"));
        EXPECT_NE(lines[1], "/nonexistent-home");
        if (at.level) {
            EXPECT_TRUE(lines[1].find("orinth-scratch-") != std::string::npos) << lines[1];
            EXPECT_EQ(lines[2], lines[1]) << "TMPDIR is the scratch folder";
        } else {
            EXPECT_EQ(lines[1], std::getenv("HOME"));
            EXPECT_NE(lines[2], "/nonexistent-tmp");
        }
        EXPECT_EQ(lines[3], "no-preload");
        EXPECT_EQ(lines[4], "no-bash-env");
        EXPECT_EQ(lines[5], "no-leak");
        EXPECT_EQ(lines[6], "/nonexistent-orinth /nonexistent-home") << "the code still reads its inputs";
    }
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "an input named $BASH_ENV made bash source a file";
    std::remove(ran.c_str());
    std::remove(sourced.c_str());
}

// An input a shell cannot receive ends the node before any process starts, naming the input.
TEST(Runners, ShellInputsThatCannotBePassedAreRefused) {
    const std::string fits(orinth::max_environment_entry - std::string("_orn_big=").size(), 'x');
    const struct {
        const char* name;
        Json inputs;
        std::string result;  // the error message, or the standard output when the node runs
        bool runs;
    } cases[] = {
        {"a NUL byte", Json::object({{"$ok", 1}, {"$t", std::string("a\0b", 3)}}),
         "Shell input $t cannot be passed: its text holds a NUL byte, which an environment variable cannot carry",
         false},
        {"a NUL byte inside JSON is escaped", Json::object({{"$t", Json::array({std::string("a\0b", 3)})}}),
         R"(0 ["a\u0000b"])", true},
        {"the longest entry", Json::object({{"$big", fits}}), std::to_string(fits.size()), true},
        {"one byte more", Json::object({{"$big", fits + "x"}}),
         "Shell input $big cannot be passed: its value is " + std::to_string(fits.size() + 1) +
             " bytes, more than an environment variable can carry (" + std::to_string(fits.size()) + " here)",
         false},
        {"not a variable name", Json::object({{"$a-b", 1}}),
         "Shell input $a-b cannot be passed: _orn_a-b is not a shell variable name", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = guest(GuestLang::Shell, "printf '%s %s' \"${#big}\" \"$t\"", c.inputs);
        if (c.runs) {
            ASSERT_TRUE(shell) << shell.error();
            EXPECT_EQ((*shell)["stdout"], c.result);
        } else {
            EXPECT_EQ(message_of(shell), c.result);
        }
    }
    EXPECT_TRUE(child_pids().empty());
}

// What a guest that ran to its end wrote on standard error comes back with its result, whole.
TEST(Runners, StandardErrorOfASuccessfulGuest) {
    const struct {
        GuestLang language;
        const char* code;
        const char* err;
    } cases[] = {
        {GuestLang::Python, "import sys\nsys.stderr.write('note: 1\\n  two\\n')\nreturn 1", "note: 1\n  two\n"},
        {GuestLang::JS, "console.error('careful'); return 1;", "careful\n"},
        {GuestLang::Shell, "echo out; echo '  warn  ' >&2", "  warn  \n"},
        {GuestLang::Python, "return 1", ""},
        {GuestLang::Text, "hello", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto output = run([&]() { return orinth::run_guest(c.language, c.code, Json::object(), orinth::GuestRun(engine())); });
        ASSERT_TRUE(output) << output.error().message();
        EXPECT_EQ(output->stderr_text, c.err);
    }
}

TEST(Runners, LargeScriptsGoThroughStandardInput) {
    // 10 MB of varied text, quotes and non-ASCII included.
    std::string big;
    const std::string pattern = "abc'''\\`${}\"\n\xC3\xA9\xE2\x98\x83 0123456789";
    while (big.size() < 10'000'000) big += pattern;
    Json inputs = Json::object();
    inputs["$big"] = big;
    auto python = guest(GuestLang::Python, "return $big", inputs);
    ASSERT_TRUE(python) << python.error().substr(0, 500);
    ASSERT_TRUE(python->is_string());
    EXPECT_EQ(python->get_ref<const std::string&>().size(), big.size());
    EXPECT_TRUE(*python == Json(big));

    Json medium = Json::object();
    medium["$m"] = std::string(300'000, 'm') + "'''`${x}\\";
    auto js = guest(GuestLang::JS, "return $m.length;", medium);
    ASSERT_TRUE(js) << js.error().substr(0, 500);
    EXPECT_GT(js->get<std::int64_t>(), 200'000);

    std::string shell = "x=" + std::string(150'000, 'a') + "\necho ${#x}";
    auto long_shell = guest(GuestLang::Shell, shell);
    ASSERT_TRUE(long_shell) << long_shell.error().substr(0, 500);
    EXPECT_EQ((*long_shell)["stdout"], "150000");

    // Just below the limit the script still goes as an argument, and works the same.
    Json small = Json::object();
    small["$s"] = std::string(orinth::max_script_argument - 400, 'q');
    auto below = guest(GuestLang::Python, "return len($s)", small);
    ASSERT_TRUE(below) << below.error();
    EXPECT_EQ(below->get<std::size_t>(), orinth::max_script_argument - 400);
    EXPECT_TRUE(child_pids().empty());
}

TEST(GuestTimeout, KillsTheWholeProcessGroup) {
    const std::string pid_file = temporary_file("orinth-timeout");
    ASSERT_FALSE(pid_file.empty());
    {
        // Long enough for a slow interpreter start on a busy machine.
        ScopedConfig limit([](orinth::EngineConfig& c) { c.guest_timeout_seconds = 3; });
        // The guest starts a grandchild that would outlive it, records its pid, then hangs.
        const std::string code =
            "import subprocess, time\n"
            "p = subprocess.Popen(['sleep', '60'])\n"
            "open('" + pid_file + "', 'w').write(str(p.pid))\n"
            "time.sleep(60)\n";
        EXPECT_EQ(message_of(guest(GuestLang::Python, code)), "Python execution failed:\ntimed out after 3 s");
        // A guest that finishes in time is not affected.
        auto quick = guest(GuestLang::Python, "return 42");
        ASSERT_TRUE(quick) << quick.error();
        EXPECT_EQ(*quick, Json(42));
    }
    int grandchild = recorded_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_soon(grandchild)) << "the guest's own child survived the time limit";

    ScopedConfig limit([](orinth::EngineConfig& c) { c.guest_timeout_seconds = 1; });
    EXPECT_EQ(message_of(guest(GuestLang::Shell, "sleep 60 & sleep 60")), "Shell execution failed:\ntimed out after 1 s");
    EXPECT_EQ(message_of(guest(GuestLang::JS, "while (true) {}")), "node execution failed:\ntimed out after 1 s");
    EXPECT_TRUE(child_pids().empty());
}

TEST(Children, ABackgroundChildNeitherHoldsUpItsGuestNorOutlivesIt) {
    const std::string pid_file = temporary_file("orinth-background");
    ASSERT_FALSE(pid_file.empty());
    // No time limit: the background child inherits the output pipe and would keep it open.
    const std::string code =
        "import subprocess\n"
        "p = subprocess.Popen(['sleep', '120'])\n"
        "open('" + pid_file + "', 'w').write(str(p.pid))\n"
        "return 'started'\n";
    auto started = std::chrono::steady_clock::now();
    auto result = guest(GuestLang::Python, code);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json("started"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    int background = recorded_pid(pid_file);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(ends_soon(background)) << "the guest's background child outlived it";
    auto shell = guest(GuestLang::Shell, "sleep 120 & echo started");
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_EQ((*shell)["stdout"], Json("started"));
}

TEST(Children, AnAbandonedRunKillsAndReapsItsChild) {
    {
        asio::io_context io(2);
        auto code = std::string("sleep 60");
        asio::co_spawn(io, orinth::execute_guest(GuestLang::Shell, code, Json::object(), orinth::GuestRun(engine())), asio::detached);
        std::thread worker([&] { io.run(); });
        // A loaded machine (the sanitizers, parallel suites) may take a while to start the guest.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (descendants_now().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool started = !descendants_now().empty();
        io.stop();
        worker.join();
        ASSERT_TRUE(started);
        // Destroying the runtime destroys the waiting coroutine, which must take its child along.
    }
    EXPECT_TRUE(child_pids().empty());
}

TEST(Children, ConcurrentRunsEachGetTheirOwnOutput) {
    auto results = run([]() -> asio::awaitable<std::vector<Result<Json>>> {
        std::vector<Result<Json>> out;
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        Json a = Json::object({{"$n", 1}});
        Json b = Json::object({{"$n", 2}});
        std::string code_a = "import time\ntime.sleep(0.2)\nreturn $n * 10";
        std::string code_b = code_a;
        auto [ra, rb] = co_await (orinth::execute_guest(GuestLang::Python, code_a, a, orinth::GuestRun(engine())) &&
                                  orinth::execute_guest(GuestLang::Python, code_b, b, orinth::GuestRun(engine())));
        (void)ex;
        out.push_back(std::move(ra));
        out.push_back(std::move(rb));
        co_return out;
    });
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(*results[0], Json(10));
    EXPECT_EQ(*results[1], Json(20));
}

// The event queue can wake a wait for a descriptor that is not ready: an event gathered just before
// its descriptor was closed, or one of a socket closed while another reference to its file was still
// open (as a child being started holds one for a moment), is handed to whichever descriptor the
// runtime has given that registration to meanwhile. Such a wake-up on a guest's exit watch must not
// count as its exit. Here sockets are closed while a copy of each stays open, the guest's watches
// take over their registrations, and the sockets then receive data.
TEST(Children, AWakeUpThatIsNotTheExitLeavesTheGuestRunning) {
    std::vector<int> kept;
    std::vector<asio::ip::udp::endpoint> addresses;
    auto result = run([&]() -> asio::awaitable<Result<Json>> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        std::vector<asio::ip::udp::socket> sockets;
        for (int i = 0; i < 8; ++i) {
            sockets.emplace_back(executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
            addresses.push_back(sockets.back().local_endpoint());
            kept.push_back(::dup(sockets.back().native_handle()));
        }
        sockets.clear();
        asio::steady_timer later(executor, std::chrono::milliseconds(300));
        auto poke = [&]() -> asio::awaitable<void> {
            co_await later.async_wait(asio::use_awaitable);
            asio::ip::udp::socket sender(executor, asio::ip::udp::v4());
            for (const auto& address : addresses) sender.send_to(asio::buffer("x", 1), address);
        };
        std::string code = "sleep 1; echo done";
        co_return co_await (orinth::execute_guest(GuestLang::Shell, code, Json::object(), orinth::GuestRun(engine())) && poke());
    });
    for (int fd : kept) ::close(fd);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["stdout"], Json("done"));
}

TEST(Utf8, LossyDecodingReplacesMaximalInvalidSequences) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                        // a truncated sequence is one replacement
        {"\xE2\x82x", r + "x"},
        {"\xED\xA0\x80", r + r + r},            // a surrogate is not UTF-8
        {"\xC0\xAF", r + r},                    // overlong
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", r + r + r + r},    // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orinth::decode_utf8_lossy(c.in), c.out);
        EXPECT_EQ(orinth::is_valid_utf8(c.in), c.in == c.out);
    }
    EXPECT_EQ(orinth::trim_white_space("\xE2\x80\x83 \n x \xC2\xA0\t"), "x");
    EXPECT_EQ(orinth::trim_white_space(" \n "), "");
}

}  // namespace
