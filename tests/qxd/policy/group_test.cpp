// Groups and restrictions in this process: rows fed through the counted row
// callbacks exactly as the download client hands them over, the lookups, and the counters.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group.h"
#include "grouppolicy.h"
#include "iplist.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "timesegment.h"
#include "policy_rows.h"

namespace {

using qxtest::PolicyObject;
using qxtest::parse_row;

// Each case loads one row into a fresh PolicyObject, so no group or counter carries over, then
// finds the group by its id and hands the record to check. Fields are counted from 1 and split by
// '|', with \N for NULL. The full row shows the places: 5 is the lock, 6 the language, 7 the log
// mode, 8 to 13 the portal settings, 14 the zone, 15 the extended statistics, 16 the tag and 17 to
// 21 the domain settings.
TEST(GroupRows, FieldsOfOneRowAreTakenAsTheirBlocksAllow)
{
    struct Case {
        const char *name;
        const char *row;
        void (*check)(const POLICY_GP *g);
    };
    const Case cases[] = {
        {"disabled NULL: unlocked", "g|1|\\N|0|\\N|\\N|8",
         [](const POLICY_GP *g) {
             EXPECT_EQ(g->locked, 0);
             EXPECT_EQ(g->enable_ext_stats, 0);
             EXPECT_EQ(g->logmode, 8);
         }},
        {"disabled 0: locked without end", "g|1|\\N|0|0|\\N|8",
         [](const POLICY_GP *g) {
             // A literal 0 is not the same as NULL here: it locks the group, and a locked_until of
             // 0 then means that the lock has no end.
             EXPECT_EQ(g->locked, 1);
             EXPECT_EQ(g->locked_until, 0);
         }},
        {"disabled time: locked until then", "g|1|\\N|0|1000000000|\\N|8",
         [](const POLICY_GP *g) {
             EXPECT_EQ(g->locked, 1);
             EXPECT_EQ(g->locked_until, 1000000000);
         }},
        {"14 fields with field 13 NULL: no portal settings", "g3|3|\\N|0|1000000000|\\N|8|1|https://x.test/|1|0|60|\\N|\\N",
         [](const POLICY_GP *g) {
             // Fields 8 to 13 count as one block. Here 8 to 12 hold 1, a URL, 1, 0 and 60, yet all
             // of them are dropped because field 13 is NULL, so a group never ends up with half of
             // its portal settings.
             EXPECT_EQ(g->auth_redirect, 0);
             EXPECT_EQ(g->auth_redirect_url, nullptr);
             EXPECT_EQ(g->auth_redirect_allowed, 0);
             EXPECT_EQ(g->auth_redirect_expire, 0);
             EXPECT_EQ(g->timezone, nullptr);
             // Field 15 lies past the row's end.
             EXPECT_EQ(g->enable_ext_stats, 0);
             EXPECT_EQ(g->logfiletag, nullptr);
             EXPECT_EQ(g->auth_redirect_mangle_domain, 0);
         }},
        {"full row", "g2|2|\\N|0|0|en|4|1|https://portal.test/p|0|1|3600|1|Etc/GMT-2|1|tagB|1|0|corp|1|0",
         [](const POLICY_GP *g) {
             // Each value differs from what a missing field would give or sits beside a field with
             // another value, so a parser that is off by one place fails here. Field 18 is 0
             // between 1 and corp, for example.
             EXPECT_STREQ(g->dplanguage, "en");
             EXPECT_EQ(g->logmode, 4);
             EXPECT_EQ(g->auth_redirect, 1);
             EXPECT_STREQ(g->auth_redirect_url, "https://portal.test/p");
             EXPECT_EQ(g->auth_redirect_allowed, 0);
             EXPECT_EQ(g->auth_redirect_post, 1);
             EXPECT_EQ(g->auth_redirect_expire, 3600);
             EXPECT_EQ(g->auth_redirect_response_type, 1);
             EXPECT_STREQ(g->timezone, "Etc/GMT-2");
             EXPECT_EQ(g->enable_ext_stats, 1);
             EXPECT_STREQ(g->logfiletag, "tagB");
             EXPECT_EQ(g->auth_redirect_mangle_domain, 1);
             EXPECT_EQ(g->auth_redirect_override_domain, 0);
             EXPECT_STREQ(g->auth_redirect_domain, "corp");
             EXPECT_EQ(g->auth_redirect_reauthorize_denied, 1);
             EXPECT_EQ(g->auth_redirect_lowercase_username, 0);
         }},
        {"19 fields: 17-19 taken, 20-21 off", "g|1|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|1|1|corp",
         [](const POLICY_GP *g) {
             // Fields 8 to 16 are NULL, yet 17 to 19 are still taken: a later block does not
             // depend on an earlier one. The row stops at 19, so the settings of fields 20 and 21
             // read as 0.
             EXPECT_EQ(g->auth_redirect_mangle_domain, 1);
             EXPECT_EQ(g->auth_redirect_override_domain, 1);
             EXPECT_STREQ(g->auth_redirect_domain, "corp");
             EXPECT_EQ(g->auth_redirect_reauthorize_denied, 0);
             EXPECT_EQ(g->auth_redirect_lowercase_username, 0);
         }},
        {"18 of 17-19: none taken", "g|1|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|1|1",
         [](const POLICY_GP *g) { EXPECT_EQ(g->auth_redirect_mangle_domain, 0); }},
        {"flag 10 on, 01 off", "g|1|\\N|0|\\N|\\N|8|10|u|01|10|5|0",
         [](const POLICY_GP *g) {
             // Flags do not follow the numeric value: 01 is one as a number but reads as off,
             // while 10 reads as on. Fields 8 and 11 hold 10, field 10 holds 01.
             EXPECT_EQ(g->auth_redirect, 1);
             EXPECT_EQ(g->auth_redirect_allowed, 0);
             EXPECT_EQ(g->auth_redirect_post, 1);
         }},
        {"empty language, zone and tag are none", "g|1||0|\\N||8|\\N|\\N|\\N|\\N|\\N|\\N||0|",
         [](const POLICY_GP *g) {
             // Fields 3, 6, 14 and 16 are empty strings rather than \N, and the record keeps a
             // null pointer for them, so users of the record have one test for "not set" instead
             // of two.
             EXPECT_EQ(g->dplanguage, nullptr);
             EXPECT_EQ(g->timezone, nullptr);
             EXPECT_EQ(g->logfiletag, nullptr);
             EXPECT_EQ(g->dpcontent, nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PolicyObject p;
        // groups() gives one callback result per row, and 0 means that the row was accepted. The
        // assertion ends the test before a lookup could work on a group that was not loaded.
        ASSERT_EQ(p.groups({c.row}), std::vector<int>{0});
        // The id comes from the second field of the same row, so the table need not repeat it.
        // That field is dereferenced without a check, which means no row in this table may have \N
        // there.
        POLICY_GP *g = group_lookup_groupid(static_cast<int>(strtol(parse_row(c.row)[1]->c_str(), nullptr, 10)),
                                            &p.policy);
        ASSERT_NE(g, nullptr);
        c.check(g);
        EXPECT_EQ(p.group_load.rows, 1);
        EXPECT_EQ(p.group_load.loaded, 1);
    }
}

// A refused zone or URL costs the group only that one setting. The row still returns 0, the group
// can be looked up, and one log line names the group by id and name.
TEST(GroupRows, ZoneAndPortalUrlThatCouldLeaveTheirPlaceAreRefused)
{
    struct Case {
        const char *zone;
        bool taken;
    };
    // The refused zones start with '/' or ':' or have ".." as a whole path component. Dots inside
    // a component do no harm, which is why "a..b/c" is taken.
    const Case zones[] = {
        {"Etc/GMT-2", true},        {"America/New_York", true}, {"UTC", true},
        {"/etc/passwd", false},     {":/etc/localtime", false}, {"../../tmp/z", false},
        {"Europe/../../tmp", false}, {"..", false},             {"a..b/c", true},
    };
    for (const Case &c : zones) {
        SCOPED_TRACE(c.zone);
        PolicyObject p;
        std::string log;
        // The zone is appended as field 14, the last of the row. The portal block before it is all
        // NULL, so the only message this row can cause is the one about the zone.
        ASSERT_EQ(p.groups({std::string("gz|5|\\N|1|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|") + c.zone}, &log),
                  std::vector<int>{0});
        POLICY_GP *g = group_lookup_groupid(5, &p.policy);
        ASSERT_NE(g, nullptr);
        if (c.taken) {
            EXPECT_STREQ(g->timezone, c.zone);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(g->timezone, nullptr);
            EXPECT_EQ(log, std::string("Group: ignoring time zone '") + c.zone + "' for group '5:gz'\n");
        }
    }
    // One URL each with a space, with CR LF and with the DEL byte 0x7f. A line break copied into
    // an HTTP header would start a new header line, as the Set-Cookie text in the second one
    // shows.
    for (const char *url : {"https://p.test/a b", "https://p.test/\r\nSet-Cookie: x", "https://p.test/\x7f"}) {
        PolicyObject p;
        std::string log;
        ASSERT_EQ(p.groups({std::string("gp|6|\\N|0|\\N|\\N|8|1|") + url + "|0|0|60|0"}, &log), std::vector<int>{0});
        POLICY_GP *g = group_lookup_groupid(6, &p.policy);
        ASSERT_NE(g, nullptr);
        // Only the URL is dropped from the portal block: the redirect flag stays 1 and the expiry
        // stays 60. Code that uses auth_redirect must therefore be ready for a null URL.
        EXPECT_EQ(g->auth_redirect_url, nullptr);
        EXPECT_EQ(g->auth_redirect, 1);
        EXPECT_EQ(g->auth_redirect_expire, 60);
        // Unlike the zone message, this one does not quote the refused value, so its control bytes
        // do not reach the log.
        EXPECT_EQ(log, "Group: ignoring auth_redirect_url of group '6:gp'\n");
    }
}

// Fields 1, 2, 4 and 7 must be present and not NULL. Each case breaks one of them, or ends the row
// before field 7, and expects a nonzero result from the callback.
TEST(GroupRows, InvalidRowsFailTheDownload)
{
    // The message prints the id before the name, the reverse of the row's order, and shows a
    // missing one as (null).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\N|1|\\N|0|\\N|\\N|8", "Invalid database information for group '1:(null)'\n"},
        {"g|\\N|\\N|0|\\N|\\N|8", "Invalid database information for group '(null):g'\n"},
        {"g|1|\\N|\\N|\\N|\\N|8", "Invalid database information for group '1:g'\n"},
        {"g|1|\\N|0|\\N|\\N|\\N", "Invalid database information for group '1:g'\n"},
        {"g|1|\\N|0|\\N|\\N", "Invalid database information for group '1:g'\n"},
        {"g|1", "Invalid database information for group '1:g'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        PolicyObject p;
        std::string log;
        EXPECT_NE(p.groups({c.first}, &log)[0], 0);
        EXPECT_EQ(log, c.second);
        // The row is counted before it is judged: rows goes up even for a refused row, while
        // loaded goes up only for a group that was kept.
        EXPECT_EQ(p.group_load.rows, 1);
        EXPECT_EQ(p.group_load.loaded, 0);
        // The id tree must still be empty, so a refused row leaves no partly filled group that a
        // lookup or a traversal could reach.
        EXPECT_TRUE(static_cast<group_id_map *>(p.policy.policyGroupsGroupIdTree)->empty());
    }
}

// Two rows with one name and two rows with one id are treated differently. The name clash is a
// warning and the group stays reachable by its id; the id clash fails the row and adds nothing.
TEST(GroupRows, DuplicatesDefaultGroupAndLookups)
{
    PolicyObject p;
    std::string log;
    std::vector<int> rc = p.groups({"g1|1|\\N|1|\\N|\\N|8", "g2|2|\\N|1|\\N|\\N|8", "g1|4|\\N|0|\\N|\\N|8"}, &log);
    EXPECT_EQ(rc, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(log, "Warning: Could not add group '4:g1' to group name lookup structure\n");
    // The later default row wins.
    ASSERT_NE(p.policy.defaultGroup, nullptr);
    // Rows 1 and 2 both carry the default flag in field 4, so defaultGroup moves from group 1 to
    // group 2. Row 3 has flag 0 and leaves it there.
    EXPECT_EQ(p.policy.defaultGroup->id, 2);
    ASSERT_NE(group_lookup_groupname("g1", &p.policy), nullptr);
    // Groups 1 and 4 are both named g1, and the name keeps pointing at the one that came first.
    // The lookups below need the exact name: another case or a mere prefix finds nothing, and a
    // null name gives null.
    EXPECT_EQ(group_lookup_groupname("g1", &p.policy)->id, 1);
    EXPECT_EQ(group_lookup_groupname("G1", &p.policy), nullptr);
    EXPECT_EQ(group_lookup_groupname("g", &p.policy), nullptr);
    EXPECT_EQ(group_lookup_groupname(nullptr, &p.policy), nullptr);
    ASSERT_NE(group_lookup_groupid(4, &p.policy), nullptr);
    EXPECT_STREQ(group_lookup_groupid(4, &p.policy)->groupname, "g1");
    // The request log takes the name's length from the record.
    EXPECT_EQ(group_lookup_groupid(4, &p.policy)->groupname_size, 3u);
    EXPECT_EQ(group_lookup_groupid(3, &p.policy), nullptr);

    std::vector<int> ids;
    // The lambda is passed as a plain function pointer and so cannot capture; the vector travels
    // through the void pointer instead.
    group_traverse(&p.policy, [](POLICY_GP *g, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(g->id); },
                   &ids);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 4}));

    // A second group of id 1 fails its row and leaves the first in place.
    EXPECT_NE(p.groups({"g9|1|\\N|0|\\N|\\N|8"}, &log)[0], 0);
    // The log holds the output of this call alone, so the earlier warning about group 4 does not
    // show up again.
    EXPECT_EQ(log, "Could not add group '1:g9' to group id lookup structure\n");
    EXPECT_STREQ(group_lookup_groupid(1, &p.policy)->groupname, "g1");
    // The name g9 was free, yet it must not be found: a row that fails on its id leaves nothing
    // behind in the name structure.
    EXPECT_EQ(group_lookup_groupname("g9", &p.policy), nullptr);
    // The counters add up over calls: three rows and then one make 4, of which the last was not
    // loaded.
    EXPECT_EQ(p.group_load.rows, 4);
    EXPECT_EQ(p.group_load.loaded, 3);
}

TEST(GroupRows, LockedGroupsAreCounted)
{
    PolicyObject p;
    p.groups({"a|1|\\N|0|\\N|\\N|8", "b|2|\\N|0|0|\\N|8", "c|3|\\N|0|1000000000|\\N|8"});
    EXPECT_EQ(p.group_load.loaded, 3);
    // Groups b and c count as locked, b without an end and c with an end time. Group a has NULL in
    // the lock field and does not.
    EXPECT_EQ(p.group_load.locked, 2);
}

// Prefixes of a list, as "address/length".
std::vector<std::string> prefixes(iphead *list)
{
    std::vector<std::string> out;
    iplist_walk(list, [](prefix_t *prefix, void *, void *arg) {
        // The longest IPv6 text takes 46 bytes with its terminator, so 64 are enough for both
        // families. The prefix's own family decides how inet_ntop reads the address.
        char text[64];
        inet_ntop(prefix->family, &prefix->add, text, sizeof(text));
        static_cast<std::vector<std::string> *>(arg)->push_back(std::string(text) + "/" +
                                                                 std::to_string(prefix->bitlen));
    }, &out);
    std::sort(out.begin(), out.end());
    return out;
}

// A row holds the group id, an address or prefix, the restriction's id and, if wanted, the last
// address of a range. A missing, NULL or empty fourth field means a single address or prefix, as
// r11, r2 and r9 show.
TEST(GroupRestrictions, RowsRangesAndTheirMessages)
{
    PolicyObject p;
    p.groups({"g1|1|\\N|1|\\N|\\N|8", "g2|2|\\N|0|\\N|\\N|8"});
    std::string log;
    std::vector<int> rc = p.restrictions({"1|10.0.0.1|r1|10.0.0.6", "2|2001:db8::/32|r2|\\N", "9|10.1.0.0/16|r3|\\N",
                                          "1|10.9.9.9|r4|10.9.9.1", "1|bogus|r5|10.0.0.9", "1|\\N|r6|\\N",
                                          "1|bogus|r7|\\N", "1|10.0.0.1|r8|::1", "2|192.168.0.0/24|r9|",
                                          "2|192.168.0.0/24|r10|\\N", "1|10.0.0.0/8|r11"},
                                         &log);
    // Every row returns 0, the bad ones included: a faulty restriction is logged and skipped,
    // whereas a faulty group row fails the download.
    EXPECT_EQ(rc, std::vector<int>(11, 0));
    EXPECT_EQ(log,
              "Group Restrictions: Could not find group groupid='9' for group restriction id='r3'\n"
              "Group Restrictions: Failed to add IP range 10.9.9.9-10.9.9.1 to group 1, subnet conversion error\n"
              "Group Restrictions: Failed to add IP range bogus-10.0.0.9) to group 1, invalid IP address.\n"
              "Group Restrictions: Invalid database information for group restriction id='r6' iprange='(null)' "
              "groupid='1'\n"
              "Group Restrictions: Failed to add IP bogus to group 1, invalid IP address.\n"
              "Group Restrictions: Failed to add IP range 10.0.0.1-::1 to group 1, subnet conversion error\n");
    // r1, r2, r9, r10 (already present) and r11.
    EXPECT_EQ(p.restriction_load.rows, 11);
    // The counter goes by rows, not by prefixes: r1 alone makes four prefixes but counts once, and
    // r10 counts although its prefix was already in the list.
    EXPECT_EQ(p.restriction_load.added, 5);
    POLICY_GP *g1 = group_lookup_groupid(1, &p.policy);
    POLICY_GP *g2 = group_lookup_groupid(2, &p.policy);
    EXPECT_EQ(prefixes(g1->groupRestrictions),
              (std::vector<std::string>{"10.0.0.0/8", "10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
    EXPECT_EQ(prefixes(g2->groupRestrictions), (std::vector<std::string>{"192.168.0.0/24", "2001:db8::/32"}));
}

}  // namespace

namespace {

// Groups and group policies are walked in ascending id order whatever order their rows came in:
// the portal entries of the action list and the operators' group lists depend on it.
TEST(GroupTraversal, AscendingIdOrderWhateverTheRowOrder)
{
    std::vector<int> shuffled;
    // 1009 is prime and does not divide 7919, so no two values of i below 1009 give the same id.
    // The first ids are 1, 857 and 704, which is far from sorted.
    for (int i = 0; i < 300; i++)
        shuffled.push_back((i * 7919) % 1009 + 1);  // distinct ids spread over 1..1009
    std::vector<int> descending = {900, 65, 64, 33, 17, 9, 2, 1};
    const std::vector<std::vector<int>> orders = {descending, shuffled, {5}};
    for (const std::vector<int> &ids : orders) {
        SCOPED_TRACE(ids.size());
        PolicyObject p;
        std::vector<std::string> group_rows, policy_rows;
        for (int id : ids) {
            group_rows.push_back("g" + std::to_string(id) + "|" + std::to_string(id) + "|\\N|0|\\N|\\N|8");
            // All policies go to the group of the first id, so their order can only come from
            // their own ids and not from a grouping by group.
            policy_rows.push_back(std::to_string(id) + "|p" + std::to_string(id) + "|\\N|\\N|\\N|5|2|" +
                                  std::to_string(ids[0]) + "|\\N|0");
        }
        // The groups must be loaded first, because a policy row whose group is not known is
        // skipped.
        p.groups(group_rows);
        p.policies(policy_rows);
        std::vector<int> want = ids;
        std::sort(want.begin(), want.end());

        std::vector<int> seen;
        group_traverse(&p.policy, [](POLICY_GP *g, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(g->id); },
                       &seen);
        EXPECT_EQ(seen, want);

        // This traversal hands its callback no argument for the caller's data, so the lambda can
        // reach only static storage. The vector outlives each round and has to be emptied before
        // the next one.
        static std::vector<int> tpids;
        tpids.clear();
        grouppolicy_traverse(&p.policy, [](POLICY_TP *tp) { tpids.push_back(tp->id); });
        EXPECT_EQ(tpids, want);
    }
}

}  // namespace
