// Boxed<T>: an optional value held on the heap, for members that are seldom set.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orinth {

// Reads, copies and compares like std::optional<T>, but is a pointer's size whichever T it holds
// (an optional is as large as its value): a record made by the thousand, most of whose optional
// members stay empty, is then a fraction of its size and moves in a fraction of the time.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}                                             // NOLINT: implicit, as optional's
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit, as optional's
    Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(T value) {
        value_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    // From an optional of the same type (only that: a value that converts to both T and an
    // optional of it goes to the assignment above).
    template <class U>
        requires std::same_as<std::remove_cvref_t<U>, std::optional<T>>
    Boxed& operator=(U&& value) {
        value_ = value ? std::make_unique<T>(*std::forward<U>(value)) : nullptr;
        return *this;
    }
    Boxed& operator=(std::nullopt_t) {
        value_.reset();
        return *this;
    }

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    void reset() { value_.reset(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
    }
    // Equal to a value when it holds an equal one, as an optional is.
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, Boxed> && requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const Boxed& a, const U& b) {
        return a.value_ && *a.value_ == b;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace orinth
