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

// Events read from the store a page at a time: a reader of a long finished run holds one page,
// never the whole run.
constexpr std::size_t stored_events_page = 256;

class StoredEventStream : public AnswerStream {
public:
    StoredEventStream(Service& service, std::string execution_id, std::uint64_t after)
        : service_(service), execution_id_(std::move(execution_id)), after_(after),
          notified_(service.listen()) {}

    asio::awaitable<std::optional<std::string>> next() override {
        if (done_) co_return std::nullopt;
        auto executor = co_await asio::this_coro::executor;
        std::string piece;
        if (!retry_sent_) {
            retry_sent_ = true;
            piece = "retry: " + std::to_string(event_retry.count()) + "\n\n";
        }
        auto quiet_since = std::chrono::steady_clock::now();
        for (;;) {
            // Registered before the read, so an event kept meanwhile still wakes this reader.
            auto timer = std::make_shared<asio::steady_timer>(executor, notified_ ? event_heartbeat_interval
                                                                                 : event_look_interval);
            // The flag covers a wake-up that comes before the wait begins (a cancel then finds
            // nothing to cancel); both run on the connection's strand.
            auto woken = std::make_shared<bool>(false);
            std::uint64_t waiter = 0;
            if (notified_) {
                waiter = service_.on_run_event(execution_id_, [timer, woken] {
                    asio::post(timer->get_executor(), [timer, woken] {
                        *woken = true;
                        timer->cancel();
                    });
                });
            }
            auto events = co_await service_.run_events(execution_id_, after_, stored_events_page);
            if (events && !events->empty()) {
                if (notified_) service_.forget_run_event(execution_id_, waiter);
                for (const KeptEvent& event : *events) {
                    piece += event_text(event);
                    after_ = event.sequence;
                    if (event.name == "execution_finished") {
                        done_ = true;
                        break;
                    }
                }
                co_return piece;
            }
            if (events && ended_) {
                // Read again after the run was seen ended: its last event is there, or the client
                // has it already.
                if (notified_) service_.forget_run_event(execution_id_, waiter);
                done_ = true;
                if (piece.empty()) co_return std::nullopt;
                co_return piece;
            }
            if (events) {
                // Nothing after what the client has. A run that has ended has its last event kept in
                // the same transaction as its state, so one more read finds it if it came meanwhile.
                auto run = co_await service_.run_record(execution_id_);
                if (run && (!*run || ((*run)->state != RunState::Queued && (*run)->state != RunState::Running))) {
                    if (notified_) service_.forget_run_event(execution_id_, waiter);
                    ended_ = true;
                    continue;
                }
            }
            if (!piece.empty()) {
                if (notified_) service_.forget_run_event(execution_id_, waiter);
                co_return piece;
            }
            boost::system::error_code error;
            if (!*woken) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (notified_) service_.forget_run_event(execution_id_, waiter);
            if (std::chrono::steady_clock::now() - quiet_since >= event_heartbeat_interval)
                co_return std::string(event_heartbeat);
        }
    }

private:
    Service& service_;
    const std::string execution_id_;
    std::uint64_t after_;
    const bool notified_;
    bool retry_sent_ = false;
    bool ended_ = false;
    bool done_ = false;
};

}  // namespace

std::string event_text(const KeptEvent& event) {
    std::string text;
    text.reserve(event.name.size() + event.data.size() + 40);
    text += "id: ";
    text += std::to_string(event.sequence);
    text += "\nevent: ";
    text += event.name;
    text += "\ndata: ";
    text += event.data;
    text += "\n\n";
    return text;
}

std::shared_ptr<AnswerStream> stored_event_stream(Service& service, std::string execution_id, std::uint64_t after) {
    return std::make_shared<StoredEventStream>(service, std::move(execution_id), after);
}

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
