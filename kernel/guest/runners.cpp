// Guest runners: script generation, input injection, the child run and the reading of its result.
#include "kernel/guest/runners.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "kernel/guest/child_process.hpp"
#include "kernel/guest/fork_server.hpp"
#include "kernel/guest/guest_languages.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

namespace asio = boost::asio;

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lines as the runners see them: split at "\n", a trailing "\r" dropped, no extra empty line after
// a final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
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

std::size_t indentation(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && is_space(line[n])) ++n;
    return n;
}

bool is_blank(std::string_view line) { return indentation(line) == line.size(); }

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
        out.append(text, start, hit - start);
        out += to;
    }
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

// An input's JSON text, or `fallback` when it could not be written.
std::string_view input_text(const GuestInputs::Entry& input, std::string_view fallback) {
    return input.text ? std::string_view(*input.text) : fallback;
}

// Inside r'''...''' data must not be able to end the literal: every "'" (which JSON text holds only
// inside strings) becomes the JSON escape \u0027, which json.loads reads back as the same quote.
// No backslash can end the literal either: JSON text never ends inside a string.
void append_for_python_raw(std::string& out, std::string_view json) {
    for (std::size_t start = 0;;) {
        const std::size_t quote = json.find('\'', start);
        out.append(json.substr(start, quote - start));
        if (quote == std::string_view::npos) return;
        out += "\\u0027";
        start = quote + 1;
    }
}

// Inside a template literal, "\", "`" and "${" mean something to JavaScript; escaped, the literal's
// value is exactly the JSON text.
void append_for_js_template(std::string& out, std::string_view json) {
    std::size_t start = 0;
    for (std::size_t i = json.find_first_of("\\`$"); i != std::string_view::npos;
         i = json.find_first_of("\\`$", i + 1)) {
        const char c = json[i];
        if (c == '$' && (i + 1 == json.size() || json[i + 1] != '{')) continue;
        out.append(json.substr(start, i - start));
        out += '\\';
        out += c;
        start = i + 1;
    }
    out.append(json.substr(start));
}

// Room for a script of `fixed` bytes plus each input's assignment.
std::size_t script_size(std::size_t fixed, const GuestInputs& inputs) {
    std::size_t size = fixed;
    for (const auto& input : inputs.entries()) size += 64 + 2 * input.address.size() + input_text(input, "null").size();
    return size;
}

// How each physical line of Python code begins, as far as the return rewriting must know: inside
// a string that an earlier line opened, or inside brackets or after a backslash (a continuation of
// the statement above), or as the start of a statement.
enum class LineStart : std::uint8_t { Statement, Continuation, InString };

// One pass over the code's characters: strings (every prefix and quote form; a backslash always
// takes the next character, raw or not, as the tokenizer reads it), comments, bracket depth and
// backslash continuations. Unbalanced code gives some answer; Python reports its own error.
std::vector<LineStart> python_line_starts(const std::vector<std::string_view>& lines) {
    std::vector<LineStart> starts;
    starts.reserve(lines.size());
    int depth = 0;
    char quote = 0;       // the open string's quote character, 0 outside strings
    bool triple = false;  // whether the open string is triple-quoted
    bool continued = false;
    for (std::string_view line : lines) {
        starts.push_back(quote != 0 ? LineStart::InString
                         : (depth > 0 || continued) ? LineStart::Continuation
                                                    : LineStart::Statement);
        continued = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote != 0) {
                if (c == '\\') {
                    ++i;
                } else if (c == quote && (!triple || line.substr(i, 3) == std::string(3, quote))) {
                    if (triple) i += 2;
                    quote = 0;
                }
                continue;
            }
            if (c == '#') break;
            if (c == '\\' && i + 1 == line.size()) {
                continued = true;
            } else if (c == '\'' || c == '"') {
                quote = c;
                triple = line.substr(i, 3) == std::string(3, c);
                if (triple) i += 2;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        // A single-quoted string cannot cross a line end (unless escaped, which the loop took).
        if (quote != 0 && !triple && !(line.size() > 0 && line.back() == '\\')) quote = 0;
    }
    return starts;
}

bool opens_scope(std::string_view statement) {
    return statement.starts_with("def ") || statement.starts_with("async def ") || statement.starts_with("class ");
}

