// A node's bound inputs as the guest runners take them: each value stays where it lies and is
// written out once, as compact JSON, for the guest and the trace's preview alike; and the name
// each has in guest code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/json.hpp"

namespace orinth {

// The name under which guest code sees an input: every "$" removed, every "." turned into "_",
// and "_orn_" in front ("$data.items" -> "_orn_data_items").
std::string sanitize_address(std::string_view address);

class GuestInputs {
public:
    struct Entry {
        std::string address;
        const Json* value;
        // The value's compact JSON text; none when it cannot be written. A guest receives this
        // text, so a large ledger value is serialised once per guest and never copied as a tree.
        std::optional<std::string> text;
    };

    GuestInputs() = default;
    // Every member of a JSON object, borrowed (none for any other value): `object` must outlive
    // this. Implicit, so that a literal object can stand where inputs are taken.
    GuestInputs(const Json& object);  // NOLINT(google-explicit-constructor)
    GuestInputs(GuestInputs&&) = default;
    GuestInputs& operator=(GuestInputs&&) = default;

    // Binds `address` to a value that outlives this (a ledger entry); a later binding of the same
    // address replaces an earlier one.
    void bind(std::string address, const Json& value);
    // Binds `address` to a value this keeps (a literal of the program).
    void bind_owned(std::string address, Json value);

    // In ascending byte order of their addresses.
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<Json>> owned_;  // behind pointers: moving this moves none of them
};

}  // namespace orinth
