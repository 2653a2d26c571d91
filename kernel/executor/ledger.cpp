// The state ledger: typed writes, layered reads and export.
#include "kernel/executor/ledger.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orinth {

bool fits_type(const Json& value, OrinthType type) {
    switch (type) {
        case OrinthType::Bool: return value.is_boolean();
        case OrinthType::Int: return value.is_number_integer();  // signed or unsigned
        // Nothing is converted: 3.0 passes as a Float, but the integer 3 is refused.
        case OrinthType::Float: return value.is_number_float();
        case OrinthType::String:
        case OrinthType::JSONString:
        case OrinthType::Blob:
        case OrinthType::Ref: return value.is_string();
        // Null is the one value refused here; false, 0 and an empty string are accepted.
        case OrinthType::JSON: return !value.is_null();
        case OrinthType::JSONObject:
        case OrinthType::Map: return value.is_object();
        case OrinthType::Tensor:
        case OrinthType::List: return value.is_array();
        case OrinthType::Table: return value.is_array() || value.is_object();
    }
    return false;
}

namespace {

// The first eight bytes of `address` as a big-endian number, zero-padded: when two prefixes
// differ, they order as the addresses do (equal prefixes say nothing, even for different lengths).
std::uint64_t address_prefix(std::string_view address) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix <<= 8;
        if (i < address.size()) prefix |= static_cast<unsigned char>(address[i]);
    }
    return prefix;
}

}  // namespace

StateLedger StateLedger::overlay_on(const StateLedger& base) {
    StateLedger overlay;
    overlay.base_ = &base;
    return overlay;
}

const Json* StateLedger::find(std::string_view address) const {
    for (const StateLedger* layer = this; layer != nullptr; layer = layer->base_) {
        if (auto it = layer->own_.find(address); it != layer->own_.end()) return &*it->second;
    }
    return nullptr;
}

std::optional<Json> StateLedger::read(std::string_view address) const {
    if (const Json* value = find(address)) return *value;
    return std::nullopt;
}

Result<void> StateLedger::write(std::string_view address, Json value,
                                std::optional<OrinthType> declared_type) {
    return write_shared(address, SharedJson(std::move(value)), declared_type);
}

Result<void> StateLedger::write_shared(std::string_view address, SharedJson value,
                                       std::optional<OrinthType> declared_type) {
    if (declared_type && !fits_type(*value, *declared_type)) {
        std::string message = "Type mismatch for ";
        message.append(address);
        message.append(": expected ");
        message.append(declared_type->name());
        message.append(", got ");
        append_json(message, *value);
        return fail(std::move(message));
    }
    if (auto it = own_.find(address); it != own_.end()) {
        it->second = std::move(value);
    } else {
        own_.emplace(std::string(address), std::move(value));
    }
    return {};
}

Json StateLedger::export_json() const {
    // Deepest layer first, so that nearer layers overwrite what they shadow.
    std::vector<const StateLedger*> layers;
    for (const StateLedger* layer = this; layer != nullptr; layer = layer->base_) layers.push_back(layer);
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        for (const auto& [address, value] : (*layer)->own_) members.insert_or_assign(address, *value);
    }
    return out;
}

namespace {

// The entries of a table in ascending byte order of their addresses. Sorting a flat list and
// appending in order is much cheaper than inserting each entry into an ordered map by search. Each
// entry carries its address's first eight bytes as one big-endian number, so most comparisons are
// one integer comparison instead of a visit to the table's scattered slots (addresses that share a
// prefix compare in full).
std::vector<StateLedger::Entries::value_type*> sorted_entries(StateLedger::Entries& entries) {
    struct Sorted {
        std::uint64_t prefix;
        StateLedger::Entries::value_type* entry;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(entries.size());
    for (auto& entry : entries) sorted.push_back(Sorted{address_prefix(entry.first), &entry});
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return a.entry->first < b.entry->first;
    });
    std::vector<StateLedger::Entries::value_type*> out;
    out.reserve(sorted.size());
    for (const Sorted& entry : sorted) out.push_back(entry.entry);
    return out;
}

}  // namespace

Json StateLedger::take_json() && {
    if (base_ != nullptr) {
        Json out = export_json();
        own_.clear();
        return out;
    }
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (auto* entry : sorted_entries(own_))
        members.emplace_hint(members.end(), entry->first, std::move(entry->second).take());
    own_.clear();
    return out;
}

LedgerValues StateLedger::take_values() && {
    LedgerValues values;
    if (base_ != nullptr) {
        std::vector<const StateLedger*> layers;
        for (const StateLedger* layer = base_; layer != nullptr; layer = layer->base_) layers.push_back(layer);
        for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
            for (const auto& [address, value] : (*layer)->own_) values.insert_or_assign(address, value);
        for (auto& [address, value] : own_) values.insert_or_assign(address, std::move(value));
    } else {
        for (auto* entry : sorted_entries(own_)) values.emplace_hint(values.end(), entry->first, std::move(entry->second));
    }
    own_.clear();
    return values;
}

StateLedger::SavedEntry StateLedger::save(std::string_view address) const {
    SavedEntry saved{std::string(address), std::nullopt};
    if (auto it = own_.find(address); it != own_.end()) saved.own = it->second;
    return saved;
}

// Reverse order matters when one address was saved twice: with 1 saved, 2 written, 2 saved and 3
// written, restoring backwards ends at 1, while restoring forwards would end at 2.
void StateLedger::restore(SavedEntry saved) {
    if (saved.own) {
        own_.insert_or_assign(std::move(saved.address), std::move(*saved.own));
    } else {
        withdraw(saved.address);
    }
}

void StateLedger::withdraw(std::string_view address) {
    if (auto it = own_.find(address); it != own_.end()) own_.erase(it);
}

// When two overlays wrote the same address, the one merged last wins. Inserting may grow the
// table, so pointers obtained from find on this ledger must not be kept across a merge.
void StateLedger::merge_from(StateLedger&& overlay) {
    Entries entries = std::move(overlay).take_own_entries();
    overlay.own_.clear();
    for (auto& [address, value] : entries) {
        if (auto it = own_.find(address); it != own_.end()) {
            it->second = std::move(value);
        } else {
            own_.emplace(address, std::move(value));
        }
    }
}

}  // namespace orinth
