// The server's settings, read from the environment once at start.
#pragma once

#include <optional>
#include <string>

namespace orinth {

struct ServerSettings {
    std::string host = "0.0.0.0";   // ORINTH_HOST
    std::string port_text = "3737";  // ORINTH_PORT, as written: bind reports a value that is no port
    std::optional<std::string> api_token;  // ORINTH_API_TOKEN; unset or empty means no token

    static ServerSettings from_environment();

    // "host:port" as the banner shows it and bind resolves it ("[::1]:3737" for an IPv6 host).
    std::string bind_address() const;
};

}  // namespace orinth
