// Secret settings erased from the process environment.
#include "kernel/settings/secret_environment.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace orinth {

void keep_secrets_out_of_environment(const EngineConfig& config) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const auto& allowed = config.guest_env_allow;
    for (std::string_view name : secret_setting_names) {
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') continue;
            // The text itself, not only the pointer to it: the original entries stay in memory.
            std::memset(*entry + name.size() + 1, 0, text.size() - name.size() - 1);
        }
        ::unsetenv(std::string(name).c_str());
    }
}

}  // namespace orinth
