// Disable list in-process: the four process-wide tables (keys, buckets, expiries, cleaning),
// the group records, and the three per-request checks with their detail texts, read holds
// released exactly once on every path, and the decision procedure answering with 103.
#include "disablelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "category.h"
#include "category_sets.h"
#include "config.h"
#include "configmanager.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "urllist.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

// The value fits a signed 32-bit expiry: 1893456000 plus the largest offset used here, 900, stays
// below 2147483647, so the cast in at() loses nothing.
const time_t kNow = 1893456000;  // 2030

// A text that does not parse records a non-fatal failure naming it and the caller goes on with
// whatever ip holds. ASSERT_EQ cannot be used here because it returns without a value.
qx_ipaddr address(const char *text)
{
    qx_ipaddr ip{};
    EXPECT_EQ(qxnet_aton(text, &ip), 0) << text;
    return ip;
}

// A started module with empty tables at kNow; everything is freed again afterwards.
class DisableTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is shared by the whole process, so the old value is kept and TearDown puts it
        // back for the tests that follow.
        saved_time_ = current_time.load();
        current_time.store(kNow);
        // The configuration is empty and freed straight after initialisation, so these tests run
        // on the module's defaults and the module has to work without it from then on.
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(disablelist_config_initialize(1, config, nullptr, nullptr), 0);
        config_configuration_free(config);
        // The snapshot comes after initialisation, so holds taken while starting up do not count
        // towards the test's own balance.
        disablelist_lock_counts(&taken_before_, &released_before_);
    }
    void TearDown() override
    {
        uint64_t taken = 0, released = 0;
        disablelist_lock_counts(&taken, &released);
        // Compares how far both counters moved since SetUp, not their absolute values. Holds kept
        // in locals of the test body are already destroyed here, because the body returns before
        // TearDown runs; a hold that outlived the body would show up as a difference.
        EXPECT_EQ(taken - taken_before_, released - released_before_) << "a read hold was not released";
        disablelist_config_terminate(1, nullptr);
        current_time.store(saved_time_);
    }
    // Offsets count from kNow and not from current_time, so at(30) means the same moment after a
    // test has moved the clock. A negative offset gives an expiry that has already passed.
    static int32_t at(time_t offset) { return static_cast<int32_t>(kNow + offset); }

    time_t saved_time_ = 0;
    uint64_t taken_before_ = 0, released_before_ = 0;
};

// One request of the decision, with the group and group policy it was identified with.
struct Request {
    // The group and group policy pointers are stored as given, so the caller's objects must
    // outlive the request. The category numbers become the request's policy categories, which the
    // category check changes in place.
    Request(const char *url, const char *user, const char *ip, POLICY_GP *group = nullptr, POLICY_TP *gp = nullptr,
            const CategoryNumbers &policy_cats = {})
    {
        qx_ipaddr client = address(ip);
        // A null user is sent as "-", which the checks treat as a request without a user name, so
        // the address lookup is left to decide.
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, &client, nullptr,
                                  user != nullptr ? user : "-", DENYPAGE_RESPONSE_NONE, nullptr, 0);
        req.group = group;
        req.grouppolicy = gp;
        // Whatever set the initialisation left is released before the pointer is overwritten;
        // otherwise it would leak. The new set belongs to the request and goes with it in the
        // destructor.
        category_free(req.policy_cats);
        req.policy_cats = category_new();
        for (uint32_t n : policy_cats)
            category_add_number(req.policy_cats, n);
    }
    ~Request() { policy_request_free(&req); }
    policy_request req{};
};

// Runs the reporting variant of the URL check, hands its decision back through result and takes
// over the allocated detail text. A null detail comes back as an empty string, so callers compare
// one type.
std::string diag_url(Request &r, int *result)
{
    char *detail = nullptr;
    *result = disablelist_checkurl_diag(&r.req, &detail);
    std::string text = detail != nullptr ? detail : "";
    free(detail);
    return text;
}