// Raised by a return inside a compound statement at the top of the code, caught around the code:
// the code ends there, as a function's return would end it.
constexpr std::string_view early_return = "_OrnReturn";

// The code with its top-level returns rewritten. A return at most as deep as the first line
// becomes an assignment of the result. A return deeper inside a block of the top level (a `with`,
// `for`, `if`…, but no function or class) becomes the assignment followed by a raise of
// early_return, and `nested` is set: the script must then catch it around the code.
std::string rewrite_returns(std::string_view code, bool& nested) {
    auto lines = split_lines(code);
    const std::vector<LineStart> starts = python_line_starts(lines);
    std::size_t first = 0;
    for (auto line : lines)
        if (!is_blank(line)) {
            first = indentation(line);
            break;
        }
    std::vector<std::string> out;
    out.reserve(lines.size());
    constexpr std::string_view keyword = "return ";
    std::optional<std::size_t> scope;  // the depth of the def or class whose body the lines are in
    // The depth of an early return whose statement has not ended yet.
    std::optional<std::size_t> pending;
    auto end_pending = [&] {
        if (!pending) return;
        out.push_back(std::string(*pending, ' ') + "raise " + std::string(early_return) + "()");
        pending.reset();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const bool statement = starts[i] == LineStart::Statement && !is_blank(line);
        if (statement) end_pending();
        std::size_t indent = indentation(line);
        std::string_view rest = line.substr(indent);
        if (statement && scope && indent <= *scope) scope.reset();
        if (statement && !scope && opens_scope(rest)) scope = indent;
        const bool top_level_return = statement && !scope && rest.starts_with(keyword);
        if (top_level_return && indent <= first) {
            out.push_back(std::string(line.substr(0, indent)) + "_orn_result = " +
                          std::string(rest.substr(keyword.size())));
        } else if (top_level_return) {
            out.push_back(std::string(line.substr(0, indent)) + "_orn_result = " +
                          std::string(rest.substr(keyword.size())));
            pending = indent;
            nested = true;
        } else {
            out.emplace_back(line);
        }
    }
    end_pending();
    return join_lines(out);
}

// The code one level deeper, inside the try that catches early_return; lines inside a string
// that an earlier line opened stay as they are, so the string keeps its text.
std::string indent_python_block(std::string_view code) {
    auto lines = split_lines(code);
    const std::vector<LineStart> starts = python_line_starts(lines);
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (starts[i] == LineStart::InString || is_blank(lines[i]))
            out.emplace_back(lines[i]);
        else
            out.push_back("    " + std::string(lines[i]));
    }
    return join_lines(out);
}

// Whether JavaScript code names `await` as a word anywhere (a comment or string too: the async body
// then costs nothing but a Promise, and the result is awaited all the same).
bool uses_await(std::string_view code) {
    constexpr std::string_view word = "await";
    for (std::size_t at = code.find(word); at != std::string_view::npos; at = code.find(word, at + 1)) {
        const bool starts = at == 0 || (!is_word(code[at - 1]) && code[at - 1] != '$' && code[at - 1] != '.');
        const std::size_t end = at + word.size();
        const bool ends = end == code.size() || (!is_word(code[end]) && code[end] != '$');
        if (starts && ends) return true;
    }
    return false;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return "timed out after " + std::to_string(limit.count() / 1000) + " s";
    return "timed out after " + std::to_string(limit.count()) + " ms";
}

GuestFailure failure(GuestFailureKind kind, std::string headline, std::string detail = {}) {
    return GuestFailure{kind, std::move(headline), std::move(detail)};
}

// Why the engine ended a guest before it finished by itself, when it did: "<runner> execution
// failed:" and the time limit or the limit it hit; a cancelled guest's text is just "Cancelled".
std::optional<GuestFailure> stopped(const ChildExit& child, const Interpreter& interpreter,
                                    std::chrono::milliseconds limit) {
    if (child.cancelled) return failure(GuestFailureKind::Cancelled, std::string(cancelled_text));
    std::string headline = interpreter.failure_name + " execution failed:";
    if (child.timed_out) return failure(GuestFailureKind::TimedOut, std::move(headline), timed_out_text(limit));
    if (child.limit) return failure(GuestFailureKind::Limit, std::move(headline), "stopped at the " + *child.limit);
    return std::nullopt;
}

