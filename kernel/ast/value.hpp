// Literal values as written in source (pairs, context entries, input bindings) and input sources.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "kernel/json/json.hpp"

namespace orinth {

struct OrinthValue {
    // Alternatives in order: Null, Bool, Int, Float, String, Json.
    enum Kind : std::uint8_t { Null, Bool, Int, Float, String, JsonValue };
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Json> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The value written as itself; a non-finite float becomes null.
    Json to_json() const;
};

// Context data, meta extras and request pairs: one value per key, iterated in key order.
using ValueMap = std::map<std::string, OrinthValue, std::less<>>;

Json to_json(const ValueMap& map);

struct InputSource {
    enum Kind : std::uint8_t { Literal, Ref };
    Kind kind = Literal;
    OrinthValue literal;  // when Literal
    std::string ref;      // when Ref: the referenced address with its "$"

    Json to_json() const;
};

}  // namespace orinth
