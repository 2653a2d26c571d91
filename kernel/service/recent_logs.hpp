// RecentLogs: the texts of the logs most recently kept or read, up to a number of bytes, so that a
// store on disk or across the network is not asked again for a log that is being looked at
// (a page that polls a run, a client that reads what it just ran). Logs never change once kept,
// so a text held here is the text the store holds.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orinth {

class RecentLogs {
public:
    explicit RecentLogs(std::uint64_t cap_bytes) : cap_bytes_(cap_bytes) {}

    // Holds `text` as the newest; the least recently used texts go when the bytes are over the cap.
    void keep(const std::string& execution_id, std::shared_ptr<const std::string> text);
    // The text of `execution_id` (now the most recently used), or null.
    std::shared_ptr<const std::string> find(std::string_view execution_id);

private:
    struct Entry {
        std::string execution_id;
        std::shared_ptr<const std::string> text;
    };

    const std::uint64_t cap_bytes_;
    std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_id_;
    std::uint64_t used_bytes_ = 0;
};

}  // namespace orinth
