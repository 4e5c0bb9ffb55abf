// The client tables fed row by row as the download client does, and looked up as the chain does:
// which rows are stored, what they log, what incremental rows replace, and which client a
// request finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbclientname.h"
#include "dbclientnamegrouprestrict.h"
#include "dbclientnamerdns.h"
#include "dbip.h"
#include "dbsubnet.h"
#include "groupclient_client.h"
#include "../policy/policy_rows.h"
#include "qxtest.h"
#include "qxtime.h"

namespace {

// Expiry and load times in the rows are plain numbers to be read against this one: 1700000010 is
// ten seconds ahead, 1699999000 lies 1000 seconds back, and an expiry of 1 has long passed.
constexpr time_t kNow = 1700000000;

// What one feed produced: the callback's return value for each row, in row order, and the text all
// the rows together wrote to stderr.
struct Fed {
    std::vector<int> results;
    std::string log;
};

// Each test loads its own modules against one shared policy. Feeding leaves its counters in data_
// and a lookup leaves its outcome in req_, so tests read both after the call, before the next feed
// or lookup overwrites them.
class GroupclientTableRows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // current_time is global to the process, so the value found here is put back in TearDown;
        // otherwise later tests would run at kNow.
        saved_time_ = current_time.load();
        current_time.store(kNow);
        // Staff has id 2, the number client rows carry in their second field. Rows naming group 9
        // rely on no such group being defined here.
        p_.groups({"Staff|2|\\N|0|\\N|\\N|8|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N|\\N"});
        p_.policies({"12|StaffPolicy|\\N|\\N|\\N||1|2|\\N|0"});
        qxtest::feed_segments(p_, {"00:00:00|0|2|12|101"});
        p_.restrictions({"2|10.9.0.0/24|r1|\\N"});
    }
    void TearDown() override
    {
        for (groupclient_module *m : modules_)
            groupclient_module_free(m);
        current_time.store(saved_time_);
    }
    // Hands the module over to TearDown for freeing, so a test must not free it as well.
    groupclient_module *keep(groupclient_module *m)
    {
        modules_.push_back(m);
        return m;
    }
    Fed feed(groupclient_module *module, qxtest::counted_callback callback, const std::vector<std::string> &rows,
             int incremental)
    {
        // A fresh structure per feed makes the counters cover that feed alone, while the module
        // keeps the rows of earlier feeds.
        data_ = groupclient_load_callback_data{};
        data_.module = module;
        data_.policy = &p_.policy;
        data_.incremental = incremental;
        Fed fed;
        qxtest::StderrCapture err;
        for (const std::string &r : rows)
            fed.results.push_back(qxtest::feed(callback, &data_, r));
        // Read while the capture is still in scope, so the text holds what the callbacks wrote and
        // nothing from later assertions.
        fed.log = err.text();
        return fed;
    }
    // Runs a lookup for a request of addr and user; the request stays for inspection.
    int lookup(groupclient_lookup_func fn, groupclient_module *module, const char *addr, const char *user)
    {
        // Releases what the previous lookup left before the structure is cleared. Pointers taken
        // from req_ earlier, such as the group or the logged name, must not be used past this
        // point.
        policy_request_free(&req_);
        req_ = policy_request{};
        qx_ipaddr client{}, connection{};
        EXPECT_EQ(qxnet_aton(addr, &client), 0);
        // The connection address differs from the client's, so a match on 10.9.0.x can only come
        // from the client address.
        EXPECT_EQ(qxnet_aton("127.0.0.1", &connection), 0);
        policy_request_init_event(&req_, "squid25", 0, nullptr, "http://a.test/", nullptr, nullptr, HTTP_GET, 0, 0,
                                  &client, &connection, user, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        return fn(module, &req_, &p_.policy);
    }
    // Runs after TearDown, when the modules are already freed, but before p_ is destroyed, because
    // members go only after the destructor body.
    ~GroupclientTableRows() override { policy_request_free(&req_); }

    qxtest::PolicyObject p_;
    groupclient_load_callback_data data_{};
    policy_request req_{};
    std::vector<groupclient_module *> modules_;
    time_t saved_time_ = 0;
};

