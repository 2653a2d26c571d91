// The memory log store: logs in this process, at most a set number of bytes, oldest evicted first.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kernel/service/log_stores.hpp"

namespace orinth {
namespace {

// What an entry costs beyond its text and strings: map nodes, the shared text's control block.
constexpr std::uint64_t entry_overhead_bytes = 256;

std::uint64_t entry_bytes(const StoredLog& log) {
    const LogSummary& s = log.summary;
    return (log.text ? log.text->size() : 0) + 2 * s.execution_id.size() + s.timestamp_start.size() +
           s.timestamp_end.size() + s.global_status.size() + (s.title ? s.title->size() : 0) + entry_overhead_bytes;
}

// The kept entries of the memory store: oldest dropped first past max_kept_entries or
// max_kept_bytes, an expired one when it is asked for.
class KeptTexts {
public:
    void keep(const KeptEntry& entry) {
        erase(entry.key);
        const std::uint64_t sequence = ++last_sequence_;
        by_key_.insert_or_assign(entry.key, Kept{entry.text, entry.expires_unix_ms, sequence});
        order_.emplace(sequence, entry.key);
        bytes_ += entry.key.size() + entry.text.size();
        while (!order_.empty() && (order_.size() > max_kept_entries || bytes_ > max_kept_bytes))
            erase(std::string(order_.begin()->second));
    }

    std::optional<std::string> find(std::string_view key, std::int64_t now_unix_ms) {
        auto it = by_key_.find(std::string(key));
        if (it == by_key_.end()) return std::nullopt;
        if (it->second.expires_unix_ms <= now_unix_ms) {
            erase(std::string(key));
            return std::nullopt;
        }
        return it->second.text;
    }

private:
    struct Kept {
        std::string text;
        std::int64_t expires_unix_ms;
        std::uint64_t sequence;
    };

    void erase(const std::string& key) {
        auto it = by_key_.find(key);
        if (it == by_key_.end()) return;
        bytes_ -= key.size() + it->second.text.size();
        order_.erase(it->second.sequence);
        by_key_.erase(it);
    }

    std::unordered_map<std::string, Kept> by_key_;
    std::map<std::uint64_t, std::string> order_;
    std::uint64_t bytes_ = 0;
    std::uint64_t last_sequence_ = 0;
};

class MemoryLogStore final : public LogStore {
public:
    explicit MemoryLogStore(std::uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}

    bool blocking() const override { return false; }

    Result<void> put(const StoredLog& log) override {
        if (!log.text) return fail("A log to store has no text");
        const std::uint64_t bytes = entry_bytes(log);
        std::lock_guard lock(mutex_);
        remove_locked(log.summary.execution_id);
        forget_evicted_locked(log.summary.execution_id);
        if (bytes > cap_bytes_) {
            // Larger than the whole store: it cannot be kept, so it is gone at once, as though it
            // had been the oldest.
            remember_evicted_locked(log.summary.execution_id);
            return {};
        }
        while (used_bytes_ + bytes > cap_bytes_ && !by_sequence_.empty()) {
            auto oldest = by_sequence_.begin();
            std::string id = oldest->second->summary.execution_id;
            remove_locked(id);
            remember_evicted_locked(id);
        }
        const std::uint64_t sequence = ++last_sequence_;
        auto [it, inserted] = by_id_.emplace(log.summary.execution_id, Entry{log, sequence, bytes});
        by_sequence_.emplace(sequence, &it->second.log);
        used_bytes_ += bytes;
        return {};
    }

    Result<LogLookup> get(std::string_view execution_id) override {
        std::lock_guard lock(mutex_);
        LogLookup lookup;
        if (auto it = by_id_.find(std::string(execution_id)); it != by_id_.end()) {
            lookup.state = LogLookup::State::Found;
            lookup.text = it->second.log.text;
        } else if (evicted_.contains(std::string(execution_id))) {
            lookup.state = LogLookup::State::Evicted;
        }
        return lookup;
    }

    Result<LogPage> list(const LogQuery& query) override {
        std::uint64_t before = UINT64_MAX;
        if (query.before) {
            auto cursor = read_cursor(*query.before);
            if (!cursor) return fail(cursor.error());
            before = *cursor;
        }
        const std::size_t limit = std::min(query.limit, max_page_size);
        LogPage page;
        std::uint64_t last_listed = 0;
        std::lock_guard lock(mutex_);
        for (auto it = std::make_reverse_iterator(by_sequence_.lower_bound(before)); it != by_sequence_.rend();
             ++it) {
            const LogSummary& summary = it->second->summary;
            if (query.status && summary.global_status != *query.status) continue;
            if (page.runs.size() == limit) {
                page.next_cursor = make_cursor(last_listed);
                break;
            }
            page.runs.push_back(summary);
            last_listed = it->first;
        }
        return page;
    }

    Result<void> keep(const KeptEntry& entry) override {
        std::lock_guard lock(mutex_);
        kept_.keep(entry);
        return {};
    }

    Result<std::optional<std::string>> kept(std::string_view key, std::int64_t now_unix_ms) override {
        std::lock_guard lock(mutex_);
        return kept_.find(key, now_unix_ms);
    }

private:
    struct Entry {
        StoredLog log;
        std::uint64_t sequence;
        std::uint64_t bytes;
    };

    void remove_locked(const std::string& execution_id) {
        auto it = by_id_.find(execution_id);
        if (it == by_id_.end()) return;
        by_sequence_.erase(it->second.sequence);
        used_bytes_ -= it->second.bytes;
        by_id_.erase(it);
    }

    // Each eviction is numbered, so that an id evicted, stored again and evicted again is only
    // forgotten when its latest eviction leaves the bounded order.
    void remember_evicted_locked(const std::string& execution_id) {
        const std::uint64_t number = ++evictions_;
        evicted_[execution_id] = number;
        evicted_order_.emplace_back(execution_id, number);
        if (evicted_order_.size() > evicted_ids_remembered) {
            auto& [id, n] = evicted_order_.front();
            if (auto it = evicted_.find(id); it != evicted_.end() && it->second == n) evicted_.erase(it);
            evicted_order_.pop_front();
        }
    }

    void forget_evicted_locked(const std::string& execution_id) { evicted_.erase(execution_id); }

    const std::uint64_t cap_bytes_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> by_id_;
    std::map<std::uint64_t, const StoredLog*> by_sequence_;
    std::unordered_map<std::string, std::uint64_t> evicted_;
    std::deque<std::pair<std::string, std::uint64_t>> evicted_order_;
    std::uint64_t used_bytes_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t evictions_ = 0;
    KeptTexts kept_;
};

}  // namespace

std::unique_ptr<LogStore> make_memory_log_store(std::uint64_t cap_bytes) {
    return std::make_unique<MemoryLogStore>(cap_bytes);
}

}  // namespace orinth
