// State ledger: the type table of typed writes, the mismatch message, overlays and their undo.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/executor/ledger.hpp"
#include "kernel/guest/guest_inputs.hpp"

namespace orinth {
namespace {

// The result is dereferenced without a look at its error, so this is only for literals known to be
// valid JSON.
Json parse(const char* text) { return *read_json(text); }

// Each row writes one value under one declared type, and two things must then agree: the verdict
// the write returns and whether the address exists afterwards.
TEST(Ledger, TypeTableAcceptsAndRefuses) {
    struct Case {
        OrinthType type;
        const char* value;
        bool accepted;
    };
    // No type converts. The reader keeps kinds of numbers apart, so Int takes 5 and -5 but refuses
    // 5.0, while Float takes 5.0 but refuses 5 and -5. JSONString wants the quoted text "{}" and
    // JSONObject the object itself. Table is the one row group where both an array and an object
    // pass.
    const Case cases[] = {
        {OrinthType::Bool, "true", true},        {OrinthType::Bool, "1", false},
        {OrinthType::Int, "5", true},            {OrinthType::Int, "-5", true},
        {OrinthType::Int, "5.0", false},         {OrinthType::Int, "\"5\"", false},
        {OrinthType::Float, "5.0", true},        {OrinthType::Float, "5", false},
        {OrinthType::Float, "-5", false},        {OrinthType::String, "\"a\"", true},
        {OrinthType::String, "[]", false},       {OrinthType::JSON, "0", true},
        {OrinthType::JSON, "false", true},       {OrinthType::JSON, "{}", true},
        {OrinthType::JSONString, "\"{}\"", true}, {OrinthType::JSONString, "{}", false},
        {OrinthType::JSONObject, "{}", true},    {OrinthType::JSONObject, "[]", false},
        {OrinthType::Blob, "\"x\"", true},       {OrinthType::Blob, "[1]", false},
        {OrinthType::Tensor, "[[1]]", true},     {OrinthType::Tensor, "{}", false},
        {OrinthType::Ref, "\"$a\"", true},       {OrinthType::Ref, "1", false},
        {OrinthType::Map, "{\"a\":1}", true},    {OrinthType::Map, "[]", false},
        {OrinthType::List, "[]", true},          {OrinthType::List, "{}", false},
        {OrinthType::Table, "[]", true},         {OrinthType::Table, "{}", true},
        {OrinthType::Table, "\"t\"", false},
    };
    for (const Case& c : cases) {
        // A fresh ledger per row, so that a value stored by an earlier row cannot make contains()
        // true for a refused one.
        StateLedger ledger;
        auto written = ledger.write("$out", parse(c.value), c.type);
        EXPECT_EQ(written.has_value(), c.accepted) << c.type.name() << " " << c.value;
        // A refused write must not leave even an empty entry behind.
        EXPECT_EQ(ledger.contains("$out"), c.accepted) << c.type.name() << " " << c.value;
    }
}

TEST(Ledger, NullIsRefusedByEveryTypeAndAcceptedUntyped) {
    // The loop walks the enumerators by number, so it covers just the types numbered from Bool to
    // Table without gaps. A type placed outside that range has to be added here by hand.
    for (int t = OrinthType::Bool; t <= OrinthType::Table; ++t) {
        OrinthType type(static_cast<OrinthType::Value>(t));
        StateLedger ledger;
        auto written = ledger.write("x", Json(), type);
        ASSERT_FALSE(written) << type.name();
        EXPECT_EQ(written.error(), "Type mismatch for x: expected " + std::string(type.name()) + ", got null");
    }
    StateLedger ledger;
    // Without a declared type null is an ordinary value: the address then exists and reads as
    // null, which differs from an address that was never written.
    ASSERT_TRUE(ledger.write("x", Json()));
    ASSERT_TRUE(ledger.contains("x"));
    EXPECT_TRUE(ledger.read("x")->is_null());
}

TEST(Ledger, MismatchKeepsEarlierValueAndRendersCompactJson) {
    StateLedger ledger;
    ASSERT_TRUE(ledger.write("total", json_int(3), OrinthType::Int));
    // Json("7") is a string that looks like a number. The message must render it with its quotes,
    // or it could not be told from the integer 7.
    auto written = ledger.write("total", Json("7"), OrinthType::Int);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Type mismatch for total: expected Int, got \"7\"");
    // The check comes before the store, so the 3 written earlier is still there after the refusal.
    EXPECT_EQ(write_json(*ledger.read("total")), "3");

