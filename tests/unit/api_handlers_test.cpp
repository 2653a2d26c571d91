// The HTTP server's handlers and request rules, called directly: no sockets in between.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_server/bearer_token.hpp"
#include "api_server/handlers.hpp"
#include "api_server/json_body.hpp"
#include "api_server/requests.hpp"
#include "kernel/service/service.hpp"
#include "sha256.hpp"

namespace orinth {
namespace {


// Runs one awaitable to its end on a two-thread runtime.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    // Nothing runs until the context does. An exception thrown by the task is kept in the future
    // and thrown again by get(), so it reaches the test.
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // A context that has run out of work stays stopped. Without the restart, a second call on the
    // same `io` would return from run() at once, and get() would wait forever.
    io.restart();
    std::thread helper([&io] { io.run(); });
    io.run();
    // Both run() calls return once no work is left. The join must come before the return, as the
    // helper holds a reference to `io` and a thread destroyed while joinable ends the process.
    helper.join();
    return future.get();
}

// The grammar test below compares a digest, so the hash itself is checked first. The 1000 letters
// go through the block loop: fifteen full blocks of 64 bytes and a rest of 40.
TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// Length and digest together pin the document byte for byte, so an intended edit to it means
// updating both numbers here.
TEST(Grammar, SyntaxReferenceIsTheFixedDocument) {
    ApiAnswer answer = handle_grammar();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_EQ(answer.body.size(), 761u);
    EXPECT_EQ(sha256_hex(answer.body), "21e909fddb8e6ad8e75f9a436d055679e04c5a3ec3c5f110465daa6a886bf074");
    EXPECT_EQ(handle_grammar().body, answer.body);
}

// The version is part of the literal, so a new version number needs a change here too.
TEST(Health, FixedBody) {
    EXPECT_EQ(handle_health().body, R"({"service":"orinth-kernel","status":"ok","version":"0.3.0"})");
}

TEST(BodyRules, JsonMediaTypes) {
    struct Case {
        const char* content_type;
        bool json;
    };
    // Letter case, outer spaces and parameters after ";" do not matter. A "+json" suffix counts
    // only under "application/" and with a name before the plus, so "application/+json" is
    // refused, and so is "json+x", where the suffix is another one.
    for (auto [content_type, json] : std::vector<Case>{
             {"application/json", true},
             {"application/json; charset=utf-8", true},
             {"  APPLICATION/Json ;x=y", true},
             {"application/vnd.api+json", true},
             {"application/ld+json; profile=x", true},
             {"application/+json", false},
             {"application/json+x", false},
             {"application/jsonp", false},
             {"text/json", false},
             {"text/plain", false},
             {"application", false},
             {"", false},
             {"application/x json", false},
         }) {
        EXPECT_EQ(is_json_media_type(content_type), json) << content_type;
    }
}

TEST(BodyRules, RefusalsInOrder) {
    struct Case {
        std::optional<std::string_view> content_type;
        std::string_view bytes;
        BodyStatus status;
        unsigned expected_status;
        std::string_view text_start;
    };
    const std::string_view unsupported = "Expected request with `Content-Type: application/json`";
    // The rows fix the order of the checks: media type, then the state of the body, then its JSON.
    // The second row is both of the wrong type and too large, and must answer 415. "{} []" fails
    // although it begins with a complete value, because nothing may follow that value.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "{}", BodyStatus::complete, 415, unsupported},
             {"text/plain", "{}", BodyStatus::too_large, 415, unsupported},
             {"application/json", "", BodyStatus::too_large, 413,
              "Failed to buffer the request body: length limit exceeded"},
             {"application/json", "", BodyStatus::unreadable, 400, "Failed to buffer the request body: "},
             {"application/json", "{", BodyStatus::complete, 400, "Failed to parse the request body as JSON: "},
             {"application/json", "{} []", BodyStatus::complete, 400, "Failed to parse the request body as JSON: "},
         }) {
        auto result = read_json_body(RawBody{c.content_type, c.bytes, c.status, "bad chunk"});
        ASSERT_FALSE(result.has_value()) << c.bytes;
        EXPECT_EQ(result.error().status, c.expected_status) << c.bytes;
        EXPECT_EQ(result.error().content_type, "text/plain; charset=utf-8");
        // Only the start is compared, because the texts for unreadable and unparsable bodies go on
        // with a detail.
        EXPECT_TRUE(result.error().body.starts_with(c.text_start)) << result.error().body;
    }
    // The bytes here would parse, so it is the status alone that refuses the body. These two
    // checks compare the whole text.
    EXPECT_EQ(read_json_body(RawBody{"application/json", "{}", BodyStatus::too_large, ""}).error().body,
              "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(read_json_body(RawBody{"text/plain", "{}", BodyStatus::complete, ""}).error().body, unsupported);
}

