// Row fields and the user-name check shared by the client tables.
#include "groupclient_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty field and an absent one stay distinct: index 2 gives an empty string, while the null
// slot and the indexes 3 and -1, outside the three fields, give null.
TEST(GroupclientTablesTest, FieldsPastTheRowOrNullReadAsAbsent)
{
    char a[] = "1";
    char b[] = "";
    char *fields[] = {a, nullptr, b};
    struct Case {
        int index;
        const char *expected;
    } cases[] = {{0, "1"}, {1, nullptr}, {2, ""}, {3, nullptr}, {-1, nullptr}};
    for (const Case &c : cases) {
        const char *got = groupclient_table_field(3, fields, c.index);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr) << c.index;
        else
            EXPECT_STREQ(got, c.expected) << c.index;
    }
}

// The row length is passed along, so a one-field row puts all three positions past its end, and an
// unusable field does not stop the later ones from being read.
TEST(GroupclientTablesTest, OptionalTrailingFieldsDefaultToZero)
{
    char id[] = "1", expiry[] = "1700000000", flag[] = "1", load[] = "1700000100", empty[] = "";
    struct Case {
        const char *name;
        std::vector<char *> row;
        time_t expiry;
        int ext_stats;
        time_t load_time;
    } cases[] = {
        {"short row", {id}, 0, 0, 0},
        {"all given", {id, expiry, flag, load}, 1700000000, 1, 1700000100},
        {"NULL and empty", {id, nullptr, empty, load}, 0, 0, 1700000100},
    };
    for (Case &c : cases) {
        // Starting from -1 shows that absent fields are actually set to 0 rather than left alone.
        groupclient_table_optional out{-1, -1, -1};
        groupclient_table_optional_read(static_cast<int>(c.row.size()), c.row.data(), 1, 2, 3, &out);
        EXPECT_EQ(out.expiry, c.expiry) << c.name;
        EXPECT_EQ(out.ext_stats, c.ext_stats) << c.name;
        EXPECT_EQ(out.load_time, c.load_time) << c.name;
    }
}

// 0 means acceptable. The bare "-" passes here, so the refusal of that name in dbclientname rows
// is not this check's doing.
TEST(GroupclientTablesTest, UsernameCheckAppliesTheRuleAndTheRecordLength)
{
    struct Case {
        std::string name;
        int expected;
    } cases[] = {
        {"bob@acme", 0},
        {"-", 0},
        {"a-b\\c'd|e=f#g+h_i.j", 0},
        {std::string(255, 'a'), 0},
        {std::string(256, 'a'), 1},  // passes the rule, but no client could hold it
        {"with blank", 1},
        {"a/b", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(groupclient_table_username_check(c.name.c_str()), c.expected) << c.name.size() << " " << c.name;
    // A missing name is no error to this check; a loader that requires one has to test for it
    // separately.
    EXPECT_EQ(groupclient_table_username_check(nullptr), 0);
}

}  // namespace
