// `orinth run --approve ask`: a node above the ceiling is shown on the terminal and runs only when
// the person at it says yes.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>

#include "kernel/executor/approval.hpp"
#include "kernel/guest/cancellation.hpp"

namespace orinth::cli {

class TerminalApprovals : public ApprovalGate {
public:
    // Reads answers from standard input (which must be a terminal) and writes the questions to
    // standard error; a question left unanswered for `timeout` counts as no approval.
    TerminalApprovals(std::chrono::milliseconds timeout, std::shared_ptr<Cancellation> cancellation);
    ~TerminalApprovals() override;

protected:
    boost::asio::awaitable<ApprovalDecision> ask(ApprovalRequest request) override;

private:
    const std::chrono::milliseconds timeout_;
    const std::shared_ptr<Cancellation> cancellation_;
    // One thread: questions of concurrent nodes come one after the other, each waiting for its
    // answer off the execution's threads.
    boost::asio::thread_pool asker_{1};
};

}  // namespace orinth::cli
