// The guests' settings table and its checks.
#include "kernel/settings/guest_settings.hpp"

#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace orinth {
namespace {

// Gives the guest limit used when ORINTH_MAX_GUESTS is unset: four per core, never below 8. With
// 16 cores the result is 64; with one core 4 is raised to 8.
unsigned default_max_guests() {
    // A small multiple of the cores: guests mostly wait on their interpreter's start and on I/O.
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count cannot be determined; it is then taken as 2
    // cores, which gives 8.
    return std::max(8u, 4 * (cores == 0 ? 2 : cores));
}

// Strips spaces and tabs only, so a newline or other control character stays and makes the later
// check fail. The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parses an unsigned decimal number and accepts it only when it lies between low and high, both
// included. Blanks around it are allowed; an empty value, a sign, a fraction or a unit is refused.
// Callers rely on these bounds when they narrow the result to a smaller type, so raising a bound
// means checking the cast after it.
Result<std::uint64_t> whole_number(std::string_view name, std::string_view text, std::uint64_t low,
                                   std::uint64_t high) {
    text = trimmed(text);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so comparing end with
    // the end of the text is what refuses "12x". A number too large for 64 bits is reported
    // through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return fail(std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ", not \"" + std::string(text) + "\"");
    return value;
}

// Splits a comma-separated list, trims each item and drops empty ones: "a, b,,c" gives a, b and c.
// Order and duplicates are kept, and an empty text gives an empty list.
std::vector<std::string> name_list(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The comparison includes size(), so a trailing comma leads to one last pass with an empty
    // item, which substr allows at that position and the check below drops. After the last item,
    // start becomes size() + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view name = trimmed(text.substr(start, end - start));
        if (!name.empty()) names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

// Pairs what is displayed about a setting with the code that checks and stores it.
struct Row {
    GuestSettingRow shown;
    // Applies a value that is set (unset variables keep the defaults made in read_settings).
    std::function<Result<void>(GuestSettings&, std::string_view)> apply;
};

// The table that both the reader and the displayed list walk, built on first use. Its order
// decides which bad variable is reported first. The default in each row is display text only: the
// value in force comes from defaults() or from GuestSettings' own initialisers, so the two must be
// changed together. An apply function must not call guest_settings(), which may be holding
// settings_mutex while it runs.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {{"ORINTH_SANDBOX", "enforce",
          "enforce: confine each guest to its safety level with what the kernel offers and say at start "
          "what is not enforced; require: refuse to run a guest whose level cannot be enforced in full; "
          "off: no confinement (the limits below still hold)"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             v = trimmed(v);
             if (v == "enforce") s.sandbox = SandboxMode::Enforce;
             else if (v == "require") s.sandbox = SandboxMode::Require;
             else if (v == "off") s.sandbox = SandboxMode::Off;
             else return fail("ORINTH_SANDBOX must be enforce, require or off, not \"" + std::string(v) + "\"");
             return {};
         }},
        {{"ORINTH_GUEST_MEMORY_MB", "1024", "memory of one guest's process tree, in MiB"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_GUEST_MEMORY_MB", v, 16, 1u << 20);
             if (!n) return fail(n.error());
             // MiB to bytes: 1024 becomes 1073741824. The upper bound of 2^20 MiB gives 2^40,
             // which fits 64 bits.
             s.guest_memory_bytes = *n << 20;
             return {};
         }},
        {{"ORINTH_GUEST_PROCESSES", "128", "processes (and threads) one guest's tree may hold at once"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_GUEST_PROCESSES", v, 4, 1u << 16);
             if (!n) return fail(n.error());
             s.guest_processes = *n;
             return {};
         }},
        {{"ORINTH_GUEST_OUTPUT_BYTES", "67108864",
          "bytes kept of a guest's standard output and of its standard error; beyond, the guest is killed"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             // The bound is built from a 64-bit one because shifting a 32-bit value by 32 is
             // undefined.
             auto n = whole_number("ORINTH_GUEST_OUTPUT_BYTES", v, 1024, std::uint64_t{1} << 32);
             if (!n) return fail(n.error());
             s.guest_output_bytes = *n;
             return {};
         }},
        {{"ORINTH_MAX_GUESTS", "4 x cores, at least 8",
          "guests running at once in one process; further nodes wait for a slot"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_MAX_GUESTS", v, 1, 4096);
             if (!n) return fail(n.error());
             s.max_guests = static_cast<unsigned>(*n);
             return {};
         }},
        {{"ORINTH_HEAL_ATTEMPTS_MAX", "10", "most healing attempts per node, whatever RETRY(n) asks"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             // Zero is accepted here, unlike for the guest count, which needs at least 1.
             auto n = whole_number("ORINTH_HEAL_ATTEMPTS_MAX", v, 0, 1000);
             if (!n) return fail(n.error());
             s.heal_attempts_max = static_cast<unsigned>(*n);
             return {};
         }},
        {{"ORINTH_GUEST_ENV_DENY", "(none)",
          "comma-separated variables guests never receive, besides ANTHROPIC_API_KEY and ORINTH_API_TOKEN"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             s.guest_env_deny = name_list(v);
             return {};
         }},
        {{"ORINTH_GUEST_ENV_ALLOW", "(none)", "comma-separated secrets passed to guests on purpose"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             s.guest_env_allow = name_list(v);
             return {};
         }},
        {{"ORINTH_WORKSPACE", "the working directory",
          "the folder guests run in, writable from L2 up; never / or $HOME itself"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             std::error_code ec;
             // Resolves symbolic links and ".." first, so that a path such as "/tmp/.." is
             // compared as "/" below. The value is not trimmed: blanks count as part of the
             // folder's name. An empty value fails the directory test.
             std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::path(v), ec);
             if (ec || !std::filesystem::is_directory(path, ec))
                 return fail("ORINTH_WORKSPACE must name an existing folder, not \"" + std::string(v) + "\"");
             const char* home = std::getenv("HOME");
             std::error_code ignored;
             // equivalent() compares the files themselves rather than their spelling, so a home
             // folder reached through a link still matches. If HOME is unset, empty or cannot be
             // looked up, only the "/" test applies. A folder beneath the home folder is accepted.
             if (path == "/" ||
                 (home && *home && std::filesystem::equivalent(path, std::filesystem::path(home), ignored)))
                 return fail("ORINTH_WORKSPACE must not be / or the home folder itself: L2 guests may write "
                             "anywhere beneath it");
             // Stores the resolved path, not the text as given.
             s.workspace = path.string();
             return {};
         }},
        {{"ORINTH_LANDLOCK_ABI_MAX", "(the kernel's)",
          "use at most this Landlock ABI, as on an older kernel (0: no Landlock)"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_LANDLOCK_ABI_MAX", v, 0, 1000);
             if (!n) return fail(n.error());
             s.landlock_abi_max = static_cast<int>(*n);
             return {};
         }},
        {{"ORINTH_WARM", "on",
          "on: Python nodes are forked from a warm interpreter that has already started and "
          "JavaScript nodes take an interpreter started ahead; off: every node starts its interpreter "
          "afresh"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             v = trimmed(v);
             if (v == "on") s.warm = true;
             else if (v == "off") s.warm = false;
             else return fail("ORINTH_WARM must be on or off, not \"" + std::string(v) + "\"");
             return {};
         }},
        {{"ORINTH_WARM_WORKERS", "2",
          "processes kept ready ahead of need (replaced as nodes take them): JavaScript interpreters started "
          "ahead per level and environment, and processes each warm Python interpreter keeps forked per level"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_WARM_WORKERS", v, 1, 64);
             if (!n) return fail(n.error());
             s.warm_workers = static_cast<unsigned>(*n);
             return {};
         }},
        {{"ORINTH_GUEST_IDS", "200000-265535",
          "as root: the uids (and gids) guests run as, FIRST-LAST, one per guest running at once; no "
          "other user of the machine may have them"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             v = trimmed(v);
             const auto dash = v.find('-');
             // Built before any parsing because each failure below answers with this one message;
             // the narrower messages from whole_number are dropped.
             const std::string problem = "ORINTH_GUEST_IDS must be FIRST-LAST, two whole numbers from 1000 to "
                                         "4294967294 with FIRST <= LAST, not \"" + std::string(v) + "\"";
             if (dash == std::string_view::npos) return fail(problem);
             // The split is at the first dash, so "1000-2000-3000" leaves "2000-3000" as the
             // second half, which is not a number and is refused. Blanks around the dash are fine,
             // since whole_number trims each half.
             auto first = whole_number("ORINTH_GUEST_IDS", v.substr(0, dash), 1000, 4294967294U);
             auto last = whole_number("ORINTH_GUEST_IDS", v.substr(dash + 1), 1000, 4294967294U);
             if (!first || !last || *first > *last) return fail(problem);
             s.guest_ids_first = static_cast<std::uint32_t>(*first);
             // Both ends belong to the range, hence the + 1: 200000-265535 gives 65536 ids. The
             // sum is done in 64 bits and the count is capped at 1048576, so a wider range is
             // accepted but only its first ids are counted.
             s.guest_ids_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*last - *first + 1, 1U << 20));
             return {};
         }},
        {{"ORINTH_EXECUTION_OUTPUT_BYTES", "268435456",
          "bytes of standard output and standard error all guests of one execution may write together; "
          "a node that goes past it ends EXEC_ERROR"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_EXECUTION_OUTPUT_BYTES", v, 1024, std::uint64_t{1} << 40);
             if (!n) return fail(n.error());
             s.execution_output_bytes = *n;
             return {};
         }},
        {{"ORINTH_WARM_IDLE_SECONDS", "300", "a warm interpreter unused this long is stopped"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             auto n = whole_number("ORINTH_WARM_IDLE_SECONDS", v, 1, 86400);
             if (!n) return fail(n.error());
             s.warm_idle_seconds = static_cast<unsigned>(*n);
             return {};
         }},
        {{"ORINTH_SECRETS_FILE", "(none)",
          "a file of NAME=value lines, the secrets nodes may name in \"_secrets\"; refused when others may "
          "read it (ORINTH_SECRET_<NAME> variables add to it)"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             // A blank value counts as unset and is not an error. The file is not opened here, so
             // a missing or unreadable one goes unnoticed at this step.
             if (trimmed(v).empty()) return {};
             s.secrets_file = std::string(trimmed(v));
             return {};
         }},
        {{"ORINTH_SECRETS_MIN_LEVEL", "l3", "the lowest level (l0..l4) at which a node may receive secrets"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             v = trimmed(v);
             // The length test comes first so that both characters exist when they are read. "L3"
             // passes and is stored as 3.
             if (v.size() == 2 && (v[0] == 'l' || v[0] == 'L') && v[1] >= '0' && v[1] <= '4') {
                 s.secrets_min_level = static_cast<unsigned>(v[1] - '0');
                 return {};
             }
             return fail("ORINTH_SECRETS_MIN_LEVEL must be l0, l1, l2, l3 or l4, not \"" + std::string(v) + "\"");
         }},
        {{"ORINTH_EGRESS", "declared",
          "declared: an L3 node reaches only the hosts of its \"_egress\", one without it the whole network; "
          "strict: an L3 node without \"_egress\" reaches nothing"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             v = trimmed(v);
             if (v == "declared") s.egress = EgressMode::Declared;
             else if (v == "strict") s.egress = EgressMode::Strict;
             else return fail("ORINTH_EGRESS must be declared or strict, not \"" + std::string(v) + "\"");
             return {};
         }},
        {{"ORINTH_EGRESS_PRIVATE", "(none)",
          "comma-separated host names the egress proxy may reach at loopback, private, link-local or "
          "metadata addresses (a node must still list them)"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             s.egress_private = name_list(v);
             // Names are stored in lower case, so a lookup must use lower case too. The cast to
             // unsigned char is needed because tolower is undefined for negative values, which a
             // plain char can hold.
             for (auto& name : s.egress_private)
                 for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return {};
         }},
        {{"ORINTH_EGRESS_RESOLVE", "(none)",
          "for tests only, and only with ORINTH_EGRESS_RESOLVE_ENABLE=on: name:address pairs the egress "
          "proxy uses instead of DNS"},
         [](GuestSettings& s, std::string_view v) -> Result<void> {
             // The switch is compared exactly, without trimming, and is looked up only when
             // ORINTH_EGRESS_RESOLVE itself is set.
             const char* enabled = std::getenv("ORINTH_EGRESS_RESOLVE_ENABLE");
             if (enabled == nullptr || std::string_view(enabled) != "on")
                 return fail("ORINTH_EGRESS_RESOLVE is a test setting: it is refused unless "
                             "ORINTH_EGRESS_RESOLVE_ENABLE=on");
             for (const auto& pair : name_list(v)) {
                 // Splitting at the first colon keeps an IPv6 address whole: "db:::1" gives the
                 // name "db" and the address "::1". Both sides must be non-empty, but whether the
                 // address is well formed is not checked here.
                 const std::size_t colon = pair.find(':');
                 if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size())
                     return fail("ORINTH_EGRESS_RESOLVE must be name:address pairs, not \"" + pair + "\"");
                 std::string name = pair.substr(0, colon);
                 for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 s.egress_resolve.emplace_back(std::move(name), pair.substr(colon + 1));
             }
             return {};
         }},
    };
    return table;
}

