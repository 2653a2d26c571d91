// The SQLite log store: logs in one database file that survives restarts and several processes share.
#include "kernel/service/log_stores.hpp"

namespace orinth {

Result<std::unique_ptr<LogStore>> open_sqlite_log_store(const std::string&) {
    return fail("the SQLite store is not built yet");
}

}  // namespace orinth
