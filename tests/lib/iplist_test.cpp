// IP lists: text syntaxes, lookups, adds and deletes with data ownership, range splitting and
// range entries, overlap queries, and a randomised best-match cross-check against brute force.

#include "iplist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// inet_pton stores the address in network byte order, the form the list functions are given
// throughout these tests. A bad literal is reported with EXPECT because ASSERT returns without a
// value and cannot be used in a function that returns one.
qx_ipaddr ip4(const char *text)
{
    qx_ipaddr ip{};
    ip.family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &ip.addr.ip), 1) << text;
    return ip;
}

qx_ipaddr ip6(const char *text)
{
    qx_ipaddr ip{};
    ip.family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, ip.addr.ip6), 1) << text;
    return ip;
}

qx_ipaddr ip_any(const char *text)
{
    return strchr(text, ':') != nullptr ? ip6(text) : ip4(text);
}

std::string ip_text(const qx_ipaddr &ip)
{
    char buffer[INET6_ADDRSTRLEN];
    const void *src = ip.family == AF_INET ? static_cast<const void *>(&ip.addr.ip) : ip.addr.ip6;
    return inet_ntop(ip.family, src, buffer, sizeof(buffer)) != nullptr ? buffer : "?";
}

// Walk callback: arg is the vector that entries() passes through iplist_walk, and each prefix is
// appended as address/length text, the form in which the tests spell expected entries. The second
// argument is ignored.
void collect(prefix_t *prefix, void *, void *arg)
{
    char buffer[53];
    static_cast<std::vector<std::string> *>(arg)->push_back(prefix_toa2x(prefix, buffer, 1));
}

// Returns the whole content of a list as text in walk order. It also checks that the count
// reported by iplist_walk equals the number of callbacks, so each use of this helper tests that as
// well.
std::vector<std::string> entries(iphead *list)
{
    std::vector<std::string> out;
    int count = iplist_walk(list, collect, &out);
    EXPECT_EQ(count, static_cast<int>(out.size()));
    return out;
}

// Data that records how often the list handed it to its free function.
struct Tracked {
    int frees = 0;
};
// Counts the call and releases nothing, so the data can be plain local variables whose counters
// are still readable after the list has gone. They must be declared before the list, because
// locals are destroyed in reverse order and the list may call this while it is being destroyed.
// The pointer is dereferenced, so null data must not reach it.
void tracked_free(void *data)
{
    static_cast<Tracked *>(data)->frees++;
}

// Data whose value tells the match function to skip the entry.
int skip_me;
// A return of 0 makes a best-match lookup pass over the entry and go on to a shorter prefix. Only
// the address of skip_me is compared; its value is not read.
int skip_marked(patricia_node_t *node)
{
    return node->data != &skip_me;
}

// Lets the smart pointer end a list through iplist_terminate, which also hands remaining data to
// the free function. Tests call reset() to force that moment and then read the counters.
struct ListDeleter {
    void operator()(iphead *list) const { iplist_terminate(list); }
};
using List = std::unique_ptr<iphead, ListDeleter>;

// Without a free function the list leaves data alone, which lets tests store addresses of local
// variables. Without a match function no entry is skipped in lookups.
List make_list(patricia_free_func_t free_func = nullptr, patricia_match_func_t match = nullptr)
{
    List list(iplist_init(free_func, match));
    EXPECT_NE(list, nullptr);
    return list;
}

TEST(IplistString, AddsTextAsTheMaskedPrefix)
{
    struct Case {
        const char *text;
        int rc;
        const char *stored;  // the one entry afterwards, "" for none
    };
    // A length of 0 or an empty length is refused for a non-zero IPv4 address, but for IPv6 both
    // give ::/0. A plain address without a slash means the full length, except for the zero
    // address of either family, which means everything.
    const Case cases[] = {
        {"10.1.2.3/8", IPLIST_SUCCESS, "10.0.0.0/8"},
        {"10.1.2.3", IPLIST_SUCCESS, "10.1.2.3/32"},
        {"10.1.2.3/32", IPLIST_SUCCESS, "10.1.2.3/32"},
        {"10.1.2.3/0032", IPLIST_SUCCESS, "10.1.2.3/32"},
        {"192.168.0.1/0", IPLIST_ERR_INVAL, ""},
        {"192.168.0.1/", IPLIST_ERR_INVAL, ""},
        {"192.168.0.1/33", IPLIST_ERR_INVAL, ""},
        {"192.168.0.1/99999999999999999999", IPLIST_ERR_INVAL, ""},
        {"0.0.0.0/0", IPLIST_SUCCESS, "0.0.0.0/0"},
        {"0.0.0.0", IPLIST_SUCCESS, "0.0.0.0/0"},
        {"0.0.0.0/32", IPLIST_SUCCESS, "0.0.0.0/0"},
        {"0.0.0.0/", IPLIST_SUCCESS, "0.0.0.0/0"},
        {"0.255.255.255/7", IPLIST_SUCCESS, "0.0.0.0/0"},
        {"255.255.255.255", IPLIST_ERR_INVAL, ""},
        {"255.255.255.255/8", IPLIST_ERR_INVAL, ""},
        {"010.0.0.1", IPLIST_SUCCESS, "8.0.0.1/32"},
        {"10.0.0.010", IPLIST_SUCCESS, "10.0.0.8/32"},
        {"08.0.0.1", IPLIST_ERR_INVAL, ""},
        {"256.1.1.1", IPLIST_ERR_INVAL, ""},
        {"1.2.3.4 ", IPLIST_ERR_INVAL, ""},
        {" 1.2.3.4", IPLIST_ERR_INVAL, ""},
        {"1.2.3 .4", IPLIST_ERR_INVAL, ""},
        {"1.2.3.4.5", IPLIST_ERR_INVAL, ""},
        {"1.2.3", IPLIST_ERR_INVAL, ""},
        {"1.2.3.a", IPLIST_ERR_INVAL, ""},
        {"0x1.2.3.4", IPLIST_ERR_INVAL, ""},
        {"1..2.3", IPLIST_ERR_INVAL, ""},
        {"1.2.3.4/8/8", IPLIST_ERR_INVAL, ""},
        {"1.2.3.4/a", IPLIST_ERR_INVAL, ""},
        {"00000000001.2.3.4/8", IPLIST_ERR_INVAL, ""},  // address part longer than 16 characters
        {"", IPLIST_ERR_INVAL, ""},
        {"2001:db8::1/64", IPLIST_SUCCESS, "2001:db8::/64"},
        {"2001:db8::1", IPLIST_SUCCESS, "2001:db8::1/128"},
        {"2001:db8:ffff::1/28", IPLIST_SUCCESS, "2001:db0::/28"},
        {"2001:db8::1/0", IPLIST_SUCCESS, "::/0"},
        {"2001:db8::1/", IPLIST_SUCCESS, "::/0"},
        {"::", IPLIST_SUCCESS, "::/0"},
        {"::/64", IPLIST_SUCCESS, "::/0"},
        {"::1", IPLIST_SUCCESS, "::1/128"},
        {"::ffff:1.2.3.4", IPLIST_SUCCESS, "::ffff:1.2.3.4/128"},
        {"2001:db8::1/129", IPLIST_ERR_INVAL, ""},
        {"2001:db8::1/-1", IPLIST_ERR_INVAL, ""},
        {"[2001:db8::1]", IPLIST_ERR_INVAL, ""},
        {"[2001:db8::1]/64", IPLIST_ERR_INVAL, ""},
        {"fe80::1%eth0", IPLIST_ERR_INVAL, ""},
        {"2001:db8::g", IPLIST_ERR_INVAL, ""},
        {"1:2:3:4:5:6:7:8:9", IPLIST_ERR_INVAL, ""},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000/64", IPLIST_ERR_INVAL, ""},  // overlong
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        List list = make_list();
        EXPECT_EQ(iplist_add_string(list.get(), c.text, nullptr), c.rc);
        // Left empty for refused text, so the comparison also proves that a failed add stored
        // nothing.
        std::vector<std::string> expected;
        if (*c.stored != '\0')
            expected.push_back(c.stored);
        EXPECT_EQ(entries(list.get()), expected);
    }
}

