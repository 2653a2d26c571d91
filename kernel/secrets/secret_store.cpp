// Reading the secrets file and variables, and the store the programs load at start.
#include "kernel/secrets/secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/util/text.hpp"

// Collects secrets from an optional file and from the environment, checks them, and keeps them
// together with a redactor built from the same values. load() vets and reads the file, then
// parse() takes its lines first and the variables second, so a variable overrides a file entry of
// the same name. The first bad entry fails the whole load. load_secrets_or_exit() runs this at
// program start and clears the variables only once the store has its own copies.
extern char** environ;

namespace orinth {
namespace {

// Plain ASCII ranges keep the answer independent of the locale. A digit is refused only in first
// place: "A1" passes, "1A" does not.
bool name_char(char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

// Names a guest's own machinery reads: a secret under one of them would change how the guest runs.
constexpr std::array<std::string_view, 17> reserved_names = {
    "PATH", "HOME", "TMPDIR", "TMP", "TEMP", "PWD", "SHELL", "IFS", "ENV", "BASH_ENV", "NODE_OPTIONS",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE"};
// These match by beginning and by case, so "PYTHON" also covers PYTHONPATH. "_orn_" is the prefix
// of guests' input variables, which a secret therefore cannot imitate.
constexpr std::array<std::string_view, 5> reserved_prefixes = {"ORINTH_", "_orn_", "LD_", "PYTHON", "npm_config_"};

// One pair of matching quotes around a value is taken off, as .env files write them.
std::string_view unquoted(std::string_view value) {
    // A lone quote is both first and last character, so the length test leaves it in place.
    // Mismatched quotes stay too, and nothing inside the quotes is unescaped.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The message gives the name and the length but not the value, since it ends up on standard error.
Result<void> check_value(std::string_view name, std::string_view value) {
    if (value.size() < min_secret_bytes)
        return fail("secret " + std::string(name) + " is " + std::to_string(value.size()) + " bytes long; secrets must be at least " +
                    std::to_string(min_secret_bytes) + " bytes (a shorter value would redact ordinary text)");
    return {};
}

}  // namespace

Result<void> check_secret_name(std::string_view name) {
    bool valid = !name.empty();
    for (std::size_t i = 0; valid && i < name.size(); ++i) valid = name_char(name[i], i == 0);
    if (!valid) return fail("\"" + std::string(name) + "\" is not a variable name (letters, digits and _)");
    // Whole names are compared here: PATH is refused, PATH_TOKEN is not.
    for (auto reserved : reserved_names)
        if (name == reserved) return fail(std::string(name) + " is set by the engine or read by the interpreters; it cannot be a secret");
    for (auto prefix : reserved_prefixes)
        if (name.starts_with(prefix))
            return fail(std::string(name) + " starts with " + std::string(prefix) + ", which the engine or the interpreters read; it cannot be a secret");
    return {};
}

Result<SecretStore> SecretStore::parse(std::string_view file_text, std::string_view file_name, char** environment) {
    SecretStore store;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < file_text.size();) {
        std::size_t end = file_text.find('\n', start);
        if (end == std::string_view::npos) end = file_text.size();
        std::string_view line = file_text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);  // a file written with CRLF line ends
        line = trim_blanks(line);
        // Both counters advance before the `continue` below, so blank and comment lines still
        // count in error messages and cannot stall the loop.
        start = end + 1;
        ++line_number;
        if (line.empty() || line.front() == '#') continue;
        const std::string where = std::string(file_name) + " line " + std::to_string(line_number) + ": ";
        // The first "=" separates, so a value may contain more: "TOKEN=abcd=efgh==" gives
        // "abcd=efgh==". A "#" after the start of the line belongs to the value.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return fail(where + "expected NAME=value");
        std::string_view name = trim_blanks(line.substr(0, equals));
        // Trimming comes before unquoting, so blanks within quotes are kept.
        std::string_view value = unquoted(trim_blanks(line.substr(equals + 1)));
        if (auto checked = check_secret_name(name); !checked) return fail(where + checked.error());
        if (auto checked = check_value(name, value); !checked) return fail(where + checked.error());
        store.values_.insert_or_assign(std::string(name), std::string(value));
    }
    // A null environment counts as an empty one.
    for (char** entry = environment; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (!text.starts_with(secret_variable_prefix)) continue;
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = text.substr(secret_variable_prefix.size(), equals - secret_variable_prefix.size());
        // Unlike a value from the file, this one is taken exactly as it stands, with its blanks
        // and quotes.
        std::string_view value = text.substr(equals + 1);
        const std::string where = std::string(text.substr(0, equals)) + ": ";
        if (auto checked = check_secret_name(name); !checked) return fail(where + checked.error());
        if (auto checked = check_value(name, value); !checked) return fail(where + checked.error());
        store.values_.insert_or_assign(std::string(name), std::string(value));
    }
    std::vector<Redactor::Secret> secrets;
    for (const auto& [name, value] : store.values_) secrets.push_back({name, value});
    // Built after both sources are merged, so it covers the values that find() returns.
    store.redactor_ = Redactor(secrets);
    return store;
}

Result<SecretStore> SecretStore::load(const std::string& path, char** environment) {
    if (path.empty()) return parse("", "", environment);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor from programs executed later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("ORINTH_SECRETS_FILE " + path + " cannot be read: " + std::strerror(errno));
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("ORINTH_SECRETS_FILE " + path + " is not a regular file");
    }
    // The mask refuses group write and any access for others: 0600 and 0640 pass, 0644 and 0660 do
    // not.
    if ((info.st_mode & 027) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return fail("ORINTH_SECRETS_FILE " + path + " has mode " + mode +
                    ": others may read it; make it readable by its owner only (chmod 600)");
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        // A read interrupted by a signal is repeated; other errors discard what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return fail("ORINTH_SECRETS_FILE " + path + " cannot be read: " + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse(text, path, environment);
}

// The pointer refers to the store's own string, so it must not outlive that entry. An unknown name
// gives null.
const std::string* SecretStore::find(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

std::vector<std::string> SecretStore::names() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : values_) out.push_back(name);
    return out;
}

SecretStore load_secrets_or_exit(std::string_view program, const std::string& secrets_file) {
    auto store = SecretStore::load(secrets_file, environ);
    if (!store) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), store.error().c_str());
        std::exit(2);
    }
    // The store holds the values now. Their text is overwritten where the process received it
    // (what /proc/<pid>/environ shows) and the variables leave the environment.
    std::vector<std::string> names;
    // The names are gathered first and unset in a second loop, because unsetenv() rearranges the
    // array this loop walks.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (!text.starts_with(secret_variable_prefix) || equals == std::string_view::npos) continue;
        names.emplace_back(text.substr(0, equals));
        // `text` measured the entry before the wipe, so the whole value is covered while the name
        // and "=" remain for unsetenv() to find.
        std::memset(*entry + equals + 1, 0, text.size() - equals - 1);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
    return *std::move(store);
}

}  // namespace orinth