TEST_F(GroupclientTableRows, DbipRowsAreStoredOrSkippedWithTheirMessage)
{
    groupclient_module *m = keep(dbip_module_init());
    ASSERT_NE(m, nullptr);
    // One character more than a client record can hold; 255 is the longest name accepted.
    const std::string long_name(256, 'a');
    struct Case {
        std::string row;
        std::string message;  // empty: stored
    } cases[] = {
        {"1|2|10.9.0.1|-||2", ""},
        {"2|9|10.9.0.2|-||2", "DBIP: Failed to add (-:10.9.0.2) to group 9, could not find group.\n"},
        // Too long for a client: skipped like any bad name, the download goes on.
        {"3|2|10.9.0.3|" + long_name + "||2",
         "DBIP: Failed to add (" + long_name + ":10.9.0.3) to group 2, username is invalid.\n"},
        {"4|2|10.9.x|-||2", "DBIP: Failed to add (-:10.9.x) to group 2, invalid IP address.\n"},
        {"5|2|10.9.0.1|-||2",
         "DBIP: Failed to add (-:10.9.0.1) to group 2, could not add client to lookup structure: IP address already exists\n"},
        {"6|\\N|10.9.0.6|-||2", "DBIP: Failed to add clientid 6 required information missing\n"},
        {"7|2|10.9.0.7|a b||2", "DBIP: Failed to add (a b:10.9.0.7) to group 2, username is invalid.\n"},
        {"8|2|2001:db8::8|carol||2", ""},
    };
    // The cases share one module, so their order counts: row 5 is refused only because row 1
    // already holds 10.9.0.1.
    for (const Case &c : cases) {
        Fed fed = feed(m, dbip_load_callback, {c.row}, 0);
        // Skipped rows return 0 too. Only the message and the counter tell a stored row from a
        // refused one.
        EXPECT_EQ(fed.results, std::vector<int>{0}) << c.row;
        EXPECT_EQ(fed.log, c.message) << c.row;
        EXPECT_EQ(data_.loaded_count, c.message.empty() ? 1 : 0) << c.row;
    }
    struct Lookup {
        const char *addr;
        int result;
        long clientid;
    } lookups[] = {{"10.9.0.1", GROUPCLIENT_ALLOW, 1}, {"2001:db8::8", GROUPCLIENT_ALLOW, 8},
                   {"10.9.0.3", GROUPCLIENT_CONTINUE, -1}, {"10.9.0.7", GROUPCLIENT_CONTINUE, -1}};
    for (const Lookup &l : lookups) {
        EXPECT_EQ(lookup(dbip_lookup, m, l.addr, nullptr), l.result) << l.addr;
        if (l.result == GROUPCLIENT_ALLOW) {
            ASSERT_NE(req_.group, nullptr) << l.addr;
            EXPECT_STREQ(req_.group->groupname, "Staff");
            EXPECT_STREQ(req_.grouppolicy->name, "StaffPolicy");
            EXPECT_EQ(req_.clientid, l.clientid) << l.addr;
        } else {
            // A miss must leave both pointers null, since the request goes on to the next lookup
            // in the chain.
            EXPECT_EQ(req_.group, nullptr) << l.addr;
            EXPECT_EQ(req_.grouppolicy, nullptr) << l.addr;
        }
    }
}

