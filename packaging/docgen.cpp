// orinth_docgen: writes the documents generated from the program's own tables — the settings
// tables of the README and the HTTP API guide — so that they cannot drift from the code.
#include <cstdio>
#include <string>
#include <string_view>

#include "kernel/settings/setting_reference.hpp"

namespace {

// Whether a setting's "used by" cell includes `program`.
bool used_by(const orinth::SettingReference& row, std::string_view program) {
    if (row.used_by == "all three") return true;
    if (row.used_by == "both servers") return program != "orinth";
    return row.used_by.find("`" + std::string(program) + "`") != std::string_view::npos;
}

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
    if (program.empty()) {
        text = "| variable | used by | default | meaning |\n|---|---|---|---|\n";
    } else {
        text = "| variable | default | meaning |\n|---|---|---|\n";
    }
    for (const orinth::SettingReference& row : orinth::setting_reference()) {
        std::string name = "`" + std::string(row.name) + "`";
        if (program.empty())
            text += markdown_row({name, row.used_by, row.default_text, row.meaning});
        else if (used_by(row, program))
            text += markdown_row({name, row.default_text, row.meaning});
    }
    return text;
}

int usage() {
    std::fputs("usage: orinth_docgen settings [PROGRAM]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string_view what = argv[1];
    if (what == "settings" && argc <= 3) {
        std::fputs(settings_table(argc == 3 ? argv[2] : "").c_str(), stdout);
        return 0;
    }
    return usage();
}
