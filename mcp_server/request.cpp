// Strict reading of a JSON-RPC request line.
#include "mcp_server/request.hpp"

#include <array>
#include <fmt/format.h>

namespace orinth::mcp {
namespace {

constexpr std::array<std::string_view, 4> request_members = {"jsonrpc", "id", "method", "params"};

// What the document no longer shows: a request member named twice (the value keeps only the
// last), and the text of the `id` member's value.
struct MemberNotes {
    std::array<bool, 4> seen{};
    std::string_view repeated;  // the first request member found twice
    std::string_view id_text;

    void note(std::string_view name, std::string_view value_text) {
        for (std::size_t i = 0; i < request_members.size(); ++i) {
            if (name != request_members[i]) continue;
            if (seen[i] && repeated.empty()) repeated = request_members[i];
            seen[i] = true;
        }
        if (name == "id") id_text = value_text;
    }
};

// An integer literal as JSON writes it: an optional minus, then digits without a leading zero.
bool is_integer_literal(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Where the object ends (the column of its closing brace), for messages about missing members.
std::size_t closing_column(std::string_view line) {
    std::size_t end = line.find_last_not_of(" \t\r\n");
    return end == std::string_view::npos ? 1 : end + 1;
}

}  // namespace

Result<JsonRpcRequest> read_request(std::string_view line) {
    MemberNotes notes;
    auto parsed = read_json(line, [&notes](std::string_view name, std::string_view value_text) {
        notes.note(name, value_text);
    });
    if (!parsed) return fail(parsed.error());
    Json& document = *parsed;
    if (!document.is_object()) {
        return fail(fmt::format("expected a JSON-RPC request object, found {}", json_type_name(document)));
    }
    if (!notes.repeated.empty()) return fail(fmt::format("duplicate member \"{}\"", notes.repeated));

    JsonRpcRequest request;
    for (std::string_view name : {std::string_view("jsonrpc"), std::string_view("method")}) {
        auto member = document.find(name);
        if (member == document.end()) {
            return fail(fmt::format("missing member \"{}\" at line 1, column {}", name,
                                    closing_column(line)));
        }
        if (!member->is_string()) {
            return fail(fmt::format("member \"{}\" must be a string, found {}", name,
                                    json_type_name(*member)));
        }
        (name == "jsonrpc" ? request.jsonrpc : request.method) =
            std::move(member->get_ref<std::string&>());
    }
    if (auto id = document.find("id"); id != document.end()) {
        request.has_id = true;
        request.id = std::move(*id);
    }
    // The reader turns integers beyond 64 bits into floating point; the client gets back the
    // digits it sent, not a rounded number.
    if (request.id.is_number_float() && is_integer_literal(notes.id_text)) {
        request.id_text = std::string(notes.id_text);
    } else {
        request.id_text = write_json(request.id);
    }
    if (auto params = document.find("params"); params != document.end() && !params->is_null()) {
        request.params = std::move(*params);
    }
    return request;
}

}  // namespace orinth::mcp
