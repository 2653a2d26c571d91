// The compiled-in catalogue of standard intents and the check of a node's intent against it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/util/result.hpp"

namespace orinth {

struct OslEntry {
    std::string id;           // the intent name, matched exactly
    std::string description;  // one line for people
    std::string safety;       // recommended level in short form, "l0".."l4"
    std::optional<std::string> recommended_lang;  // source form: "PYTHON", "SQL", "SHELL"
    std::string namespace_;   // the id's namespace prefix ("namespace" in the catalogue document)
};

// What the check of one intent found; either part may be absent.
struct OslCheck {
    std::optional<std::string> osl_match;  // id of the matching entry
    std::optional<std::string> warning;
};

struct OslRegistry {
    std::string version;
    std::vector<OslEntry> entries;  // in catalogue order

    // The compiled-in catalogue. It is part of the build, so an unreadable one is a build defect:
    // the process stops with "Embedded OSL registry is invalid — this is a build error: <reason>".
    static OslRegistry load();
    // Reads a catalogue document; `load` applies it to the compiled-in one.
    static Result<OslRegistry> parse(std::string_view text);
    // `parse`, stopping the process (message on standard error, exit status 1) when it fails.
    static OslRegistry load_or_exit(std::string_view text);

    // Looks `intent` (non-empty) up and compares the entry's level with `declared` ("l0".."l4").
    OslCheck check(std::string_view intent, std::string_view declared) const;
};

}  // namespace orinth
