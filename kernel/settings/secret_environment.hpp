// The secret settings (the Messages API key, the API token, the store's URL with its password):
// copied out of the process environment at start and erased from it, so that neither guests nor
// anything else that reads the process's environment finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orinth {

// The names that are taken out, in the order the settings table lists them.
inline constexpr std::string_view secret_setting_names[] = {"ANTHROPIC_API_KEY", "ORINTH_API_TOKEN", "ORINTH_STORE"};

// Copies each secret setting, overwrites its text where the process received it (the kernel
// shows that memory as /proc/<pid>/environ) and removes it from the environment; also makes
// the process undumpable, so that no process of the same user reads its memory or attaches to
// it. Called in main once the settings are read, before any thread or guest starts. A name that
// ORINTH_GUEST_ENV_ALLOW passes to guests on purpose stays in the environment.
void keep_secrets_out_of_environment();

// A secret setting: the copy taken at start, or, in a process that took none (a test), the
// environment's value.
std::optional<std::string> secret_setting(std::string_view name);

}  // namespace orinth
