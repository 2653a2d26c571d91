// The PostgreSQL log store: logs in one database that many instances share.
#include "kernel/service/log_stores.hpp"

namespace orinth {

Result<std::unique_ptr<LogStore>> open_postgres_log_store(const std::string&) {
    return fail("the PostgreSQL store is not built yet");
}

}  // namespace orinth
