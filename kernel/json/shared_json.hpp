// SharedJson: one JSON value held once and read from several places.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/json/json.hpp"

namespace orinth {

// An immutable JSON value behind a shared pointer: the ledger entry a node wrote, the node's trace
// output and the log's final ledger are one value, however large, and copying a SharedJson copies
// a pointer. It reads as a `const Json&`.
class SharedJson {
public:
    SharedJson() : value_(null_value()) {}
    // Made as a mutable object and only read through const: `take` may then move it out.
    SharedJson(Json value) : value_(std::make_shared<Json>(std::move(value))) {}  // NOLINT: implicit

    const Json& get() const { return *value_; }
    const Json& operator*() const { return *value_; }
    const Json* operator->() const { return value_.get(); }
    operator const Json&() const { return *value_; }  // NOLINT: implicit

    // The value itself: moved out when no other SharedJson holds it, copied otherwise.
    Json take() && {
        if (value_.use_count() == 1 && value_ != null_value()) return std::move(const_cast<Json&>(*value_));
        return *value_;
    }

private:
    // One null for every default value, so an empty trace entry allocates nothing.
    static const std::shared_ptr<const Json>& null_value() {
        static const std::shared_ptr<const Json> null = std::make_shared<const Json>(nullptr);
        return null;
    }

    std::shared_ptr<const Json> value_;
};

// Values by address in ascending byte order: the final ledger as the log keeps it.
using LedgerValues = std::map<std::string, SharedJson, std::less<>>;

}  // namespace orinth
