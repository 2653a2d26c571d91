// The secret settings (the Messages API key, the API token, the store's URL with its password):
// read into the configuration at start and then erased from the process environment, so that
// neither guests nor anything else that reads the process's environment finds them.
#pragma once

#include <string_view>

#include "kernel/settings/engine_config.hpp"

namespace orinth {

// The names that are taken out, in the order the settings table lists them.
inline constexpr std::string_view secret_setting_names[] = {"ANTHROPIC_API_KEY", "ORINTH_API_TOKEN", "ORINTH_STORE"};

// Overwrites the text of each secret setting where the process received it (the kernel shows
// that memory as /proc/<pid>/environ) and removes it from the environment; also makes the process
// undumpable, so that no process of the same user reads its memory or attaches to it. Called in
// main once the configuration is read (it holds the values), before any thread or guest starts.
// A name that ORINTH_GUEST_ENV_ALLOW passes to guests on purpose stays in the environment.
void keep_secrets_out_of_environment(const EngineConfig& config);

}  // namespace orinth
