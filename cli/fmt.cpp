// `orinth fmt FILE…`: rewrites programs in the canonical layout, or with --check only names those
// that are not in it; with no file (or "-") it formats standard input to standard output.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "commands.hpp"
#include "kernel/format/formatter.hpp"
#include "kernel/util/text.hpp"
#include "source_file.hpp"

namespace orinth::cli {
namespace {

struct FmtOptions {
    std::vector<std::string> files;
    bool check = false;
};

// Standard input to standard output; a source that does not parse is written back unchanged.
int format_standard_input(const FmtOptions& options) {
    std::string source{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::size_t bad = first_invalid_utf8(source); bad != std::string::npos) {
        std::cerr << "orinth: standard input is not valid UTF-8 (first bad byte at offset " << bad << ")\n";
        return exit_error;
    }
    auto formatted = format_source(source);
    if (!formatted) {
        std::cerr << "<stdin>: " << formatted.error() << "\n";
        if (!options.check) std::cout << source;
        return exit_error;
    }
    if (options.check) {
        if (*formatted == source) return exit_success;
        std::cerr << "<stdin> is not formatted\n";
        return exit_partial_failure;
    }
    std::cout << *formatted;
    return exit_success;
}

void run_fmt(const FmtOptions& options) {
    if (options.files.empty() || options.files == std::vector<std::string>{"-"}) {
        int status = format_standard_input(options);
        if (status != exit_success) throw CLI::RuntimeError(status);
        return;
    }
    int status = exit_success;
    auto worst = [&status](int next) { status = std::max(status, next); };
    for (const std::string& file : options.files) {
        auto source = read_source_file(file);
        if (!source) {
            std::cerr << "orinth: " << source.error() << "\n";
            worst(exit_error);
            continue;
        }
        auto formatted = format_source(*source);
        if (!formatted) {
            std::cerr << file << ": " << formatted.error() << "\n";
            worst(exit_error);
            continue;
        }
        if (*formatted == *source) continue;
        if (options.check) {
            std::cout << file << "\n";
            worst(exit_partial_failure);
            continue;
        }
        struct stat info {};
        std::optional<mode_t> mode;
        if (::stat(file.c_str(), &info) == 0) mode = info.st_mode & 07777;
        if (auto written = write_file_atomically(file, *formatted, mode); !written) {
            std::cerr << "orinth: " << written.error() << "\n";
            worst(exit_error);
        }
    }
    if (status != exit_success) throw CLI::RuntimeError(status);
}

}  // namespace

void add_fmt_command(CLI::App& app) {
    auto options = std::make_shared<FmtOptions>();
    CLI::App* fmt = app.add_subcommand("fmt", "Rewrite Orinth programs in the canonical layout (guest code, strings and "
        "comments kept as written); with no FILE, format standard input to standard output");
    fmt->add_option("FILE", options->files, "Orinth source files (.orn); - for standard input");
    fmt->add_flag("--check", options->check, "Change nothing: name each file that is not formatted and exit with "
        "status 1 if there is one");
    fmt->callback([options] { run_fmt(*options); });
}

}  // namespace orinth::cli
