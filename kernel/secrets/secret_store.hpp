// The server's named secrets: read once at start from ORINTH_SECRETS_FILE (NAME=value lines) and
// ORINTH_SECRET_<NAME> variables, handed to the nodes that name them, and redacted everywhere.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/secrets/redactor.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Every variable that gives a secret starts with this; guests never receive one of them.
inline constexpr std::string_view secret_variable_prefix = "ORINTH_SECRET_";

class SecretStore {
public:
    SecretStore() = default;

    // From the text of a secrets file (empty: none) and a null-ended environment; a variable wins
    // over a line of the file with the same name. The error names the line or variable and what
    // is wrong: a name that is no variable name or one the engine sets itself, a value shorter than
    // min_secret_bytes.
    static Result<SecretStore> parse(std::string_view file_text, std::string_view file_name, char** environment);

    // Reads `path` (refused when others may read or write it, or its group may write it), then as
    // parse does.
    static Result<SecretStore> load(const std::string& path, char** environment);

    const std::string* find(std::string_view name) const;
    std::vector<std::string> names() const;
    bool empty() const { return values_.empty(); }
    const Redactor& redactor() const { return redactor_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
    Redactor redactor_;
};

// Whether `name` may be a secret: a variable name ([A-Za-z_][A-Za-z0-9_]*) that is none of the
// variables the engine, the launcher or an interpreter sets or reads for itself.
Result<void> check_secret_name(std::string_view name);

// Reads the store from `secrets_file` (ORINTH_SECRETS_FILE; empty: none) and the process's
// ORINTH_SECRET_<NAME> variables, then overwrites those variables' text where the process received
// it (what /proc/<pid>/environ shows) and removes them from the environment. Called in main, once;
// on an error prints "<program>: <message>" on standard error and exits with status 2.
SecretStore load_secrets_or_exit(std::string_view program, const std::string& secrets_file);

}  // namespace orinth