TEST(Requests, MembersAndTheirTypes) {
    // The result is dereferenced unchecked, so each literal passed in must be valid JSON.
    auto parse = [](const char* text) { return *read_json(text); };
    EXPECT_EQ(ValidateRequest::from_json(parse(R"({"code":"x","other":1})"))->code, "x");
    // A null is no substitute for a required member, while the optional safety_level below treats
    // null as absent.
    EXPECT_FALSE(ValidateRequest::from_json(parse(R"({"code":null})")));
    EXPECT_FALSE(ValidateRequest::from_json(parse(R"([])")));
    EXPECT_EQ(ValidateRequest::from_json(parse("{}")).error(), "missing field `code`");

    auto defaulted = ExecuteRequest::from_json(parse(R"({"code":"c","safety_level":null})"));
    ASSERT_TRUE(defaulted);
    EXPECT_FALSE(defaulted->safety_level);
    // The level comes through in the case it was written in; reading the request does not
    // normalise it.
    EXPECT_EQ(ExecuteRequest::from_json(parse(R"({"code":"c","safety_level":"L3"})"))->safety_level, "L3");
    EXPECT_FALSE(ExecuteRequest::from_json(parse(R"({"code":"c","safety_level":3})")));
    EXPECT_FALSE(ExecuteRequest::from_json(parse(R"({"safety_level":"l2"})")));

    EXPECT_EQ(InspectRequest::from_json(parse(R"({"execution_id":"e"})"))->execution_id, "e");
    EXPECT_FALSE(InspectRequest::from_json(parse(R"({"execution_id":false})")));

    // This body is valid JSON of the wrong shape and answers 422, where text that is not JSON at
    // all answers 400.
    auto refusal = read_request<ExecuteRequest>(RawBody{"application/json", R"({"code":1})", BodyStatus::complete, ""});
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().status, 422u);
    EXPECT_TRUE(refusal.error().body.starts_with("Failed to deserialize the JSON body into the target type: "));
}

TEST(BearerToken, OnlyTheExactTokenPasses) {
    const std::string token = "abc123";
    // The scheme is compared without regard to case and extra spaces around the token are dropped,
    // but the token must match exactly, in case and in length.
    EXPECT_TRUE(bearer_token_matches("Bearer abc123", token));
    EXPECT_TRUE(bearer_token_matches("bearer abc123", token));
    EXPECT_TRUE(bearer_token_matches("BEARER  abc123 ", token));
    for (const char* header : {"", "Bearer", "Bearer ", "Bearer abc12", "Bearer abc1234", "Bearer ABC123",
                               "Basic abc123", "abc123", "Bearerabc123"}) {
        EXPECT_FALSE(bearer_token_matches(header, token)) << header;
    }
    // "Bearer abc123" has 13 characters, so a length of 14 keeps the NUL in the view. Passed as a
    // plain C string, the header would end before it and match.
    EXPECT_FALSE(bearer_token_matches(std::string_view("Bearer abc123\0", 14), token));
}