TEST_F(GroupclientTableRows, IncrementalRowsReplaceAndExpire)
{
    groupclient_module *ip = keep(dbip_module_init());
    // The seventh field is the expiry and the ninth the load time. The load time is taken from the
    // row into data_, not from the clock.
    feed(ip, dbip_load_callback, {"1|2|10.9.0.1|-||2|\\N|\\N|1699999000"}, 0);
    EXPECT_EQ(data_.load_time, 1699999000);
    ASSERT_EQ(lookup(dbip_lookup, ip, "10.9.0.1", nullptr), GROUPCLIENT_ALLOW);
    struct Case {
        const char *row;
        int replaced;
        int expired;
        const char *addr;
        int result;
    } cases[] = {
        {"1|2|10.9.0.1|-||2|1", 1, 1, "10.9.0.1", GROUPCLIENT_CONTINUE},  // expired in place
        {"12|2|10.9.0.12|-||2", 0, 0, "10.9.0.12", GROUPCLIENT_ALLOW},    // new address
        {"1|2|10.9.0.1|-||2|\\N", 1, 0, "10.9.0.1", GROUPCLIENT_ALLOW},   // valid again
    };
    for (const Case &c : cases) {
        Fed fed = feed(ip, dbip_load_callback, {c.row}, 1);
        EXPECT_EQ(fed.log, "") << c.row;
        EXPECT_EQ(data_.replaced_count, c.replaced) << c.row;
        EXPECT_EQ(data_.expired_count, c.expired) << c.row;
        EXPECT_EQ(lookup(dbip_lookup, ip, c.addr, nullptr), c.result) << c.row;
    }

    // A subnet row always counts as a replacement in an incremental load.
    groupclient_module *net = keep(dbsubnet_module_init());
    feed(net, dbsubnet_load_callback, {"5|2|10.1.2.3|255.255.255.0|-||2"}, 0);
    feed(net, dbsubnet_load_callback, {"9|2|10.7.0.0|255.255.0.0|-||2"}, 1);
    EXPECT_EQ(data_.replaced_count, 1);
    EXPECT_EQ(data_.loaded_count, 1);
}

TEST_F(GroupclientTableRows, DbsubnetFallsBackToTheOuterPrefixWhenTheInnerExpires)
{
    groupclient_module *m = keep(dbsubnet_module_init());
    // Client 7's /24 lies inside client 6's /16. Rows 8 and 10 leave the netmask empty and give a
    // last address in the ninth field instead; row 8 ends before it starts, and row 9's mask has a
    // gap in its bits.
    Fed fed = feed(m, dbsubnet_load_callback,
                   {"6|2|10.5.0.0|255.255.0.0|-||2", "7|2|10.5.1.0|255.255.255.0|-||2|1700000010",
                    "8|2|10.0.1.9||-||2|\\N|10.0.1.1", "9|2|10.6.0.0|255.0.255.0|-||2",
                    "10|2|10.0.0.1||-||2|\\N|10.0.0.6"},
                   0);
    EXPECT_EQ(fed.log, "DBSUBNET: Failed to add (- 10.0.1.9-10.0.1.1) to group 2, subnet conversion error\n"
                       "DBSUBNET: Failed to add (- 10.6.0.0:255.0.255.0) to group 2, invalid netmask.\n");
    EXPECT_EQ(data_.loaded_count, 3);
    // The total includes refused rows: five read, of which 6, 7 and 10 were stored.
    EXPECT_EQ(data_.total_count, 5);
    struct Case {
        time_t now;
        const char *addr;
        long clientid;  // -1: not found
    } cases[] = {
        {kNow, "10.5.1.9", 7},     {kNow, "10.5.2.9", 6},     {kNow + 10, "10.5.1.9", 6},
        {kNow, "10.0.0.6", 10},    {kNow, "10.0.0.1", 10},    {kNow, "10.0.0.7", -1},
        {kNow, "10.0.0.0", -1},
    };
    for (const Case &c : cases) {
        // Only the clock moves, with no reload in between, so the expiry has to be judged at
        // lookup time.
        current_time.store(c.now);
        int rc = lookup(dbsubnet_lookup, m, c.addr, nullptr);
        EXPECT_EQ(rc, c.clientid < 0 ? GROUPCLIENT_CONTINUE : GROUPCLIENT_ALLOW) << c.addr << " at " << c.now;
        if (rc == GROUPCLIENT_ALLOW) {
            EXPECT_EQ(req_.clientid, c.clientid) << c.addr << " at " << c.now;
        }
    }
}

