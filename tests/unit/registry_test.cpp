// Standard intent registry: the compiled-in catalogue, the intent check, and a broken catalogue.
#include <gtest/gtest.h>

#include "kernel/registry/registry.hpp"

namespace orinth {
namespace {

// Checks the registry through its three ways in: load() for the built-in catalogue, parse() for a
// given text, which returns an error when refused, and load_or_exit(), which ends the process
// instead. Each test builds its own registry, so their order does not matter. Version, entry count
// and some positions are pinned here, so a catalogue change that moves them must update these
// expectations too.
TEST(Registry, CompiledInCatalogue) {
    OslRegistry registry = OslRegistry::load();
    EXPECT_EQ(registry.version, "0.2.0");
    // Fatal on mismatch, because the indexes 20 and 29 below would read past the end of a shorter
    // list.
    ASSERT_EQ(registry.entries.size(), 32u);
    const OslEntry& first = registry.entries.front();
    EXPECT_EQ(first.id, "std.io.net_get");
    EXPECT_EQ(first.description, "Standard HTTP GET request.");
    EXPECT_EQ(first.safety, "l1");
    EXPECT_EQ(first.recommended_lang, "PYTHON");
    EXPECT_EQ(first.namespace_, "std.io");
    const OslEntry& last = registry.entries.back();
    EXPECT_EQ(last.id, "std.sys.env.read");
    EXPECT_EQ(registry.entries[20].description, "Initiate an Orinth §REQ to a peer agent.");
    EXPECT_EQ(registry.entries[29].id, "std.sys.shell");
    EXPECT_EQ(registry.entries[29].safety, "l4");
    EXPECT_EQ(registry.entries[29].recommended_lang, "SHELL");
    for (const OslEntry& entry : registry.entries) {
        // The added dot makes the namespace end at a whole segment: "std.io" fits "std.io.net_get"
        // but not "std.iox.get".
        EXPECT_TRUE(entry.id.starts_with(entry.namespace_ + ".")) << entry.id;
        EXPECT_EQ(entry.safety.size(), 2u) << entry.id;
    }
}

TEST(Registry, Check) {
    OslRegistry registry = OslRegistry::load();
    // Match and warning are independent: a known intent with the wrong level yields both, an
    // unknown "std." intent only a warning, and an ordinary intent neither.
    struct Case {
        std::string intent;
        std::string declared;
        std::optional<std::string> match;
        std::optional<std::string> warning;
    };
    // Declaring too high (l3 for l1) and too low (l0 for l4) both warn, with levels shown in upper
    // case. Intents compare exactly: a trailing space makes one unregistered, and "Std." or
    // "stdio" is outside the namespace.
    const Case cases[] = {
        {"std.io.net_get", "l1", "std.io.net_get", std::nullopt},
        {"std.io.net_get", "L1", "std.io.net_get", std::nullopt},
        {"std.io.net_get", "l3", "std.io.net_get",
         "OSL safety mismatch: intent 'std.io.net_get' recommends 'L1', declared 'L3'"},
        {"std.sys.shell", "l0", "std.sys.shell",
         "OSL safety mismatch: intent 'std.sys.shell' recommends 'L4', declared 'L0'"},
        {"std.io.ftp_get", "l1", std::nullopt,
         "OSL: intent 'std.io.ftp_get' looks like a std namespace entry but is not registered"},
        {"std.", "l0", std::nullopt, "OSL: intent 'std.' looks like a std namespace entry but is not registered"},
        {"std", "l0", std::nullopt, std::nullopt},
        {"Std.io.net_get", "l1", std::nullopt, std::nullopt},
        {"stdio.read", "l1", std::nullopt, std::nullopt},
        {"fetch customers", "l2", std::nullopt, std::nullopt},
        {"std.io.net_get ", "l1", std::nullopt,
         "OSL: intent 'std.io.net_get ' looks like a std namespace entry but is not registered"},
    };
    for (const Case& c : cases) {
        OslCheck check = registry.check(c.intent, c.declared);
        EXPECT_EQ(check.osl_match, c.match) << c.intent;
        EXPECT_EQ(check.warning, c.warning) << c.intent;
    }
}

TEST(Registry, FirstExactMatchWins) {
    // Duplicate ids and unknown keys such as "extra" are accepted. The two levels differ so that
    // the result shows which entry was used: "l2" against the second one's "l4" would warn.
    auto registry = OslRegistry::parse(R"({"version": "t", "entries": [
        {"id": "x.a", "description": "first", "safety": "L2", "namespace": "x"},
        {"id": "x.a", "description": "second", "safety": "l4", "namespace": "x", "extra": 1}]})");
    ASSERT_TRUE(registry) << registry.error();
    // An absent language is allowed; the malformed cases below show that a number in its place is
    // not.
    EXPECT_FALSE(registry->entries[0].recommended_lang);
    OslCheck check = registry->check("x.a", "l2");  // the level comparison ignores case
    EXPECT_EQ(check.osl_match, "x.a");
    EXPECT_FALSE(check.warning);
}

TEST(Registry, MalformedCataloguesAreRefused) {
    // In order: no JSON, a wrong top-level type, missing version, missing entries, missing
    // namespace, a numeric id, a numeric language, and an entry that is no object.
    const char* cases[] = {
        "",
        "[]",
        R"({"entries": []})",
        R"({"version": "1"})",
        R"({"version": "1", "entries": [{"id": "a", "description": "d", "safety": "l0"}]})",
        R"({"version": "1", "entries": [{"id": 1, "description": "d", "safety": "l0", "namespace": "n"}]})",
        R"({"version": "1", "entries": [{"id": "a", "description": "d", "safety": "l0", "namespace": "n",
            "recommended_lang": 3}]})",
        R"({"version": "1", "entries": [7]})",
    };
    for (const char* text : cases) EXPECT_FALSE(OslRegistry::parse(text)) << text;
}

TEST(RegistryDeathTest, BrokenCatalogueStopsTheProcess) {
    // The exit happens in a child process, so the test run goes on. The pattern is matched against
    // standard error, and ".+" demands a reason after the colon.
    EXPECT_EXIT(OslRegistry::load_or_exit("{\"version\": "), testing::ExitedWithCode(1),
                "^Embedded OSL registry is invalid — this is a build error: .+");
}

}  // namespace
}  // namespace orinth
