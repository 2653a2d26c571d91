// Self-healing by the hosted model: the repair prompt sent through the Messages API and the code
// read back from its answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/executor/engine.hpp"
#include "kernel/executor/healer.hpp"

namespace orinth {

class MessagesHealer final : public Healer {
public:
    // Asks with the key and address of `engine`'s configuration (ANTHROPIC_API_KEY,
    // ANTHROPIC_BASE_URL); without a key nothing is sent.
    explicit MessagesHealer(std::shared_ptr<const Engine> engine) : engine_(std::move(engine)) {}

    // The model's text, trimmed, without the one markdown code fence that may surround it.
    boost::asio::awaitable<Result<std::string>> repair(RepairRequest request) const override;

private:
    std::shared_ptr<const Engine> engine_;
};

// `text` without one markdown code fence around all of it ("```" or "```python" on the first line,
// "```" on the last), trimmed; `text` itself when it is not fenced that way.
std::string strip_code_fence(std::string_view text);

// The repair prompt the model receives.
std::string heal_prompt(const RepairRequest& request);

}  // namespace orinth