TEST(Validate, CountsOnlyTopLevelActionNodes) {
    // Only 0xA and 0xE stand directly in a root. The three nodes inside §PAR are not counted, and
    // the second root has none, hence 2 action nodes and 2 roots.
    const std::string source = R"(§ROOT 0x1 {
  §ACT 0xA { ::EXEC<PYTHON> { return 1 } }
  §PAR { §ACT 0xB { ::EXEC<PYTHON> { 1 } } §ACT 0xC { ::EXEC<PYTHON> { 1 } } §ACT 0xD { ::EXEC<JS> { 1 } } }
  §ACT 0xE { ::EXEC<SHELL> { echo } }
}
§ROOT 0x2 { ::CTX { $a: 1 } })";
    // Validation stores nothing, so the service gets no log store.
    const Service service(make_engine(EngineConfig{}), nullptr);
    ApiAnswer answer = handle_validate(ValidateRequest{source, Json::object()}, service);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"action_nodes":2,"roots":2,"valid":true})");

    // An unfinished program answers 400 but still with a JSON body. Only the start of the message
    // is compared, so the parser's wording after it is free to change.
    ApiAnswer broken = handle_validate(ValidateRequest{"§ROOT", Json::object()}, service);
    EXPECT_EQ(broken.status, 400u);
    auto json = read_json(broken.body);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["valid"], false);
    EXPECT_TRUE((*json)["error"].get<std::string>().starts_with("Parse error: "));
}

TEST(Execute, LevelIsCheckedBeforeTheSource) {
    boost::asio::io_context io;
    Service service(make_engine(EngineConfig{}), nullptr);
    // Requests are named before they go to a coroutine: g++ 12 destroys a brace-initialised
    // aggregate temporary passed to a coroutine twice.
    ExecuteRequest unknown_level{"not orinth", std::string("Root"), false, {}};
    ApiAnswer answer = run(io, handle_execute(std::move(unknown_level), service));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, R"({"error":"Unknown safety level: Root"})");
    // The same source without a level gets past that check and fails in the parser.
    ExecuteRequest broken{"not orinth", std::nullopt, false, {}};
    answer = run(io, handle_execute(std::move(broken), service));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.body.starts_with(R"({"error":"Parse error: Parse error: )")) << answer.body;
}

// An execution's answer is the kept text itself, and /inspect hands out that same text: found,
// evicted (the store had to make room) and never kept answer differently.
TEST(Inspect, AnswersFromTheKeptText) {
    boost::asio::io_context io;
    // The store holds 1 MiB: ample for the small log, and too little for the one made further
    // down.
    Service service(make_engine(EngineConfig{}), open_log_store("memory", 1024 * 1024).value());
    const std::string source = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { hello } ::OUT { $a: Type<String> } } }";
    ExecuteRequest request{source, std::nullopt, false, {}};
    ApiAnswer executed = run(io, handle_execute(std::move(request), service));
    ASSERT_EQ(executed.status, 200u);
    // The answer holds its text through a pointer, which the lines below dereference, so the test
    // must stop here if it is null.
    ASSERT_TRUE(executed.shared_body);
    auto log = read_json(*executed.shared_body);
    ASSERT_TRUE(log);
    const std::string id = (*log)["sys"]["execution_id"].get<std::string>();

    ApiAnswer found = run(io, handle_inspect(id, service));
    EXPECT_EQ(found.status, 200u);
    EXPECT_EQ(found.shared_body, executed.shared_body);  // the same text, not a copy

    // No run was given this id. The answer is 404 and repeats the id as it was asked for.
    ApiAnswer other_case = run(io, handle_inspect("EXE_1", service));
    EXPECT_EQ(other_case.status, 404u);
    EXPECT_EQ(other_case.body, R"({"error":"Execution log not found","execution_id":"EXE_1"})");

    // A log larger than the whole store is evicted at once.
    std::string big(2 * 1024 * 1024, 'x');
    ExecuteRequest large{"§ROOT 0x1 { ::CTX { $big: \"" + big + "\" } §ACT 0x2 { ::EXEC<TEXT> { x } } }",
                         std::nullopt, false, {}};
    // The run still answers 200 with its full log: a log too large to keep does not make the
    // execution fail.
    ApiAnswer too_big = run(io, handle_execute(std::move(large), service));
    ASSERT_EQ(too_big.status, 200u);
    std::string big_id = (*read_json(*too_big.shared_body))["sys"]["execution_id"].get<std::string>();
    ApiAnswer evicted = run(io, handle_inspect(big_id, service));
    // 410, not 404: the store still knows the id of the log it gave up.
    EXPECT_EQ(evicted.status, 410u);
    EXPECT_EQ(*read_json(evicted.body),
              Json::object({{"error", std::string(evicted_log_message)}, {"execution_id", big_id}}));
}

