// orinth_docgen: writes the documents generated from the programs' own tables — the settings
// tables of the README and the HTTP API guide, the man pages and the packaged settings file — so
// that they cannot drift from the code.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "kernel/settings/engine_config.hpp"

namespace {

// Whether `program` reads the setting of `row`.
bool used_by(const orinth::SettingRow& row, std::string_view program) {
    using orinth::Program;
    // Any name other than the two servers' counts as the command line program, so `orinth` needs
    // no case of its own.
    const Program bit = program == "orinth_api" ? Program::api : program == "orinth_mcp" ? Program::mcp : Program::cli;
    return orinth::reads(row, bit);
}

// Two cells "a" and "b" give "| a | b |" and a newline. Cells go in unescaped, so a text with a
// bare pipe would split its column.
std::string markdown_row(std::initializer_list<std::string_view> cells) {
    std::string line = "|";
    for (std::string_view cell : cells) {
        line += " ";
        line += cell;
        line += " |";
    }
    return line + "\n";
}

// Every setting with the programs that read it; with `program`, only that program's settings.
std::string settings_table(std::string_view program) {
    std::string text;
    // The number of columns here must match the cells passed to markdown_row below: four for all
    // programs, three for a single one.
    if (program.empty()) {
        text = "| variable | used by | default | meaning |\n|---|---|---|---|\n";
    } else {
        text = "| variable | default | meaning |\n|---|---|---|\n";
    }
    for (const orinth::SettingRow& row : orinth::setting_rows()) {
        // The cells are views, so the strings behind them must live until markdown_row returns.
        std::string name = "`" + std::string(row.name) + "`";
        if (program.empty())
            text += markdown_row({name, orinth::used_by_text(row), row.default_text, row.meaning});
        else if (used_by(row, program))
            text += markdown_row({name, row.default_text, row.meaning});
    }
    return text;
}

// Markdown as plain text: `code` and [text](link) lose their marks.
std::string plain(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '`') continue;
        if (c == '[') {
            // Only a complete [text](link) is unwrapped. In "see [x](y)." the bracket is at 4,
            // "](" at 6 and ")" at 9: "x" is copied, i becomes 9, and the loop goes on with the
            // full stop. A bracket without the rest is copied like any other character.
            auto close = text.find("](", i);
            // A failed first search is passed on as npos, so the one check below covers both a
            // missing "](" and a missing ")".
            auto end = close == std::string_view::npos ? close : text.find(')', close);
            if (end != std::string_view::npos) {
                out += text.substr(i + 1, close - i - 1);
                i = end;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Text for roff: backslashes escaped, and no line starting with a control character.
std::string roff(std::string_view text) {
    std::string out;
    // The text is taken to begin a line, since callers may put it at the start of one.
    bool line_start = true;
    for (char c : text) {
        // The zero-width \& goes in front of the character, which is then no longer first on its
        // line and prints as text instead of starting a request. A second line ".b" comes out as
        // "\&.b".
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        // \e prints a backslash, and \- a plain minus that can be copied from the page, where a
        // bare "-" may be set as a hyphen.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        line_start = c == '\n';
    }
    return out;
}

struct ProgramPage {
    std::string_view name;
    std::string_view summary;
    std::string_view synopsis;
    std::string_view description;  // used when the program has no --help of its own
};

// A program needs an entry here to have a man page, and each entry is also listed under SEE ALSO
// on the pages of the others.
constexpr ProgramPage pages[] = {
    {"orinth", "check, run, format and view Orinth programs", "orinth [VERB] [OPTIONS] [FILE]", ""},
    {"orinth_api", "the Orinth HTTP API server", "orinth_api",
     "Serves validation, execution (whole, or in the background with an event stream and cancellation) "
     "and inspection of Orinth programs over HTTP/1.1, the syntax reference for language models, the "
     "Orinth Lens page at /ui, the API's OpenAPI description at /openapi.json, Prometheus metrics at "
     "/metrics and MCP over Streamable HTTP at /mcp. It takes no arguments: every setting is an "
     "environment variable (below). Guest code runs in sandboxed child processes, confined to the "
     "safety level of its node. The server runs until it is stopped by a signal."},
    {"orinth_mcp", "the Orinth MCP server over standard input and output", "orinth_mcp",
     "Speaks the Model Context Protocol (JSON-RPC 2.0, one message per line) on standard input and "
     "output for AI assistant hosts, with tools to validate, execute, inspect and audit Orinth "
     "programs. Standard output carries protocol messages only; the banner and the engine's progress "
     "lines go to standard error. It takes no arguments and ends when its standard input ends."},
};

// A file that cannot be opened reads as an empty string; no error is reported.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The man page of `program`: its --help text (when given) or its description, and its settings.
int man_page(std::string_view program, const char* help_file) {
    const ProgramPage* page = nullptr;
    for (const ProgramPage& candidate : pages)
        if (candidate.name == program) page = &candidate;
    // Nothing has been written yet, so main can answer an unknown program with the usage text
    // alone.
    if (page == nullptr) return 2;
    std::string upper(program);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // ORINTH_VERSION is joined to the literals beside it by the compiler, so it must be defined as
    // a string literal. The empty quotes are the date field of .TH.
    std::string text = ".TH " + upper + " 1 \"\" \"" + std::string(program) + " " ORINTH_VERSION "\" \"Orinth\"\n";
    text += ".SH NAME\n" + roff(program) + " \\- " + roff(page->summary) + "\n";
    text += ".SH SYNOPSIS\n.B " + roff(page->synopsis) + "\n";
    text += ".SH DESCRIPTION\n";
    if (help_file) {
        // .nf keeps the line breaks of the help text until .fi. The text has to end with a
        // newline, or .fi would land on its last line and be printed.
        text += ".nf\n" + roff(read_file(help_file)) + ".fi\n";
    } else {
        text += roff(page->description) + "\n";
    }
    text += ".SH ENVIRONMENT\n";
    for (const orinth::SettingRow& row : orinth::setting_rows()) {
        if (!used_by(row, program)) continue;
        // .TP takes the next line, the name in bold, as the tag and sets what follows as its
        // indented body. Markdown marks are removed before the roff escapes are added.
        text += ".TP\n.B " + roff(row.name) + "\n" + roff(plain(row.meaning)) + " (default: " +
                roff(plain(row.default_text)) + ")\n";
    }
    text += ".SH FILES\n.TP\n.I /etc/orinth/orinth.env\nSettings the packaged systemd units read.\n";
    text += ".SH SEE ALSO\n";
    bool first = true;
    for (const ProgramPage& other : pages) {
        if (other.name == program) continue;
        // The comma closes the previous entry, so it comes before each one but the first. .BR sets
        // its arguments in bold and roman by turns without a space, so "orinth_api (1)" prints as
        // orinth_api(1).
        text += (first ? "" : ",\n") + std::string(".BR ") + roff(other.name) + " (1)";
        first = false;
    }
    text += "\n";
    std::fputs(text.c_str(), stdout);
    return 0;
}

// The packaged settings file: every setting the servers read, commented out, with what it does.
std::string env_file() {
    std::string text =
        "# Settings of the Orinth servers, read by the systemd units orinth-api.service and\n"
        "# orinth-worker@.service after their own defaults (listen on 127.0.0.1, logs in\n"
        "# sqlite:/var/lib/orinth/logs.db, guests working in /var/lib/orinth/workspace).\n"
        "# One NAME=value per line; see orinth_api(1) and orinth_mcp(1). Restart the service after a change.\n";
    for (const orinth::SettingRow& row : orinth::setting_rows()) {
        if (!orinth::reads(row, orinth::Program::api)) continue;
        text += "\n# " + plain(row.name) + " (default: " + plain(row.default_text) + ")\n";
        // Wrapped for reading in an editor.
        std::string meaning = plain(row.meaning), line = "#";
        std::size_t start = 0;
        while (start < meaning.size()) {
            std::size_t end = meaning.find(' ', start);
            if (end == std::string::npos) end = meaning.size();
            std::string word = meaning.substr(start, end - start);
            // Counts the joining space: after 90 characters a word of 7 still fits (98), and one
            // of 8 starts a new line. Only a word longer than 96 can make a line exceed the limit.
            if (line.size() + 1 + word.size() > 98) {
                text += line + "\n";
                line = "#";
            }
            line += " " + word;
            // Steps over the space; after the last word this passes the end and stops the loop.
            start = end + 1;
        }
        // Writes the last, unfinished line, then the setting itself, which takes effect once its
        // "#" is removed and a value is added.
        text += line + "\n#" + std::string(row.name) + "=\n";
    }
    return text;
}

// Returns the exit status as well, so callers can print the text and leave in one statement.
int usage() {
    std::fputs("usage: orinth_docgen settings [PROGRAM] | man PROGRAM [HELP_FILE] | env-file\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string_view what = argv[1];
    // Each form checks its argument count, so a surplus argument falls through to the usage text.
    if (what == "settings" && argc <= 3) {
        // An empty program name asks for the table of all programs.
        std::fputs(settings_table(argc == 3 ? argv[2] : "").c_str(), stdout);
        return 0;
    }
    if (what == "man" && (argc == 3 || argc == 4)) {
        int status = man_page(argv[2], argc == 4 ? argv[3] : nullptr);
        return status == 0 ? 0 : usage();
    }
    if (what == "env-file" && argc == 2) {
        std::fputs(env_file().c_str(), stdout);
        return 0;
    }
    return usage();
}