// A run of the interpreter: the script as the argument after its inline arguments, or, when it is
// too long for one argument, on standard input.
ChildRun script_run(const Interpreter& interpreter, GuestScript script, const GuestRun& guest) {
    // A warm interpreter takes the script on a pipe (should none be had, it comes on standard
    // input); one started ahead reads it on standard input.
    const EngineConfig& config = guest.engine->config();
    const bool warm = interpreter.forks_warm && config.warm && warm_python_enabled();
    const bool ahead = interpreter.starts_ahead && config.warm;
    const bool on_stdin = warm || ahead || script.text.size() > max_script_argument;
    std::vector<std::string> args = on_stdin ? interpreter.stdin_args : interpreter.inline_args;
    if (!on_stdin) args.push_back(std::move(script.text));
    ChildRun run(interpreter.program, std::move(args));
    if (on_stdin) run.input = std::move(script.text);
    // The node's own limit, never above the server's.
    run.timeout = std::chrono::milliseconds(1000 * static_cast<std::int64_t>(config.guest_timeout_seconds.value_or(0)));
    if (guest.timeout && (run.timeout.count() == 0 || *guest.timeout < run.timeout)) run.timeout = *guest.timeout;
    run.environment = std::move(script.environment);
    run.guest = true;
    run.slots = &guest.engine->guest_slots();
    run.output_limit = config.guest_output_bytes;
    run.level = guest.level;
    run.cancellation = guest.cancellation;
    run.output_budget = guest.output_budget;
    run.granted = guest.granted;
    run.egress_port = guest.egress_port;
    run.warm = warm;
    // A guest started ahead has neither secrets nor a proxy: such a node starts its own.
    run.ahead = ahead && guest.granted.empty() && !guest.egress_port;
    return run;
}

asio::awaitable<GuestResult> run_in_process(const GuestLanguage& language, std::string code, GuestInputs inputs,
                                            GuestRun guest) {
    // An interpreter would read the script only up to the NUL (an argument ends there) or stop
    // at it: the node would run code other than what was written.
    if (code.find('\0') != std::string::npos)
        co_return std::unexpected(failure(GuestFailureKind::Refused, "Guest code contains a NUL byte"));
    auto script = language.build_script(code, inputs);
    inputs = GuestInputs();  // the script holds their texts now
    if (!script) co_return std::unexpected(failure(GuestFailureKind::Refused, std::move(script.error())));
    const Interpreter interpreter = interpreter_for(language);
    ChildRun run = script_run(interpreter, *std::move(script), guest);
    const std::chrono::milliseconds limit = run.timeout;
    auto child = co_await run_child(std::move(run));
    if (!child)
        co_return std::unexpected(
            failure(GuestFailureKind::Spawn, "Failed to spawn " + interpreter.spawn_name + ": " + child.error()));
    if (auto ended = stopped(*child, interpreter, limit)) co_return std::unexpected(std::move(*ended));
    std::string err = decode_utf8_lossy(child->err);
    if (!child->succeeded()) {
        std::string detail = language.trims_error_output ? std::string(trim_white_space(err)) : std::move(err);
        co_return std::unexpected(
            failure(GuestFailureKind::Exited, interpreter.failure_name + " execution failed:", std::move(detail)));
    }
    // Output that is valid UTF-8 already (as a large result nearly always is) is read in place.
    if (!is_valid_utf8(child->out)) child->out = decode_utf8_lossy(child->out);
    auto value = language.read_output(child->out, err);
    child->out = std::string();
    if (!value) co_return std::unexpected(failure(GuestFailureKind::BadOutput, std::move(value.error())));
    GuestOutput output;
    output.value = std::move(*value);
    output.stderr_text = std::move(err);
    co_return output;
}

}  // namespace

std::string dedent(std::string_view code) {
    auto lines = split_lines(code);
    if (lines.empty()) return "";
    std::size_t m = 0;
    bool found = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (is_blank(lines[i])) continue;
        std::size_t indent = indentation(lines[i]);
        if (!found || indent < m) m = indent;
        found = true;
    }
    const std::size_t f = is_blank(lines[0]) ? 0 : indentation(lines[0]);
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

