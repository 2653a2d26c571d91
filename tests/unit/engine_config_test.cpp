// The settings table read from literal environments: each row's defaults, checks and readers,
// the host environment, the one error format, and the documentation every row carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "kernel/settings/engine_config.hpp"

namespace orinth {
namespace {

// Environments written out as name and value pairs go through read_engine_config, which yields
// either a complete EngineConfig or one error text that begins with the variable's name. The tests
// start from an empty environment, then vary one variable at a time, then combine variables whose
// checks depend on each other. The Program argument decides which variables are checked at all.
// The last tests cover the two neighbouring ways in, environment_of for a raw environment array
// and apply_setting for a single value, and the row table from which the documentation is written.
TEST(EngineConfig, DefaultsWhenNothingIsSet) {
    auto config = read_engine_config({}, Program::api);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->bind_address(), "0.0.0.0:3737");
    EXPECT_FALSE(config->api_token);
    EXPECT_EQ(config->store, "memory");
    EXPECT_EQ(config->store_memory_bytes, default_memory_store_bytes);
    EXPECT_FALSE(config->guest_timeout_seconds);
    // 16u << 20 is 16,777,216 bytes, or 16 MiB.
    EXPECT_EQ(config->eval_max_value_bytes, 16u << 20);
    EXPECT_EQ(config->sandbox, SandboxMode::Enforce);
    // The field holds bytes although ORINTH_GUEST_MEMORY_MB is given in MiB: 1024 << 20 is
    // 1,073,741,824.
    EXPECT_EQ(config->guest_memory_bytes, 1024ull << 20);
    EXPECT_EQ(config->guest_processes, 128u);
    // This default comes from a function and not a constant, so the test compares against that
    // function and separately holds it to a floor of 8.
    EXPECT_EQ(config->max_guests, default_max_guests());
    EXPECT_GE(config->max_guests, 8u);
    EXPECT_EQ(config->heal_attempts_max, 10u);
    EXPECT_TRUE(config->warm);
    EXPECT_EQ(config->warm_workers, 2u);
    EXPECT_EQ(config->guest_ids_first, 200000u);
    // A first id and a count, not a last id: 65536 ids from 200000 end at 265535.
    EXPECT_EQ(config->guest_ids_count, 65536u);
    EXPECT_EQ(config->secrets_min_level, 3u);
    EXPECT_EQ(config->egress, EgressMode::Declared);
    EXPECT_FALSE(config->anthropic_api_key);
    EXPECT_EQ(config->anthropic_base_url, "https://api.anthropic.com");
    EXPECT_FALSE(config->host_environment.path);
    EXPECT_EQ(config->host_environment.temp_folder, "/tmp");
    EXPECT_FALSE(config->host_environment.no_color);
}

// One case per row and way of going wrong: the value, and either what the configuration holds
// then or the start of the error ("NAME: problem").
TEST(EngineConfig, EachRowChecksItsValue) {
    struct Case {
        const char* name;
        std::string value;
        // A nullptr in the table makes an empty std::function, which tests as false; the loop uses
        // that to tell refused values from accepted ones.
        std::function<bool(const EngineConfig&)> holds;  // null: the value is refused
        std::string error = {};
    };
    using C = const EngineConfig&;
    // An existing folder is needed because the workspace check refuses a path that does not exist.
    const std::string folder = std::filesystem::temp_directory_path().string();
    // Blanks and empty values are treated row by row, so one row's behaviour says nothing about
    // another's: " 5 " is a valid header timeout but " 8080" is no port, and an empty
    // ANTHROPIC_API_KEY counts as unset while an empty ORINTH_API_TOKEN is an error. Some values
    // are converted: retention "12h" becomes 12 * 3600 = 43200 seconds, whereas a bare "500" is a
    // number of runs; guest ids 300000-300009 include both ends, giving 10; a guest timeout of 0
    // means no limit.
    const Case cases[] = {
        {"ORINTH_PORT", "8080", [](C c) { return c.port == 8080 && c.bind_address() == "0.0.0.0:8080"; }},
        {"ORINTH_PORT", " 8080", nullptr, "ORINTH_PORT: must be a port number from 0 to 65535, got \" 8080\""},
        {"ORINTH_PORT", "65536", nullptr, "ORINTH_PORT: must be a port number"},
        {"ORINTH_HOST", "::1", [](C c) { return c.bind_address() == "[::1]:3737"; }},
        {"ORINTH_HOST", "", nullptr, "ORINTH_HOST: is empty"},
        {"ORINTH_HOST", "a b", nullptr, "ORINTH_HOST: is not an address or host name"},
        {"ORINTH_API_TOKEN", "t0k", [](C c) { return c.api_token == "t0k"; }},
        {"ORINTH_API_TOKEN", "", nullptr, "ORINTH_API_TOKEN: is empty; unset it"},
        {"ORINTH_API_TOKEN", "a b", nullptr, "ORINTH_API_TOKEN: must not contain spaces"},
        {"ORINTH_API_TOKEN", "\xff", nullptr, "ORINTH_API_TOKEN: is not valid UTF-8 text"},
        {"ORINTH_MAX_CONNECTIONS", "0", nullptr, "ORINTH_MAX_CONNECTIONS: must be between 1 and 1000000 connections, got 0"},
        {"ORINTH_HEADER_TIMEOUT", " 5 ", [](C c) { return c.header_timeout_seconds == 5; }},
        {"ORINTH_BODY_TIMEOUT", "3601", nullptr, "ORINTH_BODY_TIMEOUT: must be between 1 and 3600 seconds"},
        {"ORINTH_EVAL_MAX_BYTES", "1023", nullptr, "ORINTH_EVAL_MAX_BYTES: must be between 1024"},
        {"ORINTH_EVAL_MAX_BYTES", "4096", [](C c) { return c.eval_max_value_bytes == 4096; }},
        {"ANTHROPIC_API_KEY", "", [](C c) { return !c.anthropic_api_key; }},
        {"ANTHROPIC_API_KEY", "sk-1", [](C c) { return c.anthropic_api_key == "sk-1"; }},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9", [](C c) { return c.anthropic_base_url == "http://127.0.0.1:9"; }},
        {"ORINTH_STORE", "sqlite:/var/lib/x.db", [](C c) { return c.store == "sqlite:/var/lib/x.db"; }},
        {"ORINTH_STORE", "sqlite:", nullptr, "ORINTH_STORE: must be memory, sqlite:PATH or a postgresql:// URL"},
        {"ORINTH_STORE_MEMORY_BYTES", "1000", nullptr, "ORINTH_STORE_MEMORY_BYTES: must be between 1048576"},
        {"ORINTH_OAUTH_ISSUER", "ftp://as", nullptr, "ORINTH_OAUTH_ISSUER: must be the authorization server's"},
        {"ORINTH_OAUTH_AUDIENCE", "", nullptr, "ORINTH_OAUTH_AUDIENCE: is empty"},
        {"ORINTH_OAUTH_JWKS_URL", "keys", nullptr, "ORINTH_OAUTH_JWKS_URL: must be an http(s):// URL"},
        {"ORINTH_METRICS_ADDRESS", "[::1]:9464", [](C c) { return c.metrics_address == "[::1]:9464"; }},
        {"ORINTH_METRICS_ADDRESS", "9464", nullptr, "ORINTH_METRICS_ADDRESS: must be host:port"},
        {"ORINTH_METRICS_ADDRESS", "127.0.0.1: 9464", nullptr, "ORINTH_METRICS_ADDRESS: must be host:port"},
        {"ORINTH_WORKER_RUNS", "0", [](C c) { return c.worker_runs == 0; }},
        {"ORINTH_RUN_LEASE_SECONDS", "1", nullptr, "ORINTH_RUN_LEASE_SECONDS: must be between 2 and 3600"},
        {"ORINTH_RUN_ATTEMPTS", "x", nullptr, "ORINTH_RUN_ATTEMPTS: must be a whole number of attempts, got \"x\""},
        {"ORINTH_MAX_QUEUED_RUNS", "5", [](C c) { return c.max_queued_runs == 5; }},
        {"ORINTH_RETENTION", "12h", [](C c) { return c.retention_seconds == 43'200 && !c.retention_runs; }},
        {"ORINTH_RETENTION", "500", [](C c) { return c.retention_runs == 500u && !c.retention_seconds; }},
        {"ORINTH_RETENTION", "3w", nullptr, "ORINTH_RETENTION: must be an age such as 30d"},
        {"ORINTH_GUEST_TIMEOUT", "0", [](C c) { return !c.guest_timeout_seconds; }},
        {"ORINTH_GUEST_TIMEOUT", " 12 ", [](C c) { return c.guest_timeout_seconds == 12u; }},
        {"ORINTH_GUEST_TIMEOUT", "1.5", nullptr, "ORINTH_GUEST_TIMEOUT: must be a whole number of seconds, got \"1.5\""},
        {"ORINTH_GUEST_TIMEOUT", "-3", nullptr, "ORINTH_GUEST_TIMEOUT: must be a whole number of seconds"},
        {"ORINTH_GUEST_TIMEOUT", "", nullptr, "ORINTH_GUEST_TIMEOUT: must be a whole number of seconds"},
        {"ORINTH_APPROVAL_TIMEOUT", "86401", nullptr, "ORINTH_APPROVAL_TIMEOUT: must be between 1 and 86400 seconds"},
        {"ORINTH_SANDBOX", " require ", [](C c) { return c.sandbox == SandboxMode::Require; }},
        {"ORINTH_SANDBOX", "of", nullptr, "ORINTH_SANDBOX: must be enforce, require or off, got \"of\""},
        {"ORINTH_GUEST_IDS", "300000-300009", [](C c) { return c.guest_ids_first == 300000 && c.guest_ids_count == 10; }},
        {"ORINTH_GUEST_IDS", "5-10", nullptr, "ORINTH_GUEST_IDS: must be FIRST-LAST"},
        {"ORINTH_GUEST_IDS", "300009-300000", nullptr, "ORINTH_GUEST_IDS: must be FIRST-LAST"},
        {"ORINTH_GUEST_MEMORY_MB", "128", [](C c) { return c.guest_memory_bytes == 128ull << 20; }},
        {"ORINTH_GUEST_MEMORY_MB", "lots", nullptr, "ORINTH_GUEST_MEMORY_MB: must be a whole number of MiB"},
        {"ORINTH_GUEST_PROCESSES", "3", nullptr, "ORINTH_GUEST_PROCESSES: must be between 4 and 65536"},
        {"ORINTH_GUEST_OUTPUT_BYTES", "-1", nullptr, "ORINTH_GUEST_OUTPUT_BYTES: must be a whole number of bytes"},
        {"ORINTH_EXECUTION_OUTPUT_BYTES", "2048", [](C c) { return c.execution_output_bytes == 2048; }},
        {"ORINTH_MAX_GUESTS", "0", nullptr, "ORINTH_MAX_GUESTS: must be between 1 and 4096 guests"},
        {"ORINTH_HEAL_ATTEMPTS_MAX", "1e3", nullptr, "ORINTH_HEAL_ATTEMPTS_MAX: must be a whole number of attempts"},
        {"ORINTH_GUEST_ENV_DENY", " A, ,B ", [](C c) { return c.guest_env_deny == std::vector<std::string>{"A", "B"}; }},
        {"ORINTH_SECRETS_FILE", "  ", [](C c) { return !c.secrets_file; }},
        {"ORINTH_SECRETS_MIN_LEVEL", "L4", [](C c) { return c.secrets_min_level == 4; }},
        {"ORINTH_SECRETS_MIN_LEVEL", "l5", nullptr, "ORINTH_SECRETS_MIN_LEVEL: must be l0, l1, l2, l3 or l4"},
        {"ORINTH_EGRESS", "strict", [](C c) { return c.egress == EgressMode::Strict; }},
        {"ORINTH_EGRESS", "open", nullptr, "ORINTH_EGRESS: must be declared or strict"},
        {"ORINTH_EGRESS_PRIVATE", "Intranet.Example, db", [](C c) {
             // Host names are trimmed and lower-cased here, unlike ORINTH_GUEST_ENV_DENY above,
             // which is trimmed and drops blank items but keeps its capitals.
             return c.egress_private == std::vector<std::string>{"intranet.example", "db"};
         }},
        {"ORINTH_EGRESS_RESOLVE", "a.example:127.0.0.1", nullptr, "ORINTH_EGRESS_RESOLVE: is a test setting"},
        {"ORINTH_WORKSPACE", folder, [folder](C c) { return c.workspace == std::filesystem::weakly_canonical(folder).string(); }},
        {"ORINTH_WORKSPACE", "/", nullptr, "ORINTH_WORKSPACE: must not be / or the home folder itself"},
        {"ORINTH_WORKSPACE", "/nonexistent-orinth", nullptr, "ORINTH_WORKSPACE: must name an existing folder"},
        {"ORINTH_LANDLOCK_ABI_MAX", "0", [](C c) { return c.landlock_abi_max == 0; }},
        {"ORINTH_WARM", "off", [](C c) { return !c.warm; }},
        {"ORINTH_WARM", "no", nullptr, "ORINTH_WARM: must be on or off"},
        {"ORINTH_WARM_WORKERS", "65", nullptr, "ORINTH_WARM_WORKERS: must be between 1 and 64"},
        {"ORINTH_WARM_IDLE_SECONDS", "1", [](C c) { return c.warm_idle_seconds == 1; }},
    };
    for (const Case& c : cases) {
        // Names the variable and value in a failure, since the cases share the same few
        // assertions.
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The environment holds just this one variable, so a refusal can only come from its own
        // value or from something it needs being absent, as with ORINTH_EGRESS_RESOLVE without its
        // switch.
        auto config = read_engine_config({{c.name, c.value}}, Program::api);
        if (c.holds) {
            ASSERT_TRUE(config) << config.error();
            EXPECT_TRUE(c.holds(*config));
        } else {
            // This must stop the test on failure, because error() is read next and exists only
            // when the read was refused.
            ASSERT_FALSE(config);
            // Only the start is compared, so a case may leave out the tail of a message, such as
            // the upper limit or the value it quotes.
            EXPECT_TRUE(config.error().starts_with(c.error)) << config.error();
        }
    }
}

// Settings that refer to others: the test resolver only with its switch, the home folder as
// the environment names it.
TEST(EngineConfig, ChecksThatReadAnotherVariable) {
    auto resolve = read_engine_config(
        {{"ORINTH_EGRESS_RESOLVE", "A.example:127.0.0.1, b:10.0.0.1"}, {"ORINTH_EGRESS_RESOLVE_ENABLE", "on"}}, Program::cli);
    ASSERT_TRUE(resolve) << resolve.error();
    EXPECT_EQ(resolve->egress_resolve, (std::vector<std::pair<std::string, std::string>>{{"a.example", "127.0.0.1"},
                                                                                         {"b", "10.0.0.1"}}));
    // The switch is on here too, so the refusal is about the form: "a.example" has no colon and
    // therefore no address. The message quotes the offending item.
    auto pairs = read_engine_config({{"ORINTH_EGRESS_RESOLVE", "a.example"}, {"ORINTH_EGRESS_RESOLVE_ENABLE", "on"}},
                                    Program::cli);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error(), "ORINTH_EGRESS_RESOLVE: must be name:address pairs, got \"a.example\"");

    const std::string folder = std::filesystem::temp_directory_path().string();
    // The same folder is accepted without HOME and refused once HOME names it, which shows that
    // the home folder is taken from the environment passed in and not from the process running the
    // test.
    EXPECT_TRUE(read_engine_config({{"ORINTH_WORKSPACE", folder}}, Program::cli));
    auto home = read_engine_config({{"ORINTH_WORKSPACE", folder}, {"HOME", folder}}, Program::cli);
    ASSERT_FALSE(home);
    EXPECT_TRUE(home.error().starts_with("ORINTH_WORKSPACE: must not be / or the home folder itself")) << home.error();
}

// A program checks only what it reads: a shell that configures one server does not stop another
// program.
TEST(EngineConfig, EachProgramChecksTheRowsItReads) {
    struct Case {
        const char* name;
        // True where that program must refuse the bad value; false where it must start regardless,
        // because it does not read the variable.
        bool api, mcp, cli;
    };
    const Case cases[] = {
        {"ORINTH_PORT", true, false, false},
        {"ORINTH_MCP_MAX_LINE_BYTES", false, true, false},
        {"ORINTH_STORE", true, true, false},
        {"ORINTH_WORKER_RUNS", true, true, true},
        {"ORINTH_RETENTION", true, false, true},
        {"ORINTH_SANDBOX", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text has to be invalid for each row listed here. A row that accepted it would look
        // the same as one the program never reads, so a new row needs checking against this value
        // first.
        const Environment bad = {{c.name, "not a value of any setting"}};
        // The negation is true when the read failed, so it compares directly with the flag for
        // that program.
        EXPECT_EQ(!read_engine_config(bad, Program::api), c.api);
        EXPECT_EQ(!read_engine_config(bad, Program::mcp), c.mcp);
        EXPECT_EQ(!read_engine_config(bad, Program::cli), c.cli);
    }
}

TEST(EngineConfig, HostEnvironmentIsCopiedOnce) {
    // Writable arrays, since the entries are passed as char* and one of them is changed below.
    char path[] = "PATH=/opt/bin:/usr/bin";
    char home[] = "HOME=/home/someone";
    char tmp[] = "TMPDIR=";
    char colour[] = "NO_COLOR=1";
    char odd[] = "NOT_AN_ASSIGNMENT";
    // The closing nullptr is required: environment_of gets only a pointer, with no length, and
    // finds the end by it, as with the environ array of a process.
    char* entries[] = {path, home, tmp, colour, odd, nullptr};
    const Environment environment = environment_of(entries);
    // Four of the five entries are kept. The one without an equals sign is dropped, while
    // "TMPDIR=" stays as a variable with an empty value, and it is the later read that replaces it
    // with /tmp.
    EXPECT_EQ(environment.size(), 4u);
    auto config = read_engine_config(environment, Program::cli);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->host_environment.path, "/opt/bin:/usr/bin");
    EXPECT_EQ(config->host_environment.home, "/home/someone");
    EXPECT_EQ(config->host_environment.temp_folder, "/tmp") << "an empty TMPDIR is none";
    EXPECT_TRUE(config->host_environment.no_color);
    // The entries change afterwards; the configuration does not.
    path[5] = 'X';
    // Index 5 is the first character after "PATH=", so a configuration that still pointed into the
    // entry would now read "Xopt/bin:/usr/bin".
    EXPECT_EQ(config->host_environment.path, "/opt/bin:/usr/bin");
}

// A flag that stands for a setting goes through that setting's own check.
TEST(EngineConfig, ApplySettingUsesTheRowsCheck) {
    EngineConfig config;
    ASSERT_TRUE(apply_setting(config, "ORINTH_SANDBOX", "off"));
    EXPECT_EQ(config.sandbox, SandboxMode::Off);
    // The error text is the same form that read_engine_config gives for this variable, so a bad
    // flag and a bad environment variable read alike to the user.
    auto loose = apply_setting(config, "ORINTH_SANDBOX", "loose");
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error(), "ORINTH_SANDBOX: must be enforce, require or off, got \"loose\"");
    // A refused value must leave the configuration as it was: still Off from the accepted call,
    // neither reset nor half changed.
    EXPECT_EQ(config.sandbox, SandboxMode::Off);
    // A name that cannot be applied is reported as an error and not ignored, so a caller learns of
    // a misspelt setting.
    EXPECT_FALSE(apply_setting(config, "OTEL_SERVICE_NAME", "x")) << "read by the tracer, not the table";
    EXPECT_FALSE(apply_setting(config, "ORINTH_NO_SUCH", "x"));
}

// What the docs' tables are written from: every row named once, documented, one line per cell.
TEST(EngineConfig, EveryRowIsDocumented) {
    std::set<std::string_view> names;
    for (const SettingRow& row : setting_rows()) {
        SCOPED_TRACE(std::string(row.name));
        // insert returns a pair whose second member is false when the name was already in the set,
        // which is how a duplicate row shows up.
        EXPECT_TRUE(names.insert(row.name).second) << "listed twice";
        EXPECT_TRUE(row.name.starts_with("ORINTH_") || row.name.starts_with("ANTHROPIC_") ||
                    row.name.starts_with("OTEL_"));
        // Zero would mean a row that belongs to no program.
        EXPECT_NE(row.programs, 0u);
        EXPECT_FALSE(row.default_text.empty() || row.meaning.empty());
        // Both texts become cells of a Markdown table, where a row ends at the line break.
        for (std::string_view cell : {row.default_text, row.meaning})
            EXPECT_EQ(cell.find('\n'), std::string_view::npos) << "a cell must not break the Markdown table";
    }
    // Looks a row up by name and gives the text of its "used by" cell. The search is linear, which
    // is enough for the few lookups below.
    auto row = [](std::string_view name) {
        for (const SettingRow& r : setting_rows())
            if (r.name == name) return used_by_text(r);
        // Reached when no row has the name. The placeholder differs from each expected text, so a
        // removed or renamed row fails the comparison with a readable value.
        return std::string("(none)");
    };
    // The wording depends on the set of programs: all of them and the two servers together have
    // phrases of their own, and a single program is named in backticks. These sets agree with the
    // flags in EachProgramChecksTheRowsItReads, so a change to a row's programs has to be made in
    // both tests.
    EXPECT_EQ(row("ORINTH_SANDBOX"), "all three");
    EXPECT_EQ(row("ORINTH_STORE"), "both servers");
    EXPECT_EQ(row("ORINTH_PORT"), "`orinth_api`");
    EXPECT_EQ(row("ORINTH_MCP_MAX_LINE_BYTES"), "`orinth_mcp`");
    // The API server and the command-line program do not form a named group, so they are listed
    // one by one, with a note that the latter reads this setting as a worker.
    EXPECT_EQ(row("ORINTH_RETENTION"), "`orinth_api`, `orinth` (worker)");
}

}  // namespace
}  // namespace orinth
