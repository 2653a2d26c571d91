// JSON form of the execution log, timestamps and execution ids.
#include "kernel/executor/log.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <ctime>
#include <fmt/format.h>

namespace orinth {
namespace {

// Turns the records of an execution into its JSON log and supplies the timestamps, durations and
// ids that fill them. The log has two routes that must give the same text: to_json builds a whole
// document, while write_log sends ledger values and most outputs straight to a writer. Both take a
// trace entry's small members from members_besides_output and differ only in how they add the
// output. Because the streaming route places members by hand, it depends on the ascending name
// order in which a JSON object lists its members.
Json string_array(const std::vector<std::string>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    return array;
}

}  // namespace

Json to_json(const ValidationResult& result) {
    Json object = Json::object();
    object["action"] = result.action;
    object["assertion"] = result.assertion;
    object["passed"] = result.passed;
    // "reads" and "source" appear only when they hold something, while the three members above are
    // written for every result, passed or not.
    if (!result.reads.empty()) object["reads"] = result.reads;
    if (!result.source.empty()) object["source"] = result.source;
    return object;
}

Json input_preview(const Json& value) { return input_preview(value, write_json(value)); }

Json input_preview(const Json& value, std::string_view text) {
    // The limit is inclusive: 256 bytes of text return the value itself, 257 give the marker. Past
    // this test text[256] exists, so the loop below may start reading there. If a two-byte
    // character fills bytes 255 and 256, byte 256 is a continuation byte, the cut moves back to
    // 255 and the character is left out whole.
    if (text.size() <= input_preview_bytes) return value;
    // Back up to the first byte of a UTF-8 sequence, so the preview stays valid text.
    std::size_t cut = input_preview_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    Json marker = Json::object();
    // This is the size of the whole text, not the place of the cut; the length of "preview" shows
    // how much was kept.
    marker["_orn_cut"] = static_cast<std::uint64_t>(text.size());
    marker["preview"] = std::string(text.substr(0, cut));
    return marker;
}

std::string stderr_for_trace(std::string_view text) {
    // Trimming comes before the size test, so trailing blank lines alone never cause a cut: 65536
    // bytes of text plus a newline are kept whole, without the newline. The total reported below
    // is therefore the trimmed size.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.size() <= trace_stderr_bytes) return std::string(text);
    std::size_t cut = trace_stderr_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // The notice is added after the cut, so a shortened result can be longer than
    // trace_stderr_bytes. It reports `cut` rather than the limit, since backing up to a character
    // boundary may have kept up to three bytes fewer.
    return std::string(text.substr(0, cut)) + "\n\u2026 cut: the first " + std::to_string(cut) + " of " +
           std::to_string(text.size()) + " bytes are shown";
}

namespace {

// Every member of a trace entry but `output`, in their JSON form.
Json members_besides_output(const NodeTrace& trace) {
    // Shared by to_json and write_entry, so a member added here reaches both forms of the log. The
    // order of the assignments does not matter, because the object sorts its members by name.
    // Optional members are tested for being empty, null or unset; the others are written for every
    // entry.
    Json object = Json::object();
    if (trace.approval) object["approval"] = to_json(*trace.approval);
    if (!trace.code.empty()) object["code"] = trace.code;
    if (!trace.depends_on.empty()) object["depends_on"] = string_array(trace.depends_on);
    object["duration_ms"] = trace.duration_ms;
    if (!trace.egress.is_null()) object["egress"] = trace.egress;
    if (!trace.heal_log.empty()) object["heal_log"] = string_array(trace.heal_log);
    if (!trace.inputs.empty()) object["inputs"] = trace.inputs;
    if (trace.healed_code) object["healed_code"] = *trace.healed_code;
    object["intent"] = trace.intent;
    object["node"] = trace.node;
    if (trace.osl_match) object["osl_match"] = *trace.osl_match;
    if (!trace.osl_warnings.empty()) object["osl_warnings"] = string_array(trace.osl_warnings);
    if (!trace.cache.empty()) object["cache"] = trace.cache;
    if (!trace.cached_from.empty()) object["cached_from"] = trace.cached_from;
    if (!trace.retries.empty()) {
        Json retries = Json::array();
        for (const RetryRecord& retry : trace.retries)
            retries.push_back(Json::object({{"attempt", retry.attempt},
                                            {"backoff_ms", retry.backoff_ms},
                                            {"error", retry.error}}));
        object["retries"] = std::move(retries);
    }
    object["safety"] = trace.safety;
    if (trace.sandbox_level) object["sandbox_level"] = *trace.sandbox_level;
    if (trace.start_offset_ms) object["start_offset_ms"] = *trace.start_offset_ms;
    object["status"] = trace.status.name();
    if (!trace.guest_stderr.empty()) object["stderr"] = trace.guest_stderr;
    // Written even when there are no results, so a reader finds an empty array rather than a
    // missing member.
    Json results = Json::array();
    for (const auto& result : trace.validation_results) results.push_back(to_json(result));
    object["validation_results"] = std::move(results);
    return object;
}

constexpr std::string_view output_member = "output";

// A trace entry with its output written from where it lies; its other members are small.
void write_entry(JsonWriter& out, const NodeTrace& trace) {
    // The cases are tested in the same order as in to_json: a kept entry wins over a reused one,
    // and both win over the live fields. Changing the order in one place only would make the two
    // forms of the log differ.
    if (trace.kept) {
        out.json(*trace.kept);
        return;
    }
    if (!trace.reused_from.empty()) {
        out.json(to_json(trace));
        return;
    }
    const Json members = members_besides_output(trace);
    out.begin_object();
    bool output_written = false;
    for (const auto& [name, value] : members.items()) {
        // The output goes in just before the first name that sorts after it, which is where a
        // sorted object would list it. With "node", "osl_match" and "safety" present, it is
        // written when the loop reaches "safety".
        if (!output_written && name > output_member) {
            out.key(output_member).json(*trace.output);
            output_written = true;
        }
        out.key(name).json(value);
    }
    // Covers a set of members that all sort before "output"; the flag keeps the output from being
    // written twice.
    if (!output_written) out.key(output_member).json(*trace.output);
    out.end_object();
}

}  // namespace

Json to_json(const NodeTrace& trace) {
    if (trace.kept) return *trace.kept;
    if (!trace.reused_from.empty()) {
        // Works on a copy, so the record keeps the entry as the earlier run logged it. If that
        // entry already had a "reused_from", the assignment replaces it with the id held in this
        // trace.
        Json entry = trace.reused_entry;
        entry["reused_from"] = trace.reused_from;
        return entry;
    }
    Json object = members_besides_output(trace);
    object[std::string(output_member)] = *trace.output;
    return object;
}

Json to_json(const SysInfo& sys) {
    Json object = Json::object();
    object["execution_id"] = sys.execution_id;
    object["global_status"] = sys.global_status;
    object["host_agent"] = sys.host_agent;
    if (sys.resumed) object["resumed"] = *sys.resumed;
    if (sys.rerun_of) object["rerun_of"] = *sys.rerun_of;
    object["timestamp_end"] = sys.timestamp_end;
    object["timestamp_start"] = sys.timestamp_start;
    return object;
}

Json to_json(const Telemetry& telemetry) {
    Json object = Json::object();
    object["nodes_executed"] = telemetry.nodes_executed;
    object["nodes_failed"] = telemetry.nodes_failed;
    // The log names a count of skipped nodes and keeps it 0: a SKIPPED node is counted neither
    // there nor as failed; its trace entry is what tells of it.
    object["nodes_skipped"] = 0u;
    object["total_duration_ms"] = telemetry.total_duration_ms;
    return object;
}

Json ledger_json(const LedgerValues& ledger) {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    // The end hint makes each insertion cheap when addresses arrive in ascending order. It affects
    // speed only: a wrong hint still puts the member in its proper place.
    for (const auto& [address, value] : ledger) members.emplace_hint(members.end(), address, *value);
    return object;
}

Json to_json(const ExecutionLog& log) {
    Json object = Json::object();
    object["ledger"] = ledger_json(log.ledger);
    object["sys"] = to_json(log.sys);
    object["telemetry"] = to_json(log.telemetry);
    Json trace = Json::array();
    for (const auto& entry : log.trace) trace.push_back(to_json(entry));
    object["trace"] = std::move(trace);
    if (!log.warnings.empty()) object["warnings"] = string_array(log.warnings);
    return object;
}

// The sections are written by hand in ascending name order, matching the sorted object that
// to_json returns. A new section has to be added in both functions, and here at its sorted place.
// Ledger entries go out in the order the ledger yields them, so that order has to be ascending
// too.
void write_log(JsonWriter& out, const ExecutionLog& log) {
    out.begin_object();
    out.key("ledger").begin_object();
    for (const auto& [address, value] : log.ledger) out.key(address).json(*value);
    out.end_object();
    out.key("sys").json(to_json(log.sys));
    out.key("telemetry").json(to_json(log.telemetry));
    out.key("trace").begin_array();
    for (const auto& entry : log.trace) write_entry(out, entry);
    out.end_array();
    if (!log.warnings.empty()) out.key("warnings").json(string_array(log.warnings));
    out.end_object();
}

std::string write_log_json(const ExecutionLog& log, int indent) {
    std::string text;
    JsonWriter out(text, indent);
    write_log(out, log);
    return text;
}

std::string format_timestamp(WallClock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    // Floor division, so times before 1970 still get a fraction in [0, 1 s).
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    // Never negative, thanks to the floor: a quarter of a second before 1970 gives -1 whole
    // seconds and 750000000 nanoseconds, printed as 23:59:59.750.
    const auto nanos = static_cast<std::uint64_t>((since_epoch - seconds).count());
    std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    // std::tm counts years from 1900 and months from 0, so 124 and 4 come out as 2024-05.
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // Tested from coarse to fine, because a multiple of a million is also a multiple of a
    // thousand. 250000000 gives ".250" and 250500000 gives ".250500". Zero comes first, or it
    // would pass the next test and print ".000".
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    text += "+00:00";
    return text;
}

std::uint64_t whole_ms_between(WallClock::time_point start, WallClock::time_point end) {
    // Has to precede the cast: a difference of -1 ms turned into an unsigned number would read as
    // 18446744073709551615.
    if (end <= start) return 0;
    // The cast drops the part below a millisecond, so 1.9 ms counts as 1.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

std::string new_execution_id() {
    // One generator per thread: it is not safe to share, and seeding it costs more than a draw.
    thread_local boost::uuids::random_generator generator;
    return "exe_" + boost::uuids::to_string(generator());
}

}  // namespace orinth
