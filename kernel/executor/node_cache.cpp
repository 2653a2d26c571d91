// The node cache's key and which nodes it covers.
#include "kernel/executor/node_cache.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "kernel/guest/guest_languages.hpp"
#include "kernel/sandbox/containment.hpp"

// Decides how long a node's result may be kept and builds the key it is kept under. The lifetime
// comes from the node's own policy, or from its declared level when the request asks for caching.
// The key comes from one Digest fed in turn with language, code, inputs, level label, interpreter
// identity, environment and granted values. The order of these fields is part of the key: moving
// one changes the key of the same node, so results kept before are no longer found.
extern char** environ;

namespace orinth {
namespace {

// SHA-256 fed with length-prefixed fields, so that no two field lists give the same stream.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }

    // Hashing the size first keeps the field borders in the stream: "ab", "c" and "a", "bc" join
    // to the same bytes but differ in their lengths.
    void field(std::string_view text) {
        const std::uint64_t size = text.size();
        EVP_DigestUpdate(context_.get(), &size, sizeof size);
        EVP_DigestUpdate(context_.get(), text.data(), text.size());
    }

    // Finalises the context, so it is called once, after the last field. SHA-256 gives 32 bytes,
    // hence 64 hex digits.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// The interpreter as a file: a new version (or another program found first) is another key.
std::string interpreter_identity(GuestLang language) {
    const GuestLanguage* row = guest_language(language);
    if (row == nullptr) return std::string(language.name());
    const Interpreter interpreter = interpreter_for(*row);
    auto path = sandbox::find_program(interpreter.program);
    if (!path) return interpreter.program;
    // Links are followed first, so pointing the same name at another binary changes the key; when
    // that fails, the path as found is used.
    char resolved[PATH_MAX];
    std::string real = ::realpath(path->c_str(), resolved) != nullptr ? resolved : *path;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0) return real;
    return real + ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

}  // namespace

std::optional<Milliseconds> cache_ttl(const ActionNode& node, bool requested) {
    // The node's own policy wins even when the request did not ask for the cache.
    if (auto own = node_policy(node).cache) return own;
    if (!requested || !node.meta || !node.meta->safety) return std::nullopt;
    const SafetyLevel level = *node.meta->safety;
    if (level == SafetyLevel::L0Pure || level == SafetyLevel::L1ReadOnly) return default_cache_ttl;
    return std::nullopt;
}

std::string node_cache_key(const ActionNode& node, std::string_view code, const GuestInputs& inputs,
                           std::string_view level_label, const std::vector<std::string>& granted) {
    Digest digest;
    digest.field(node.language.name());
    digest.field(code);
    for (const auto& input : inputs.entries()) {
        digest.field(input.address);
        digest.field(input.text ? *input.text : write_json(*input.value));
    }
    digest.field(level_label);
    digest.field(interpreter_identity(node.language));
    std::vector<std::string_view> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    // Sorted so that the same variables in another order give the same key.
    std::sort(environment.begin(), environment.end());
    for (std::string_view entry : environment) digest.field(entry);
    for (const std::string& value : granted) digest.field(value);
    return digest.hex();
}

}  // namespace orinth