TEST_F(DisableTables, KeysAndBuckets)
{
    struct Bucket {
        const char *key;
        bool is_address;
        int bucket;
    };
    const Bucket buckets[] = {
        {"10.1.2.3", true, 10},
        {"2001:db8::90", true, 0x20},
        {"alice", false, 'a'},
        {"\xe9t\xe9", false, 0xe9},
    };
    for (const Bucket &b : buckets) {
        SCOPED_TRACE(b.key);
        if (b.is_address) {
            qx_ipaddr ip = address(b.key);
            EXPECT_EQ(disablelist_address_bucket(&ip), b.bucket);
        } else {
            EXPECT_EQ(disablelist_user_bucket(b.key), b.bucket);
        }
    }

    // An address text with a suffix covers that one address; a text that starts with "/" is a name.
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "10.1.2.3/24"), 0);
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "/x"), 0);
    // The neighbour lies in the same /24 and in the same bucket, so a miss for it shows both that
    // the suffix did not widen the entry and that the lookup compares the full address.
    qx_ipaddr same = address("10.1.2.3"), neighbour = address("10.1.2.4");
    EXPECT_TRUE(disablelist_find_address(&same, DISABLE_ADDRESS_TABLE));
    EXPECT_FALSE(disablelist_find_address(&neighbour, DISABLE_ADDRESS_TABLE));
    EXPECT_TRUE(disablelist_find_user("/x", DISABLE_USER_TABLE));
    EXPECT_FALSE(disablelist_find_user("x", DISABLE_USER_TABLE));

    // Names share an entry when their first 128 bytes are equal.
    const std::string long_a = std::string(128, 'n') + std::string(72, 'a');
    // The two names have 200 and 129 bytes and differ first at byte 129, just past the part that
    // is compared.
    const std::string long_b = std::string(128, 'n') + "b";
    ASSERT_EQ(disablelist_cat_modify("5", at(600), long_a.c_str()), 0);
    ASSERT_EQ(disablelist_cat_modify("7", at(900), long_b.c_str()), 0);
    // Looking up the first name finds what both calls stored: categories 5 and 7 joined, and the
    // later of the two expiries, at(900). The null next pointer shows that the second call
    // extended the entry instead of chaining another one.
    disablelist_hold entry = disablelist_find_user(long_a.c_str(), DISABLE_CAT_USER_TABLE);
    ASSERT_TRUE(entry);
    EXPECT_EQ(category_numbers(entry->cats), (CategoryNumbers{5, 7}));
    EXPECT_EQ(entry->max_ttl, at(900));
    EXPECT_EQ(entry->next, nullptr);
}

TEST_F(DisableTables, ExpiriesAndCategoryTexts)
{
    // "ALL" takes the latest expiry given, max_ttl only ever grows.
    ASSERT_EQ(disablelist_modify("ALL", at(600), "alice"), 0);
    ASSERT_EQ(disablelist_modify("ALL", at(60), "alice"), 0);
    {
        // The inner scope ends the read hold before the tables are changed again below. The second
        // call shortened disable_all_ttl from at(600) to at(60), while max_ttl kept at(600), so
        // the entry outlives its own "ALL".
        disablelist_hold entry = disablelist_find_user("alice", DISABLE_USER_TABLE);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->disable_all_ttl, at(60));
        EXPECT_EQ(entry->max_ttl, at(600));
    }

    struct CatText {
        const char *text;
        CategoryNumbers want;
    };
    // An empty item is skipped, a leading blank is ignored, and the first item that is not a
    // number ends the reading: "5,x,7" keeps 5 and drops 7. A text without a single number still
    // succeeds and leaves an entry with an empty set.
    const CatText texts[] = {
        {"5,,7", {5, 7}},
        {"5,x,7", {5}},
        {" 9,3", {3, 9}},
        {"x", {}},
    };
    for (const CatText &c : texts) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(disablelist_cat_modify(c.text, at(600), "bob"), 0);
        disablelist_hold entry = disablelist_find_user("bob", DISABLE_CAT_USER_TABLE);
        ASSERT_TRUE(entry);
        EXPECT_EQ(category_numbers(entry->cats), c.want);
        // The hold is given up by hand, because the next call changes the table this entry belongs
        // to.
        entry.release();
        // A blank text with expiry 0 removes the category entry. Each row needs that fresh start,
        // since categories given for an existing key are added to those already there.
        ASSERT_EQ(disablelist_cat_modify(" ", 0, "bob"), 0);
        EXPECT_FALSE(disablelist_find_user("bob", DISABLE_CAT_USER_TABLE));
    }

    // Empty arguments change nothing.
    EXPECT_EQ(disablelist_modify("", at(600), "carol"), 1);
    // Refusals return 1 where accepted calls return 0. An empty text is not the same as the blank
    // " " used with expiry 0, which is accepted as a removal.
    EXPECT_EQ(disablelist_modify("http://a.test/", at(600), ""), 1);
    EXPECT_EQ(disablelist_cat_modify(nullptr, at(600), "carol"), 1);
}

