// Fuzzes the front end: any input gives a tree or a message, and a tree always serializes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/json/json.hpp"
#include "kernel/parser/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto program = orinth::parse_orinth(source);
    if (program) (void)orinth::write_json(orinth::to_json(*program));
    return 0;
}