TEST_F(GroupclientTableRows, DbclientnameNamesAreExactAndPasswordsStayOutOfTheLog)
{
    groupclient_module *m = keep(dbclientname_module_init());
    Fed fed = feed(m, dbclientname_load_callback,
                   {"20|2|bob|s3cret||2", "21|2|-|s3cret||2", "22|9|carol|s3cret||2", "23|2|dave|s3cret||2",
                    "24|2|dave|0ther||2", "25|2|" + std::string(256, 'x') + "|s3cret||2", "26|2|\\N|s3cret||2"},
                   0);
    EXPECT_EQ(fed.results, std::vector<int>(7, 0));
    // Searches the whole log, so a password shown in any message, including those for refused
    // rows, fails the test.
    EXPECT_EQ(fed.log.find("s3cret"), std::string::npos) << fed.log;
    EXPECT_NE(fed.log.find("DBCLIENTNAME: Failed to add (-) to group 2, username is invalid.\n"), std::string::npos);
    EXPECT_NE(fed.log.find("DBCLIENTNAME: Failed to add (carol) to group 9, could not find group.\n"), std::string::npos);
    EXPECT_NE(fed.log.find("DBCLIENTNAME: Failed to add clientid 26 required information missing\n"), std::string::npos);
    // The second dave replaced the first; both count as loaded.
    EXPECT_EQ(data_.loaded_count, 3);
    struct Case {
        const char *user;
        long clientid;  // -1: not found
    } cases[] = {{"bob", 20}, {"Bob", -1}, {"dave", 24}, {"-", -1}, {nullptr, -1}};
    for (const Case &c : cases) {
        int rc = lookup(dbclientname_lookup, m, "10.9.0.1", c.user);
        EXPECT_EQ(rc, c.clientid < 0 ? GROUPCLIENT_CONTINUE : GROUPCLIENT_ALLOW) << (c.user ? c.user : "(none)");
        if (rc == GROUPCLIENT_ALLOW) {
            EXPECT_EQ(req_.clientid, c.clientid);
            EXPECT_STREQ(req_.log_username, c.user);
        }
    }
    // The slot holds a pointer to the table, hence the extra dereference. Going to the table
    // directly shows the stored record, whose password the lookup result does not reveal.
    void **table = groupclient_module_default_server_data(m);
    ASSERT_NE(*table, nullptr);
    groupclient *dave = dbclientname_adt_lookup(static_cast<dbclientname_adt *>(*table), "dave");
    ASSERT_NE(dave, nullptr);
    // The replacement took over the whole record, password included. A repeated name replaces in a
    // full load, unlike a repeated address in dbip, which is refused.
    EXPECT_STREQ(dave->qxclient_password, "0ther");
}

TEST_F(GroupclientTableRows, GroupRestrictionsStopTheChainOutsideTheGroupsAddresses)
{
    groupclient_module *m = keep(dbclientnamegrouprestrict_module_init());
    ASSERT_NE(m, nullptr);
    // The restricting module wraps a plain name module as its private data. Rows are fed to the
    // inner one and lookups go through the outer one; only the outer one is handed to keep.
    auto *inner = static_cast<groupclient_module *>(groupclient_module_privatedata_get(m));
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner->name, "dbclientname");
    feed(inner, dbclientname_load_callback, {"20|2|bob|\\N||2"}, 0);
    struct Case {
        const char *addr;
        const char *user;
        int result;
    } cases[] = {{"10.9.0.3", "bob", GROUPCLIENT_ALLOW},
                 {"10.8.0.1", "bob", GROUPCLIENT_DENY},
                 {"10.8.0.1", "alice", GROUPCLIENT_CONTINUE}};
    for (const Case &c : cases) {
        EXPECT_EQ(lookup(dbclientnamegrouprestrict_lookup, m, c.addr, c.user), c.result) << c.addr << " " << c.user;
        if (c.result != GROUPCLIENT_ALLOW) {
            EXPECT_EQ(req_.group, nullptr);
            EXPECT_EQ(req_.grouppolicy, nullptr);
        }
        // A denied request still carries the name, so the log can tell who was turned away.
        if (c.result == GROUPCLIENT_DENY) {
            EXPECT_STREQ(req_.log_username, "bob");
        }
    }
}

