// Strict reading of a JSON-RPC request line.
#include "mcp_server/request.hpp"

#include <array>
#include <fmt/format.h>

namespace orinth::mcp {
namespace {

constexpr std::array<std::string_view, 4> request_members = {"jsonrpc", "id", "method", "params"};

// The DOM keeps only the last of repeated members, so repeats of the request's own members are
// looked for in the text itself. This runs only on lines that the reader accepted as one JSON
// object, so a plain scan suffices: walk the top-level object's member names and skip every value
// by counting brackets outside strings.
class RepeatedMemberFinder {
public:
    explicit RepeatedMemberFinder(std::string_view text) : text_(text) {}

    // The first request member found twice, or an empty view. Also notes where the value of the
    // top-level `id` member is written.
    std::string_view find() {
        pos_ = text_.find('{') + 1;
        for (;;) {
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] == '}') return {};
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            std::string_view raw = string_token();  // the member name, quotes included
            if (auto repeated = note(raw); !repeated.empty()) return repeated;
            bool is_id = last_was_id_;
            skip_space();
            ++pos_;  // the colon
            skip_space();
            std::size_t value_start = pos_;
            skip_value();
            if (is_id) id_value_ = text_.substr(value_start, pos_ - value_start);
        }
    }

    // The text of the top-level `id` member's value (trailing space included); empty when absent.
    std::string_view id_value() const { return id_value_; }

private:
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // The string token starting at pos_ (a quote), quotes included; pos_ moves past it.
    std::string_view string_token() {
        std::size_t start = pos_++;
        while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
        ++pos_;
        return text_.substr(start, pos_ - start);
    }

    void skip_value() {
        skip_space();
        int depth = 0;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '"') {
                string_token();
                if (depth == 0) return;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return;  // the end of the top-level object
                if (--depth == 0) {
                    ++pos_;
                    return;
                }
            } else if (depth == 0 && c == ',') {
                return;
            }
            ++pos_;
        }
    }

    // Records one member name; gives it back when it is a request member seen before.
    std::string_view note(std::string_view raw) {
        std::string decoded;
        std::string_view name = raw.substr(1, raw.size() - 2);
        if (name.find('\\') != std::string_view::npos) {
            // An escape may spell a request member; the reader decodes it.
            auto value = read_json(raw);
            if (!value || !value->is_string()) return {};
            decoded = value->get<std::string>();
            name = decoded;
        }
        last_was_id_ = name == "id";
        for (std::size_t i = 0; i < request_members.size(); ++i) {
            if (name == request_members[i]) {
                if (seen_[i]) return request_members[i];
                seen_[i] = true;
            }
        }
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::array<bool, 4> seen_{};
    bool last_was_id_ = false;
    std::string_view id_value_;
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
    auto parsed = read_json(line);
    if (!parsed) return fail(parsed.error());
    Json& document = *parsed;
    if (!document.is_object()) {
        return fail(fmt::format("expected a JSON-RPC request object, found {}", json_type_name(document)));
    }

    RepeatedMemberFinder finder(line);
    if (auto repeated = finder.find(); !repeated.empty()) {
        return fail(fmt::format("duplicate member \"{}\"", repeated));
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
    std::string_view raw_id = finder.id_value();
    if (std::size_t end = raw_id.find_last_not_of(" \t\r\n"); end != std::string_view::npos) {
        raw_id = raw_id.substr(0, end + 1);
    }
    if (request.id.is_number_float() && is_integer_literal(raw_id)) {
        request.id_text = std::string(raw_id);
    } else {
        request.id_text = write_json(request.id);
    }
    if (auto params = document.find("params"); params != document.end() && !params->is_null()) {
        request.params = std::move(*params);
    }
    return request;
}

}  // namespace orinth::mcp
