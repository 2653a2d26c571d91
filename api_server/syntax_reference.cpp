// Builds the syntax reference value from its compiled-in text.
#include "api_server/syntax_reference.hpp"

#include <cstdio>
#include <cstdlib>

namespace orinth {

Json syntax_reference() {
    // Read once: the text is part of the program, so it either parses every time or never.
    static const Json document = [] {
        auto parsed = read_json(SYNTAX_REFERENCE_JSON);
        if (!parsed) {
            std::fprintf(stderr, "the compiled-in syntax reference is not valid JSON: %s\n",
                         parsed.error().c_str());
            std::abort();
        }
        return *std::move(parsed);
    }();
    return document;
}

}  // namespace orinth