TEST(IplistString, SamePrefixTwiceIsRefused)
{
    struct Case {
        const char *first;
        const char *second;
    };
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"0.0.0.0/32", "0.0.0.0/0"},
        {"010.0.0.1", "8.0.0.1"},
        {"2001:db8::1/64", "2001:db8::/64"},
        {"::/64", "::/0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        Tracked first_data, second_data;
        List list = make_list(tracked_free);
        ASSERT_EQ(iplist_add_string(list.get(), c.first, &first_data), IPLIST_SUCCESS);
        EXPECT_EQ(iplist_add_string(list.get(), c.second, &second_data), IPLIST_ERR_EXIST);
        EXPECT_EQ(entries(list.get()).size(), 1u);
        list.reset();
        EXPECT_EQ(first_data.frees, 1);
        EXPECT_EQ(second_data.frees, 0) << "refused data stays the caller's";
    }
}

TEST(IplistString, NoListOrNoText)
{
    EXPECT_EQ(iplist_add_string(nullptr, "10.0.0.0/8", nullptr), IPLIST_ERR_NOMEM);
    EXPECT_EQ(iplist_add_string(nullptr, "::1", nullptr), IPLIST_ERR_NOMEM);
    List list = make_list();
    EXPECT_EQ(iplist_add_string(list.get(), nullptr, nullptr), IPLIST_ERR_INVAL);
}

TEST(IplistString, ZeroAddressCoversEveryAddressOfItsFamily)
{
    for (const char *text : {"0.0.0.0", "0.0.0.0/32", "0.0.0.0/0"}) {
        SCOPED_TRACE(text);
        List list = make_list();
        ASSERT_EQ(iplist_add_string(list.get(), text, nullptr), IPLIST_SUCCESS);
        for (const char *a : {"0.0.0.0", "1.2.3.4", "255.255.255.254", "255.255.255.255"}) {
            qx_ipaddr ip = ip4(a);
            EXPECT_EQ(iplist_find(list.get(), &ip), 0) << a;
        }
        qx_ipaddr other = ip6("::1");
        EXPECT_EQ(iplist_find(list.get(), &other), 1) << "IPv6 is another tree";
    }
}

TEST(IplistLookup, FindsTheLongestCoveringPrefix)
{
    List list = make_list();
    // Used for their addresses only, as distinct data pointers, so they need no values.
    int d8, d16, d32, v6_32, v6_64;
    ASSERT_EQ(iplist_add_string(list.get(), "10.0.0.0/8", &d8), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.0.0/16", &d16), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.2.3", &d32), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8::/32", &v6_32), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8:1:2::/64", &v6_64), 0);
    struct Case {
        const char *address;
        void *data;
    };
    const Case cases[] = {
        {"10.9.9.9", &d8},
        {"10.1.9.9", &d16},
        {"10.1.2.3", &d32},
        {"10.1.2.4", &d16},
        {"11.0.0.1", nullptr},
        {"9.255.255.255", nullptr},
        {"2001:db8::1", &v6_32},
        {"2001:db8:1:2:3:4:5:6", &v6_64},
        {"2001:db8:1:3::", &v6_32},
        {"2001:db9::", nullptr},
        {"::a01:203", nullptr},  // the IPv4 entries are not in the IPv6 tree
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        qx_ipaddr ip = ip_any(c.address);
        EXPECT_EQ(iplist_find(list.get(), &ip), c.data != nullptr ? 0 : 1);
        // Every entry of this list has non-null data, so a null pointer means a miss here. Where
        // entries may carry null data, the result of iplist_find has to be used to tell a hit from
        // a miss.
        EXPECT_EQ(iplist_find_data(list.get(), &ip), c.data);
        if (ip.family == AF_INET) {
            EXPECT_EQ(iplist_ipv4_find(list.get(), ip.addr.ip), c.data != nullptr ? 0 : 1);
            EXPECT_EQ(iplist_ipv4_find_data(list.get(), ip.addr.ip), c.data);
        } else {
            EXPECT_EQ(iplist_ipv6_find(list.get(), ip.addr.ip6), c.data != nullptr ? 0 : 1);
            EXPECT_EQ(iplist_ipv6_find_data(list.get(), ip.addr.ip6), c.data);
        }
    }

    struct ExactCase {
        const char *address;
        int cidr;
        void *data;
    };
    const ExactCase exact[] = {
        {"10.0.0.0", 8, &d8},     {"10.1.0.0", 16, &d16},      {"10.1.2.3", 32, &d32},
        {"10.1.0.0", 24, nullptr}, {"10.0.0.0", 16, nullptr},  {"10.1.2.3", 33, nullptr},
        {"10.1.2.3", -1, nullptr}, {"2001:db8::", 32, &v6_32}, {"2001:db8::", 48, nullptr},
        {"2001:db8::", 129, nullptr},
    };
    for (const ExactCase &c : exact) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.cidr));
        qx_ipaddr ip = ip_any(c.address);
        EXPECT_EQ(iplist_find_exact_data(list.get(), &ip, c.cidr), c.data);
    }
}