TEST_F(DisableTables, RemovalsAndCleaning)
{
    // Removing what is not there succeeds.
    qx_ipaddr absent = address("192.0.2.9");
    // The tables are still empty here, so this also covers a removal from a bucket with no chain
    // at all.
    EXPECT_EQ(disablelist_remove_address_all(&absent), 0);
    EXPECT_EQ(disablelist_remove_user_all("nobody"), 0);

    // Expiry 0 through the URL form takes the URL entry; the category entry stays.
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "alice"), 0);
    ASSERT_EQ(disablelist_cat_modify("5", at(600), "alice"), 0);
    ASSERT_EQ(disablelist_modify(" ", 0, "alice"), 0);
    EXPECT_FALSE(disablelist_find_user("alice", DISABLE_USER_TABLE));
    EXPECT_TRUE(disablelist_find_user("alice", DISABLE_CAT_USER_TABLE));
    // The "all" removals take both tables.
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "alice"), 0);
    // Only the URL entry had to be added again, as the category entry survived the step above; now
    // one call must clear the name from both user tables.
    EXPECT_EQ(disablelist_remove_user_all("alice"), 0);
    EXPECT_FALSE(disablelist_find_user("alice", DISABLE_USER_TABLE));
    EXPECT_FALSE(disablelist_find_user("alice", DISABLE_CAT_USER_TABLE));
    qx_ipaddr ip = address("10.1.2.3");
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "10.1.2.3"), 0);
    ASSERT_EQ(disablelist_cat_modify("5", at(600), "10.1.2.3"), 0);
    EXPECT_EQ(disablelist_remove_address_all(&ip), 0);
    EXPECT_FALSE(disablelist_find_address(&ip, DISABLE_ADDRESS_TABLE));
    EXPECT_FALSE(disablelist_find_address(&ip, DISABLE_CAT_ADDRESS_TABLE));

    // Cleaning at t removes max_ttl t-1 and keeps t, in every table.
    const int32_t t = at(0);
    ASSERT_EQ(disablelist_modify("http://a.test/", t - 1, "old"), 0);
    ASSERT_EQ(disablelist_modify("http://a.test/", t, "edge"), 0);
    ASSERT_EQ(disablelist_cat_modify("5", t - 1, "old"), 0);
    ASSERT_EQ(disablelist_cat_modify("5", t + 60, "new"), 0);
    ASSERT_EQ(disablelist_modify("http://a.test/", t - 1, "10.1.2.3"), 0);
    // Two entries in one chain: the expired one at the head, the kept one behind it.
    ASSERT_EQ(disablelist_modify("http://a.test/", t, "ed"), 0);
    // Names are chained by their first byte, so "edge", "ed" and "eo" share the bucket of 'e'.
    // Cleaning has to unlink the expired "eo" without losing the entries behind it, which the
    // lookups of "ed" and "edge" below confirm.
    ASSERT_EQ(disablelist_modify("http://a.test/", t - 1, "eo"), 0);
    EXPECT_EQ(disablelist_clean(t), 0);
    EXPECT_FALSE(disablelist_find_user("old", DISABLE_USER_TABLE));
    EXPECT_FALSE(disablelist_find_user("old", DISABLE_CAT_USER_TABLE));
    EXPECT_FALSE(disablelist_find_user("eo", DISABLE_USER_TABLE));
    EXPECT_FALSE(disablelist_find_address(&ip, DISABLE_ADDRESS_TABLE));
    EXPECT_TRUE(disablelist_find_user("edge", DISABLE_USER_TABLE));
    EXPECT_TRUE(disablelist_find_user("ed", DISABLE_USER_TABLE));
    EXPECT_TRUE(disablelist_find_user("new", DISABLE_CAT_USER_TABLE));
    // Runs while kept entries are still in the user tables, so the dump has something to walk
    // through.
    EXPECT_EQ(disablelist_dump(), 0);
}

