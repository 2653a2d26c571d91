// Fuzzes the JSON reader and writer: whatever the reader accepts, written and read again, is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kernel/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = orinth::read_json(text);
    if (!value) return 0;
    std::string compact = orinth::write_json(*value);
    auto again = orinth::read_json(compact);
    if (!again || orinth::write_json(*again) != compact) std::abort();
    auto pretty = orinth::read_json(orinth::write_json_pretty(*value));
    if (!pretty || orinth::write_json(*pretty) != compact) std::abort();
    return 0;
}
