// The text of request targets: percent-decoding and the parameters of a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orinth {

// "%2F" → "/"; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// "a=1&b=x%20y" → {{"a","1"},{"b","x y"}}, in order; "+" is a space; a parameter whose text does
// not decode is left out.
std::vector<std::pair<std::string, std::string>> query_parameters(std::string_view query);

}  // namespace orinth
