// Event streams: a follower of a live run waits on the run's wake-up or on a heartbeat timer.
#include "api_server/event_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orinth {
namespace {

namespace asio = boost::asio;

// Forgets a wake-up when the wait ends, however it ends.
class Waiting {
public:
    Waiting(LiveRun& run, std::uint64_t waiter) : run_(run), waiter_(waiter) {}
    ~Waiting() { run_.forget(waiter_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    LiveRun& run_;
    std::uint64_t waiter_;
};

class LiveEventStream : public AnswerStream {
public:
    explicit LiveEventStream(std::shared_ptr<LiveRun> run) : run_(std::move(run)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            LiveRun::Batch batch = run_->read(next_, event_piece_bytes);
            if (!batch.events.empty()) {
                next_ += batch.events.size();
                done_ = batch.last;
                std::string piece;
                for (const RunEvent& event : batch.events) piece += event_text(event);
                co_return piece;
            }
            // Nothing new: wait for the run to wake us, or send a heartbeat when it stays quiet.
            auto timer = std::make_shared<asio::steady_timer>(executor, event_heartbeat_interval);
            Waiting waiting(*run_, run_->on_event(next_, [timer] {
                // From the run's thread: the timer is touched only on its own executor.
                asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            }));
            boost::system::error_code error;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (!error) co_return std::string(event_heartbeat);
        }
    }

private:
    std::shared_ptr<LiveRun> run_;
    std::size_t next_ = 0;
    bool done_ = false;
};

class FixedEventStream : public AnswerStream {
public:
    explicit FixedEventStream(std::vector<RunEvent> events) : events_(std::move(events)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        if (next_ >= events_.size()) co_return std::nullopt;
        std::string piece;
        while (next_ < events_.size() && (piece.empty() || piece.size() < event_piece_bytes))
            piece += event_text(events_[next_++]);
        co_return piece;
    }

private:
    std::vector<RunEvent> events_;
    std::size_t next_ = 0;
};

}  // namespace

std::string event_text(const RunEvent& event) {
    std::string text;
    text.reserve(event.name.size() + event.data.size() + 16);
    text += "event: ";
    text += event.name;
    text += "\ndata: ";
    text += event.data;
    text += "\n\n";
    return text;
}

std::shared_ptr<AnswerStream> live_event_stream(std::shared_ptr<LiveRun> run) {
    return std::make_shared<LiveEventStream>(std::move(run));
}

std::shared_ptr<AnswerStream> fixed_event_stream(std::vector<RunEvent> events) {
    return std::make_shared<FixedEventStream>(std::move(events));
}

}  // namespace orinth