    // The value in the message is the writer's compact form and not the text as given: "b" came
    // first in the input but is printed after "a", the spaces are gone, and 2.0 keeps its
    // fraction.
    auto nested = ledger.write("$t", parse(R"({"b": [1, 2.0], "a": "é"})"), OrinthType::List);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "Type mismatch for $t: expected List, got {\"a\":\"é\",\"b\":[1,2.0]}");
}

TEST(Ledger, AddressesAreExactBytes) {
    StateLedger ledger;
    // The address is stored as "x", with no "$" added and no change of case, so neither "$x" nor
    // "X" may find it.
    ASSERT_TRUE(ledger.write("x", json_int(1)));
    EXPECT_FALSE(ledger.read("$x"));
    EXPECT_FALSE(ledger.read("X"));
    ASSERT_TRUE(ledger.write("x", json_int(2)));
    EXPECT_EQ(write_json(*ledger.read("x")), "2");  // the second write wins
}

TEST(Ledger, ExportIsASortedCopy) {
    StateLedger ledger;
    // An empty ledger exports an empty object, not null.
    EXPECT_EQ(write_json(ledger.export_json()), "{}");
    ASSERT_TRUE(ledger.write("$b", json_int(2)));
    ASSERT_TRUE(ledger.write("$a", Json("x")));
    Json exported = ledger.export_json();
    EXPECT_EQ(write_json(exported), R"({"$a":"x","$b":2})");
    // These edits touch the export alone. If it shared storage with the ledger, the last check
    // would see 5 at $a and a new $c.
    exported["$a"] = 5;
    exported["$c"] = 1;
    EXPECT_EQ(write_json(ledger.export_json()), R"({"$a":"x","$b":2})");
}

TEST(Ledger, TakeGivesTheExportAndEmptiesTheOwnLayer) {
    // Addresses that order differently by bytes, by length and by case, and a non-ASCII one.
    StateLedger base;
    // The expected order follows unsigned byte values: "$" ends first, then B (0x42), then a, and
    // after "$a" the dot (0x2E) before the 0 (0x30). The two-byte ä starts with 0xC3 and so comes
    // last; compared as signed chars it would come before the ASCII letters.
    for (const char* address : {"$b", "$a.b", "$\xC3\xA4", "$B", "$a", "$a0", "$"})
        ASSERT_TRUE(base.write(address, Json(std::string(address) + "!")));
    // Both exports are made before the takes, because a take empties the layer they are compared
    // with.
    const std::string exported = write_json(base.export_json());
    StateLedger task = StateLedger::overlay_on(base);
    ASSERT_TRUE(task.write("$a", json_int(1)));
    ASSERT_TRUE(task.write("$z", json_int(2)));
    const std::string task_exported = write_json(task.export_json());

    // The overlay is taken first. Its result includes the entries seen through the base, yet it
    // must copy those and drain only its own layer: the take from the base two lines below still
    // has to give everything.
    EXPECT_EQ(write_json(std::move(task).take_json()), task_exported);
    EXPECT_TRUE(task.own_entries().empty());
    EXPECT_EQ(write_json(std::move(base).take_json()), exported);
    EXPECT_EQ(exported, "{\"$\":\"$!\",\"$B\":\"$B!\",\"$a\":\"$a!\",\"$a.b\":\"$a.b!\",\"$a0\":\"$a0!\","
                        "\"$b\":\"$b!\",\"$\xC3\xA4\":\"$\xC3\xA4!\"}");
    EXPECT_TRUE(base.own_entries().empty());
}

TEST(Ledger, TakeOrdersAddressesBeyondTheirFirstBytes) {
    // Addresses that agree on their first eight bytes or more, differ only in length, hold a NUL
    // byte where a shorter one ends, or differ in a byte above 0x7F: the order is by whole bytes.
    std::vector<std::string> addresses = {"$records_b",  "$records_a", "$records",  "$record",
                                          "$records_a1", "$recordz",   "$records\xff", "$records\x7f",
                                          std::string("$records\0", 9), std::string("$record\0s", 9),
                                          "$recordsrecordsrecords_2", "$recordsrecordsrecords_10"};
    // 7919 shares no factor with 1000, so the 200 numbers are distinct and arrive out of order: 0,
    // 919, 838, 757 and so on. They are not padded either, so byte order differs from numeric
    // order.
    for (int i = 0; i < 200; ++i) addresses.push_back("$item_" + std::to_string(i * 7919 % 1000));
    StateLedger ledger;
    for (const std::string& address : addresses) ASSERT_TRUE(ledger.write(address, Json(address.size())));
    // std::string compares bytes as unsigned and puts a prefix before its extensions, which makes
    // it the reference for the order expected of the ledger.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    Json taken = std::move(ledger).take_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : taken.items()) keys.push_back(key);
    // Comparing the whole lists checks the order and also that no address was lost or cut short at
    // its NUL byte.
    EXPECT_EQ(keys, addresses);
}

