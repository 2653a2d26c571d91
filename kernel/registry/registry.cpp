// Loading the compiled-in catalogue of standard intents and checking intents against it.
#include "kernel/registry/registry.hpp"

#include <cstdio>
#include <cstdlib>

#include "kernel/json/json.hpp"
#include "kernel/util/text.hpp"

namespace orinth {

// Turns a JSON catalogue into an OslRegistry and compares a node's intent and declared level with
// its entries. Loading goes through load_or_exit to parse, which reports the first problem as an
// error; load_or_exit turns that error into process exit. The text is parsed again on each load,
// so no registry state is shared between callers.
extern const std::string_view OSL_REGISTRY_JSON;

namespace {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

Result<std::string> string_member(const Json& object, const char* name, std::size_t index) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return fail("entry " + std::to_string(index) + " has no string member \"" + name + "\"");
    }
    return it->get<std::string>();
}

}  // namespace

// Fails at the first defect and never returns a partly filled registry. Members it does not look
// up are ignored, and duplicate ids are accepted.
Result<OslRegistry> OslRegistry::parse(std::string_view text) {
    auto document = read_json(text);
    if (!document) return fail(std::move(document.error()));
    if (!document->is_object()) return fail("the catalogue is not a JSON object");
    OslRegistry registry;
    auto version = document->find("version");
    if (version == document->end() || !version->is_string()) return fail("no string member \"version\"");
    registry.version = version->get<std::string>();
    auto entries = document->find("entries");
    if (entries == document->end() || !entries->is_array()) return fail("no array member \"entries\"");
    registry.entries.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const Json& item = (*entries)[i];
        if (!item.is_object()) return fail("entry " + std::to_string(i) + " is not an object");
        OslEntry entry;
        // Pointers to the fields let one loop fill all four required strings. The list order
        // decides which missing member is reported first: id, description, safety, then namespace.
        for (auto [field, name] : {std::pair{&entry.id, "id"}, {&entry.description, "description"},
                                   {&entry.safety, "safety"}, {&entry.namespace_, "namespace"}}) {
            auto value = string_member(item, name, i);
            if (!value) return fail(std::move(value.error()));
            *field = std::move(*value);
        }
        // An absent member and an explicit null both leave the language unset; any other
        // non-string value fails the whole parse.
        if (auto lang = item.find("recommended_lang"); lang != item.end() && !lang->is_null()) {
            if (!lang->is_string()) {
                return fail("entry " + std::to_string(i) + " has a non-string \"recommended_lang\"");
            }
            entry.recommended_lang = lang->get<std::string>();
        }
        registry.entries.push_back(std::move(entry));
    }
    return registry;
}

OslRegistry OslRegistry::load_or_exit(std::string_view text) {
    auto registry = parse(text);
    if (!registry) {
        std::fprintf(stderr, "Embedded OSL registry is invalid — this is a build error: %s\n",
                     registry.error().c_str());
        std::exit(1);
    }
    return std::move(*registry);
}

OslRegistry OslRegistry::load() { return load_or_exit(OSL_REGISTRY_JSON); }

OslCheck OslRegistry::check(std::string_view intent, std::string_view declared) const {
    OslCheck result;
    for (const OslEntry& entry : entries) {
        // The first entry with the id decides, so a later duplicate is never consulted.
        if (entry.id != intent) continue;
        result.osl_match = entry.id;
        // Case is ignored, but any other difference warns, whether the declared level is higher or
        // lower. With "l2" in the entry, "L2" passes and "l0" gives "recommends 'L2', declared
        // 'L0'".
        if (ascii_lower(entry.safety) != ascii_lower(declared)) {
            result.warning = "OSL safety mismatch: intent '" + std::string(intent) + "' recommends '" +
                             ascii_upper(entry.safety) + "', declared '" + ascii_upper(declared) + "'";
        }
        return result;
    }
    // Reached only when no id matched: an unregistered "std.x" gets a warning without a match,
    // while "team.summarise" leaves both parts empty.
    if (intent.starts_with("std.")) {
        result.warning = "OSL: intent '" + std::string(intent) +
                         "' looks like a std namespace entry but is not registered";
    }
    return result;
}

}  // namespace orinth
