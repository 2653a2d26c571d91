// Secret settings kept out of the process environment.
#include "kernel/settings/secret_environment.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel/settings/guest_settings.hpp"

extern char** environ;

namespace orinth {
namespace {

struct KeptSecrets {
    std::mutex mutex;
    bool taken = false;
    std::map<std::string, std::string, std::less<>> values;
};

KeptSecrets& kept() {
    static KeptSecrets secrets;
    return secrets;
}

}  // namespace

void keep_secrets_out_of_environment() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const auto& allowed = guest_settings().guest_env_allow;
    KeptSecrets& secrets = kept();
    std::lock_guard lock(secrets.mutex);
    secrets.taken = true;
    for (std::string_view name : secret_setting_names) {
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
            if (const char* value = std::getenv(std::string(name).c_str())) secrets.values.emplace(name, value);
            continue;
        }
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') continue;
            secrets.values.emplace(name, std::string(text.substr(name.size() + 1)));
            // The text itself, not only the pointer to it: the original entries stay in memory.
            std::memset(*entry + name.size() + 1, 0, text.size() - name.size() - 1);
        }
        ::unsetenv(std::string(name).c_str());
    }
}

std::optional<std::string> secret_setting(std::string_view name) {
    KeptSecrets& secrets = kept();
    {
        std::lock_guard lock(secrets.mutex);
        if (secrets.taken) {
            auto found = secrets.values.find(name);
            if (found == secrets.values.end()) return std::nullopt;
            return found->second;
        }
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace orinth
