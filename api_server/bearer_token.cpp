// Bearer token check with a constant-time comparison.
#include "api_server/bearer_token.hpp"

#include <cctype>
#include <cstddef>

namespace orinth {
namespace {

bool equal_constant_time(std::string_view given, std::string_view expected) {
    // Walk the expected token in full whatever `given` holds; a length difference counts as a
    // difference without an early exit.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

}  // namespace

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "bearer";
    if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
    }
    std::string_view given = authorization.substr(scheme.size() + 1);
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
    return equal_constant_time(given, token);
}

}  // namespace orinth