// A null list behaves like an empty one for lookups. An address of a family other than IPv4 and
// IPv6 is told apart by iplist_find, with -1; the data lookups return null as for a plain miss.
TEST(IplistLookup, NoListAndOtherFamilies)
{
    qx_ipaddr a = ip4("10.0.0.1");
    qx_ipaddr b = ip6("::1");
    qx_ipaddr other{};
    other.family = AF_UNIX;
    EXPECT_EQ(iplist_find(nullptr, &a), 1);
    EXPECT_EQ(iplist_find(nullptr, &b), 1);
    EXPECT_EQ(iplist_ipv4_find(nullptr, a.addr.ip), 1);
    EXPECT_EQ(iplist_ipv6_find(nullptr, b.addr.ip6), 1);
    EXPECT_EQ(iplist_find_data(nullptr, &a), nullptr);
    EXPECT_EQ(iplist_ipv4_find_data(nullptr, a.addr.ip), nullptr);
    EXPECT_EQ(iplist_ipv6_find_data(nullptr, b.addr.ip6), nullptr);
    EXPECT_EQ(iplist_find_exact_data(nullptr, &a, 32), nullptr);

    List list = make_list();
    ASSERT_EQ(iplist_add_string(list.get(), "0.0.0.0/0", nullptr), 0);
    EXPECT_EQ(iplist_find(list.get(), &other), -1);
    EXPECT_EQ(iplist_find_data(list.get(), &other), nullptr);
    EXPECT_EQ(iplist_find_exact_data(list.get(), &other, 0), nullptr);
    // For such a family the add reports success but stores nothing and the delete reports 1 for
    // absent; the entry list confirms that the content is unchanged.
    EXPECT_EQ(iplist_add_cidr(list.get(), &other, 8, nullptr), IPLIST_SUCCESS);
    EXPECT_EQ(iplist_delete_cidr(list.get(), &other, 8), 1);
    EXPECT_EQ(entries(list.get()), std::vector<std::string>{"0.0.0.0/0"});
    iplist_terminate(nullptr);
}

TEST(IplistLookup, MatchFunctionFallsBackToShorterPrefixes)
{
    List list = make_list(nullptr, skip_marked);
    int wide;
    ASSERT_EQ(iplist_add_string(list.get(), "10.0.0.0/8", &wide), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.0.0/16", &skip_me), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8::/32", &skip_me), 0);
    struct Case {
        const char *address;
        int found;
        void *data;
    };
    const Case cases[] = {
        {"10.1.2.3", 0, &wide},
        {"10.2.0.0", 0, &wide},
        {"2001:db8::1", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        qx_ipaddr ip = ip_any(c.address);
        EXPECT_EQ(iplist_find(list.get(), &ip), c.found);
        EXPECT_EQ(iplist_find_data(list.get(), &ip), c.data);
    }
    // The exact lookup is not filtered.
    qx_ipaddr net = ip4("10.1.0.0");
    EXPECT_EQ(iplist_find_exact_data(list.get(), &net, 16), &skip_me);
}

TEST(IplistCidr, AddMasksAndChecksTheLength)
{
    struct Case {
        const char *address;
        int cidr;
        int rc;
        const char *stored;
    };
    const Case cases[] = {
        {"10.1.2.3", 8, IPLIST_SUCCESS, "10.0.0.0/8"},
        {"10.1.2.3", 0, IPLIST_SUCCESS, "0.0.0.0/0"},
        {"10.1.2.3", 32, IPLIST_SUCCESS, "10.1.2.3/32"},
        {"10.1.2.3", 31, IPLIST_SUCCESS, "10.1.2.2/31"},
        {"10.1.2.3", 33, IPLIST_ERR_INVAL, ""},
        {"10.1.2.3", -1, IPLIST_ERR_INVAL, ""},
        {"2001:db8:abcd::1", 36, IPLIST_SUCCESS, "2001:db8:a000::/36"},
        {"2001:db8::1", 0, IPLIST_SUCCESS, "::/0"},
        {"2001:db8::1", 128, IPLIST_SUCCESS, "2001:db8::1/128"},
        {"2001:db8::1", 129, IPLIST_ERR_INVAL, ""},
        {"2001:db8::1", -5, IPLIST_ERR_INVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.cidr));
        List list = make_list();
        qx_ipaddr ip = ip_any(c.address);
        EXPECT_EQ(iplist_add_cidr(list.get(), &ip, c.cidr, nullptr), c.rc);
        std::vector<std::string> expected;
        if (*c.stored != '\0')
            expected.push_back(c.stored);
        EXPECT_EQ(entries(list.get()), expected);
    }
    qx_ipaddr ip = ip4("10.0.0.0");
    EXPECT_EQ(iplist_add_cidr(nullptr, &ip, 8, nullptr), IPLIST_ERR_NOMEM);
}

// For IPv6, adding and deleting write the masked address back into the memory of the caller, so
// 2001:db8::ffff reads as 2001:db8:: after a call with length 64. A caller that needs the original
// address later has to keep a copy.
TEST(IplistCidr, Ipv6FormsMaskTheCallersAddressInPlace)
{
    List list = make_list();
    qx_ipaddr ip = ip6("2001:db8::1");
    ASSERT_EQ(iplist_add_cidr(list.get(), &ip, 64, nullptr), 0);
    EXPECT_EQ(ip_text(ip), "2001:db8::");
    qx_ipaddr again = ip6("2001:db8::ffff");
    EXPECT_EQ(iplist_ipv6_delete_cidr(list.get(), again.addr.ip6, 64), 0);
    EXPECT_EQ(ip_text(again), "2001:db8::");
}

TEST(IplistCidr, DeleteFreesDataOnceAndReportsWhatHappened)
{
    Tracked a, b;
    List list = make_list(tracked_free);
    ASSERT_EQ(iplist_add_string(list.get(), "10.0.0.0/8", &a), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8::/32", &b), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "192.168.0.0/16", nullptr), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "::1", nullptr), 0);

    struct Case {
        const char *address;
        int cidr;
        int rc;
    };
    const Case cases[] = {
        {"10.0.0.0", 16, 1},           // absent: nothing freed
        {"10.0.0.0", 33, IPLIST_ERR_INVAL},
        {"10.9.9.9", 8, 0},            // masked to the stored prefix
        {"10.0.0.0", 8, 1},            // already gone
        {"2001:db8::", 32, 0},
        {"192.168.0.0", 16, 0},        // NULL data: still reported as removed
        {"::1", 128, 0},
        {"::1", 128, 1},
        {"::1", 129, IPLIST_ERR_INVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.cidr));
        qx_ipaddr ip = ip_any(c.address);
        EXPECT_EQ(iplist_delete_cidr(list.get(), &ip, c.cidr), c.rc);
    }
    EXPECT_EQ(a.frees, 1);
    EXPECT_EQ(b.frees, 1);
    EXPECT_TRUE(entries(list.get()).empty());
    // Data freed by a delete must not be freed again when the list ends, so the counters have to
    // stay at 1.
    list.reset();
    EXPECT_EQ(a.frees, 1);
    EXPECT_EQ(b.frees, 1);
    qx_ipaddr ip = ip4("10.0.0.0");
    EXPECT_EQ(iplist_delete_cidr(nullptr, &ip, 8), IPLIST_ERR_NOMEM);
}

TEST(IplistCidr, TerminateFreesEveryDataOnce)
{
    // Sized once and not resized afterwards, since the list holds pointers to the elements.
    std::vector<Tracked> data(6);
    List list = make_list(tracked_free);
    const char *texts[] = {"10.0.0.0/8", "10.1.0.0/16", "10.128.0.0/16", "0.0.0.0/0", "2001:db8::/32", "::/0"};
    for (size_t i = 0; i < 6; i++)
        ASSERT_EQ(iplist_add_string(list.get(), texts[i], &data[i]), 0) << texts[i];
    // An entry without data: tracked_free would dereference null, so the list has to leave it out
    // when freeing.
    ASSERT_EQ(iplist_add_string(list.get(), "172.16.0.0/12", nullptr), 0);
    list.reset();
    for (const Tracked &t : data)
        EXPECT_EQ(t.frees, 1);
}

