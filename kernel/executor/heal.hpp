// Self-healing: asks the hosted model to repair the code of a node whose RETRY assertion failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "kernel/settings/engine_config.hpp"
#include "kernel/ast/enums.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// The repaired code (the model's text, trimmed, without the one markdown code fence that may
// surround it), or why healing is unavailable.
// Reads ANTHROPIC_API_KEY at every call; without it nothing is sent.
boost::asio::awaitable<Result<std::string>> heal_node_code(const EngineConfig& config, std::string intent,
                                                           GuestLang language,
                                                           std::string code,
                                                           std::string failed_assertion,
                                                           Json actual_output);

// `text` without one markdown code fence around all of it ("```" or "```python" on the first line,
// "```" on the last), trimmed; `text` itself when it is not fenced that way.
std::string strip_code_fence(std::string_view text);

// The repair prompt the model receives.
std::string heal_prompt(std::string_view intent, GuestLang language, std::string_view code,
                        std::string_view failed_assertion, const Json& actual_output);

}  // namespace orinth