// Guards current. It is not recursive, so code that holds it must not call guest_settings() or
// reload_guest_settings().
std::mutex settings_mutex;
// The settings in force; empty until the first successful reload or the first call of
// guest_settings().
std::optional<GuestSettings> current;

}  // namespace

// Returns the same spelling that ORINTH_SANDBOX accepts. The switch has no default, so a compiler
// can warn about a new mode left out of it; the final return covers a value outside the
// enumeration.
std::string_view sandbox_mode_name(SandboxMode mode) {
    switch (mode) {
        case SandboxMode::Enforce: return "enforce";
        case SandboxMode::Require: return "require";
        case SandboxMode::Off: return "off";
    }
    return "enforce";
}

// Copies the displayed half of each row once, in table order, leaving the apply functions private
// to this file.
const std::vector<GuestSettingRow>& guest_setting_rows() {
    static const std::vector<GuestSettingRow> shown = [] {
        std::vector<GuestSettingRow> out;
        for (const auto& row : rows()) out.push_back(row.shown);
        return out;
    }();
    return shown;
}

// The values in force before any variable is applied. Fields not assigned here keep what
// GuestSettings initialises them to.
static GuestSettings defaults() {
    GuestSettings s;
    s.guest_memory_bytes = std::uint64_t{1024} << 20;
    s.guest_processes = 128;
    s.guest_output_bytes = std::uint64_t{64} << 20;
    s.max_guests = default_max_guests();
    s.heal_attempts_max = 10;
    s.warm_idle_seconds = 300;
    s.warm_workers = 2;
    s.execution_output_bytes = std::uint64_t{256} << 20;
    return s;
}

