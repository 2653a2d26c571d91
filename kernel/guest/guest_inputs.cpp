// A node's bound inputs: borrowed or kept values, each written out once, and the names guests see them by.
#include "kernel/guest/guest_inputs.hpp"

#include <algorithm>

namespace orinth {

// Only "$" and "." are treated specially; every other byte passes through unchanged, and an empty
// address gives just "_orn_".
std::string sanitize_address(std::string_view address) {
    std::string name = "_orn_";
    name.reserve(name.size() + address.size());
    for (char c : address) {
        if (c == '$') continue;
        name.push_back(c == '.' ? '_' : c);
    }
    return name;
}

namespace {

// A throw while writing becomes none, so one unwritable value keeps its entry, without text, and
// the other inputs still bind.
std::optional<std::string> compact_text(const Json& value) {
    try {
        return write_json(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

GuestInputs::GuestInputs(const Json& object) {
    if (!object.is_object()) return;
    entries_.reserve(object.size());
    // Appended in the object's own order without sorting, while the binary search in bind needs
    // ascending addresses.
    for (const auto& [address, value] : object.items()) entries_.push_back(Entry{address, &value, compact_text(value)});
}

void GuestInputs::bind(std::string address, const Json& value) {
    // Finds the match or the place that keeps the order: with "$a" and "$c" bound, "$b" goes in
    // before "$c".
    auto at = std::lower_bound(entries_.begin(), entries_.end(), address,
                               [](const Entry& entry, const std::string& name) { return entry.address < name; });
    if (at != entries_.end() && at->address == address) {
        at->value = &value;
        at->text = compact_text(value);
        return;
    }
    entries_.insert(at, Entry{std::move(address), &value, compact_text(value)});
}

void GuestInputs::bind_owned(std::string address, Json value) {
    // Stored before binding, because the entry keeps only a pointer to the value.
    owned_.push_back(std::make_unique<Json>(std::move(value)));
    bind(std::move(address), *owned_.back());
}

}  // namespace orinth
