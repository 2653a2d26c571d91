// Body refusals with their fixed texts; the detail after ": " says what went wrong.
#include "api_server/json_body.hpp"
#include "kernel/util/text.hpp"

#include <algorithm>
#include <cctype>

namespace orinth {
namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// The two null pointers leave `shared_body` and `stream` unset, so the text in `body` is what goes
// out; `headers` keeps its empty default.
ApiAnswer refusal(unsigned status, std::string text) {
    return ApiAnswer{status, std::string(plain_text), std::move(text), nullptr, nullptr};
}

// An empty text fails, which turns away "application/" with nothing after the slash. The lambda
// takes unsigned char because std::isalnum is undefined for negative values.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$&-^_.+").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
    // Without a ';', find gives npos and substr keeps the whole text. " Application/Problem+JSON ;
    // charset=utf-8" becomes "application/problem+json".
    std::string essence = ascii_lower(trim_blanks(content_type.substr(0, content_type.find(';'))));
    auto slash = essence.find('/');
    if (slash == std::string::npos) return false;
    // Both views point into `essence`, so it must stay alive and unchanged while they are used.
    std::string_view type = std::string_view(essence).substr(0, slash);
    std::string_view subtype = std::string_view(essence).substr(slash + 1);
    if (type != "application" || !is_token(subtype)) return false;
    // "+json" is five characters long, so the size check refuses "application/+json", which has no
    // name before the suffix.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<Json, ApiAnswer> read_json_body(const RawBody& body) {
    // The media type is judged first: a client that sends the wrong kind of body hears that,
    // whatever the body's size.
    if (!body.content_type || !is_json_media_type(*body.content_type)) {
        return std::unexpected(refusal(415, "Expected request with `Content-Type: application/json`"));
    }
    // Only a complete body gets past this switch, so the parser below never sees partial or unread
    // bytes.
    switch (body.status) {
        case BodyStatus::complete: break;
        case BodyStatus::too_large:
            return std::unexpected(refusal(413, "Failed to buffer the request body: length limit exceeded"));
        case BodyStatus::unreadable:
            return std::unexpected(refusal(400, "Failed to buffer the request body: " + body.transport_detail));
    }
    auto json = read_json(body.bytes);
    if (!json) {
        return std::unexpected(refusal(400, "Failed to parse the request body as JSON: " + json.error()));
    }
    return *std::move(json);
}

// `read_request` calls this once the body has parsed as JSON but `T::from_json` has refused it;
// syntax errors get 400 instead.
ApiAnswer shape_refusal(std::string_view detail) {
    return refusal(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

}  // namespace orinth
