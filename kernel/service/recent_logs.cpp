// The bounded, least-recently-used set of log texts.
#include "kernel/service/recent_logs.hpp"

namespace orinth {

// Pairs a list in order of use with a map from id to list position, both under one mutex, so that
// keep and find reach, move and evict entries without a scan.
void RecentLogs::keep(const std::string& execution_id, std::shared_ptr<const std::string> text) {
    if (!text || text->size() > cap_bytes_) return;
    std::lock_guard lock(mutex_);
    if (auto it = by_id_.find(execution_id); it != by_id_.end()) {
        used_bytes_ -= it->second->text->size();
        order_.erase(it->second);
        by_id_.erase(it);
    }
    used_bytes_ += text->size();
    order_.push_front(Entry{execution_id, std::move(text)});
    by_id_.emplace(execution_id, order_.begin());
    while (used_bytes_ > cap_bytes_) {
        // oldest refers into the list, so it is read before pop_back destroys it.
        const Entry& oldest = order_.back();
        used_bytes_ -= oldest.text->size();
        by_id_.erase(oldest.execution_id);
        order_.pop_back();
    }
}

std::shared_ptr<const std::string> RecentLogs::find(std::string_view execution_id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(std::string(execution_id));
    if (it == by_id_.end()) return nullptr;
    // splice relinks the node without copying, so the iterator in by_id_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->text;
}

}  // namespace orinth
