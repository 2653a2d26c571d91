// The settings reference against the tables that check the settings: none may go unlisted.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kernel/settings/setting_reference.hpp"

namespace orinth {
namespace {

TEST(SettingReference, ListsEveryCheckedSettingOnce) {
    std::set<std::string_view> listed;
    for (const SettingReference& row : setting_reference()) {
        EXPECT_TRUE(listed.insert(row.name).second) << row.name << " is listed twice";
        EXPECT_FALSE(row.used_by.empty() || row.default_text.empty() || row.meaning.empty()) << row.name;
        // A cell must not break the Markdown table it is written into.
        for (std::string_view cell : {row.used_by, row.default_text, row.meaning})
            EXPECT_EQ(cell.find('\n'), std::string_view::npos) << row.name;
    }
    for (std::string_view name : checked_setting_names())
        EXPECT_TRUE(listed.contains(name)) << name << " is checked at start but missing from the reference";
}

}  // namespace
}  // namespace orinth
