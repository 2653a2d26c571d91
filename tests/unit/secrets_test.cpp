// Secrets: the redactor's forms and search, reading the store, and what a node's "_secrets" and
// "_egress" resolve to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/analysis/egress_rules.hpp"
#include "kernel/executor/node_access.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/secrets/redactor.hpp"
#include "kernel/secrets/secret_store.hpp"

namespace {

using namespace orinth;

// Follows secret values from where they are read to where they must not appear. A store merges
// file lines with prefixed environment variables and builds a redactor from the values; the
// redactor replaces a value, plain or encoded, with a marker carrying its name. The last test
// parses small programs and asks what secrets and egress rules a node gets at a given level. This
// encoder produces the base64 inputs for the redactor without using the code under test, and the
// environment helper feeds the store tests.
std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing i + 2 < size() rather than subtracting from the unsigned size keeps inputs of 0 or 1
    // byte from wrapping around.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte above 0x7F could be negative as a char and spill sign bits
        // over its neighbours.
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    // One leftover byte has 8 bits, which fill two characters and need two pad signs. Two leftover
    // bytes have 16 bits, which fill three characters and need one.
    if (i + 1 == bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        for (int shift : {18, 12, 6}) out += alphabet[(n >> shift) & 63];
        out += "=";
    }
    return out;
}

// Must stay above the redactor, which copies it during initialisation in definition order. Its
// slash, plus, space, ampersand and equals sign change under URL encoding, and the space separates
// the percent form (%20) from the form encoding (+).
const std::string token = "ghp_S3cr3t/Value+With Space&=";
const Redactor redactor(std::vector<Redactor::Secret>{{"TOKEN", token}, {"HOOK", "https://hooks.example/T0/B1"}});

// The token has 29 bytes, so 22 windows are tried. Percent-encoded text left in place is caught as
// well, because its first 10 characters stay plain; base64 text is not, hence the extra check in
// the test.
bool leaks(const std::string& text) {
    // Any run of 8 bytes of the token, plainly, would be a leak.
    for (std::size_t i = 0; i + 8 <= token.size(); ++i)
        if (text.find(token.substr(i, 8)) != std::string::npos) return true;
    return false;
}

TEST(Redactor, EveryFormOfASecretIsReplaced) {
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain", "key=" + token + "!"},
        {"twice, back to back", token + token},
        {"base64 of the value", base64(token)},
        {"base64 at the second alignment", base64("a" + token + "tail")},
        {"base64 at the third alignment (basic auth)", "Authorization: Basic " + base64("ab:" + token)},
        {"percent-encoded", "q=ghp_S3cr3t%2FValue%2BWith%20Space%26%3D"},
        {"percent-encoded, lower case", "q=ghp_S3cr3t%2fValue%2bWith%20Space%26%3d"},
        {"form-encoded", "q=ghp_S3cr3t%2FValue%2BWith+Space%26%3D"},
    };
    for (const auto& c : cases) {
        // redact() edits its argument in place and returns whether it replaced anything, so each
        // row is copied first.
        std::string text = c.text;
        EXPECT_TRUE(redactor.redact(text)) << c.name;
        EXPECT_NE(text.find("[secret:TOKEN]"), std::string::npos) << c.name << ": " << text;
        EXPECT_FALSE(leaks(text)) << c.name << ": " << text;
        // The base64 core of the value at its alignment is gone too.
        if (c.name.starts_with("base64")) {
            // Characters 4 to 15 encode bytes 3 to 11 of the token, clear of the ends where
            // neighbouring bytes could alter the encoding.
            EXPECT_EQ(text.find(base64(token).substr(4, 12)), std::string::npos) << c.name;
        }
    }
}

TEST(Redactor, LeavesOtherTextAloneAndPrefersTheLongestForm) {
    // The first 15 bytes of the token are here, yet nothing is replaced: a pattern matches as a
    // whole or not at all.
    std::string ordinary = "ghp_S3cr3t/Valu is almost the token but not quite; hooks.example/T0";
    std::string copy = ordinary;
    EXPECT_FALSE(redactor.redact(copy));
    EXPECT_EQ(copy, ordinary);

    // The percent-encoded URL and the token inside a longer secret: the longest match at a start wins.
    const Redactor nested(std::vector<Redactor::Secret>{{"SHORT", "abcdefgh"}, {"LONG", "abcdefgh-and-more"}});
    // Both patterns match at offset 2. If the shorter one won, "-and-more" would remain in the
    // output.
    std::string text = "x abcdefgh-and-more y abcdefgh z";
    EXPECT_TRUE(nested.redact(text));
    EXPECT_EQ(text, "x [secret:LONG] y [secret:SHORT] z");

    std::string empty;
    EXPECT_FALSE(redactor.redact(empty));
    // Values shorter than the minimum are never patterns.
    const Redactor tiny(std::vector<Redactor::Secret>{{"PIN", "1234"}});
    // The constructor drops a short value silently, whereas SecretStore::parse refuses it with an
    // error.
    EXPECT_TRUE(tiny.empty());
}

