// The optional access token: checking an Authorization header against it.
#pragma once

#include <string_view>

namespace orinth {

// True when `authorization` is "Bearer <token>" (scheme in any letter case) with exactly `token`.
// The token comparison takes the same time wherever the first difference is, so response times do
// not reveal how much of a guess was right.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

}  // namespace orinth