// Starts from the defaults and applies each variable that is set, stopping at the first refused
// one. The partly filled result is then discarded, so callers get a complete set or an error. It
// takes no lock and leaves current alone, which lets guest_settings() call it while holding the
// mutex.
Result<GuestSettings> read_guest_settings() {
    GuestSettings s = defaults();
    for (const auto& row : rows()) {
        // The temporary string supplies the terminating null that getenv needs. A variable set to
        // nothing is not null, so it reaches its check: a number is refused, while a name list
        // becomes empty.
        const char* value = std::getenv(std::string(row.shown.name).c_str());
        if (value == nullptr) continue;
        if (auto applied = row.apply(s, value); !applied) return fail(applied.error());
    }
    return s;
}

// Reads the environment on the first call and answers from current after that, so later changes to
// a variable have no effect until reload_guest_settings() runs.
const GuestSettings& guest_settings() {
    std::lock_guard lock(settings_mutex);
    if (!current) {
        // A bad value only gets here when a program skipped load_settings_or_exit: the safe
        // defaults hold then.
        auto read = read_guest_settings();
        current = read ? *std::move(read) : defaults();
    }
    return *current;
}

// Reads everything before taking the lock, so a refused value returns an error and leaves the
// previous settings in force.
Result<void> reload_guest_settings() {
    auto read = read_guest_settings();
    if (!read) return fail(read.error());
    std::lock_guard lock(settings_mutex);
    current = *std::move(read);
    return {};
}

// Meant to run before the first guest_settings() call, so that a bad value ends the program with
// status 2 instead of being replaced by the defaults. On success the settings are already in place
// for later calls.
void load_guest_settings_or_exit(std::string_view program) {
    if (auto loaded = reload_guest_settings(); !loaded) {
        // A string_view need not end in a null, so the length is passed along with the pointer.
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), loaded.error().c_str());
        std::exit(2);
    }
}

// Goes through guest_settings(), so it shows the values in force and triggers the first read if
// none has happened. Memory is shifted back to MiB (1073741824 prints as 1024), while output stays
// in bytes.
std::string guest_settings_summary() {
    const GuestSettings& s = guest_settings();
    return "memory " + std::to_string(s.guest_memory_bytes >> 20) + " MiB, " + std::to_string(s.guest_processes) +
           " processes, output " + std::to_string(s.guest_output_bytes) + " bytes per stream, " +
           std::to_string(s.max_guests) + " guests at once, " + std::to_string(s.heal_attempts_max) +
           " healing attempts";
}

}  // namespace orinth