std::string with_first_line_indent(std::string_view code, std::string_view indent) {
    auto lines = split_lines(code);
    if (indent.empty() || lines.size() < 2 || is_blank(lines[0])) return std::string(code);
    bool later = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (is_blank(lines[i])) continue;
        if (indentation(lines[i]) <= indent.size()) return std::string(code);
        later = true;
    }
    if (!later) return std::string(code);
    std::string out;
    out.reserve(indent.size() + code.size());
    out += indent;
    out += code;
    return out;
}

std::string build_python_script(std::string_view code, const GuestInputs& inputs) {
    std::string body = dedent(code);
    for (const auto& input : inputs.entries()) replace_all(body, input.address, sanitize_address(input.address));
    bool nested_returns = false;
    body = rewrite_returns(body, nested_returns);

    std::string script;
    script.reserve(script_size(body.size() + 256, inputs));
    auto line = [&](std::string_view text) {
        script += text;
        script += '\n';
    };
    line("import json, sys");
    line("");
    line("# Inject inputs from Orinth ledger");
    // Each value's text goes into the script as it is appended, escaped on the way.
    for (std::size_t i = 0; i < inputs.entries().size(); ++i) {
        const auto& input = inputs.entries()[i];
        if (i > 0) script += '\n';
        script += sanitize_address(input.address);
        script += " = json.loads(r'''";
        append_for_python_raw(script, input_text(input, "None"));
        script += "''')";
    }
    script += '\n';
    if (nested_returns) {
        // The same number of lines before the code as otherwise, so line numbers in tracebacks
        // name the same lines of the node's code.
        line("class " + std::string(early_return) + "(BaseException): pass");
        line("_orn_result = None");
        line("try:");
        line(indent_python_block(body));
        line("except " + std::string(early_return) + ":");
        line("    pass");
    } else {
        line("");
        line("# User code");
        line("_orn_result = None");
        line(body);
        line("");
    }
    line("# Output result as JSON");
    line("if _orn_result is not None:");
    line("    print(json.dumps(_orn_result))");
    line("else:");
    line("    print(\"null\")");
    return script;
}

std::string build_js_script(std::string_view code, const GuestInputs& inputs) {
    std::string body(code);
    for (const auto& input : inputs.entries()) replace_all(body, input.address, sanitize_address(input.address));
    std::string script;
    script.reserve(script_size(body.size() + 1024, inputs));
    auto line = [&](std::string_view text) {
        script += text;
        script += '\n';
    };
    line("");
    for (std::size_t i = 0; i < inputs.entries().size(); ++i) {
        const auto& input = inputs.entries()[i];
        if (i > 0) script += '\n';
        script += "const ";
        script += sanitize_address(input.address);
        script += " = JSON.parse(`";
        append_for_js_template(script, input_text(input, "null"));
        script += "`);";
    }
    script += '\n';
    line("");
    // Code that awaits at its top runs as an async function's body; any other code keeps the plain
    // function it always had, so what it throws reads exactly as before.
    line(uses_await(body) ? "const _orn_exec = async () => {" : "const _orn_exec = () => {");
    script += "    ";
    line(body);
    line("};");
    line("");
    line("const _orn_print = (_orn_result) => {");
    line("    if (_orn_result !== undefined && _orn_result !== null) {");
    line("        console.log(JSON.stringify(_orn_result));");
    line("    } else {");
    line("        console.log(\"null\");");
    line("    }");
    line("};");
    line("const _orn_result = _orn_exec();");
    // A thenable is awaited and its value is the result. A rejection is left unhandled, so the
    // runtime reports it (message and stack) and exits with a failure status; one that never
    // settles would otherwise end the process quietly with nothing printed.
    line("if (_orn_result !== null && (typeof _orn_result === \"object\" || typeof _orn_result === \"function\") &&");
    line("    typeof _orn_result.then === \"function\") {");
    line("    let _orn_settled = false;");
    line("    process.on(\"exit\", (code) => {");
    line("        if (!_orn_settled && code === 0) {");
    line("            console.error(\"The Promise the code returned never settled\");");
    line("            process.exitCode = 1;");
    line("        }");
    line("    });");
    line("    Promise.resolve(_orn_result).finally(() => { _orn_settled = true; }).then(_orn_print);");
    line("} else {");
    line("    _orn_print(_orn_result);");
    line("}");
    return script;
}

