// The audit: a plain-English report of an execution log, written by the hosted language model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kernel/settings/engine_config.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// The fixed system prompt sent with every audit (kernel/audit/audit_system_prompt.txt).
extern const std::string_view AUDIT_SYSTEM_PROMPT;

// The request body of an audit of `execution_log`: max_tokens, messages, model, system, compact.
std::string audit_request_body(std::string_view execution_log);

// Sends `execution_log`, unchanged, with the system prompt to the Messages API and returns the
// model's text trimmed of surrounding white space, or a message saying what went wrong. Reads
// ANTHROPIC_API_KEY at each call; makes exactly one request and none without a key.
boost::asio::awaitable<Result<std::string>> audit(const EngineConfig& config, std::string execution_log);

}  // namespace orinth
