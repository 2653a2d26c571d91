// The audit's fixed system prompt, its request body and its refusal without an API key.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kernel/audit/audit.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/json/json.hpp"
#include "sha256.hpp"

namespace {


TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks of padding.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(AuditPrompt, IsTheFixedTextByteForByte) {
    std::string_view prompt = orinth::AUDIT_SYSTEM_PROMPT;
    EXPECT_EQ(prompt.size(), 3124u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 66);
    ASSERT_FALSE(prompt.empty());
    EXPECT_EQ(prompt.back(), '\n');
    EXPECT_EQ(prompt.find('\r'), std::string_view::npos);
    EXPECT_EQ(sha256_hex(prompt), "45b679d443616d686ad3a04732449af703257e9c58d48cdf125ed67def70a9ee");
}

TEST(AuditRequest, BodyHasFourMembersInByteOrderAndKeepsTheLogUnchanged) {
    std::string log = "not JSON at all: \"quoted\" \n and ünïcode";
    std::string body = orinth::audit_request_body(log);
    std::string expected_start =
        R"({"max_tokens":4096,"messages":[{"content":"not JSON at all: \"quoted\" \n and ünïcode",)"
        R"("role":"user"}],"model":"claude-haiku-4-5-20251001","system":")";
    EXPECT_EQ(body.substr(0, expected_start.size()), expected_start);
    auto parsed = orinth::read_json(body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->size(), 4u);
    EXPECT_EQ((*parsed)["system"].get<std::string>(), std::string(orinth::AUDIT_SYSTEM_PROMPT));
    EXPECT_EQ((*parsed)["messages"][0]["content"].get<std::string>(), log);
}

TEST(Audit, RefusesWithoutAnApiKeyAndSendsNothing) {
    // Pointing the client at a port where nothing listens would turn a sent request into a
    // different message; without a key no request may be attempted at all.
    orinth::EngineConfig config;
    config.anthropic_base_url = "http://127.0.0.1:9";
    auto result = orinth::run_on_threads<orinth::Result<std::string>>(
        [&config] {
            std::string log = "{}";
            return orinth::audit(config, std::move(log));
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "ANTHROPIC_API_KEY not set — audit requires Claude API access");
}

}  // namespace