asio::awaitable<GuestResult> run_guest(GuestLang language, std::string code, GuestInputs inputs, GuestRun guest) {
    if (!guest.engine) co_return std::unexpected(failure(GuestFailureKind::Refused, "A guest needs an engine to run on"));
    if (const GuestLanguage* row = guest_language(language))
        co_return co_await run_in_process(*row, std::move(code), std::move(inputs), std::move(guest));
    if (language == GuestLang::Text || language == GuestLang::TextGen) {
        GuestOutput output;
        output.value = Json(std::move(code));
        co_return output;
    }
    co_return std::unexpected(failure(GuestFailureKind::NotImplemented,
                                      "Runner for " + std::string(language.name()) + " is not yet implemented"));
}

asio::awaitable<Result<Json>> execute_guest(GuestLang language, std::string code, GuestInputs inputs, GuestRun guest) {
    auto output = co_await run_guest(language, std::move(code), std::move(inputs), std::move(guest));
    if (!output) co_return fail(output.error().message());
    co_return std::move(output->value);
}

Result<std::vector<std::string>> shell_input_variables(const GuestInputs& inputs) {
    std::vector<std::string> entries;
    for (const auto& input : inputs.entries()) {
        const std::string& address = input.address;
        const std::string name = sanitize_address(address);
        const std::string refused = "Shell input " + address + " cannot be passed: ";
        const bool identifier = std::all_of(name.begin(), name.end(), [](char c) { return is_word(c); });
        if (!identifier) return fail(refused + name + " is not a shell variable name");
        const std::string_view text = input.value->is_string() ? std::string_view(input.value->get_ref<const std::string&>())
                                                               : input_text(input, "null");
        // An environment entry ends at its first NUL: the guest would read another value.
        if (text.find('\0') != std::string::npos)
            return fail(refused + "its text holds a NUL byte, which an environment variable cannot carry");
        std::string entry = name + "=";
        entry += text;
        if (entry.size() > max_environment_entry)
            return fail(refused + "its value is " + std::to_string(entry.size() - name.size() - 1) +
                        " bytes, more than an environment variable can carry (" +
                        std::to_string(max_environment_entry - name.size() - 1) + " here)");
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string rewrite_shell_references(std::string_view code, const GuestInputs& inputs) {
    std::vector<std::string_view> names;  // the addresses without "$"
    for (const auto& input : inputs.entries()) {
        const std::string& address = input.address;
        if (address.size() > 1 && address.front() == '$') names.push_back(std::string_view(address).substr(1));
    }
    if (names.empty()) return std::string(code);
    std::string out;
    out.reserve(code.size() + 16);
    std::size_t i = 0;
    while (i < code.size()) {
        const char c = code[i];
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
        if (i + 1 < code.size() && code[i + 1] == '$') {
            out += "$$";
            i += 2;
            continue;
        }
        std::size_t at = i + 1;
        if (at < code.size() && code[at] == '{') {
            ++at;
            if (at < code.size() && code[at] == '#') ++at;
        }
        // The longest input named here whose name is not continued by a name character.
        std::string_view rest = code.substr(at);
        std::string_view best;
        for (std::string_view name : names)
            if (name.size() > best.size() && rest.starts_with(name) &&
                (rest.size() == name.size() || !is_word(rest[name.size()])))
                best = name;
        if (best.empty()) {
            out += '$';
            ++i;
            continue;
        }
        out.append(code, i, at - i);
        out += sanitize_address(std::string("$") + std::string(best));
        i = at + best.size();
    }
    return out;
}

std::optional<std::size_t> first_code_line(GuestLang language, std::size_t input_count) {
    Json inputs = Json::object();
    for (std::size_t i = 0; i < input_count; ++i) inputs["$_orn_probe" + std::to_string(i)] = nullptr;
    static constexpr std::string_view marker = "_orn_code_starts_here";
    std::string script;
    if (language == GuestLang::Python) script = build_python_script(marker, inputs);
    else if (language == GuestLang::JS) script = build_js_script(marker, inputs);
    else if (language == GuestLang::Shell) return 1;  // bash runs the code itself, line for line
    else return std::nullopt;
    std::size_t at = script.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return 1 + static_cast<std::size_t>(std::count(script.begin(), script.begin() + static_cast<long>(at), '\n'));
}

}  // namespace orinth