TEST(Redactor, JsonStringsAndMemberNames) {
    Json value = Json::parse(R"({"a": ["x", {"deep": "https://hooks.example/T0/B1?"}], "n": 5})");
    // A secret used as a member name must be renamed too, so the old key disappears and the marker
    // becomes the key.
    value[token] = "named by the secret";
    redactor.redact(value);
    EXPECT_EQ(value["a"][1]["deep"], "[secret:HOOK]?");
    EXPECT_EQ(value["n"], 5);
    EXPECT_TRUE(value.contains("[secret:TOKEN]"));
    EXPECT_FALSE(value.contains(token));
}

// Builds an envp-style array ending in a null pointer. The pointers refer into the strings of
// entries, so both vectors must outlive the use and entries must not change meanwhile. The
// pointers vector must arrive empty, since it is appended to.
char** environment(std::vector<std::string>& entries, std::vector<char*>& pointers) {
    for (auto& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

TEST(SecretStore, ReadsFileLinesAndVariables) {
    std::vector<std::string> env = {"PATH=/bin", "ORINTH_SECRET_SLACK_URL=https://hooks.example/x",
                                    "ORINTH_SECRET_GITHUB_TOKEN=from-the-variable"};
    std::vector<char*> pointers;
    // The file text mixes a comment, a blank line, spaces around the equals sign, quotes and a
    // CRLF ending; none of these may end up in a name or value.
    auto store = SecretStore::parse("# comment\n\nGITHUB_TOKEN=from-the-file\nQUOTED = \"quoted value\"\r\n",
                                    "secrets", environment(env, pointers));
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->names(), (std::vector<std::string>{"GITHUB_TOKEN", "QUOTED", "SLACK_URL"}));
    // The name is set in both places, and the variable wins over the file.
    EXPECT_EQ(*store->find("GITHUB_TOKEN"), "from-the-variable");
    EXPECT_EQ(*store->find("QUOTED"), "quoted value");
    // PATH is in the environment but lacks the ORINTH_SECRET_ prefix, so it is not taken as a
    // secret.
    EXPECT_EQ(store->find("PATH"), nullptr);
    std::string text = "quoted value";
    EXPECT_TRUE(store->redactor().redact(text));
}

TEST(SecretStore, RefusesWhatCannotBeASecret) {
    struct Case {
        std::string file;
        std::string variable;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"NAME value-without-equals\n", "", "secrets line 1: expected NAME=value"},
        {"\nSHORT=1234567\n", "", "secrets line 2: secret SHORT is 7 bytes long"},
        {"1BAD=abcdefghij\n", "", "is not a variable name"},
        {"PATH=/usr/bin:/bin\n", "", "PATH is set by the engine"},
        {"LD_PRELOAD=/tmp/evil.so\n", "", "starts with LD_"},
        {"", "ORINTH_SECRET_HTTPS_PROXY=http://elsewhere:1", "ORINTH_SECRET_HTTPS_PROXY: HTTPS_PROXY is set by the engine"},
        {"", "ORINTH_SECRET_PIN=1234", "ORINTH_SECRET_PIN: secret PIN is 4 bytes long"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env;
        if (!c.variable.empty()) env.push_back(c.variable);
        std::vector<char*> pointers;
        auto store = SecretStore::parse(c.file, "secrets", environment(env, pointers));
        ASSERT_FALSE(store) << c.file << c.variable;
        // A substring search, because some rows give just the middle of the message.
        EXPECT_NE(store.error().find(c.error), std::string::npos) << store.error();
    }
}

TEST(SecretStore, AFileOthersMayReadIsRefused) {
    // A writable array, since mkstemp overwrites the X characters with the name it picks.
    char path[] = "/tmp/orinth-secrets-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string line = "API_KEY=abcdefghijkl\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    char* none[] = {nullptr};
    // Read permission for others is refused, and so is group write (0620), with the same message.
    // Group read alone (0640) is accepted below.
    for (mode_t mode : {0644, 0604, 0620}) {
        ::chmod(path, mode);
        auto store = SecretStore::load(path, none);
        ASSERT_FALSE(store) << mode;
        EXPECT_NE(store.error().find("others may read it"), std::string::npos) << store.error();
    }
    ::chmod(path, 0640);
    auto store = SecretStore::load(path, none);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*store->find("API_KEY"), "abcdefghijkl");
    ::unlink(path);
    // A missing file is an error, not an empty store.
    EXPECT_FALSE(SecretStore::load(path, none));
}

// Returns a reference into the program, which must outlive it. A program without a root or block,
// or whose first block is another kind, throws here instead of giving a wrong node.
const ActionNode& only_node(const OrinthProgram& program) {
    return std::get<ActionNode>(program.roots.at(0).blocks.at(0));
}

TEST(NodeAccess, SecretsAndEgressOfANode) {
    std::vector<std::string> env = {"ORINTH_SECRET_GITHUB_TOKEN=ghp_0123456789"};
    std::vector<char*> pointers;
    auto store = SecretStore::parse("", "", environment(env, pointers));
    ASSERT_TRUE(store);
    struct Case {
        std::string meta;
        SafetyLevel level;
        EgressMode mode;
        std::string want;  // the error's start, or "secrets=N egress=TEXT|none"
    };
    // Naming secrets below L3 is an error, while _egress at L2 is just ignored. In strict mode an
    // L3 node that declares no hosts gets "nothing", an empty rule list, but an L4 node gets
    // "none", no rule list at all. A malformed host pattern is an error even at L4.
    const std::vector<Case> cases = {
        {R"(_secrets: "GITHUB_TOKEN")", SafetyLevel::L3NetEgress, EgressMode::Declared, "secrets=1 egress=none"},
        {R"(_secrets: "GITHUB_TOKEN, SLACK_URL")", SafetyLevel::L3NetEgress, EgressMode::Declared,
         "node 0x01 names secret SLACK_URL, which this server does not have"},
        {R"(_secrets: "GITHUB_TOKEN")", SafetyLevel::L2StateMod, EgressMode::Declared,
         "node 0x01 names secrets but runs at L2 (State-Mod)"},
        {R"(_egress: "API.github.com, *.githubusercontent.com:443")", SafetyLevel::L3NetEgress, EgressMode::Declared,
         "secrets=0 egress=api.github.com, *.githubusercontent.com:443"},
        {R"(_egress: "api.github.com")", SafetyLevel::L2StateMod, EgressMode::Declared, "secrets=0 egress=none"},
        {R"(_owner: "x")", SafetyLevel::L3NetEgress, EgressMode::Strict, "secrets=0 egress=nothing"},
        {R"(_owner: "x")", SafetyLevel::L4SystemRoot, EgressMode::Strict, "secrets=0 egress=none"},
        {R"(_egress: "https://api.github.com/")", SafetyLevel::L3NetEgress, EgressMode::Declared,
         "node 0x01 has an _egress that is not a list of hosts: \"https://api.github.com/\" is not a host pattern"},
        {R"(_egress: "a.example:99999")", SafetyLevel::L4SystemRoot, EgressMode::Declared,
         "node 0x01 has an _egress that is not a list of hosts: \"a.example:99999\" is not a host pattern: the port"},
    };
    for (const auto& c : cases) {
        const std::string source = "§ROOT 0x10 {\n  §ACT 0x01 {\n    ::META { _intent: \"x\", " + c.meta +
                                   " }\n    ::EXEC<SHELL> { true }\n  }\n}\n";
        auto program = parse_orinth(source);
        ASSERT_TRUE(program) << program.error();
        EngineConfig settings;
        settings.egress = c.mode;
        // The level is passed in separately; the generated META has no _safety for it to come
        // from.
        auto access = node_access(only_node(*program), c.level, *store, settings);
        std::string got = access ? "secrets=" + std::to_string(access->secrets.size()) + " egress=" +
                                       (access->egress ? egress_rules_text(*access->egress) : "none")
                                 : access.error();
        // A prefix match lets the error rows stop before the message's full wording.
        EXPECT_TRUE(got.starts_with(c.want)) << c.meta << "\n  got: " << got;
        if (access && !access->secrets.empty()) {
            // Entries come back as NAME=value, without the ORINTH_SECRET_ prefix.
            EXPECT_EQ(access->secrets[0], "GITHUB_TOKEN=ghp_0123456789");
        }
    }
}

}  // namespace
