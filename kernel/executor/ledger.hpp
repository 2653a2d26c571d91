// The state ledger: the address-to-JSON store of one execution, with typed writes and overlays.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/ast/enums.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/shared_json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Whether `value` is acceptable for an output declared as `type` (null never is).
bool fits_type(const Json& value, OrinthType type);

// A ledger is either a root (it owns every entry) or an overlay on a base ledger. An overlay is what
// a concurrent node task works on: reads fall through to the base for addresses the overlay has not
// written, writes stay in the overlay, so starting a task costs nothing however large the ledger
// is, and afterwards the driver merges exactly the entries the task wrote (`own_entries`).
//
// The base is borrowed: it must outlive the overlay and must not change while any overlay on it is
// in use (several tasks may read one base from different threads because nobody writes it). A
// ledger has a single owner and no lock of its own.
class StateLedger {
public:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Open addressing, entries stored in the table itself: a lookup touches far less memory than
    // in std::unordered_map. Entries move when the table grows (see `find`).
    // The values are shared: a node's output is one value in the ledger and in its trace entry.
    using Entries = boost::unordered_flat_map<std::string, SharedJson, Hash, std::equal_to<>>;

    // What one address held in this ledger's own layer before a write, so the write can be undone.
    struct SavedEntry {
        std::string address;
        std::optional<SharedJson> own;  // none: the address was not in the own layer
    };

    // An empty root ledger.
    StateLedger() = default;

    // An empty overlay on `base` (see above for the borrowing rules).
    static StateLedger overlay_on(const StateLedger& base);

    // Room for `entries` addresses in this ledger's own layer without growing its table.
    void reserve(std::size_t entries) { own_.reserve(entries); }

    // The value stored under exactly `address` (this layer first, then the base), or nullptr.
    // The pointer stays valid until the next change of the layer that holds the value.
    const Json* find(std::string_view address) const;
    // A copy of the value stored under exactly `address`, or none.
    std::optional<Json> read(std::string_view address) const;
    bool contains(std::string_view address) const { return find(address) != nullptr; }

    // Stores `value` under `address` (in this ledger's own layer), replacing any earlier value.
    // With a declared type the value is checked first; on a mismatch nothing changes and the
    // message is "Type mismatch for <address>: expected <Type>, got <compact JSON>".
    Result<void> write(std::string_view address, Json value,
                       std::optional<OrinthType> declared_type = std::nullopt);
    // The same with a value that others hold too (a node's output, kept in its trace entry).
    Result<void> write_shared(std::string_view address, SharedJson value,
                              std::optional<OrinthType> declared_type = std::nullopt);

    // Every entry visible through this ledger (base entries shadowed by own ones), as one JSON
    // object whose members come out in ascending byte order. The ledger is unchanged.
    Json export_json() const;
    // The same object, the values moved out of this ledger's own layer rather than copied (those
    // that others share are copied); the own layer is left empty.
    Json take_json() &&;
    // Every visible entry with its value still shared, for the log; the own layer is left empty.
    LedgerValues take_values() &&;

    // --- The own layer, for undoing a node's writes and for merging a task back. ---

    // The entries written to this ledger itself (for a root ledger: all of them), unordered.
    const Entries& own_entries() const { return own_; }
    Entries take_own_entries() && { return std::move(own_); }
    const StateLedger* base() const { return base_; }

    // Records what `address` holds in the own layer, before writing to it.
    SavedEntry save(std::string_view address) const;
    // Puts a saved state back: the saved own value, or, when there was none, removes the own entry
    // so the address falls through to the base again. Several saves are restored in reverse order.
    void restore(SavedEntry saved);
    // Removes `address` from the own layer (the base, if any, shows through again).
    void withdraw(std::string_view address);

    // Writes every own entry of `overlay` into this ledger without a type check, consuming them.
    // The driver merges finished tasks with it, one after another in start order.
    void merge_from(StateLedger&& overlay);

private:
    Entries own_;
    const StateLedger* base_ = nullptr;
};

}  // namespace orinth