TEST(IplistCidr, SubnetMasks)
{
    struct Case {
        const char *address;
        const char *mask;
        int rc;
        const char *stored;
    };
    const Case cases[] = {
        {"192.168.1.77", "255.255.255.0", 0, "192.168.1.0/24"},
        {"192.168.1.77", "255.255.255.255", 0, "192.168.1.77/32"},
        {"192.168.1.77", "255.255.254.0", 0, "192.168.0.0/23"},
        {"192.168.1.77", "128.0.0.0", 0, "128.0.0.0/1"},
        {"192.168.1.77", "0.0.0.0", 0, "0.0.0.0/0"},
        {"192.168.1.77", "255.0.255.0", IPLIST_ERR_INVAL, ""},
        {"192.168.1.77", "0.255.255.255", IPLIST_ERR_INVAL, ""},
        {"192.168.1.77", "255.255.255.1", IPLIST_ERR_INVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.mask);
        List list = make_list();
        uint32_t ip = ip4(c.address).addr.ip;
        uint32_t mask = ip4(c.mask).addr.ip;
        EXPECT_EQ(iplist_add_subnet(list.get(), ip, mask, nullptr), c.rc);
        std::vector<std::string> expected;
        if (*c.stored != '\0')
            expected.push_back(c.stored);
        EXPECT_EQ(entries(list.get()), expected);
        EXPECT_EQ(iplist_delete_subnet(list.get(), ip, mask), c.rc == 0 ? 0 : IPLIST_ERR_INVAL);
        EXPECT_TRUE(entries(list.get()).empty());
    }
}

TEST(IplistText, AddressCheck)
{
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"1.2.3.4", 1},      {"1.2.3.4/", 1},     {"1.2.3.4/24", 1},    {"010.0.0.1", 1},
        {"999.1.1.1", 1},    {"1.2.3.4/999", 1},  {"1.2.3", 0},         {"1.2.3.4.5", 0},
        {"1..3.4", 0},       {".1.2.3", 0},       {"1.2.3.", 0},        {"1.2.3.4 ", 0},
        {"0x1.2.3.4", 0},    {"1.2.3.4/2a", 0},   {"1.2.3.4//2", 0},    {"1.2.3.4/-1", 0},
        {"a.b.c.d", 0},      {"", 0},             {"::1", 0},           {"1.2.3.4/24/", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iplist_ipaddr_check(c.text), c.expected);
    }
    EXPECT_EQ(iplist_ipaddr_check(nullptr), 0);
}

