// The "dbsubnet" table: what a row's address, netmask and range fields become.
#include "dbsubnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string dbsubnet_test_text(const qx_ipaddr &ip)
{
    char buffer[QXNET_IPV6_TEXT_SIZE];
    return qxnet_ntop(&ip, buffer, sizeof(buffer)) != nullptr ? buffer : "?";
}

TEST(DbsubnetRowTest, AddressFieldsBecomePrefixesOrAReason)
{
    struct Case {
        const char *address;
        const char *netmask;
        const char *range_end;
        int result;
        std::vector<std::string> prefixes;  // "address/length"
        const char *mask;                   // mask of the row's client (single prefix)
    } cases[] = {
        {"10.1.2.3", "255.255.255.0", nullptr, DBSUBNET_PREFIX_OK, {"10.1.2.3/24"}, "255.255.255.0"},
        {"10.5.0.0", "255.255.0.0", "", DBSUBNET_PREFIX_OK, {"10.5.0.0/16"}, "255.255.0.0"},
        {"10.0.0.1", "", "10.0.0.6", DBSUBNET_PREFIX_OK,
         {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}, "255.255.255.255"},
        {"10.0.0.1", nullptr, "10.0.0.1", DBSUBNET_PREFIX_OK, {"10.0.0.1/32"}, "255.255.255.255"},
        {"2001:db8::", "ffff:ffff:ffff:ffff::", nullptr, DBSUBNET_PREFIX_OK, {"2001:db8::/64"},
         "ffff:ffff:ffff:ffff::"},
        {"2001:db8::1", nullptr, "2001:db8::2", DBSUBNET_PREFIX_OK, {"2001:db8::1/128", "2001:db8::2/128"},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // 0.0.0.1 .. 255.255.255.254 needs 62 prefixes, within the bound.
        {"0.0.0.1", nullptr, "255.255.255.254", DBSUBNET_PREFIX_OK, {}, nullptr},
        {"10.9.x", "255.255.255.0", nullptr, DBSUBNET_PREFIX_BAD_ADDRESS, {}, nullptr},
        {nullptr, "255.255.255.0", nullptr, DBSUBNET_PREFIX_BAD_ADDRESS, {}, nullptr},
        {"10.0.1.9", nullptr, "10.0.1.x", DBSUBNET_PREFIX_BAD_RANGE_END, {}, nullptr},
        {"10.0.1.9", nullptr, "10.0.1.1", DBSUBNET_PREFIX_CONVERSION, {}, nullptr},
        {"10.0.1.9", nullptr, "2001:db8::1", DBSUBNET_PREFIX_CONVERSION, {}, nullptr},
        {"10.0.0.0", "", nullptr, DBSUBNET_PREFIX_BAD_MASK, {}, nullptr},
        {"10.0.0.0", nullptr, nullptr, DBSUBNET_PREFIX_BAD_MASK, {}, nullptr},
        {"10.0.0.0", "255.x", nullptr, DBSUBNET_PREFIX_BAD_MASK, {}, nullptr},
        {"10.0.0.0", "255.0.255.0", nullptr, DBSUBNET_PREFIX_BAD_NETMASK, {}, nullptr},
        {"10.0.0.0", "255.255.255.1", nullptr, DBSUBNET_PREFIX_BAD_NETMASK, {}, nullptr},
        {"2001:db8::", "255.255.255.0", nullptr, DBSUBNET_PREFIX_BAD_NETMASK, {}, nullptr},
    };
    for (const Case &c : cases) {
        std::string label = std::string(c.address ? c.address : "(null)") + " " + (c.netmask ? c.netmask : "(null)") +
                            " " + (c.range_end ? c.range_end : "(null)");
        qx_ipaddr address, mask;
        std::vector<ip_cidr> prefixes;
        ASSERT_EQ(dbsubnet_row_prefixes(c.address, c.netmask, c.range_end, &address, &mask, &prefixes), c.result)
            << label;
        if (c.result != DBSUBNET_PREFIX_OK) {
            EXPECT_TRUE(prefixes.empty()) << label;
            continue;
        }
        if (c.mask == nullptr) {
            EXPECT_EQ(prefixes.size(), 62u) << label;
            continue;
        }
        EXPECT_EQ(dbsubnet_test_text(address), c.address) << label;
        EXPECT_EQ(dbsubnet_test_text(mask), c.mask) << label;
        std::vector<std::string> got;
        for (const ip_cidr &p : prefixes) {
            got.push_back(dbsubnet_test_text(p.ip) + "/" + std::to_string(p.cidr));
            // Each prefix carries its own mask.
            EXPECT_EQ(qxnet_netmask_to_cidr(dbsubnet_test_text(p.subnet).c_str()), p.cidr) << label;
        }
        EXPECT_EQ(got, c.prefixes) << label;
    }
}

}  // namespace