// A site's client addresses share their first octet and so one bucket: every change (add, remove,
// clean, an IPv6 entry joining and leaving the bucket) leaves each address found exactly when it
// has an entry, in both address tables.
TEST_F(DisableTables, AddressesOfOneBucketAreFoundThroughEveryChange)
{
    auto ip = [](int i) { return "10.250." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
    // The expected state, kept next to the real tables and updated after each change. The last 100
    // addresses are never added, so each check also looks for absent ones in a crowded bucket.
    std::vector<bool> listed(600, false);
    // Looks up all 600 addresses in both tables and compares them with the expected state. It
    // captures listed by reference and therefore sees the updates made between the steps; the step
    // name appears in a failure.
    auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        for (int i = 0; i < 600; i++) {
            qx_ipaddr a = address(ip(i).c_str());
            EXPECT_EQ(static_cast<bool>(disablelist_find_address(&a, DISABLE_ADDRESS_TABLE)), listed[i]) << ip(i);
            EXPECT_EQ(static_cast<bool>(disablelist_find_address(&a, DISABLE_CAT_ADDRESS_TABLE)), listed[i]) << ip(i);
        }
    };
    for (int i = 0; i < 500; i++) {
        // Every third one expires before the cleaning below.
        const int32_t expiry = at(i % 3 == 0 ? 10 : 600);
        ASSERT_EQ(disablelist_modify("http://a.test/", expiry, ip(i).c_str()), 0);
        ASSERT_EQ(disablelist_cat_modify("5", expiry, ip(i).c_str()), 0);
        listed[i] = true;
    }
    check("added");
    // Takes out 72 addresses: 1, 8, 15 and so on up to 498. Some of them, such as 15, are also
    // multiples of three, so the cleaning below meets addresses that have already gone.
    for (int i = 1; i < 500; i += 7) {
        qx_ipaddr a = address(ip(i).c_str());
        ASSERT_EQ(disablelist_remove_address_all(&a), 0);
        listed[i] = false;
    }
    check("some removed");
    // An IPv6 entry in the same bucket (twice its last byte is 10).
    ASSERT_EQ(disablelist_modify("http://a.test/", at(600), "2001:db8::5"), 0);
    ASSERT_EQ(disablelist_cat_modify("5", at(600), "2001:db8::5"), 0);
    check("with an IPv6 entry in the bucket");
    // The IPv6 entry has to be found among the IPv4 ones it shares the bucket with, and its
    // removal must leave those untouched.
    qx_ipaddr v6 = address("2001:db8::5");
    EXPECT_TRUE(disablelist_find_address(&v6, DISABLE_ADDRESS_TABLE));
    EXPECT_EQ(disablelist_remove_address_all(&v6), 0);
    EXPECT_FALSE(disablelist_find_address(&v6, DISABLE_ADDRESS_TABLE));
    check("the IPv6 entry removed");
    // Entries expiring at(10) lie before the given time at(11) and go; those at at(600) stay.
    EXPECT_EQ(disablelist_clean(at(11)), 0);
    for (int i = 0; i < 500; i += 3)
        listed[i] = false;
    check("expired ones cleaned");
    // Added again after their removal.
    for (int i = 0; i < 30; i++) {
        // The first 30 mix three situations: addresses that were cleaned, like 0 and 3, ones
        // removed by hand, like 1 and 8, and ones still listed, like 2, for which the call meets
        // an existing entry.
        ASSERT_EQ(disablelist_modify("http://a.test/", at(600), ip(i).c_str()), 0);
        ASSERT_EQ(disablelist_cat_modify("5", at(600), ip(i).c_str()), 0);
        listed[i] = true;
    }
    check("added again");
}

// The configuration manager's "disableclean" reaches the cleaning while the module runs.
TEST_F(DisableTables, CleaningCommandIsServed)
{
    // Static so that the lambdas can name it without a capture.
    static int (*hook)(int32_t) = nullptr;
    configmanager_edit_hooks([](configmanager_hooks *hooks) { hook = hooks->disablelist_clean; });
    EXPECT_EQ(hook, &disablelist_clean);
    // Stopping the module must take its function out of the hooks again, otherwise the command
    // would still reach a cleaning whose tables are gone.
    disablelist_config_terminate(1, nullptr);
    configmanager_edit_hooks([](configmanager_hooks *hooks) { hook = hooks->disablelist_clean; });
    EXPECT_EQ(hook, nullptr);
    configuration *config = config_configuration_create();
    // Starts the module once more, so TearDown terminates a running module as it does after the
    // other tests.
    ASSERT_EQ(disablelist_config_initialize(1, config, nullptr, nullptr), 0);
    config_configuration_free(config);
}

