// Guest runners: script generation, input injection, the child run and the reading of its result.
#include "kernel/executor/runners.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "kernel/executor/child_process.hpp"
#include "kernel/executor/ledger.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

// ASCII only and independent of the locale. It decides both what a shell variable name may hold
// and where a reference in shell code ends.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 bytes are where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lines as the runners see them: split at "\n", a trailing "\r" dropped, no extra empty line after
// a final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = end == std::string_view::npos ? text.substr(start)
                                                               : text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Counts characters, not columns: a tab is one.
std::size_t indentation(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && is_space(line[n])) ++n;
    return n;
}

bool is_blank(std::string_view line) { return indentation(line) == line.size(); }

// Puts newlines between lines only, so a final newline lost in split_lines is not restored; the
// script builders add their own.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would match at the same place forever, since the search moves on by its
    // length.
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    // The search runs over the original text and goes on after each hit, so text just inserted is
    // never replaced again.
    for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
        out.append(text, start, hit - start);
        out += to;
    }
    // A hit moves `start` by at least one character, so 0 means there was none and `text` stays as
    // it is.
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

// The compact JSON of an input, or `fallback` when it cannot be written.
std::string input_json(const Json& value, std::string_view fallback) {
    try {
        return write_json(value);
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

// Inside r'''...''' data must not be able to end the literal: every "'" (which JSON text holds only
// inside strings) becomes the JSON escape \u0027, which json.loads reads back as the same quote.
// No backslash can end the literal either: JSON text never ends inside a string.
std::string escape_for_python_raw(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '\'')
            out += "\\u0027";
        else
            out += c;
    }
    return out;
}

// Inside a template literal, "\", "`" and "${" mean something to JavaScript; escaped, the literal's
// value is exactly the JSON text.
std::string escape_for_js_template(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        // JSON writes a line break inside a string as backslash and n. Left single, the template
        // literal would turn the pair into a real line break, which JSON.parse refuses inside a
        // string.
        if (c == '\\')
            out += "\\\\";
        else if (c == '`')
            out += "\\`";
        else if (c == '$' && i + 1 < json.size() && json[i + 1] == '{')
            out += "\\$";
        else
            out += c;
    }
    return out;
}

// Turns the outer returns of Python code into assignments, since the code runs at module level,
// where Python refuses `return`. With a first line at indentation 0, "return x + 1" becomes
// "_orn_result = x + 1", while a return indented by 4 inside a def is kept.
std::string rewrite_returns(std::string_view code) {
    auto lines = split_lines(code);
    // The indentation of the first non-blank line marks the outer level; it stays 0 when all lines
    // are blank.
    std::size_t first = 0;
    for (auto line : lines)
        if (!is_blank(line)) {
            first = indentation(line);
            break;
        }
    std::vector<std::string> out;
    out.reserve(lines.size());
    constexpr std::string_view keyword = "return ";
    for (auto line : lines) {
        std::size_t indent = indentation(line);
        std::string_view rest = line.substr(indent);
        if (rest.starts_with(keyword) && indent <= first)
            out.push_back(std::string(line.substr(0, indent)) + "_orn_result = " +
                          std::string(rest.substr(keyword.size())));
        else
            out.emplace_back(line);
    }
    return join_lines(out);
}

// The result of a guest that printed its value as JSON.
Result<Json> read_guest_output(const std::string& stdout_bytes, std::string_view failure_prefix) {
    // The whole of standard output must be one JSON value. Code that prints "hi" before its result
    // 5 gives "hi\n5", which fails to parse, and the message then quotes the output.
    std::string decoded = decode_utf8_lossy(stdout_bytes);
    std::string_view output = trim_white_space(decoded);
    // A guest that printed nothing has the result null, not a parse error.
    if (output.empty() || output == "null") return Json(nullptr);
    auto value = read_json(output);
    if (!value)
        return fail(std::string(failure_prefix) + value.error() + " (output was: " +
                    std::string(output) + ")");
    return std::move(*value);
}

std::string timed_out_text(unsigned seconds) {
    return "timed out after " + std::to_string(seconds) + " s";
}

