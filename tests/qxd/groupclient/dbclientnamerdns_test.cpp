// "dbclientnamerdns": only a reverse name that resolves back to the address names a client.
#include "dbclientnamerdns.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Scripted resolver: one reverse name, and the address its forward lookup gives.
struct FakeDns {
    static const char *reverse;  // null: no name
    static const char *forward;  // null: the forward lookup fails
    static int name_of(const qx_ipaddr *, char *host, size_t size)
    {
        if (reverse == nullptr)
            return 1;
        snprintf(host, size, "%s", reverse);
        return 0;
    }
    static int forward_has(const char *, const qx_ipaddr *ip)
    {
        qx_ipaddr answer;
        if (forward == nullptr || qxnet_aton(forward, &answer) != 0)
            return 0;
        return qxnet_compare(&answer, ip) == 0 ? 1 : 0;
    }
};
const char *FakeDns::reverse = nullptr;
const char *FakeDns::forward = nullptr;

class DbclientnamerdnsNameTest : public ::testing::Test {
protected:
    void SetUp() override { dbclientnamerdns_set_resolver(&resolver_); }
    void TearDown() override { dbclientnamerdns_set_resolver(nullptr); }
    const dbclientnamerdns_resolver resolver_{FakeDns::name_of, FakeDns::forward_has};
};

TEST_F(DbclientnamerdnsNameTest, OnlyForwardConfirmedNamesCount)
{
    struct Case {
        const char *what;
        const char *reverse;
        const char *forward;
        const char *address;
        const char *name;  // null: no name
    } cases[] = {
        {"confirmed", "host.test", "10.9.0.9", "10.9.0.9", "host.test"},
        {"confirmed IPv6", "host6.test", "2001:db8::9", "2001:db8::9", "host6.test"},
        {"no reverse name", nullptr, "10.9.0.9", "10.9.0.9", nullptr},
        {"forward lookup fails", "victim.test", nullptr, "10.9.0.9", nullptr},
        {"forward names another address", "victim.test", "10.9.0.1", "10.9.0.9", nullptr},
    };
    for (const Case &c : cases) {
        FakeDns::reverse = c.reverse;
        FakeDns::forward = c.forward;
        qx_ipaddr ip;
        ASSERT_EQ(qxnet_aton(c.address, &ip), 0);
        char host[DBCLIENTNAMERDNS_HOST_SIZE];
        int rc = dbclientnamerdns_confirmed_name(&ip, host, sizeof(host));
        if (c.name == nullptr) {
            EXPECT_EQ(rc, 1) << c.what;
        } else {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_STREQ(host, c.name) << c.what;
        }
    }
}

}  // namespace
