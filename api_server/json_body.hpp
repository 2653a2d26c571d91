// The rules a POST body must pass before its handler runs: media type, size, JSON syntax, shape.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api_server/handlers.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Bodies above this many bytes are refused.
inline constexpr std::size_t max_body_bytes = 2'097'152;

// How far the transport got with the body.
enum class BodyStatus {
    complete,    // the whole body was read
    too_large,   // it was, or would have grown, larger than max_body_bytes; left unread
    unreadable,  // the transport could not read it (for example a malformed chunk)
};

// What the transport hands over: the media type header (if any), the body bytes and its status.
struct RawBody {
    std::optional<std::string_view> content_type;
    std::string_view bytes;
    BodyStatus status = BodyStatus::complete;
    std::string transport_detail;  // why the body was unreadable
};

// "application/json" or any application/<name>+json, parameters and letter case aside.
bool is_json_media_type(std::string_view content_type);

// The body as JSON, or the plain-text refusal (415, 413, 400 or 400) to send instead.
std::expected<Json, ApiAnswer> read_json_body(const RawBody& body);

// The refusal for a JSON body of the wrong shape (422), with the reader's detail.
ApiAnswer shape_refusal(std::string_view detail);

// Reads the body into the request type T (which offers `static Result<T> from_json(const Json&)`),
// or gives the refusal to send.
template <class T>
std::expected<T, ApiAnswer> read_request(const RawBody& body) {
    auto json = read_json_body(body);
    if (!json) return std::unexpected(std::move(json.error()));
    auto request = T::from_json(*json);
    if (!request) return std::unexpected(shape_refusal(request.error()));
    return *std::move(request);
}

}  // namespace orinth