// Why the engine ended a guest before it finished by itself, when it did: "<runner> execution
// failed:\n" and the time limit or the limit it hit; a cancelled guest's text is just "Cancelled".
std::optional<std::string> stopped_text(const ChildExit& child, std::string_view runner, unsigned limit) {
    // Cancellation is tested first, so a guest that was cancelled reports just that even if it
    // also reached a limit.
    if (child.cancelled) return std::string(cancelled_text);
    std::string prefix = std::string(runner) + " execution failed:\n";
    if (child.timed_out) return prefix + timed_out_text(limit);
    if (child.limit) return prefix + "stopped at the " + *child.limit;
    return std::nullopt;
}

// Carries the guest's level and cancellation over to the run. Each runner calls it before moving
// the run into run_child; later it would change a moved-from object.
void contain(ChildRun& run, const GuestRun& guest) {
    run.guest = true;
    run.level = guest.level;
    run.cancellation = guest.cancellation;
}

// A run of `program`: the script as the argument after `inline_flag`, or, when it is too long for
// one argument, on standard input after `stdin_flags`.
ChildRun script_run(std::string program, std::vector<std::string> inline_args,
                    std::vector<std::string> stdin_args, std::string script) {
    // Only a script longer than max_script_argument goes to standard input; one of exactly that
    // length is still passed as an argument.
    if (script.size() > max_script_argument) {
        ChildRun run(std::move(program), std::move(stdin_args));
        run.input = std::move(script);
        // guest_timeout_seconds never gives 0 itself, so 0 here means that no usable limit is set.
        run.timeout_seconds = guest_timeout_seconds().value_or(0);
        return run;
    }
    // The script must come last, directly after the flag that takes it, as in "-c" and then the
    // script.
    inline_args.push_back(std::move(script));
    ChildRun run(std::move(program), std::move(inline_args));
    run.timeout_seconds = guest_timeout_seconds().value_or(0);
    return run;
}

// A guest's result together with its decoded standard error.
Result<GuestOutput> with_stderr(Result<Json> value, const std::string& err) {
    // On failure only the message is passed on; the standard error is left out of it.
    if (!value) return fail(std::move(value.error()));
    GuestOutput output;
    output.value = std::move(*value);
    output.stderr_text = decode_utf8_lossy(err);
    return output;
}

asio::awaitable<Result<GuestOutput>> run_python(std::string code, Json inputs, GuestRun guest) {
    std::string script = build_python_script(code, inputs);
    // Not "python -": CPython's reader of a script on standard input is quadratic in the length
    // of a line, and a large input is one long line (10 MB: ~50 s instead of ~0.5 s). This
    // bootstrap reads the same bytes and runs them as "-c" would, under the same file name.
    static const std::string read_script_from_stdin =
        "import sys;exec(compile(sys.stdin.buffer.read(),'<string>','exec'))";
    ChildRun run = script_run("python", {"-c"}, {"-c", read_script_from_stdin}, std::move(script));
    contain(run, guest);
    // Copied now because `run` is moved away on the next line, and the time limit message still
    // needs it.
    const unsigned limit = run.timeout_seconds;
    auto child = co_await run_child(std::move(run));
    if (!child) co_return fail("Failed to spawn Python: " + child.error());
    // Asked before succeeded(), so that a guest the engine stopped is reported with the reason and
    // not as an ordinary failure of its code.
    if (auto stopped = stopped_text(*child, "Python", limit)) co_return fail(std::move(*stopped));
    if (!child->succeeded()) co_return fail("Python execution failed:\n" + decode_utf8_lossy(child->err));
    co_return with_stderr(read_guest_output(child->out, "Python output is not valid JSON: "), child->err);
}

asio::awaitable<Result<GuestOutput>> run_js(std::string code, Json inputs, GuestRun guest) {
    // Looked up for each JS node, bun first. The choice also decides the standard input arguments,
    // as the two name that source differently, and the names in error messages.
    std::string runtime = which_exists("bun") ? "bun" : "node";
    std::string script = build_js_script(code, inputs);
    std::vector<std::string> stdin_args =
        runtime == "bun" ? std::vector<std::string>{"run", "-"} : std::vector<std::string>{"-"};
    ChildRun run = script_run(runtime, {"-e"}, std::move(stdin_args), std::move(script));
    contain(run, guest);
    const unsigned limit = run.timeout_seconds;
    auto child = co_await run_child(std::move(run));
    if (!child) co_return fail("Failed to spawn " + runtime + ": " + child.error());
    if (auto stopped = stopped_text(*child, runtime, limit)) co_return fail(std::move(*stopped));
    if (!child->succeeded()) co_return fail(runtime + " execution failed:\n" + decode_utf8_lossy(child->err));
    co_return with_stderr(read_guest_output(child->out, "JS output is not valid JSON: "), child->err);
}