TEST(Ledger, OverlayReadsThroughAndKeepsItsWritesApart) {
    StateLedger base;
    ASSERT_TRUE(base.write("$a", json_int(1)));
    ASSERT_TRUE(base.write("$b", json_int(2)));

    StateLedger task = StateLedger::overlay_on(base);
    EXPECT_EQ(write_json(*task.read("$a")), "1");
    ASSERT_TRUE(task.write("$a", json_int(10)));
    ASSERT_TRUE(task.write("$c", json_int(30)));
    EXPECT_EQ(write_json(*task.read("$a")), "10");
    // The write of 10 shadows $a in the overlay; the base must still hold 1.
    EXPECT_EQ(write_json(*base.read("$a")), "1");
    EXPECT_FALSE(base.contains("$c"));
    // Only $a and $c were written here. $b is visible through the overlay but does not count as
    // its own.
    EXPECT_EQ(task.own_entries().size(), 2u);
    EXPECT_EQ(write_json(task.export_json()), R"({"$a":10,"$b":2,"$c":30})");

    // A typed refusal in the overlay leaves the base value visible.
    EXPECT_FALSE(task.write("$b", Json("s"), OrinthType::Int));
    // The refused write must not create an entry in the overlay, for that would hide the base's 2.
    EXPECT_EQ(write_json(*task.read("$b")), "2");
}

TEST(Ledger, SaveAndRestoreUndoWritesInEveryLayer) {
    StateLedger base;
    ASSERT_TRUE(base.write("$shadowed", json_int(1)));
    StateLedger task = StateLedger::overlay_on(base);
    ASSERT_TRUE(task.write("$mine", json_int(2)));

    // A node writes three outputs, one address twice, then is withdrawn.
    std::vector<StateLedger::SavedEntry> saved;
    for (const char* address : {"$shadowed", "$mine", "$new", "$new"}) {
        // The entry has to be saved before the write, since afterwards the earlier state of the
        // address is gone.
        saved.push_back(task.save(address));
        ASSERT_TRUE(task.write(address, Json("node")));
    }
    // Undo runs backwards because $new was saved twice: first as absent, then as "node". Restored
    // in forward order, the second saved entry would win and leave "node" behind.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) task.restore(std::move(*it));

    EXPECT_EQ(write_json(task.export_json()), R"({"$mine":2,"$shadowed":1})");
    // The export alone could not show this: it would read the same if restore had copied the
    // base's 1 into the overlay. Only the count proves that the shadowing entry was removed.
    EXPECT_EQ(task.own_entries().size(), 1u);  // $shadowed falls through to the base again

    StateLedger root;
    // Saving an address that does not exist is valid, and restoring that entry removes whatever
    // was written since.
    auto before = root.save("$x");
    ASSERT_TRUE(root.write("$x", json_int(1)));
    root.restore(std::move(before));
    EXPECT_FALSE(root.contains("$x"));
}

TEST(Ledger, MergeCarriesOnlyOwnWritesInOrder) {
    StateLedger shared;
    ASSERT_TRUE(shared.write("$start", json_int(0)));
    ASSERT_TRUE(shared.write("$both", json_int(0)));

    StateLedger first = StateLedger::overlay_on(shared);
    StateLedger second = StateLedger::overlay_on(shared);
    ASSERT_TRUE(first.write("$both", Json("first")));
    ASSERT_TRUE(first.write("$start", Json("changed by first")));
    ASSERT_TRUE(second.write("$both", Json("second")));
    ASSERT_TRUE(second.write("$only_second", json_int(2)));

    // The merge order decides $both, where the later "second" wins. The second overlay only saw
    // $start as 0 and never wrote it, so its merge must not put that 0 back over the first one's
    // change.
    shared.merge_from(std::move(first));
    shared.merge_from(std::move(second));
    EXPECT_EQ(write_json(shared.export_json()),
              R"({"$both":"second","$only_second":2,"$start":"changed by first"})");
}

TEST(Ledger, SanitizeAddress) {
    // Each "$" is dropped, each dot becomes an underscore, and other characters stay: "$$a$.$"
    // loses four dollar signs, leaving "a.", which becomes "_orn_a_". An empty address gives the
    // bare prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"$data.items", "_orn_data_items"}, {"a.b.c", "_orn_a_b_c"}, {"x-y[0]", "_orn_x-y[0]"},
        {"", "_orn_"},                      {"$$a$.$", "_orn_a_"},  {"$0xAB", "_orn_0xAB"},
    };
    for (auto [address, name] : cases) EXPECT_EQ(sanitize_address(address), name) << address;
}

}  // namespace
}  // namespace orinth
