// The stateless era's envelope checks and the members its answers carry.
#include "mcp_server/envelope.hpp"

namespace orinth::mcp {
namespace {

// Returns a pointer into params, so it holds only while the caller's params live unchanged. Absent
// params, params that are not an object, and a _meta that is missing or not an object all give
// null.
const Json* meta_of(const std::optional<Json>& params) {
    if (!params || !params->is_object()) return nullptr;
    auto meta = params->find("_meta");
    if (meta == params->end() || !meta->is_object()) return nullptr;
    return &*meta;
}

// Reports one offending key with its problem, both in the message and in data.envelope, so a
// client can read them without parsing the text.
RpcError envelope_error(std::string_view key, std::string_view problem) {
    return RpcError{invalid_params_code,
                    "Invalid _meta envelope for protocol revision " + std::string(stateless_version) + ": " +
                        std::string(key) + ": " + std::string(problem),
                    Json{{"envelope", Json{{"key", key}, {"problem", problem}}}}};
}

}  // namespace

// Only the key's presence counts, not its type. A request whose version is the number 5 is still
// treated as stateless, and read_envelope then refuses it with "expected a string".
bool carries_envelope(const std::optional<Json>& params) {
    const Json* meta = meta_of(params);
    return meta != nullptr && meta->contains(protocol_version_key);
}

// The shape of both keys is checked before the version's value. A request with an unknown version
// and no capabilities therefore gets -32602 for the missing key, not -32022.
std::expected<Envelope, RpcError> read_envelope(const std::optional<Json>& params) {
    const Json* meta = meta_of(params);
    if (meta == nullptr) return std::unexpected(missing_envelope());
    auto version = meta->find(protocol_version_key);
    if (version == meta->end()) return std::unexpected(envelope_error(protocol_version_key, "missing"));
    if (!version->is_string()) return std::unexpected(envelope_error(protocol_version_key, "expected a string"));
    auto capabilities = meta->find(client_capabilities_key);
    if (capabilities == meta->end()) return std::unexpected(envelope_error(client_capabilities_key, "missing"));
    if (!capabilities->is_object()) {
        return std::unexpected(envelope_error(client_capabilities_key, "expected an object"));
    }
    const std::string& asked = version->get_ref<const std::string&>();
    if (asked != stateless_version) {
        return std::unexpected(RpcError{unsupported_version_code, "Unsupported protocol version: " + asked,
                                        Json{{"requested", asked},
                                             {"supported", Json::array({stateless_version})}}});
    }
    // Extensions are optional: if the member is absent or not an object, both flags stay false and
    // the request is still accepted. An extension counts as declared only when its value is an
    // object, so {} turns it on and true does not.
    Envelope envelope;
    if (auto extensions = capabilities->find("extensions");
        extensions != capabilities->end() && extensions->is_object()) {
        auto tasks = extensions->find(tasks_extension);
        envelope.tasks = tasks != extensions->end() && tasks->is_object();
        auto apps = extensions->find(apps_extension);
        envelope.apps = apps != extensions->end() && apps->is_object();
    }
    return envelope;
}

RpcError missing_envelope() {
    return RpcError{invalid_params_code,
                    "Invalid params: the request is missing the required per-request envelope key(s): " +
                        std::string(protocol_version_key) + ", " + std::string(client_capabilities_key),
                    Json{{"envelope", Json{{"missing", Json::array({protocol_version_key, client_capabilities_key})}}}}};
}

Json server_info() { return Json{{"name", "orinth-kernel"}, {"version", ORINTH_VERSION}}; }

Json stateless_result(Json result) {
    // Writes only the server's key, so other members of an existing _meta stay.
    result["_meta"][std::string(server_info_key)] = server_info();
    // A result that already names its own resultType keeps it.
    if (!result.contains("resultType")) result["resultType"] = "complete";
    return result;
}

// The catalogue passes 300000 ms with "public", while the handler of resources/read passes 0 with
// "private".
Json cacheable_result(Json result, std::uint64_t ttl_ms, std::string_view scope) {
    result["ttlMs"] = ttl_ms;
    result["cacheScope"] = scope;
    return stateless_result(std::move(result));
}

}  // namespace orinth::mcp
