// The bounded set of recently used log texts in front of a database store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kernel/service/recent_logs.hpp"

namespace orinth {
namespace {

std::shared_ptr<const std::string> text(std::size_t size, char fill) {
    return std::make_shared<const std::string>(size, fill);
}

TEST(RecentLogs, KeepsTheMostRecentlyUsedWithinItsBytes) {
    RecentLogs recent(10);
    auto a = text(4, 'a');
    recent.keep("a", a);
    recent.keep("b", text(4, 'b'));
    EXPECT_EQ(recent.find("a"), a);  // the same text, and now the most recently used
    recent.keep("c", text(4, 'c'));  // 12 bytes: the least recently used one (b) goes
    EXPECT_EQ(recent.find("b"), nullptr);
    EXPECT_EQ(*recent.find("a"), "aaaa");
    EXPECT_EQ(*recent.find("c"), "cccc");
    // Keeping an id again replaces its text and its size.
    recent.keep("a", text(2, 'A'));
    recent.keep("d", text(4, 'd'));
    EXPECT_EQ(*recent.find("a"), "AA");
    EXPECT_EQ(*recent.find("c"), "cccc");
    EXPECT_EQ(*recent.find("d"), "dddd");
    // A text larger than the whole set is not kept and pushes nothing out.
    recent.keep("huge", text(11, 'h'));
    EXPECT_EQ(recent.find("huge"), nullptr);
    EXPECT_NE(recent.find("d"), nullptr);
}

}  // namespace
}  // namespace orinth
