// The bytes of standard output and standard error that all the guests of one execution may still
// write together (ORINTH_EXECUTION_OUTPUT_BYTES), shared by the execution's nodes.
#pragma once

#include <atomic>
#include <cstdint>

namespace orinth {

class OutputBudget {
public:
    explicit OutputBudget(std::uint64_t bytes) : total_(bytes), left_(static_cast<std::int64_t>(bytes)) {}

    // Takes `bytes` from what is left: false once the execution's guests have written more than
    // the budget together (the guest whose bytes went past it is stopped).
    bool take(std::uint64_t bytes) { return left_.fetch_sub(static_cast<std::int64_t>(bytes)) >= static_cast<std::int64_t>(bytes); }

    std::uint64_t total() const { return total_; }

private:
    std::uint64_t total_;
    std::atomic<std::int64_t> left_;
};

}  // namespace orinth
