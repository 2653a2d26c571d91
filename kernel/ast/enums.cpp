// Names, source forms and JSON forms of the language's vocabularies.
#include "kernel/ast/enums.hpp"

#include <array>
#include <string>
#include <utility>

namespace orinth {
namespace {

// Maps the vocabularies between source text, enumerator names and JSON through constant tables.
// The type and language tables, and the level names and labels, are indexed by the enumerator's
// ordinal, so their order must follow the enumerations in the header: a swapped entry still
// compiles but gives wrong names. Parsing goes through the source tables, while the JSON forms
// come from the name tables, so the two spellings can differ.
constexpr std::array<std::string_view, 13> type_names = {
    "Bool", "Int", "Float", "String", "JSON", "JSONString", "JSONObject", "Blob", "Tensor",
    "Ref", "Map", "List", "Table"};
constexpr std::array<std::string_view, 13> type_sources = {
    "Bool", "Int", "Float", "String", "JSON", "JSON_String", "JSON_Object", "Blob", "Tensor",
    "Ref", "Map", "List", "Table"};

constexpr std::array<std::string_view, 5> level_names = {
    "L0Pure", "L1ReadOnly", "L2StateMod", "L3NetEgress", "L4SystemRoot"};
constexpr std::array<std::string_view, 5> level_labels = {
    "L0 (Pure)", "L1 (Read-Only)", "L2 (State-Mod)", "L3 (Net-Egress)", "L4 (System-Root)"};
// Pairs carry their level explicitly, so several spellings can share one and the order is free.
// Keys must be lower case, since from_str lowers the text before comparing.
constexpr std::array<std::pair<std::string_view, SafetyLevel::Value>, 11> level_sources = {{
    {"l0", SafetyLevel::L0Pure},       {"pure", SafetyLevel::L0Pure},
    {"l1", SafetyLevel::L1ReadOnly},   {"read_only", SafetyLevel::L1ReadOnly},
    {"l2", SafetyLevel::L2StateMod},   {"state_mod", SafetyLevel::L2StateMod},
    {"l3", SafetyLevel::L3NetEgress},  {"net_egress", SafetyLevel::L3NetEgress},
    {"full_egress", SafetyLevel::L3NetEgress},
    {"l4", SafetyLevel::L4SystemRoot}, {"system_root", SafetyLevel::L4SystemRoot},
}};

constexpr std::array<std::string_view, 8> lang_names = {
    "Python", "JS", "Rust", "SQL", "Shell", "Text", "TextGen", "Wasm"};
constexpr std::array<std::string_view, 8> lang_sources = {
    "PYTHON", "JS", "RUST", "SQL", "SHELL", "TEXT", "TEXT_GEN", "WASM"};

// The index of the match becomes the enumerator: "JSON_Object" is at index 6, which is JSONObject.
// Text that matches no entry gives nullopt.
template <class T, std::size_t N>
std::optional<T> find_source(const std::array<std::string_view, N>& sources, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (sources[i] == text) return T(static_cast<typename T::Value>(i));
    return std::nullopt;
}

}  // namespace

std::optional<OrinthType> OrinthType::from_str(std::string_view text) {
    return find_source<OrinthType>(type_sources, text);
}
std::string_view OrinthType::name() const { return type_names[value_]; }

std::optional<SafetyLevel> SafetyLevel::from_str(std::string_view text) {
    std::string lower(text);
    // Only ASCII letters change, whatever the locale: "State_Mod" becomes "state_mod" and matches
    // L2StateMod. The JSON form "L2StateMod" becomes "l2statemod", which is not in the table.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [source, level] : level_sources)
        if (source == lower) return SafetyLevel(level);
    return std::nullopt;
}
std::string_view SafetyLevel::name() const { return level_names[value_]; }
std::string_view SafetyLevel::label() const { return level_labels[value_]; }

std::optional<GuestLang> GuestLang::from_str(std::string_view text) {
    return find_source<GuestLang>(lang_sources, text);
}
std::string_view GuestLang::name() const { return lang_names[value_]; }

Json to_json(OrinthType type) { return std::string(type.name()); }
Json to_json(SafetyLevel level) { return std::string(level.name()); }
Json to_json(GuestLang lang) { return std::string(lang.name()); }

Json to_json(const HaltAction& action) {
    switch (action.kind) {
        case HaltAction::Halt: return "Halt";
        case HaltAction::Warn: return "Warn";
        case HaltAction::Retry:
            // A count of 3 gives {"Retry": 3}; without a count the member stays, as {"Retry":
            // null}.
            return Json::object({{"Retry", action.retry_count ? Json(*action.retry_count) : Json()}});
    }
    // Reached only if kind holds a value outside its three enumerators.
    return nullptr;
}

}  // namespace orinth
