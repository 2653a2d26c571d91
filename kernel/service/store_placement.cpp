// Where a SQLite log store may live.
#include "kernel/service/store_placement.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kernel/sandbox/containment.hpp"

namespace orinth {
namespace {

namespace fs = std::filesystem;

// Whether `path` is `folder` or lies beneath it (both made absolute and free of symbolic links as
// far as they exist).
bool beneath(const fs::path& path, const fs::path& folder) {
    // The comparison goes by path components, not characters, so /tmp/a.db lies beneath /tmp while
    // /tmpdata/a.db does not. Only the folder is resolved here; the caller passes a path it has
    // already resolved.
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec || base.empty()) return false;
    auto [end, rest] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // Reaching the end of base means each of its components was matched, which also holds when
    // path is the folder itself.
    return end == base.end();
}

}  // namespace

Result<void> check_store_placement(std::string_view setting) {
    if (!setting.starts_with("sqlite:")) return {};
    const std::string given(setting.substr(7));
    // A bare "sqlite:" passes here because the ORINTH_STORE row of the settings table refuses it.
    if (given.empty()) return {};
    if (given.front() != '/')
        return fail("sqlite:" + given + " is a relative path, which lands in the working directory (by default the "
                    "guests' workspace): give an absolute path, such as sqlite:/var/lib/orinth/logs.db");
    std::error_code ec;
    // The database need not exist yet: weakly_canonical resolves the links of the part that exists
    // and appends the rest, so a link leading into the workspace is seen through.
    const fs::path path = fs::weakly_canonical(fs::absolute(given, ec), ec);
    if (ec) return {};
    const std::pair<fs::path, const char*> reachable[] = {
        {sandbox::host_support().workspace, "the guests' workspace, which L2 and L3 nodes write"},
        {config_in_force().host_environment.temp_folder, "the temporary folder, where the guests' scratch folders are made"},
    };
    for (const auto& [folder, what] : reachable)
        if (!folder.empty() && beneath(path, folder))
            return fail("sqlite:" + given + " lies in " + what + " (" + folder.string() +
                        "): keep the database in a folder of the server's own, such as sqlite:/var/lib/orinth/logs.db");
    return {};
}

}  // namespace orinth
