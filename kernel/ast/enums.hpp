// The closed vocabularies of the language: types, safety levels, guest languages, halt actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/json/json.hpp"

namespace orinth {

// Each vocabulary is a small class around its enumeration so that it can carry `from_str` and
// its names while still switching and comparing like the plain enumeration (by ordinal).

class OrinthType {
public:
    enum Value : std::uint8_t { Bool, Int, Float, String, JSON, JSONString, JSONObject, Blob, Tensor,
                                Ref, Map, List, Table };
    constexpr OrinthType(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exact, case-sensitive source form ("JSON_String", "JSON_Object" carry underscores).
    static std::optional<OrinthType> from_str(std::string_view text);
    // Enumerator name, also the JSON form ("JSONString").
    std::string_view name() const;

private:
    Value value_;
};

class SafetyLevel {
public:
    enum Value : std::uint8_t { L0Pure, L1ReadOnly, L2StateMod, L3NetEgress, L4SystemRoot };
    constexpr SafetyLevel(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Lower-cases the text, then matches "l0".."l4" and the named forms ("state_mod", ...).
    static std::optional<SafetyLevel> from_str(std::string_view text);
    std::string_view name() const;   // "L2StateMod", also the JSON form
    std::string_view label() const;  // "L2 (State-Mod)", used in messages

private:
    Value value_;
};

class GuestLang {
public:
    enum Value : std::uint8_t { Python, JS, Rust, SQL, Shell, Text, TextGen, Wasm };
    constexpr GuestLang(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exact upper-case source form: "PYTHON", "JS", ..., "TEXT_GEN", "WASM".
    static std::optional<GuestLang> from_str(std::string_view text);
    std::string_view name() const;  // "Python", "TextGen", also the JSON form

private:
    Value value_;
};

struct HaltAction {
    enum Kind : std::uint8_t { Halt, Retry, Warn };
    Kind kind = Halt;
    std::optional<std::uint32_t> retry_count;  // only for Retry, when a count was written
};

Json to_json(OrinthType type);
Json to_json(SafetyLevel level);
Json to_json(GuestLang lang);
Json to_json(const HaltAction& action);

}  // namespace orinth