// The inputs reach the code as environment variables, and its references to them are rewritten to
// those variables; both happen before any process starts.
asio::awaitable<Result<GuestOutput>> run_shell(std::string code, Json inputs, GuestRun guest) {
    auto variables = shell_input_variables(inputs);
    if (!variables) co_return fail(std::move(variables.error()));
    // Code and variables are both built from the same inputs: the rewritten references must carry
    // exactly the names that shell_input_variables defines. With "-s" bash reads the script from
    // standard input.
    ChildRun run = script_run("bash", {"-c"}, {"-s"}, rewrite_shell_references(code, inputs));
    run.environment = std::move(*variables);
    contain(run, guest);
    const unsigned limit = run.timeout_seconds;
    auto child = co_await run_child(std::move(run));
    if (!child) co_return fail("Failed to spawn shell: " + child.error());
    if (auto stopped = stopped_text(*child, "Shell", limit)) co_return fail(std::move(*stopped));
    // Unlike the other runners, shell output is not parsed as JSON: the result is an object
    // holding the trimmed texts, so any output is accepted.
    std::string out = decode_utf8_lossy(child->out);
    std::string err = decode_utf8_lossy(child->err);
    std::string stdout_text(trim_white_space(out));
    std::string stderr_text(trim_white_space(err));
    if (!child->succeeded()) co_return fail("Shell execution failed:\n" + stderr_text);
    GuestOutput output;
    output.value = Json::object();
    // Constant because a run that did not succeed has already left with an error above.
    output.value["exit_code"] = json_int(0);
    output.value["stderr"] = std::move(stderr_text);
    output.value["stdout"] = std::move(stdout_text);
    // Keeps the untrimmed text, while the "stderr" member is trimmed. Moving `err` is fine here,
    // since stderr_text was made as a copy of its own.
    output.stderr_text = std::move(err);
    co_return output;
}

}  // namespace

// Strips a shared indentation so that a block indented in its source becomes valid at module
// level. The first line is measured apart from the rest because it may start without the
// indentation the others have.
std::string dedent(std::string_view code) {
    auto lines = split_lines(code);
    if (lines.empty()) return "";
    std::size_t m = 0;
    bool found = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Blank lines do not count: a single empty line would otherwise bring the minimum down to
        // 0.
        if (is_blank(lines[i])) continue;
        std::size_t indent = indentation(lines[i]);
        if (!found || indent < m) m = indent;
        found = true;
    }
    const std::size_t f = is_blank(lines[0]) ? 0 : indentation(lines[0]);
    // With the first line at 4 and the shallowest other line at 8, 4 is stripped: the first line
    // lands at 0 and the others at 4, so their nesting under it is kept.
    const std::size_t strip = (f != 0 && m >= f) ? f : m;
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (is_blank(line)) {
            out.emplace_back();
        } else if (i == 0 && f == 0) {
            out.emplace_back(line);
        } else {
            std::size_t indent = indentation(line);
            out.emplace_back(line.substr(indent < strip ? indent : strip));
        }
    }
    return join_lines(out);
}

// The order matters: dedent settles the indentation that rewrite_returns compares, and addresses
// are replaced by variable names before the body is placed in the script. Each input becomes an
// assignment above the body, and the value left in _orn_result is printed for read_guest_output.
// Inputs that are no object inject nothing.
std::string build_python_script(std::string_view code, const Json& inputs) {
    std::string body = dedent(code);
    std::vector<std::string> injections;
    if (inputs.is_object()) {
        for (const auto& [address, value] : inputs.items()) {
            std::string name = sanitize_address(address);
            injections.push_back(name + " = json.loads(r'''" +
                                 escape_for_python_raw(input_json(value, "None")) + "''')");
            replace_all(body, address, name);
        }
    }
    body = rewrite_returns(body);

    std::string script;
    // An estimate that only saves reallocations: with three injections, the first of 40 bytes, it
    // reserves the body plus 256 plus 120.
    script.reserve(body.size() + 256 + (injections.empty() ? 0 : injections.front().size() * injections.size()));
    auto line = [&](std::string_view text) {
        script += text;
        script += '\n';
    };
    // Must precede the injections, which call json.loads; the closing lines need json.dumps too.
    line("import json, sys");
    line("");
    line("# Inject inputs from Orinth ledger");
    line(join_lines(injections));
    line("");
    line("# User code");
    // Set before the body, so that code that never returns a value still finds the name defined
    // and prints null.
    line("_orn_result = None");
    line(body);
    line("");
    line("# Output result as JSON");
    line("if _orn_result is not None:");
    line("    print(json.dumps(_orn_result))");
    line("else:");
    line("    print(\"null\")");
    return script;
}