TEST(IplistText, SubnetStringToAddressAndLength)
{
    struct Case {
        const char *text;
        int rc;
        const char *address;
        int cidr;
    };
    const Case cases[] = {
        {"10.1.2.3/8", 0, "10.1.2.3", 8},
        {"0.0.0.0/0", 0, "0.0.0.0", 0},
        {"255.255.255.255/32", 0, "255.255.255.255", 32},
        {"10.1.2.3", -1, nullptr, 0},
        {"10.1.2.3/33", -1, nullptr, 0},
        {"10.1.2.3/", -1, nullptr, 0},
        {"10.1.2/8", -1, nullptr, 0},
        {"256.1.2.3/8", -1, nullptr, 0},
        {"10.1.2.3 /8", -1, nullptr, 0},
        {"2001:db8::/32", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string copy = c.text;
        // Start values that no row expects, so a success that did not write its outputs would be
        // noticed.
        uint32_t ip = 0x12345678;
        int cidr = 77;
        EXPECT_EQ(iplist_subnetstring_to_ip_and_cidr(copy.c_str(), &ip, &cidr), c.rc);
        EXPECT_EQ(copy, c.text);
        if (c.rc == 0) {
            EXPECT_EQ(ip, ip4(c.address).addr.ip);
            EXPECT_EQ(cidr, c.cidr);
        }
    }
}

// Tells a range of addresses from a host name with a hyphen by its form. With ipv6 at 0 the groups
// can be decimal, octal or hexadecimal and fewer than four, so 1-2 counts, but 08 is not octal and
// 0x needs a digit after it. More than one hyphen is refused.
TEST(IplistText, HostNameAsRange)
{
    struct Case {
        const char *host;
        int len;  // -1: the whole text
        int ipv6;
        int expected;
    };
    const Case cases[] = {
        {"10.0.0.1-10.0.0.10", -1, 0, 1},
        {"1-2", -1, 0, 1},
        {"0-0", -1, 0, 1},
        {"0x1A.2.3.4-5.6.7.8", -1, 0, 1},
        {"07.1.2.3-1.2.3.4", -1, 0, 1},
        {"00.1-2", -1, 0, 1},
        {"10.0.0.1", -1, 0, 0},
        {"10.0.0.1-", -1, 0, 0},
        {"10.0.0.1-.2", -1, 0, 0},
        {"10.0.0.1--10.0.0.2", -1, 0, 0},
        {"1-2-3", -1, 0, 0},
        {"08.1-2", -1, 0, 0},
        {"0x-1", -1, 0, 0},
        {"0xg.1-2", -1, 0, 0},
        {"1.2.3.4-5.6.7.8/path", -1, 0, 0},
        {"www.example.com", -1, 0, 0},
        {"a-b", -1, 0, 0},
        {"1.-2", -1, 0, 0},
        {"10.0.0.1-10.0.0.10", 8, 0, 0},
        {"10.0.0.1-10.0.0.10", 9, 0, 0},
        {"10.0.0.1-10.0.0.10", 10, 0, 1},
        {"10.0.0.1-10.0.0.10", 100, 0, 1},
        {"[2001:db8::1-2001:db8::5", -1, 0, 1},
        {"[2001:db8::1-2001:db8::5]", -1, 0, 0},
        {"2001:db8::1-2001:db8::5", -1, 1, 1},
        {"::1-::5", -1, 1, 1},
        {"::1", -1, 1, 0},
        {"::1--::5", -1, 1, 0},
        {"::1-::5-::9", -1, 1, 0},
        {"::g-::5", -1, 1, 0},
        {"", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " len " + std::to_string(c.len) + " ipv6 " + std::to_string(c.ipv6));
        int len = c.len < 0 ? static_cast<int>(strlen(c.host)) : c.len;
        EXPECT_EQ(iplist_hostname_is_ip_range(c.host, len, c.ipv6), c.expected);
    }
    EXPECT_EQ(iplist_hostname_is_ip_range(nullptr, 5, 0), 0);
}

// The bounds come back in the order they were written, even when the first is the higher; putting
// them in order is left to the caller. Both halves have to parse, or the result is -1.
TEST(IplistText, RangeStringToAddresses)
{
    struct Case {
        const char *text;
        int rc;
        const char *low;
        const char *high;
    };
    const Case cases[] = {
        {"10.0.0.1-10.0.0.10", 0, "10.0.0.1", "10.0.0.10"},
        {"10.0.0.10-10.0.0.1", 0, "10.0.0.10", "10.0.0.1"},
        {"::1-::5", 0, "::1", "::5"},
        {"10.0.0.1", -1, nullptr, nullptr},
        {"x-10.0.0.1", -1, nullptr, nullptr},
        {"10.0.0.1-y", -1, nullptr, nullptr},
        {"10.0.0.1-", -1, nullptr, nullptr},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0001-::1", -1, nullptr, nullptr},  // overlong
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qx_ipaddr low{}, high{};
        EXPECT_EQ(iplist_rangestring_to_ips(c.text, &low, &high), c.rc);
        if (c.rc == 0) {
            qx_ipaddr want_low = ip_any(c.low), want_high = ip_any(c.high);
            EXPECT_EQ(qxnet_compare(&low, &want_low), 0);
            EXPECT_EQ(qxnet_compare(&high, &want_high), 0);
        }
    }
}

std::vector<std::string> slot_texts(const ip_cidr *slots, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(ip_text(slots[i].ip) + "/" + std::to_string(slots[i].cidr));
    return out;
}

TEST(IplistRange, SplitIntoPrefixes)
{
    struct Case {
        const char *low;
        const char *high;
        // Upper limit on the host bits of one prefix: 1 allows nothing larger than a /31, 0 forces
        // single addresses.
        int max_bits;  // -1: iplist_iprange_to_subnets
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.10", -1,
         {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/31", "10.0.0.10/32"}},
        {"10.0.0.1", "10.0.0.10", 32,
         {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/31", "10.0.0.10/32"}},
        {"0.0.0.0", "255.255.255.255", -1, {"0.0.0.0/0"}},
        {"10.0.0.5", "10.0.0.5", -1, {"10.0.0.5/32"}},
        {"10.0.0.0", "10.0.255.255", -1, {"10.0.0.0/16"}},
        {"10.0.0.0", "10.0.255.255", 8, {}},  // filled below: 256 /24 prefixes
        {"255.255.255.254", "255.255.255.255", -1, {"255.255.255.254/31"}},
        {"128.0.0.0", "255.255.255.255", -1, {"128.0.0.0/1"}},
        {"10.0.0.4", "10.0.0.7", 1, {"10.0.0.4/31", "10.0.0.6/31"}},
        {"10.0.0.4", "10.0.0.7", 0, {"10.0.0.4/32", "10.0.0.5/32", "10.0.0.6/32", "10.0.0.7/32"}},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", -1, {"::/0"}},
        {"::1", "::a", -1, {"::1/128", "::2/127", "::4/126", "::8/127", "::a/128"}},
        {"2001:db8::", "2001:db8:0:1:ffff:ffff:ffff:ffff", -1, {"2001:db8::/63"}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", -1,
         {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.low) + "-" + c.high + " bits " + std::to_string(c.max_bits));
        qx_ipaddr low = ip_any(c.low), high = ip_any(c.high);
        std::vector<ip_cidr> slots(MAX_SUBNETS_IN_RANGE);
        int n = c.max_bits < 0 ? iplist_iprange_to_subnets(&low, &high, slots.data(), MAX_SUBNETS_IN_RANGE)
                               : iplist_iprange_to_subnets_limited(&low, &high, slots.data(), MAX_SUBNETS_IN_RANGE,
                                                                   c.max_bits);
        std::vector<std::string> expected = c.expected;
        // An empty list marks the row limited to 8 host bits: 65536 addresses in blocks of 256
        // make 256 prefixes, too many to write out.
        if (expected.empty())
            for (int i = 0; i < 256; i++)
                expected.push_back("10.0." + std::to_string(i) + ".0/24");
        ASSERT_EQ(n, static_cast<int>(expected.size()));
        EXPECT_EQ(slot_texts(slots.data(), n), expected);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(slots[i].ip.family, low.family);
    }
}

TEST(IplistRange, SplitFailures)
{
    struct Case {
        const char *low;
        const char *high;
        int max_slots;
        int max_bits;
        int expected_errno;
    };
    const Case cases[] = {
        {"10.0.0.10", "10.0.0.1", 256, 32, EINVAL},
        {"::a", "::1", 256, 128, EINVAL},
        {"255.254.255.0", "255.255.255.255", 256, 8, ENOMEM},  // needs 257
        {"10.0.0.1", "10.0.0.10", 4, 32, ENOMEM},
        {"10.0.0.1", "10.0.0.1", 0, 32, ENOMEM},
        {"10.0.0.1", "::1", 256, 32, EINVAL},  // mixed families are no range
        {"::1", "10.0.0.1", 256, 32, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.low) + "-" + c.high);
        qx_ipaddr low = ip_any(c.low), high = ip_any(c.high);
        std::vector<ip_cidr> slots(MAX_SUBNETS_IN_RANGE);
        // Cleared first, so that a value left by an earlier call cannot pass for the one expected
        // here.
        errno = 0;
        EXPECT_EQ(iplist_iprange_to_subnets_limited(&low, &high, slots.data(), c.max_slots, c.max_bits), -1);
        EXPECT_EQ(errno, c.expected_errno);
    }
    qx_ipaddr low = ip4("10.0.0.1"), high = ip4("10.0.0.2");
    errno = 0;
    EXPECT_EQ(iplist_iprange_to_subnets(&low, &high, nullptr, 10), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(IplistRange, SplitExactlyFillingTheSlotsSucceeds)
{
    struct Case {
        const char *low;
        const char *high;
        int max_bits;
        int slots;
    };
    const Case cases[] = {
        {"255.255.0.0", "255.255.255.255", 8, 256},
        {"0.0.0.1", "255.255.255.254", 32, 62},
        {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 128, 254},
        {"10.0.0.1", "10.0.0.10", 32, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.low) + "-" + c.high);
        qx_ipaddr low = ip_any(c.low), high = ip_any(c.high);
        std::vector<ip_cidr> slots(c.slots);
        EXPECT_EQ(iplist_iprange_to_subnets_limited(&low, &high, slots.data(), c.slots, c.max_bits), c.slots);
        if (c.slots > 1) {
            EXPECT_EQ(iplist_iprange_to_subnets_limited(&low, &high, slots.data(), c.slots - 1, c.max_bits), -1);
        }
    }
}

// Random ranges: the prefixes are aligned, within the host-bit limit, ascending, and together
// cover exactly the range.
TEST(IplistRange, RandomSplitsCoverTheRangeExactly)
{
    std::mt19937 rng(4242);
    std::vector<ip_cidr> slots(MAX_SUBNETS_IN_RANGE);
    for (int round = 0; round < 3000; round++) {
        uint32_t a = rng(), b = rng();
        // Every third round uses a span of fewer than 5000 addresses. The sum can wrap past the
        // top of the address space, and the swap below then turns it into a wide range.
        if (round % 3 == 0)
            b = a + (rng() % 5000);
        if (b < a)
            std::swap(a, b);
        int max_bits = (round % 4 == 0) ? static_cast<int>(rng() % 33) : 32;
        int n = iplist_ipv4_iprange_to_subnets(htonl(a), htonl(b), slots.data(), MAX_SUBNETS_IN_RANGE, max_bits);
        // Running out of slots is acceptable only under a tightened limit, because without one an
        // IPv4 range takes at most 62 prefixes.
        if (n < 0) {
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_LT(max_bits, 32);
            continue;
        }
        uint64_t next = a;
        for (int i = 0; i < n; i++) {
            uint64_t start = ntohl(slots[i].ip.addr.ip);
            int host_bits = 32 - slots[i].cidr;
            ASSERT_EQ(start, next) << "round " << round;
            ASSERT_LE(host_bits, max_bits);
            // The start of a block has to be a multiple of its size. The 64-bit one also keeps the
            // shift valid for 32 host bits, the case of the whole address space.
            ASSERT_EQ(start & ((uint64_t{1} << host_bits) - 1), 0u);
            next = start + (uint64_t{1} << host_bits);
        }
        ASSERT_EQ(next, uint64_t{b} + 1) << "round " << round;
    }
}

// Rounds up to the smallest power of two that holds the size: 3 needs 2 bits, 257 needs 9. One
// above 2^30 gives 128 instead, which as a limit on host bits restricts nothing in either family.
TEST(IplistRange, SubnetSizeToBits)
{
    struct Case {
        unsigned long size;
        int bits;
    };
    const Case cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {256, 8}, {257, 9}, {1ul << 30, 30}, {(1ul << 30) + 1, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(iplist_subnet_size_to_bits(c.size), c.bits);
    }
}

TEST(IplistRange, AddAndDeleteRanges)
{
    List list = make_list();
    int data;
    // One call adds five prefixes that share a single data pointer, so a lookup of an address
    // inside the range yields that same pointer whichever prefix holds it.
    ASSERT_EQ(iplist_add_range(list.get(), "10.0.0.1-10.0.0.10", &data), 0);
    EXPECT_EQ(entries(list.get()),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/31", "10.0.0.10/32"}));
    struct Case {
        const char *address;
        int found;
    };
    const Case cases[] = {
        {"10.0.0.0", 1}, {"10.0.0.1", 0}, {"10.0.0.5", 0}, {"10.0.0.10", 0}, {"10.0.0.11", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        qx_ipaddr ip = ip4(c.address);
        EXPECT_EQ(iplist_find(list.get(), &ip), c.found);
        if (c.found == 0) {
            EXPECT_EQ(iplist_find_data(list.get(), &ip), &data);
        }
    }
    // Deleting needs the same bounds order; the add swapped reversed bounds.
    EXPECT_EQ(iplist_delete_range(list.get(), "10.0.0.10-10.0.0.1"), IPLIST_ERR_INVAL);
    EXPECT_EQ(iplist_delete_range(list.get(), "10.0.0.1-10.0.0.10"), 0);
    EXPECT_TRUE(entries(list.get()).empty());
    EXPECT_EQ(iplist_delete_range(list.get(), "10.0.0.1-10.0.0.10"), 0) << "absent prefixes are skipped";

    ASSERT_EQ(iplist_add_range(list.get(), "10.0.0.10-10.0.0.1", &data), 0);
    EXPECT_EQ(entries(list.get()).size(), 5u);
}

// The whole text has to be two complete IPv4 addresses with one hyphen; 1-2, which passes the host
// name check, is refused here.
TEST(IplistRange, RangeTextErrors)
{
    struct Case {
        const char *text;
        int add_rc;
        int delete_rc;
    };
    const Case cases[] = {
        {"10.0.0.1", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
        {"10.0.0.1-", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
        {"10.0.0.1-10.0.0.x", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
        {"10.0.0.1-10.0.0.2-10.0.0.3", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
        {"1-2", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
        {"::1-::5", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},  // ranges are IPv4 only
        {"10.0.0.1-::5", IPLIST_ERR_INVAL, IPLIST_ERR_INVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        List list = make_list();
        EXPECT_EQ(iplist_add_range(list.get(), c.text, nullptr), c.add_rc);
        // The list is empty, and absent prefixes would give 0, so this error can only come from
        // the text.
        EXPECT_EQ(iplist_delete_range(list.get(), c.text), c.delete_rc);
        EXPECT_TRUE(entries(list.get()).empty());
    }
    EXPECT_EQ(iplist_add_range(nullptr, "10.0.0.1-10.0.0.2", nullptr), IPLIST_ERR_NOMEM);
    EXPECT_EQ(iplist_delete_range(nullptr, "10.0.0.1-10.0.0.2"), IPLIST_ERR_NOMEM);
}

// The five prefixes share one datum, so the list must free it when the last of them goes, not with
// each one. The ways of dropping them cover the whole range at once, single prefixes, a mix, and
// ending the list.
TEST(IplistRange, RangeDataIsFreedOnce)
{
    struct Case {
        const char *name;
        void (*drop)(iphead *list);
    };
    const Case cases[] = {
        {"delete the range", [](iphead *list) { EXPECT_EQ(iplist_delete_range(list, "10.0.0.1-10.0.0.10"), 0); }},
        {"delete each prefix",
         [](iphead *list) {
             // Deletes in an order unlike that of the addresses, so the free cannot depend on
             // which prefix goes last.
             for (auto [a, len] : std::vector<std::pair<const char *, int>>{
                      {"10.0.0.4", 30}, {"10.0.0.1", 32}, {"10.0.0.10", 32}, {"10.0.0.8", 31}, {"10.0.0.2", 31}}) {
                 qx_ipaddr ip = ip4(a);
                 EXPECT_EQ(iplist_delete_cidr(list, &ip, len), 0);
             }
         }},
        {"delete part, terminate the rest",
         [](iphead *list) {
             qx_ipaddr ip = ip4("10.0.0.4");
             EXPECT_EQ(iplist_delete_cidr(list, &ip, 30), 0);
         }},
        {"terminate", [](iphead *) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tracked range_data, other;
        List list = make_list(tracked_free);
        ASSERT_EQ(iplist_add_range(list.get(), "10.0.0.1-10.0.0.10", &range_data), 0);
        ASSERT_EQ(iplist_add_string(list.get(), "192.168.0.0/16", &other), 0);
        c.drop(list.get());
        list.reset();
        EXPECT_EQ(range_data.frees, 1);
        EXPECT_EQ(other.frees, 1);
    }

    // Two ranges sharing one datum: freed once the last prefix of both has gone.
    Tracked shared;
    List list = make_list(tracked_free);
    // This range is a single /24 and the next a single /30. Removing the first must not free the
    // datum while the second still refers to it, so the count belongs to the datum and not to the
    // range call.
    ASSERT_EQ(iplist_add_range(list.get(), "10.0.0.0-10.0.0.255", &shared), 0);
    ASSERT_EQ(iplist_add_range(list.get(), "10.0.1.0-10.0.1.3", &shared), 0);
    ASSERT_EQ(iplist_delete_range(list.get(), "10.0.0.0-10.0.0.255"), 0);
    EXPECT_EQ(shared.frees, 0);
    ASSERT_EQ(iplist_delete_range(list.get(), "10.0.1.0-10.0.1.3"), 0);
    EXPECT_EQ(shared.frees, 1);
}

TEST(IplistRange, FailedRangeAddRollsBackAndKeepsTheData)
{
    for (bool with_free : {false, true}) {
        SCOPED_TRACE(with_free ? "list frees data" : "list keeps no data");
        Tracked blocker, range_data;
        List list = make_list(with_free ? tracked_free : nullptr);
        ASSERT_EQ(iplist_add_string(list.get(), "10.0.0.8/31", &blocker), 0);
        EXPECT_EQ(iplist_add_range(list.get(), "10.0.0.1-10.0.0.10", &range_data), IPLIST_ERR_EXIST);
        EXPECT_EQ(entries(list.get()), std::vector<std::string>{"10.0.0.8/31"});
        EXPECT_EQ(range_data.frees, 0);
        qx_ipaddr ip = ip4("10.0.0.1");
        EXPECT_EQ(iplist_find(list.get(), &ip), 1);

        // The same datum can be given again once the conflict is gone, and is freed once.
        ip = ip4("10.0.0.8");
        ASSERT_EQ(iplist_delete_cidr(list.get(), &ip, 31), 0);
        ASSERT_EQ(iplist_add_range(list.get(), "10.0.0.1-10.0.0.10", &range_data), 0);
        list.reset();
        EXPECT_EQ(range_data.frees, with_free ? 1 : 0);
        EXPECT_EQ(blocker.frees, with_free ? 1 : 0);
    }
}

TEST(IplistOverlap, ExactBestAndSmallerEntries)
{
    List list = make_list();
    int d8, d16, d24, d16b, v6a, v6b;
    ASSERT_EQ(iplist_add_string(list.get(), "10.0.0.0/8", &d8), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.0.0/16", &d16), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.2.0/24", &d24), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.200.0.0/16", &d16b), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8::/32", &v6a), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "2001:db8:5::/48", &v6b), 0);
    struct Case {
        const char *address;
        int cidr;
        void *exact;
        void *best;
        std::vector<void *> smaller;
    };
    const Case cases[] = {
        {"10.1.0.0", 16, &d16, &d8, {&d24}},
        {"10.1.2.0", 24, &d24, &d16, {}},
        {"10.0.0.0", 8, &d8, nullptr, {&d16, &d24, &d16b}},
        {"10.1.0.0", 20, nullptr, &d16, {&d24}},
        {"10.1.4.0", 22, nullptr, &d16, {}},
        {"10.1.2.7", 32, nullptr, &d24, {}},
        {"0.0.0.0", 0, nullptr, nullptr, {&d8, &d16, &d24, &d16b}},
        {"11.0.0.0", 8, nullptr, nullptr, {}},
        {"2001:db8::", 32, &v6a, nullptr, {&v6b}},
        {"2001:db8:5::1", 128, nullptr, &v6b, {}},
        {"2001:db9::", 32, nullptr, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.cidr));
        qx_ipaddr ip = ip_any(c.address);
        // Preset to a non-null pointer, so a null result proves that the call wrote it.
        void *exact = &d8, *best = &d8;
        // The returned node is the starting point for iplist_get_smaller_subnets, which is given
        // the same address and length.
        patricia_node_t *start = iplist_get_overlapped(list.get(), &ip, c.cidr, &exact, &best);
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(best, c.best);
        // The array comes from the call and the caller releases it with free(). It is null when
        // nothing was found, and freeing null does nothing.
        void **found = nullptr;
        int n = iplist_get_smaller_subnets(start, &ip, c.cidr, &found);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::vector<void *>(found, found + n), c.smaller);
        EXPECT_EQ(found == nullptr, n == 0);
        free(found);
    }
}

TEST(IplistOverlap, HeadPastTheLengthStillFindsSmallerEntries)
{
    List list = make_list();
    int d24, d28;
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.2.0/24", &d24), 0);
    ASSERT_EQ(iplist_add_string(list.get(), "10.1.2.16/28", &d28), 0);
    struct Case {
        const char *address;
        int cidr;
        std::vector<void *> smaller;
    };
    const Case cases[] = {
        {"10.0.0.0", 8, {&d24, &d28}},
        {"10.1.2.0", 23, {&d24, &d28}},
        {"11.0.0.0", 8, {}},
        {"10.1.3.0", 24, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.cidr));
        qx_ipaddr ip = ip4(c.address);
        void *exact = nullptr, *best = nullptr;
        patricia_node_t *start = iplist_get_overlapped(list.get(), &ip, c.cidr, &exact, &best);
        EXPECT_EQ(exact, nullptr);
        EXPECT_EQ(best, nullptr);
        void **found = nullptr;
        int n = iplist_get_smaller_subnets(start, &ip, c.cidr, &found);
        // Keeps the end of the range from falling before its start if the call reports a negative
        // count.
        EXPECT_EQ(std::vector<void *>(found, found + std::max(n, 0)), c.smaller);
        free(found);
    }
}

TEST(IplistOverlap, ManySmallerEntriesGrowTheArray)
{
    List list = make_list();
    std::vector<int> data(100);
    for (int i = 0; i < 100; i++) {
        std::string text = "10.0." + std::to_string(i) + ".0/24";
        ASSERT_EQ(iplist_add_string(list.get(), text.c_str(), &data[i]), 0);
    }
    qx_ipaddr ip = ip4("10.0.0.0");
    void *exact, *best;
    patricia_node_t *start = iplist_get_overlapped(list.get(), &ip, 16, &exact, &best);
    void **found = nullptr;
    int n = iplist_get_smaller_subnets(start, &ip, 16, &found);
    ASSERT_EQ(n, 100);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(found[i], &data[i]);
    free(found);

    EXPECT_EQ(iplist_get_overlapped(nullptr, &ip, 16, &exact, &best), nullptr);
    EXPECT_EQ(exact, nullptr);
    EXPECT_EQ(best, nullptr);
    // found still holds the pointer released above, so the call has to overwrite it with null
    // without reading or freeing it.
    EXPECT_EQ(iplist_get_smaller_subnets(nullptr, &ip, 16, &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST(IplistWalk, Ipv4FirstThenIpv6InAscendingOrder)
{
    List list = make_list();
    for (const char *text : {"2001:db8::/32", "192.168.0.0/16", "::1", "10.0.0.0/8", "10.0.0.0/16", "fe80::/10"})
        ASSERT_EQ(iplist_add_string(list.get(), text, nullptr), 0) << text;
    EXPECT_EQ(entries(list.get()), (std::vector<std::string>{"10.0.0.0/16", "10.0.0.0/8", "192.168.0.0/16",
                                                             "::1/128", "2001:db8::/32", "fe80::/10"}));
    List empty = make_list();
    EXPECT_EQ(iplist_walk(empty.get(), collect, nullptr), 0);
}

// Randomised cross-check: 100k random prefixes, best match of 100k addresses compared with a
// brute-force answer (the longest of the stored prefixes that contain the address, skipping
// entries the match function rejects), before and after deleting a third of the prefixes.
// Addresses are handled as 128-bit numbers, an IPv4 address in the top 32 bits.
__extension__ typedef unsigned __int128 Bits;

// Length 0 is handled apart because shifting a 128-bit value by 128 is undefined. Length 8 gives a
// mask with the top 8 bits set.
Bits prefix_mask(int len)
{
    return len == 0 ? 0 : ~static_cast<Bits>(0) << (128 - len);
}

struct BitsHash {
    size_t operator()(Bits v) const
    {
        // Both halves go into the hash. For IPv4 the low half is zero, so keys differ only in the
        // high one.
        uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
        return std::hash<uint64_t>()(hi * 0x9e3779b97f4a7c15ull ^ lo);
    }
};

// Writes bytes from the most significant down, which yields network order on any host: byte 0 is v
// shifted right by 120, byte 3 by 96. IPv4 uses the top four bytes.
qx_ipaddr from_bits(int family, Bits v)
{
    qx_ipaddr ip{};
    ip.family = family;
    uint8_t *bytes = family == AF_INET ? reinterpret_cast<uint8_t *>(&ip.addr.ip) : ip.addr.ip6;
    int n = family == AF_INET ? 4 : 16;
    for (int i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(v >> (120 - 8 * i));
    return ip;
}

// The answer by probing every length from the longest down.
struct Oracle {
    int width;
    // One map for each length from 0 to width, hence w + 1 maps, keyed by the masked address.
    std::vector<std::unordered_map<Bits, void *, BitsHash>> by_length;
    explicit Oracle(int w) : width(w), by_length(w + 1) {}
    void *best(Bits addr) const
    {
        for (int len = width; len >= 0; len--) {
            auto it = by_length[len].find(addr & prefix_mask(len));
            // A marked entry does not stop the search, which copies what skip_marked makes the
            // list do.
            if (it != by_length[len].end() && it->second != &skip_me)
                return it->second;
        }
        return nullptr;
    }
};

struct StoredPrefix {
    Bits key;
    int len;
    void *data;
};

// A second, independent answer: a linear scan over every stored prefix.
void *linear_best(const std::vector<StoredPrefix> &stored, Bits addr)
{
    int best_len = -1;
    void *best = nullptr;
    for (const StoredPrefix &p : stored) {
        // Checking the length first saves the mask work. Equal lengths can be skipped because two
        // different prefixes of one length cannot both contain the same address.
        if (p.data == &skip_me || p.len <= best_len)
            continue;
        if ((addr & prefix_mask(p.len)) == p.key) {
            best_len = p.len;
            best = p.data;
        }
    }
    return best;
}

// Feeds the same random prefixes to the list, the per-length maps and a plain vector, then
// requires equal answers. The three have to change together: an add or delete that reached only
// one of them would make later comparisons fail for the wrong reason.
void random_cross_check(int family, unsigned seed)
{
    const int width = family == AF_INET ? 32 : 128;
    const Bits family_mask = prefix_mask(width);
    std::mt19937_64 rng(seed);
    auto random_bits = [&]() { return ((static_cast<Bits>(rng()) << 64) | rng()) & family_mask; };
    // No free function, because the data values made below are invented addresses that must not be
    // dereferenced or released.
    List list = make_list(nullptr, skip_marked);
    Oracle oracle(width);
    std::vector<StoredPrefix> stored;

    // Addresses near a few bases, so that prefixes nest deeply and lookups often hit.
    std::vector<Bits> bases;
    for (int i = 0; i < 8; i++)
        bases.push_back(random_bits());
    auto random_address = [&]() {
        // Keeps between none and all of the leading bits of a base and fills the rest at random,
        // so addresses share prefixes of widely varying length.
        int keep = static_cast<int>(rng() % (width + 1));
        Bits mask = prefix_mask(keep);
        return (bases[rng() % bases.size()] & mask) | (random_bits() & ~mask);
    };

    for (int i = 0; i < 100000; i++) {
        int len = static_cast<int>(rng() % (width + 1));
        if (family == AF_INET && len < 8)
            len += 8;  // keep short IPv4 prefixes rare, or a few would cover everything
        Bits addr = random_address();
        Bits key = addr & prefix_mask(len);
        // Tagged pointers stand for data; one in eight is skipped by the match function.
        void *data = (i % 8 == 0) ? static_cast<void *>(&skip_me)
                                  : reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + i * 8));
        qx_ipaddr ip = from_bits(family, addr);
        int rc = iplist_add_cidr(list.get(), &ip, len, data);
        // Random keys can repeat. The list must then refuse the add and keep the first data, which
        // is why the maps and the vector are updated only for new keys.
        bool present = oracle.by_length[len].count(key) != 0;
        ASSERT_EQ(rc, present ? IPLIST_ERR_EXIST : IPLIST_SUCCESS);
        if (!present) {
            oracle.by_length[len][key] = data;
            stored.push_back({key, len, data});
        }
    }

    // Captures by reference, so the second run sees the reduced list, maps and vector. A failed
    // ASSERT leaves only this lambda, not the function around it.
    auto check_lookups = [&]() {
        for (int i = 0; i < 100000; i++) {
            Bits addr = random_address();
            qx_ipaddr ip = from_bits(family, addr);
            void *expected = oracle.best(addr);
            ASSERT_EQ(iplist_find_data(list.get(), &ip), expected) << "lookup " << i << " " << ip_text(ip);
            ASSERT_EQ(iplist_find(list.get(), &ip), expected != nullptr ? 0 : 1);
            // The linear scan goes through the stored prefixes one by one, so it checks just one
            // lookup in a thousand, 100 per run.
            if (i % 1000 == 0) {
                ASSERT_EQ(linear_best(stored, addr), expected);
            }
        }
    };
    check_lookups();

    // Delete a third of the prefixes and check again.
    std::vector<StoredPrefix> kept;
    // Each entry is either removed from both list and map or copied to kept, which becomes the new
    // stored before the second check.
    for (const StoredPrefix &p : stored) {
        if (rng() % 3 == 0) {
            qx_ipaddr ip = from_bits(family, p.key);
            ASSERT_EQ(iplist_delete_cidr(list.get(), &ip, p.len), 0);
            oracle.by_length[p.len].erase(p.key);
        } else {
            kept.push_back(p);
        }
    }
    stored.swap(kept);
    check_lookups();
    int walked = iplist_walk(list.get(), [](prefix_t *, void *, void *) {}, nullptr);
    EXPECT_EQ(walked, static_cast<int>(stored.size()));
    // An exact lookup ignores the match function, so marked entries have to be found here too.
    for (const StoredPrefix &p : stored) {
        qx_ipaddr ip = from_bits(family, p.key);
        ASSERT_EQ(iplist_find_exact_data(list.get(), &ip, p.len), p.data);
    }
}

TEST(IplistCrossCheck, RandomIpv4BestMatchAgreesWithBruteForce)
{
    random_cross_check(AF_INET, 20240601);
}

TEST(IplistCrossCheck, RandomIpv6BestMatchAgreesWithBruteForce)
{
    random_cross_check(AF_INET6, 20240602);
}

}  // namespace