TEST_F(DisableTables, UrlCheckOrderAndDetails)
{
    const std::string max = std::to_string(at(600));
    // User "ALL" decides before the address table is read.
    ASSERT_EQ(disablelist_modify("ALL", at(600), "alice"), 0);
    // Both keys now carry "ALL", so the decision alone would not tell which table answered; the
    // lock counts and the detail text do.
    ASSERT_EQ(disablelist_modify("ALL", at(600), "10.1.2.3"), 0);
    {
        Request r("http://any.test/", "alice", "10.1.2.3");
        uint64_t taken0 = 0, released0 = 0, taken1 = 0, released1 = 0;
        disablelist_lock_counts(&taken0, &released0);
        EXPECT_EQ(disablelist_checkurl(&r.req), POLICY_REQUEST_ALLOW);
        disablelist_lock_counts(&taken1, &released1);
        // One hold taken and one released means that the lookup stopped at the user entry. Going
        // on to the address table would have taken a second one.
        EXPECT_EQ(taken1 - taken0, 1u);
        EXPECT_EQ(released1 - released0, 1u);
        int result = 0;
        // The detail holds the kind of key, the key, the entry's max_ttl as a number and what
        // matched, separated by semicolons.
        EXPECT_EQ(diag_url(r, &result), "name;alice;" + max + ";ALL");
        EXPECT_EQ(result, POLICY_REQUEST_ALLOW);
    }
    // Without a user name the address entry decides.
    {
        Request r("http://any.test/", nullptr, "10.1.2.3");
        int result = 0;
        EXPECT_EQ(diag_url(r, &result), "ip;10.1.2.3;" + max + ";ALL");
        EXPECT_EQ(result, POLICY_REQUEST_ALLOW);
    }
    // An expired "ALL" leaves the listed URLs; an item past its own expiry stops matching.
    ASSERT_EQ(disablelist_modify("ALL", at(10), "bob"), 0);
    ASSERT_EQ(disablelist_modify("http://listed.test/", at(600), "bob"), 0);
    ASSERT_EQ(disablelist_modify("http://short.test/", at(30), "bob"), 0);
    // At kNow + 20 bob's "ALL" from at(10) is over, while the items running to at(30) and at(600)
    // still count.
    current_time.store(kNow + 20);
    {
        Request listed("http://listed.test/a", "bob", "10.9.9.9");
        int result = 0;
        std::string detail = diag_url(listed, &result);
        EXPECT_EQ(result, POLICY_REQUEST_ALLOW);
        // Searching backwards from position 0 can match at the start only, which makes this a
        // prefix test. The text after the prefix names the list item and is checked loosely.
        EXPECT_EQ(detail.rfind("name;bob;" + max + ";", 0), 0u) << detail;
        EXPECT_NE(detail.find("listed.test"), std::string::npos) << detail;
        Request other("http://other.test/", "bob", "10.9.9.9");
        EXPECT_EQ(disablelist_checkurl(&other.req), POLICY_REQUEST_CONTINUE);
        EXPECT_EQ(diag_url(other, &result), "");
        EXPECT_EQ(result, POLICY_REQUEST_CONTINUE);
    }
    // Now at(30) has passed too. The entry itself lives on to at(600), so the miss comes from the
    // expiry of the single item and not from that of the entry.
    current_time.store(kNow + 40);
    {
        Request r("http://short.test/", "bob", "10.9.9.9");
        EXPECT_EQ(disablelist_checkurl(&r.req), POLICY_REQUEST_CONTINUE);
    }
    // A user entry that does not decide gives way to the address entry.
    ASSERT_EQ(disablelist_modify("http://ip.test/", at(600), "10.9.9.9"), 0);
    {
        // Bob's entry is still there but lists other URLs, so the check has to move on to the
        // address and report "ip" in the detail.
        Request r("http://ip.test/", "bob", "10.9.9.9");
        int result = 0;
        std::string detail = diag_url(r, &result);
        EXPECT_EQ(result, POLICY_REQUEST_ALLOW);
        EXPECT_EQ(detail.rfind("ip;10.9.9.9;" + max + ";", 0), 0u) << detail;
    }
}