// Wraps the body in an arrow function, so its own `return` works and no rewriting is needed as in
// Python. Inputs become constants above the function, each parsed from a template literal, and the
// body reaches them through the closure.
std::string build_js_script(std::string_view code, const Json& inputs) {
    std::string body(code);
    std::vector<std::string> injections;
    if (inputs.is_object()) {
        for (const auto& [address, value] : inputs.items()) {
            std::string name = sanitize_address(address);
            injections.push_back("const " + name + " = JSON.parse(`" +
                                 escape_for_js_template(input_json(value, "null")) + "`);");
            replace_all(body, address, name);
        }
    }
    std::string script;
    auto line = [&](std::string_view text) {
        script += text;
        script += '\n';
    };
    line("");
    line(join_lines(injections));
    line("");
    line("const _orn_exec = () => {");
    // Appended directly because `line` would end the line here. Only the first line of the body
    // gets this indentation.
    script += "    ";
    line(body);
    line("};");
    line("");
    line("const _orn_result = _orn_exec();");
    // JSON.stringify gives undefined for undefined, and printing that would not be valid JSON, so
    // both empty results take the "null" branch.
    line("if (_orn_result !== undefined && _orn_result !== null) {");
    line("    console.log(JSON.stringify(_orn_result));");
    line("} else {");
    line("    console.log(\"null\");");
    line("}");
    return script;
}

// Reads the environment on each call and gives a positive whole number or none. " 30 " gives 30,
// while "0", "-5", "30s" and a number too large for unsigned give none.
std::optional<unsigned> guest_timeout_seconds() {
    const char* text = std::getenv("ORINTH_GUEST_TIMEOUT");
    if (text == nullptr) return std::nullopt;
    std::string_view value(text);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars stops at the first character it cannot use without calling it an error; comparing
    // `end` with the end of the text is what refuses "30s".
    if (ec != std::errc() || end != value.data() + value.size() || seconds == 0) return std::nullopt;
    return seconds;
}

// Starts a `which` process and waits for it, so each call has the cost of a child process.
bool which_exists(const std::string& name) { return run_child_sync("which", {name}); }

// Chooses the runner by language. Python, JS and Shell start a process; Text and TextGen give
// their code back as the result; the remaining languages leave the switch and fail with a message.
asio::awaitable<Result<GuestOutput>> run_guest(GuestLang language, std::string code, Json inputs, GuestRun guest) {
    const bool runs_a_process =
        language == GuestLang::Python || language == GuestLang::JS || language == GuestLang::Shell;
    // An interpreter would read the script only up to the NUL (an argument ends there) or stop
    // at it: the node would run code other than what was written.
    if (runs_a_process && code.find('\0') != std::string::npos) co_return fail("Guest code contains a NUL byte");
    switch (language) {
        case GuestLang::Python: co_return co_await run_python(std::move(code), std::move(inputs), std::move(guest));
        case GuestLang::JS: co_return co_await run_js(std::move(code), std::move(inputs), std::move(guest));
        case GuestLang::Shell: co_return co_await run_shell(std::move(code), std::move(inputs), std::move(guest));
        case GuestLang::Text:
        case GuestLang::TextGen: {
            GuestOutput output;
            // Here the code is data, not a script, which is why the NUL check above does not cover
            // these languages.
            output.value = Json(std::move(code));
            co_return output;
        }
        case GuestLang::Rust:
        case GuestLang::SQL:
        case GuestLang::Wasm: break;
    }
    co_return fail("Runner for " + std::string(language.name()) + " is not yet implemented");
}

