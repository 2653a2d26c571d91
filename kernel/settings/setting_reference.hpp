// The reference of every environment setting the programs read: what the README, the HTTP API guide,
// the man pages and the packaged settings file show, generated from this one table.
#pragma once

#include <string_view>
#include <vector>

namespace orinth {

struct SettingReference {
    std::string_view name;
    std::string_view used_by;       // "`orinth_api`", "both servers", "all three", …
    std::string_view default_text;  // Markdown, as the tables show it
    std::string_view meaning;       // Markdown
};

// Every setting, in the order the tables list them.
const std::vector<SettingReference>& setting_reference();

// The names the settings tables check (the servers' and the guests'), for the test that keeps the
// reference complete.
std::vector<std::string_view> checked_setting_names();

}  // namespace orinth