TEST_F(DisableTables, GroupDisables)
{
    POLICY_GP group{};
    // The cast only satisfies the field's type. The name is a string literal and must not be
    // written to or freed, so the group stays a plain local that is never given to a release
    // function here.
    group.groupname = const_cast<char *>("g1");
    POLICY_DISABLE record{};
    record.disable_url_list = urllist_initialize(URLLIST_FLAG_LOCKED);
    ASSERT_NE(record.disable_url_list, nullptr);
    ASSERT_EQ(urllist_add(record.disable_url_list, "http://gd.test/", "U", "C", "23", 0), 0);
    // The group points at the local record, so the changes made to it for each case below take
    // effect without setting the group up again.
    group.disablePolicy = &record;

    struct Case {
        const char *name;
        int disable_all;
        time_t ttl;
        const char *url;
        int want;
        const char *detail_prefix;
    };
    // An end time of 0 means no end. A time equal to the clock counts as ended, so "all ended"
    // with kNow continues, whereas kNow + 5 still allows. This differs from the cleaning, which
    // keeps an entry whose max_ttl equals the given time. A URL match from the list leaves the
    // expiry part of the detail empty.
    const Case cases[] = {
        {"all without end", 1, 0, "http://x.test/", POLICY_REQUEST_ALLOW, "group;g1;0;ALL"},
        {"all running", 1, kNow + 5, "http://x.test/", POLICY_REQUEST_ALLOW, nullptr},
        {"all ended", 1, kNow, "http://x.test/", POLICY_REQUEST_CONTINUE, ""},
        {"listed url", 0, 0, "http://gd.test/a", POLICY_REQUEST_ALLOW, "group;g1;;"},
        {"other url", 0, 0, "http://x.test/", POLICY_REQUEST_CONTINUE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        record.disable_all = c.disable_all;
        record.disable_all_ttl = c.ttl;
        Request r(c.url, "alice", "10.1.2.3", &group);
        EXPECT_EQ(disablelist_policy_checkurl(&r.req), c.want);
        char *detail = nullptr;
        EXPECT_EQ(disablelist_policy_checkurl_diag(&r.req, &detail), c.want);
        // A null prefix leaves the text unchecked for that case.
        if (c.detail_prefix != nullptr) {
            std::string text = detail != nullptr ? detail : "";
            EXPECT_EQ(text.rfind(c.detail_prefix, 0), 0u) << text;
        }
        free(detail);
    }
    // A request without a group has no record to consult and simply continues.
    Request none("http://x.test/", "alice", "10.1.2.3");
    EXPECT_EQ(disablelist_policy_checkurl(&none.req), POLICY_REQUEST_CONTINUE);
    urllist_terminate(record.disable_url_list);
}

// Category disables change the request's policy categories: deny lists lose E, allow lists
// gain E only (so the category rule decides on P and E).
TEST_F(DisableTables, CategoryOverride)
{
    ASSERT_EQ(disablelist_cat_modify("5,7", at(600), "alice"), 0);
    ASSERT_EQ(disablelist_cat_modify("9", at(600), "10.1.2.3"), 0);
    ASSERT_EQ(disablelist_cat_modify("5,7", at(600), "10.1.2.4"), 0);
    // Stored with an expiry already in the past, so the entry exists in the table but must not be
    // applied.
    ASSERT_EQ(disablelist_cat_modify("5", at(-1), "expired"), 0);
    const std::string max = std::to_string(at(600));
    POLICY_TP deny_list{}, allow_list{};
    // With defaultDeny 2 the policy categories are the denied ones, so a disable takes numbers
    // out. With 1 they are the allowed ones, so a disable puts numbers in.
    deny_list.defaultDeny = 2;
    allow_list.defaultDeny = 1;

    struct Case {
        const char *name;
        const char *user;
        const char *ip;
        POLICY_TP *gp;
        CategoryNumbers p;
        int want;
        CategoryNumbers want_p;
        std::string detail;
    };
    // In "user then address" both entries apply in turn: {5, 7, 9, 11} loses 5 and 7 through
    // alice, then 9 through the address, which leaves {11}, and the detail names the last entry
    // that changed something. An allow list sharing one number with the entry stays as it is: {1,
    // 5} does not gain 7 from {5, 7}. That rule also keeps a repeated call from changing a list
    // which has already gained them.
    const Case cases[] = {
        {"deny list loses E", "alice", "10.9.9.9", &deny_list, {5, 9}, 1, {9}, "name;alice;" + max + ";5,7"},
        {"deny list without overlap", "alice", "10.9.9.9", &deny_list, {1, 9}, 0, {1, 9}, ""},
        {"allow list gains E", "alice", "10.9.9.9", &allow_list, {1, 2}, 1, {1, 2, 5, 7}, "name;alice;" + max + ";5,7"},
        {"allow list already holding part of E", "alice", "10.9.9.9", &allow_list, {1, 5}, 0, {1, 5}, ""},
        {"user then address", "alice", "10.1.2.3", &deny_list, {5, 7, 9, 11}, 1, {11}, "ip;10.1.2.3;" + max + ";9"},
        {"address without user", nullptr, "10.1.2.4", &deny_list, {5, 9}, 1, {9}, "ip;10.1.2.4;" + max + ";5,7"},
        {"empty deny list", "alice", "10.9.9.9", &deny_list, {}, 0, {}, ""},
        {"empty allow list", "alice", "10.9.9.9", &allow_list, {}, 1, {5, 7}, "name;alice;" + max + ";5,7"},
        {"expired entry", "expired", "10.9.9.9", &deny_list, {5}, 0, {5}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request plain("http://x.test/", c.user, c.ip, nullptr, c.gp, c.p);
        // The result is 1 when the request's categories were changed and 0 when they were left
        // alone.
        EXPECT_EQ(disablelist_checkcats(&plain.req), c.want);
        EXPECT_EQ(category_numbers(plain.req.policy_cats), c.want_p);
        // A second application changes nothing.
        EXPECT_EQ(disablelist_checkcats(&plain.req), 0);
        EXPECT_EQ(category_numbers(plain.req.policy_cats), c.want_p);

        // A new request is needed because the check above has already altered the categories of
        // the first one.
        Request traced("http://x.test/", c.user, c.ip, nullptr, c.gp, c.p);
        char *detail = nullptr;
        EXPECT_EQ(disablelist_checkcats_diag(&traced.req, &detail), c.want);
        EXPECT_EQ(category_numbers(traced.req.policy_cats), c.want_p);
        EXPECT_EQ(detail != nullptr ? std::string(detail) : std::string(), c.detail);
        free(detail);
    }
}

int formulated = 0;
// Stands in for building the response: it counts the call and passes the decision through
// unchanged, so the tests see the result the decision procedure reached.
int fake_formulate(policy_request *, QuorvexPolicy *, int ret, const char *)
{
    formulated++;
    return ret;
}
// Denies whatever URL it is asked about and marks the local list in both category sets. An allowed
// request therefore proves that the decision fell before the local lists were consulted.
int fake_local_deny(policy_request *request, QuorvexPolicy *)
{
    category_set_number(request->log_cats, CAT_LOCAL_LIST);
    category_set_number(request->denied_cats, CAT_LOCAL_LIST);
    return POLICY_REQUEST_DENY;
}

// The decision answers a disabled URL with 103 before the local lists; a removal brings the
// local deny back. A category disable lets the category rule allow the user's category.
TEST_F(DisableTables, DecisionUsesTheDisables)
{
    // A copy of the default calls with two replaced, so the rest of the decision runs as usual.
    // The table is a local and must stay in place until the calls are reset at the end of the
    // test.
    policy_calls calls = *policy_default_calls();
    calls.policy_response_formulate = fake_formulate;
    calls.locallist_checkurl = fake_local_deny;
    policy_set_calls(&calls);
    QuorvexPolicy policy{};

    ASSERT_EQ(disablelist_modify("http://blocked.test/", at(600), "10.1.2.3"), 0);
    struct Case {
        const char *ip;
        int want;
        CategoryNumbers log_cats;
        CategoryNumbers denied_cats;
    };
    // The disabled client gets the override category in both sets, the denied one included,
    // although the request is allowed. The second address has no entry and falls through to the
    // local deny.
    const Case cases[] = {
        {"10.1.2.3", POLICY_REQUEST_ALLOW, {CAT_OVERRIDE}, {CAT_OVERRIDE}},
        {"10.1.2.4", POLICY_REQUEST_DENY, {CAT_LOCAL_LIST}, {CAT_LOCAL_LIST}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip);
        formulated = 0;
        Request r("http://blocked.test/", nullptr, c.ip);
        EXPECT_EQ(policy_request_checkurl(&r.req, &policy), c.want);
        EXPECT_EQ(category_numbers(r.req.log_cats), c.log_cats);
        EXPECT_EQ(category_numbers(r.req.denied_cats), c.denied_cats);
        // The response is formulated once for either outcome.
        EXPECT_EQ(formulated, 1);
    }
    ASSERT_EQ(disablelist_modify("http://blocked.test/", 0, "10.1.2.3"), 0);
    {
        Request r("http://blocked.test/", nullptr, "10.1.2.3");
        EXPECT_EQ(policy_request_checkurl(&r.req, &policy), POLICY_REQUEST_DENY);
    }

    // Deny-list policy {5, 9}: alice's category 5 is allowed, bob's is denied.
    ASSERT_EQ(disablelist_cat_modify("5,7", at(600), "alice"), 0);
    POLICY_TP deny_list{};
    deny_list.defaultDeny = 2;
    for (const char *user : {"alice", "bob"}) {
        SCOPED_TRACE(user);
        Request r("http://cat5.test/", user, "10.9.9.9", nullptr, &deny_list, {5, 9});
        // The disables are applied first and the URL's category 5 is logged by hand, because the
        // rule compares the logged categories with the policy's. Alice's set shrinks from {5, 9}
        // to {9}, so 5 is no longer denied; bob has no entry, keeps {5, 9} and is denied for 5.
        disablelist_checkcats(&r.req);
        category_set_number(r.req.log_cats, 5);
        int want = strcmp(user, "alice") == 0 ? POLICY_REQUEST_ALLOW : POLICY_REQUEST_DENY;
        EXPECT_EQ(policy_checkurl(&r.req, &policy), want);
        if (want == POLICY_REQUEST_DENY) {
            EXPECT_EQ(category_numbers(r.req.denied_cats), (CategoryNumbers{5}));
        }
    }
    // Later tests share the process, and the replaced table is about to go out of scope.
    policy_set_calls(nullptr);
}

// Administrators, the cleaner and sixteen checking threads on the tables at once.
TEST_F(DisableTables, ThreadsCheckWhileTablesChange)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The two writers run over the same eight users and eight addresses, one step apart, so they
    // often work on entries that the checkers are reading.
    for (int w = 0; w < 2; w++) {
        threads.emplace_back([&, w] {
            for (int i = 0; !stop.load(); i++) {
                std::string user = "u" + std::to_string((i + w) % 8);
                std::string ip = "10.1.2." + std::to_string((i + w) % 8);
                // Each third expiry is already past, which keeps giving the cleaner something to
                // remove.
                disablelist_modify("http://t.test/", at(i % 3 == 0 ? -1 : 600), user.c_str());
                disablelist_cat_modify("5,7", at(600), ip.c_str());
                disablelist_modify("ALL", at(600), ip.c_str());
                if (i % 5 == 0)
                    disablelist_remove_user_all(user.c_str());
                if (i % 7 == 0) {
                    qx_ipaddr a = address(ip.c_str());
                    disablelist_remove_address_all(&a);
                }
            }
        });
    }
    // Cleans without a pause and competes with the writers for the same chains.
    threads.emplace_back([&] {
        while (!stop.load())
            disablelist_clean(at(0));
    });
    std::vector<std::thread> checkers;
    // Shared by all checkers and not written after the threads start; what the checks modify is
    // each thread's own request.
    POLICY_TP deny_list{};
    deny_list.defaultDeny = 2;
    for (int c = 0; c < 16; c++) {
        checkers.emplace_back([&, c] {
            for (int i = 0; i < 300; i++) {
                std::string user = "u" + std::to_string((i + c) % 8);
                std::string ip = "10.1.2." + std::to_string((i + c) % 8);
                Request r("http://t.test/", user.c_str(), ip.c_str(), nullptr, &deny_list, {5, 9});
                // The decisions depend on the interleaving and are not compared. What counts is
                // that 16 times 300 requests finish and that TearDown finds the holds balanced.
                disablelist_checkurl(&r.req);
                char *detail = nullptr;
                disablelist_checkcats_diag(&r.req, &detail);
                free(detail);
            }
        });
    }
    // Checkers have a fixed amount of work and are joined first, so the tables keep changing until
    // the last one is done. Setting the flag earlier would leave them reading tables at rest.
    for (std::thread &t : checkers)
        t.join();
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
}

}  // namespace
