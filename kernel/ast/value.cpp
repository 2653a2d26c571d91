// JSON forms of literal values and input sources.
#include "kernel/ast/value.hpp"

#include <cmath>

namespace orinth {

// Gives each literal value as plain JSON of its own type, while an input source is wrapped in one
// member that names its kind.
Json OrinthValue::to_json() const {
    switch (kind()) {
        case Null: return nullptr;
        case Bool: return std::get<bool>(value);
        case Int: return json_int(std::get<std::int64_t>(value));
        case Float: {
            double d = std::get<double>(value);
            // JSON has no NaN or infinity.
            return std::isfinite(d) ? Json(d) : Json();
        }
        case String: return std::get<std::string>(value);
        case JsonValue: return std::get<Json>(value);
    }
    return nullptr;
}

Json to_json(const ValueMap& map) {
    // Starts as an object so that an empty map gives {} and not null.
    Json out = Json::object();
    for (const auto& [key, value] : map) out[key] = value.to_json();
    return out;
}

Json InputSource::to_json() const {
    if (kind == Literal) return Json::object({{"Literal", literal.to_json()}});
    return Json::object({{"Ref", ref}});
}

}  // namespace orinth
