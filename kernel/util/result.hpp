// Result<T>: a value or one human-readable message, the failure style of the whole kernel.
#pragma once

#include <expected>
#include <string>

namespace orinth {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace orinth
