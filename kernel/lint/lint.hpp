// The linter: what in a well-formed program will not do what its writer meant, with where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

struct OslRegistry;

struct LintWarning {
    std::uint32_t line = 0;    // from 1; 0 when the program was not built from source
    std::uint32_t column = 0;  // from 1, in characters
    std::string message;
};

struct LintOptions {
    // The most healing attempts the engine grants a node, whatever RETRY(n) asks for.
    std::uint32_t retry_cap = 10;
    // The catalogue of standard intents; the compiled-in one when none is given.
    const OslRegistry* registry = nullptr;
    // The lowest level (0..4) at which the server gives secrets.
    unsigned secrets_min_level = 3;
    // The names of the server's secrets; null when they are not known here.
    const std::vector<std::string>* secret_names = nullptr;
    // The level the program will run under: nodes that declare more are reported. The default is
    // that of orinth run and the servers; `ceiling_given` says whoever runs it named one.
    SafetyLevel ceiling = SafetyLevel::L2StateMod;
    bool ceiling_given = false;
};

// Every warning about `program`, ordered by position. A program that gives none runs the way it
// reads: every address it reads is written by something that runs before the reader, every input
// reaches the code, every meta value means what it says.
std::vector<LintWarning> lint(const OrinthProgram& program, const LintOptions& options = {});

// Edits (insert, delete, replace, swap of neighbours) between two short texts, or `limit` + 1 when
// there are more than `limit`: the measure of the "did you mean" suggestions.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

// {"column": …, "line": …, "message": …}
Json to_json(const LintWarning& warning);
Json to_json(const std::vector<LintWarning>& warnings);

}  // namespace orinth