TEST(ListQuery, RefusesWhatItCannotRead) {
    boost::asio::io_context io;
    Service service(make_engine(EngineConfig{}), open_log_store("memory", 1024 * 1024).value());
    // A limit of twenty nines is beyond 64 bits and is accepted all the same, while zero, a
    // negative number and a word are refused. Status names must match in case, "before" must be a
    // positive number, and an unknown parameter is ignored.
    const std::pair<const char*, unsigned> cases[] = {
        {"", 200},           {"limit=5", 200},    {"limit=99999999999999999999", 200},
        {"limit=0", 400},    {"limit=-1", 400},   {"limit=x", 400},
        {"status=SUCCESS", 200}, {"status=PARTIAL_FAILURE", 200}, {"status=success", 400},
        {"before=12", 200},  {"before=0", 400},   {"before=abc", 400}, {"unknown=1", 200},
    };
    // No program has been run on this service, so the store is empty and only the reading of the
    // query decides the status.
    for (const auto& [query, status] : cases) {
        EXPECT_EQ(run(io, handle_list(query, service)).status, status) << query;
    }
}

// The answer written straight as text must be the bytes of the value the service once built as a
// Json and wrote out: with and without the tree, compact and indented, with lint findings or none.
TEST(Validate, AnswerTextIsTheBytesOfItsValue) {
    // The second source puts quotes, backslashes and a non-ASCII letter into guest code, so that
    // the escaping of the text writer is compared as well.
    const std::vector<std::string> sources = {
        "§ROOT 0x1 { ::CTX { $a: 1 } }",
        R"(§ROOT 0x1 {
  §ACT 0x1 {
    ::IN { $n: 5, $src [s]: Ref($0xAB) }
    ::EXEC<PYTHON> { print("é \"q\" \t") }
    ::OUT { $r: Type<Int> }
    ::VALIDATE { ASSERT $r > 0 OR RETRY(2) }
  }
}
§ROOT 0x2 { §ACT 0x2 { ::EXEC<SHELL> { echo ok } } })",
        R"(§ROOT 0x1 { §ACT 0xA { ::EXEC<JS> { 1 } } §PAR { §ACT 0xB { ::EXEC<PYTHON> { 2 } } } })",
    };
    // Remembers whether any source gave a finding. Without one, the comparison of the "warnings"
    // member would never run and the test would pass without covering it.
    bool saw_warnings = false;
    for (const std::string& source : sources) {
        auto validation = validate_source(source);
        ASSERT_TRUE(validation) << source << ": " << validation.error();
        saw_warnings = saw_warnings || !validation->warnings.empty();
        for (bool with_program : {false, true}) {
            // The reference value is put together member by member. "program" and "warnings" are
            // added only when they apply, so an answer with an empty warnings list would fail the
            // comparison.
            Json value = Json::object({{"action_nodes", validation->action_nodes},
                                       {"roots", validation->roots},
                                       {"valid", true}});
            if (with_program) value["program"] = to_json(validation->program);
            if (!validation->warnings.empty()) value["warnings"] = to_json(validation->warnings);
            // Indent 0 must equal the compact form and indent 2 the pretty one, each byte for
            // byte, member order included.
            EXPECT_EQ(validation_answer_text(*validation, with_program, 0), write_json(value)) << source;
            EXPECT_EQ(validation_answer_text(*validation, with_program, 2), write_json_pretty(value)) << source;
        }
    }
    EXPECT_TRUE(saw_warnings) << "no source in the table gave a lint finding";
}

}  // namespace
}  // namespace orinth
