// Reading the options of a run request.
#include "kernel/service/run_options.hpp"

namespace orinth {
namespace {

// An address as the ledger keys it: "$" and at least one more character, no white space.
Result<void> check_address(std::string_view name) {
    const bool spaced = name.find_first_of(" \t\r\n") != std::string_view::npos;
    // The size test comes first so that front() is not called on an empty name. "$" alone fails on
    // size, "price" on its first character, and "$a b" on the space.
    if (name.size() < 2 || name.front() != '$' || spaced)
        return fail("inputs: " + std::string(name) + " is not an address (an address starts with $, as in $price)");
    return {};
}

}  // namespace

// Overwrites all four settings, defaults included, so an earlier value in config does not survive.
// A new option has to be added here and in of, or the round trip loses it.
void RunOptions::apply_to(ExecutionConfig& config) const {
    config.inputs = inputs;
    config.skip_after_failure = skip_after_failure;
    config.heal_errors = heal_errors;
    config.cache_requested = cache;
}

RunOptions RunOptions::of(const ExecutionConfig& config) {
    return RunOptions{.inputs = config.inputs,
                      .skip_after_failure = config.skip_after_failure,
                      .heal_errors = config.heal_errors,
                      .cache = config.cache_requested};
}

// Skipping on failure alone gives {"on_failure": "skip"}. "continue" is not written, since leaving
// the member out means the same to read_run_options.
Json run_option_members(const RunOptions& options) {
    Json members = Json::object();
    if (options.inputs.is_object() && !options.inputs.empty()) members["inputs"] = options.inputs;
    if (options.skip_after_failure) members["on_failure"] = "skip";
    if (options.heal_errors) members["heal_errors"] = true;
    if (options.cache) members["cache"] = true;
    return members;
}

// Stops at the first bad member and returns its message. Members it does not know are ignored, and
// a request that is not an object yields the defaults, not an error.
Result<RunOptions> read_run_options(const Json& request) {
    RunOptions options;
    if (!request.is_object()) return options;
    if (auto inputs = request.find("inputs"); inputs != request.end() && !inputs->is_null()) {
        if (!inputs->is_object()) return fail("inputs must be an object of addresses and values");
        for (const auto& [address, value] : inputs->items())
            if (auto ok = check_address(address); !ok) return fail(ok.error());
        options.inputs = *inputs;
    }
    if (auto mode = request.find("on_failure"); mode != request.end() && !mode->is_null()) {
        // "continue" passes both tests and leaves the default false. A value of another type, such
        // as 5, equals neither string and is refused.
        if (*mode == "skip")
            options.skip_after_failure = true;
        else if (*mode != "continue")
            return fail("on_failure must be \"continue\" or \"skip\"");
    }
    if (auto heal = request.find("heal_errors"); heal != request.end() && !heal->is_null()) {
        if (!heal->is_boolean()) return fail("heal_errors must be true or false");
        options.heal_errors = heal->get<bool>();
    }
    if (auto cache = request.find("cache"); cache != request.end() && !cache->is_null()) {
        if (!cache->is_boolean()) return fail("cache must be true or false");
        options.cache = cache->get<bool>();
    }
    return options;
}

Result<std::pair<std::string, Json>> parse_input_assignment(std::string_view text) {
    // Splits at the first "=", so "$a=b=c" gives the address "$a" and the text "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return fail("--set takes ADDRESS=VALUE, as in '$price=20': " + std::string(text));
    std::string address(text.substr(0, equals));
    // Cuts the leading "inputs: " off check_address's message, as the command line has no such
    // member. The cut goes by length, so the two texts must change together.
    if (auto ok = check_address(address); !ok) return fail(ok.error().substr(std::string_view("inputs: ").size()));
    std::string_view written = text.substr(equals + 1);
    auto value = read_json(written);
    if (value) return std::pair{std::move(address), *std::move(value)};
    // "$x=red" ends here as the string "red", while "$x=20" has already returned a number. To pass
    // 20 as text, the value needs its JSON quotes.
    return std::pair{std::move(address), Json(std::string(written))};
}

}  // namespace orinth