// The same run for callers that want the value alone; the guest's standard error is dropped.
asio::awaitable<Result<Json>> execute_guest(GuestLang language, std::string code, Json inputs, GuestRun guest) {
    auto output = co_await run_guest(language, std::move(code), std::move(inputs), std::move(guest));
    if (!output) co_return fail(std::move(output.error()));
    co_return std::move(output->value);
}

// Builds one "NAME=text" entry per input and stops at the first that cannot be passed, so the
// guest gets all its inputs or does not start. Inputs that are no object give an empty list, not
// an error.
Result<std::vector<std::string>> shell_input_variables(const Json& inputs) {
    std::vector<std::string> entries;
    if (!inputs.is_object()) return entries;
    for (const auto& [address, value] : inputs.items()) {
        const std::string name = sanitize_address(address);
        const std::string refused = "Shell input " + address + " cannot be passed: ";
        const bool identifier = std::all_of(name.begin(), name.end(), [](char c) { return is_word(c); });
        if (!identifier) return fail(refused + name + " is not a shell variable name");
        // A string is passed as its bare text, without JSON quotes; other values are passed as
        // JSON, so a list arrives as [1,2].
        std::string text = value.is_string() ? value.get<std::string>() : input_json(value, "null");
        // An environment entry ends at its first NUL: the guest would read another value.
        if (text.find('\0') != std::string::npos)
            return fail(refused + "its text holds a NUL byte, which an environment variable cannot carry");
        std::string entry = name + "=" + std::move(text);
        // The limit covers the whole entry, name and "=" included. With a 5-byte name and a
        // 10-byte text the entry has 16 bytes, and the message takes 5 and 1 off again to report
        // 10.
        if (entry.size() > max_environment_entry)
            return fail(refused + "its value is " + std::to_string(entry.size() - name.size() - 1) +
                        " bytes, more than an environment variable can carry (" +
                        std::to_string(max_environment_entry - name.size() - 1) + " here)");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Replaces references to the inputs with their variable names in one pass from left to right,
// copying all else as it is. Replaced text is not scanned again.
std::string rewrite_shell_references(std::string_view code, const Json& inputs) {
    std::vector<std::string_view> names;  // the addresses without "$"
    if (inputs.is_object())
        for (const auto& [address, value] : inputs.items())
            if (address.size() > 1 && address.front() == '$') names.push_back(std::string_view(address).substr(1));
    if (names.empty()) return std::string(code);
    std::string out;
    out.reserve(code.size() + 16);
    std::size_t i = 0;
    while (i < code.size()) {
        const char c = code[i];
        // A backslash and the character after it are copied together, so an escaped "$" never
        // starts a reference.
        if (c == '\\' && i + 1 < code.size()) {
            out.append(code, i, 2);
            i += 2;
            continue;
        }
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        // "$$" is the shell's own process id. Taking both characters at once keeps the second "$"
        // from being read as the start of a reference.
        if (i + 1 < code.size() && code[i + 1] == '$') {
            out += "$$";
            i += 2;
            continue;
        }
        std::size_t at = i + 1;
        // Steps over "{" and the "#" of a length expansion, so "$name", "${name}" and "${#name}"
        // all lead to the name.
        if (at < code.size() && code[at] == '{') {
            ++at;
            if (at < code.size() && code[at] == '#') ++at;
        }
        // The longest input named here whose name is not continued by a name character.
        std::string_view rest = code.substr(at);
        // With inputs 0x01 and 0x01.b, "$0x01.b" fits both and the longer one wins. "$0x012" fits
        // neither, because the name goes on with a word character.
        std::string_view best;
        for (std::string_view name : names)
            if (name.size() > best.size() && rest.starts_with(name) &&
                (rest.size() == name.size() || !is_word(rest[name.size()])))
                best = name;
        // Not an input: only the "$" is copied and the scan goes on right after it, so ordinary
        // shell variables and "$(" stay unchanged.
        if (best.empty()) {
            out += '$';
            ++i;
            continue;
        }
        // Copies the opening "$", "${" or "${#" as written. What follows the name, such as "}" or
        // a default value, is left to the next rounds of the loop.
        out.append(code, i, at - i);
        // The "$" was cut off when the names were collected. It is put back so that
        // sanitize_address sees the full address, as it does in shell_input_variables.
        out += sanitize_address(std::string("$") + std::string(best));
        i = at + best.size();
    }
    return out;
}

}  // namespace orinth
