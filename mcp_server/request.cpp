// Strict reading of a JSON-RPC request line.
#include "mcp_server/request.hpp"

#include <array>
#include <fmt/format.h>

namespace orinth::mcp {
namespace {

constexpr std::array<std::string_view, 4> request_members = {"jsonrpc", "id", "method", "params"};

// A second pass over a line that the reader already accepted: the DOM keeps only the last of
// repeated members, so repeats of the request's own members are caught here. Only the top-level
// object's member names are looked at; the document is known to be well-formed and shallow.
class RepeatedMemberFinder : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { ++depth_; return true; }
    bool end_object() override { --depth_; return true; }
    bool start_array(std::size_t) override { ++depth_; return true; }
    bool end_array() override { --depth_; return true; }
    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        for (std::size_t i = 0; i < request_members.size(); ++i) {
            if (name == request_members[i]) {
                if (seen_[i]) {
                    repeated_ = request_members[i];
                    return false;  // stop: one repeat is enough
                }
                seen_[i] = true;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    std::string_view repeated() const { return repeated_; }

private:
    int depth_ = 0;
    std::array<bool, 4> seen_{};
    std::string_view repeated_;
};

std::string_view type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

// Where the object ends (the column of its closing brace), for messages about missing members.
std::size_t closing_column(std::string_view line) {
    std::size_t end = line.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? 1 : end + 1;
}

}  // namespace

Result<JsonRpcRequest> read_request(std::string_view line) {
    auto parsed = read_json(line);
    if (!parsed) return fail(parsed.error());
    Json& document = *parsed;
    if (!document.is_object()) {
        return fail(fmt::format("expected a JSON-RPC request object, found {}", type_name(document)));
    }

    RepeatedMemberFinder finder;
    Json::sax_parse(line.begin(), line.end(), &finder, nlohmann::detail::input_format_t::json, true,
                    false);
    if (!finder.repeated().empty()) {
        return fail(fmt::format("duplicate member \"{}\"", finder.repeated()));
    }

    JsonRpcRequest request;
    for (std::string_view name : {std::string_view("jsonrpc"), std::string_view("method")}) {
        auto member = document.find(name);
        if (member == document.end()) {
            return fail(fmt::format("missing member \"{}\" at line 1, column {}", name,
                                    closing_column(line)));
        }
        if (!member->is_string()) {
            return fail(fmt::format("member \"{}\" must be a string, found {}", name,
                                    type_name(*member)));
        }
        (name == "jsonrpc" ? request.jsonrpc : request.method) =
            std::move(member->get_ref<std::string&>());
    }
    if (auto id = document.find("id"); id != document.end()) request.id = std::move(*id);
    if (auto params = document.find("params"); params != document.end() && !params->is_null()) {
        request.params = std::move(*params);
    }
    return request;
}

}  // namespace orinth::mcp