// Scripted resolver for the reverse-name variant.
const char *rdns_reverse = nullptr;
// Null makes the forward lookup fail; otherwise it is the single address the name resolves to.
const char *rdns_forward = nullptr;
// Returns 0 with the name written to host, or 1 when the address has no name.
int rdns_name_of(const qx_ipaddr *, char *host, size_t size)
{
    if (!rdns_reverse)
        return 1;
    snprintf(host, size, "%s", rdns_reverse);
    return 0;
}
int rdns_forward_has(const char *, const qx_ipaddr *ip)
{
    qx_ipaddr answer;
    // The null test comes first so that qxnet_aton is never called without a string. The result is
    // 1 only if the scripted address parses and equals ip.
    return rdns_forward && qxnet_aton(rdns_forward, &answer) == 0 && qxnet_compare(&answer, ip) == 0 ? 1 : 0;
}

TEST_F(GroupclientTableRows, ReverseNamesCountOnlyWhenConfirmed)
{
    const dbclientnamerdns_resolver resolver{rdns_name_of, rdns_forward_has};
    dbclientnamerdns_set_resolver(&resolver);
    groupclient_module *m = keep(dbclientnamerdns_module_init());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "dbclientname");
    feed(static_cast<groupclient_module *>(groupclient_module_privatedata_get(m)), dbclientname_load_callback,
         {"22|2|ws1.test|\\N||2"}, 0);
    struct Case {
        const char *reverse;
        const char *forward;
        int result;
    } cases[] = {
        {"ws1.test", "10.9.0.9", GROUPCLIENT_ALLOW},
        {"ws1.test", "10.9.0.1", GROUPCLIENT_CONTINUE},  // the name belongs to another address
        {"ws1.test", nullptr, GROUPCLIENT_CONTINUE},     // the forward lookup fails
        {"WS1.test", "10.9.0.9", GROUPCLIENT_CONTINUE},  // names compare with case
        {nullptr, nullptr, GROUPCLIENT_CONTINUE},
    };
    for (const Case &c : cases) {
        // Both answers are set before the lookup, which reaches them through the resolver
        // functions.
        rdns_reverse = c.reverse;
        rdns_forward = c.forward;
        // Installing the resolver again forgets the name confirmed in the case before.
        dbclientnamerdns_set_resolver(&resolver);
        // alice is in no row, so an allow can only come from the confirmed reverse name ws1.test.
        int rc = lookup(dbclientnamerdns_lookup, m, "10.9.0.9", "alice");
        EXPECT_EQ(rc, c.result) << (c.reverse ? c.reverse : "(none)") << " " << (c.forward ? c.forward : "(none)");
        // The name sent with the request stays as it was; a match changes only the logged name.
        EXPECT_STREQ(req_.request_username, "alice");
        if (rc == GROUPCLIENT_ALLOW) {
            EXPECT_STREQ(req_.log_username, "ws1.test");
        } else {
            EXPECT_EQ(req_.group, nullptr);
            EXPECT_EQ(req_.grouppolicy, nullptr);
        }
    }
    // The resolver is installed for the whole process, so it is taken out again before later tests
    // run and before the local structure goes out of scope.
    dbclientnamerdns_set_resolver(nullptr);
}

}  // namespace
