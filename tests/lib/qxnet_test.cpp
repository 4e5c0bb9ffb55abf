// Tests of the address values, netmask lengths, deadlines, connect helpers, thread placement and
// interface addresses. Interfaces and unreachable hosts are exercised in a network namespace the
// test makes; everything else talks to 127.0.0.1 only.
#include "qxnet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "debug_stderr.h"
#include "netns.h"
#include "sockets.h"
#include "qxtest.h"

namespace {

// The record is cleared before the call, so any byte the parser leaves alone is zero and not
// indeterminate. A text that fails to parse is a non-fatal failure naming the text; the caller
// still gets the record and carries on with it.
qx_ipaddr parse(const char *text)
{
    qx_ipaddr ip;
    std::memset(&ip, 0, sizeof(ip));
    EXPECT_EQ(qxnet_aton(text, &ip), 0) << text;
    return ip;
}

// The text from qxnet_ntoa belongs to the caller and is released with free, so it is copied into a
// string first. A null result, as for an address of another family, becomes "(null)", because a
// std::string cannot be built from a null pointer.
std::string text_of(const qx_ipaddr &ip)
{
    char *t = qxnet_ntoa(&ip);
    if (t == nullptr)
        return "(null)";
    std::string s(t);
    std::free(t);
    return s;
}

// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    // Owned by the object and closed in the destructor; -1 means there is nothing to close.
    int fd = -1;
    int port = 0;
    // The backlog is a parameter because one test needs an accept queue that fills after a few
    // connections, while the others want pending connections to fit.
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sin is still 0 from the memset, which asks the kernel to choose a free one.
        bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        listen(fd, backlog);
        socklen_t len = sizeof(sin);
        // Reads back the port the kernel chose. If the socket could not be opened, this call fails
        // too, sin keeps port 0 and so does the object, which a test can check before connecting.
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would hold the same descriptor and close it a second time, possibly after the number
    // had been given to another file.
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    return qxtest::free_port();
}

// Returns -1 when the socket has no peer. A real port is in 0 to 65535, so a comparison with a
// listener's port then fails.
int peer_port(int sock)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&sin), &len) != 0)
        return -1;
    return ntohs(sin.sin_port);
}

// Waits (without a time limit) until sock has the given poll events.
void wait_for(int sock, short events)
{
    struct pollfd pfd = {sock, events, 0};
    // Repeats only when a signal interrupted the wait; other errors end the loop. Error and
    // hang-up conditions also end it, since poll reports them whether or not they were asked for.
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

// The rows fix what the parser accepts: whitespace after the address is tolerated, whitespace
// before it is not, and brackets, zone names and prefix lengths are refused. A refused text still
// changes the target, which becomes the IPv4 address 255.255.255.255.
TEST(QxnetAton, ParsesTextAndStoresDefaultOnFailure)
{
    struct Case {
        const char *text;
        int rc;
        int family;
        const char *expected;  // qxnet_ntoa of the result
    };
    const Case cases[] = {
        {"192.168.1.1", 0, AF_INET, "192.168.1.1"},
        {"192.168.1.1 ", 0, AF_INET, "192.168.1.1"},
        {"192.168.1.1\t\r\n", 0, AF_INET, "192.168.1.1"},
        {"0.0.0.0", 0, AF_INET, "0.0.0.0"},
        {"::1", 0, AF_INET6, "::1"},
        {"::1  ", 0, AF_INET6, "::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, AF_INET6, "2001:db8::1"},
        {"2001:DB8::A", 0, AF_INET6, "2001:db8::a"},
        {"1:0:0:1:0:0:0:1", 0, AF_INET6, "1:0:0:1::1"},
        {"::ffff:192.168.1.1", 0, AF_INET6, "::ffff:192.168.1.1"},
        {" 192.168.1.1", -1, AF_INET, "255.255.255.255"},
        {"", -1, AF_INET, "255.255.255.255"},
        {"   ", -1, AF_INET, "255.255.255.255"},
        {"[::1]", -1, AF_INET, "255.255.255.255"},
        {"fe80::1%eth0", -1, AF_INET, "255.255.255.255"},
        {"10.0.0.0/8", -1, AF_INET, "255.255.255.255"},
        {"2001:db8::/32", -1, AF_INET, "255.255.255.255"},
        {"256.1.1.1", -1, AF_INET, "255.255.255.255"},
        {"1.2.3", -1, AF_INET, "255.255.255.255"},
        {"1.2.3.4.5", -1, AF_INET, "255.255.255.255"},
        {"host.example", -1, AF_INET, "255.255.255.255"},
        {"1.2.3.4 x", -1, AF_INET, "255.255.255.255"},
    };
    for (const Case &c : cases) {
        qx_ipaddr ip;
        // The target starts as an IPv6 record filled with 0x11, so a field that the call failed to
        // write would show up in the family or text checks, for successes and failures alike.
        ip.family = AF_INET6;
        std::memset(ip.addr.ip6, 0x11, sizeof(ip.addr.ip6));
        EXPECT_EQ(qxnet_aton(c.text, &ip), c.rc) << "'" << c.text << "'";
        EXPECT_EQ(ip.family, c.family) << "'" << c.text << "'";
        EXPECT_EQ(text_of(ip), c.expected) << "'" << c.text << "'";
        EXPECT_EQ(qxnet_isdefaultip(&ip), c.rc == 0 ? 0 : 1) << "'" << c.text << "'";
    }
}

// The target first holds a valid address, so the check proves that a null text overwrites it with
// the default and does not just return -1. A null target gives -1 even though the text is valid.
TEST(QxnetAton, NullArguments)
{
    qx_ipaddr ip = parse("10.0.0.1");
    EXPECT_EQ(qxnet_aton(nullptr, &ip), -1);
    EXPECT_EQ(qxnet_isdefaultip(&ip), 1);
    EXPECT_EQ(qxnet_aton("10.0.0.1", nullptr), -1);
}

// The return value is the pointer passed in, for good and bad text alike, so it says nothing about
// success. A caller has to ask qxnet_isdefaultip afterwards, as the last check does.
TEST(QxnetAton, AddrReturnsItsTargetWhateverTheResult)
{
    qx_ipaddr ip;
    EXPECT_EQ(qxnet_addr("10.9.8.7", &ip), &ip);
    EXPECT_EQ(text_of(ip), "10.9.8.7");
    EXPECT_EQ(qxnet_addr("bogus", &ip), &ip);
    EXPECT_EQ(qxnet_isdefaultip(&ip), 1);
}

// The texts are already in the shortest form the formatter produces, since the round trip compares
// them character by character. Each goes through the allocating call, the buffer call and the call
// that returns a length, and the written text is parsed again and compared.
TEST(QxnetText, NtoaAndNtopRoundTrip)
{
    const char *texts[] = {"127.0.0.1", "255.255.255.255", "::", "::1", "fe80::1:2",
                           "2001:db8:0:1::", "::ffff:10.1.2.3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
    for (const char *t : texts) {
        qx_ipaddr ip = parse(t);
        EXPECT_EQ(text_of(ip), t);
        char buf[QXNET_IPV6_TEXT_SIZE];
        ASSERT_EQ(qxnet_ntop(&ip, buf, sizeof(buf)), buf) << t;
        EXPECT_STREQ(buf, t);
        // The length leaves out the terminator, so a buffer of exactly that many bytes is one too
        // small and gives 0.
        EXPECT_EQ(qxnet_ntop_length(&ip, buf, sizeof(buf)), std::strlen(t)) << t;
        // Too small by one: no text, for either family.
        EXPECT_EQ(qxnet_ntop_length(&ip, buf, std::strlen(t)), 0u) << t;
        qx_ipaddr back;
        EXPECT_EQ(qxnet_aton(buf, &back), 0);
        EXPECT_EQ(qxnet_compare(&ip, &back), 0) << t;
    }
}

// IPv4 text is the C library's, byte for byte, for every value of each byte and in every buffer
// size around its length (too small: null and ENOSPC, the buffer's first byte untouched).
TEST(QxnetText, Ipv4TextIsTheLibrarysForEveryByteAndBufferSize)
{
    // One byte position at a time runs through 0 to 255 while the other three keep their base
    // values: 256 values, 4 positions and 3 buffer sizes make 3072 calls of each function.
    for (unsigned value = 0; value < 256; value++) {
        for (int at = 0; at < 4; at++) {
            // The base bytes have two, one, three and one digits, so numbers of different widths
            // stand next to the byte being varied.
            unsigned char bytes[4] = {10, 0, 200, 7};
            bytes[at] = static_cast<unsigned char>(value);
            qx_ipaddr ip;
            std::memset(&ip, 0, sizeof(ip));
            ip.family = AF_INET;
            std::memcpy(&ip.addr.ip, bytes, 4);
            char want[INET_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET, bytes, want, sizeof(want)), nullptr);
            size_t length = std::strlen(want);
            for (size_t size = length - 1; size <= length + 1; size++) {
                char got[QXNET_IPV4_TEXT_SIZE + 2];
                // The marker byte shows whether a failed call touched the buffer, and, for the
                // second buffer, whether a successful one wrote past the terminator.
                std::memset(got, 'z', sizeof(got));
                errno = 0;
                char *result = qxnet_ntop(&ip, got, size);
                char counted[QXNET_IPV4_TEXT_SIZE + 2];
                std::memset(counted, 'z', sizeof(counted));
                // Saved here because errno is cleared again before the second call, which has to
                // be shown to set ENOSPC by itself.
                const int ntop_errno = errno;
                errno = 0;
                const size_t counted_length = qxnet_ntop_length(&ip, counted, size);
                if (size <= length) {
                    EXPECT_EQ(result, nullptr) << want << " in " << size;
                    EXPECT_EQ(ntop_errno, ENOSPC);
                    EXPECT_EQ(got[0], 'z');
                    EXPECT_EQ(counted_length, 0u) << want << " in " << size;
                    EXPECT_EQ(errno, ENOSPC);
                    EXPECT_EQ(counted[0], 'z');
                } else {
                    ASSERT_EQ(result, got) << want;
                    EXPECT_STREQ(got, want);
                    EXPECT_EQ(counted_length, length) << want;
                    EXPECT_STREQ(counted, want);
                    // Nothing past the terminator is touched.
                    for (size_t i = length + 1; i < sizeof(counted); i++)
                        EXPECT_EQ(counted[i], 'z') << want << " at " << i;
                }
            }
        }
    }
}

// The pointer-returning calls signal failure with null and the length-returning call with 0. Three
// causes are tried: a family that is neither IPv4 nor IPv6, a null pointer for the address or
// buffer, and a buffer without room for the terminator.
TEST(QxnetText, FailuresGiveNull)
{
    qx_ipaddr other;
    std::memset(&other, 0, sizeof(other));
    other.family = AF_UNIX;
    char buf[64];
    EXPECT_EQ(qxnet_ntoa(&other), nullptr);
    EXPECT_EQ(qxnet_ntoa(nullptr), nullptr);
    EXPECT_EQ(qxnet_ntop(&other, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(qxnet_ntohost(&other, buf, sizeof(buf)), nullptr);

    qx_ipaddr v4 = parse("192.168.100.200");
    EXPECT_EQ(qxnet_ntop(&v4, buf, 15), nullptr);  // needs 16 with the terminator
    EXPECT_EQ(qxnet_ntop(&v4, buf, 16), buf);
    EXPECT_EQ(qxnet_ntop(&v4, nullptr, 16), nullptr);
    EXPECT_EQ(qxnet_ntop_length(&other, buf, sizeof(buf)), 0u);
    EXPECT_EQ(qxnet_ntop_length(nullptr, buf, sizeof(buf)), 0u);
    EXPECT_EQ(qxnet_ntop_length(&v4, nullptr, 16), 0u);
}

TEST(QxnetText, NtohostBracketsIpv6)
{
    struct Case {
        const char *address;
        size_t size;
        const char *expected;  // nullptr: the call fails
    };
    const Case cases[] = {
        {"::1", 64, "[::1]"},
        {"::1", 6, "[::1]"},  // exactly "[::1]" and its terminator
        {"::1", 5, nullptr},
        {"::1", 2, nullptr},
        {"2001:db8::8", 64, "[2001:db8::8]"},
        {"10.1.2.3", 64, "10.1.2.3"},
        {"10.1.2.3", 9, "10.1.2.3"},
        {"10.1.2.3", 8, nullptr},
    };
    for (const Case &c : cases) {
        qx_ipaddr ip = parse(c.address);
        char buf[64];
        std::memset(buf, 'x', sizeof(buf));
        // The size passed is often smaller than the real 64-byte array, so an overrun would land
        // in bytes the test owns and can inspect. After a failure the bytes inside the given size
        // may hold anything; they are not checked.
        char *got = qxnet_ntohost(&ip, buf, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.address << " size " << c.size;
        } else {
            ASSERT_EQ(got, buf) << c.address << " size " << c.size;
            EXPECT_STREQ(buf, c.expected);
        }
        // Nothing is written past the buffer the caller gave.
        for (size_t i = c.size; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 'x') << c.address << " size " << c.size;
    }
}

// The result is 0 for equal and 1 for different and carries no order, so it cannot be used for
// sorting.
TEST(QxnetCompare, IsEqualityOfFamilyAndBytes)
{
    qx_ipaddr v4 = parse("1.2.3.4");
    // An IPv6 address whose first bytes agree with the IPv4 one.
    qx_ipaddr v6 = parse("102:304::");
    qx_ipaddr other1, other2;
    std::memset(&other1, 0, sizeof(other1));
    std::memset(&other2, 0xff, sizeof(other2));
    // Two records of some other family compare equal although one holds zeros and the other 0xff
    // bytes: with such a family the address bytes are not looked at.
    other1.family = other2.family = AF_UNIX;
    struct Case {
        qx_ipaddr a, b;
        int expected;
    };
    const Case cases[] = {
        {v4, parse("1.2.3.4"), 0},
        {v4, parse("1.2.3.5"), 1},
        {v4, v6, 1},
        {v6, parse("102:304::"), 0},
        {v6, parse("102:304::1"), 1},
        {parse("::1"), parse("::1"), 0},
        {other1, other2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxnet_compare(&c.a, &c.b), c.expected) << text_of(c.a) << " vs " << text_of(c.b);
    // A missing second address counts as different.
    EXPECT_EQ(qxnet_compare(&v4, nullptr), 1);
}

// Bytes 4 to 15 of the address field are changed while the first four stay. Code that fills in an
// IPv4 address therefore need not clear the rest for comparisons to work.
TEST(QxnetCompare, Ipv4IgnoresTheUnusedBytes)
{
    qx_ipaddr a = parse("1.2.3.4");
    qx_ipaddr b = a;
    std::memset(b.addr.ip6 + 4, 0x5a, 12);
    EXPECT_EQ(qxnet_compare(&a, &b), 0);
}

TEST(QxnetFallinRange, NetworkMembership)
{
    struct Case {
        const char *ip, *network, *mask;
        int expected;
    };
    // Address, network and mask must share a family: an IPv4 address with the all-zero IPv6
    // network and mask is outside, though the IPv4 form of the same row is inside. The last two
    // rows clear just the lowest bit: 5 becomes 4 and matches, 6 stays 6 and does not.
    const Case cases[] = {
        {"10.1.2.3", "10.1.0.0", "255.255.0.0", 0},
        {"10.1.2.3", "10.1.0.0", "ffff:ffff::", 1},
        {"10.2.2.3", "10.1.0.0", "255.255.0.0", 1},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255", 0},
        {"10.1.2.4", "10.1.2.3", "255.255.255.255", 1},
        {"10.1.2.3", "0.0.0.0", "0.0.0.0", 0},
        {"10.1.2.3", "::", "::", 1},
        {"2001:db8:1::5", "2001:db8::", "ffff:ffff::", 0},
        {"2001:db9::5", "2001:db8::", "ffff:ffff::", 1},
        {"2001:db8::5", "2001:db8::", "255.255.0.0", 1},
        {"2001:db8::5", "2001:db8::4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0},
        {"2001:db8::6", "2001:db8::4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 1},
    };
    for (const Case &c : cases) {
        qx_ipaddr ip = parse(c.ip), net = parse(c.network), mask = parse(c.mask);
        EXPECT_EQ(qxnet_fallin_range(&ip, &net, &mask), c.expected) << c.ip << " in " << c.network << "/" << c.mask;
    }
    qx_ipaddr other;
    std::memset(&other, 0, sizeof(other));
    other.family = AF_UNIX;
    // With all three records of another family the answer is 0, the same value as for an address
    // inside the range.
    EXPECT_EQ(qxnet_fallin_range(&other, &other, &other), 0);
}

TEST(QxnetHashInput, Ipv4WordAndIpv6LastByte)
{
    qx_ipaddr v4 = parse("10.1.2.3");
    uint32_t word;
    std::memcpy(&word, &v4.addr.ip, 4);
    EXPECT_EQ(qxnet_hash_input(&v4), static_cast<int>(word));
    // Callers take the low byte: the first octet on a little-endian machine.
    if (htonl(1) != 1) {
        EXPECT_EQ(qxnet_hash_input(&v4) & 0xff, 10);
    }
    struct Case {
        const char *address;
        int expected;
    };
    // Each expected value is twice the last byte of the address: 1 gives 2, 0xff is 255 and gives
    // 510, 0x80 is 128 and gives 256. The last row also has non-zero leading bytes, which do not
    // affect the result.
    const Case cases[] = {{"::", 0}, {"::1", 2}, {"::ff", 510}, {"2001:db8::80", 256}};
    for (const Case &c : cases) {
        qx_ipaddr ip = parse(c.address);
        EXPECT_EQ(qxnet_hash_input(&ip), c.expected) << c.address;
    }
}

// The record starts as IPv6, so the family check proves that marking an address as missing also
// switches it to IPv4. A null pointer is accepted and ignored.
TEST(QxnetDefaultIp, MarksTheMissingAddress)
{
    qx_ipaddr ip = parse("::1");
    qxnet_defaultip(&ip);
    EXPECT_EQ(ip.family, AF_INET);
    EXPECT_EQ(text_of(ip), "255.255.255.255");
    qxnet_defaultip(nullptr);

    struct Case {
        const char *address;
        int expected;
    };
    // Only the IPv4 form of all ones is the mark; the IPv6 all-ones address and the IPv4-mapped
    // one are ordinary addresses. The first row parses successfully and still counts as missing,
    // so qxnet_isdefaultip cannot tell that text from a failed parse.
    const Case cases[] = {{"255.255.255.255", 1},
                          {"255.255.255.254", 0},
                          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
                          {"::ffff:255.255.255.255", 0}};
    for (const Case &c : cases) {
        qx_ipaddr a = parse(c.address);
        EXPECT_EQ(qxnet_isdefaultip(&a), c.expected) << c.address;
    }
    // A null pointer is not reported as the default address, so a caller that may hold null has to
    // test for it separately.
    EXPECT_EQ(qxnet_isdefaultip(nullptr), 0);
}

// The mask is cleared before each call, so both its family and its bytes must come from the call.
// An address of another family gets the IPv6 mask, not an error.
TEST(QxnetSingleIpSubnet, AllOnesMaskOfTheFamily)
{
    qx_ipaddr other;
    std::memset(&other, 0, sizeof(other));
    other.family = AF_UNIX;
    struct Case {
        qx_ipaddr ip;
        const char *expected;
    };
    const Case cases[] = {
        {parse("10.1.2.3"), "255.255.255.255"},
        {parse("2001:db8::1"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {other, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        qx_ipaddr mask;
        std::memset(&mask, 0, sizeof(mask));
        qxnet_singleip_subnet(&c.ip, &mask);
        EXPECT_EQ(text_of(mask), c.expected);
    }
}

TEST(QxnetNetmask, PrefixLengths)
{
    struct Case {
        const char *mask;
        int expected;
    };
    const Case cases[] = {
        {"255.255.255.0", 24},
        {"255.255.255.255", 32},
        {"255.255.255.128", 25},
        {"255.255.254.0", 23},
        {"255.192.0.0", 10},
        {"128.0.0.0", 1},
        {"0.0.0.0", 0},
        {"255.0.255.0", 8},  // the parts after the end of the run are not read
        {"255.255.250.0", -1},
        {"255.255.255.255.255", -1},
        {"255.1.0.0", -1},
        {"ffff:ffff:ffff:ff00::", 56},
        {"ffff:ffe0::", 27},
        {"FFFF:FFE0::", 27},
        {"ffff:1::", -1},
        {"ff:ff::", 16},
        {"ffff:fffc::", 30},
        {"ffff:ff80::", 25},
        {"::", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127},
        {"ffff:ffff:: x", 32},
        {"fffg::", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxnet_netmask_to_cidr(c.mask), c.expected) << c.mask;
    // Null means different things here: the general function answers 32, a single IPv4 host, while
    // the two family-specific ones answer -1. Replacing one with another changes what a missing
    // mask does.
    EXPECT_EQ(qxnet_netmask_to_cidr(nullptr), 32);
    EXPECT_EQ(qxnet_ipv4_netmask_to_cidr(nullptr), -1);
    EXPECT_EQ(qxnet_ipv6_netmask_to_cidr(nullptr), -1);
    EXPECT_EQ(qxnet_ipv4_netmask_to_cidr("255.255.0.0"), 16);
    EXPECT_EQ(qxnet_ipv6_netmask_to_cidr("ffff::"), 16);
}

// The deadline is the monotonic time now plus both offsets, and the milliseconds may exceed a
// second or be negative: 2 seconds and -500 milliseconds give 1.5 seconds.
TEST(QxnetTimespec, MonotonicDeadline)
{
    struct Case {
        long seconds, msecs;
        long long offset_ns;
    };
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 5000000000LL},
        {3600, 0, 3600000000000LL},
        {0, 1500, 1500000000LL},
        {1, 999, 1999000000LL},
        {2, -500, 1500000000LL},
    };
    // Flattens a time to nanoseconds in 64 bits, so two times can be compared and offset with
    // plain arithmetic.
    auto ns = [](const struct timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    for (const Case &c : cases) {
        struct timespec before, after, deadline;
        // The clock is read on both sides of the call, so its own reading lies between the two.
        // The deadline must then lie between before plus offset and after plus offset, and the
        // test needs no tolerance for a slow machine.
        clock_gettime(CLOCK_MONOTONIC, &before);
        qxtimespec(&deadline, c.seconds, c.msecs);
        clock_gettime(CLOCK_MONOTONIC, &after);
        // Timed waits refuse a nanosecond part outside 0 to 999999999, so 1500 milliseconds must
        // carry into the seconds and a negative part must borrow from them.
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
        EXPECT_GE(ns(deadline), ns(before) + c.offset_ns) << c.seconds << "s " << c.msecs << "ms";
        EXPECT_LE(ns(deadline), ns(after) + c.offset_ns) << c.seconds << "s " << c.msecs << "ms";
    }
}

// A waiter with a monotonic deadline an hour ahead must wait for the signal. Were the condition
// on the wall clock, that deadline would lie decades in the past and the wait would end at once.
TEST(QxnetCondThread, TimedWaitUsesTheMonotonicClock)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    // Checked before the thread exists, because a fatal assertion returns from the test and
    // destroying a thread that has not been joined ends the process.
    ASSERT_EQ(qxcond_init(&cond), 0);
    // The mutex guards these three variables while the waiter runs; wait_rc is read without it
    // only after the join.
    bool waiting = false;
    bool signalled = false;
    int wait_rc = -1;

    std::thread waiter([&] {
        struct timespec deadline;
        qxtimespec(&deadline, 3600, 0);
        pthread_mutex_lock(&mutex);
        waiting = true;
        wait_rc = 0;
        // The loop absorbs spurious wakeups, which return 0 with signalled still false. It ends on
        // the signal or on the first non-zero result, which is ETIMEDOUT if the deadline passes.
        while (!signalled && wait_rc == 0)
            wait_rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
        pthread_mutex_unlock(&mutex);
    });
    // The loop is left with the mutex still held, and it is unlocked only after the flag is set
    // and the signal sent. Unlocking before the flag is set would let the waiter run in between
    // and break the reasoning below.
    for (;;) {
        pthread_mutex_lock(&mutex);
        if (waiting)
            break;
        pthread_mutex_unlock(&mutex);
        std::this_thread::yield();
    }
    // The waiter released the mutex only by entering the wait (or by leaving it on a timeout).
    signalled = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    waiter.join();
    EXPECT_EQ(wait_rc, 0) << "the timed wait ended without the signal";
    pthread_cond_destroy(&cond);
    EXPECT_EQ(qxcond_init(nullptr), EINVAL);
}

// Descriptor counts are compared around each call: a successful connect adds exactly one, the
// returned socket, and a failed one adds none.
TEST(QxnetConnect, LocalListenerAndClosedPort)
{
    Listener listener;
    ASSERT_GT(listener.port, 0);
    int before = qxtest::open_fd_count();
    int sock = qxconnect("127.0.0.1", listener.port, 2);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(peer_port(sock), listener.port);
    // The returned socket stays nonblocking even though qxconnect has waited for the connection,
    // so callers must be ready for reads and writes that would block.
    EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(qxtest::open_fd_count(), before + 1);
    close(sock);

    int port = closed_port();
    struct Case {
        const char *host;
        int port;
    };
    const Case failing[] = {{"127.0.0.1", port}, {"::1", port}};
    for (const Case &c : failing) {
        // The count is taken afresh for each row, so something left open by one row is not blamed
        // on the next.
        before = qxtest::open_fd_count();
        EXPECT_EQ(qxconnect(c.host, c.port, 2), -1) << c.host;
        EXPECT_EQ(qxtest::open_fd_count(), before) << c.host;
        EXPECT_EQ(qxconnect_nb(c.host, c.port), -1) << c.host;
        EXPECT_EQ(qxtest::open_fd_count(), before) << c.host;
    }
}

// A connect the listener cannot take yet (its accept queue is full) stays in progress: the
// nonblocking helpers report it, and qxconnect gives up on it without leaving the socket open.
TEST(QxnetConnect, StillConnectingIsReportedAndClosed)
{
    // Even with a backlog of 0 the kernel may queue a connection or so, which is why the loop
    // below tries several times and does not expect the first attempt to stall.
    Listener listener(0);
    std::vector<int> open_socks;
    int pending = -1;
    // Nobody accepts on this listener, so finished connections pile up in its queue until one
    // cannot complete. Eight attempts bound the loop; the assertion after it reports a queue that
    // never filled.
    for (int i = 0; i < 8 && pending < 0; i++) {
        int s = qxconnect_nb("127.0.0.1", listener.port);
        ASSERT_GE(s, 0);
        // A wait of 0 only asks for the present state, and -2 means the connection is still being
        // made. Finished sockets are remembered so that they can be closed at the end.
        if (qxconnect_checkstatus(s, 0) == -2)
            pending = s;
        else
            open_socks.push_back(s);
    }
    ASSERT_GE(pending, 0) << "the listener's queue never filled";
    int before = qxtest::open_fd_count();
    // The queue is still full and the time limit is 0, so this connect cannot finish. The
    // unchanged descriptor count shows that the unfinished socket was closed before -1 was
    // returned.
    EXPECT_EQ(qxconnect("127.0.0.1", listener.port, 0), -1);
    EXPECT_EQ(qxtest::open_fd_count(), before);

    // The pending state is reported on the debug log; a debug record whose file cannot be
    // opened shows the line on standard error.
    {
        qxtest::DebugToStderr debug;
        ASSERT_TRUE(debug.ready());
        qxtest::StderrCapture cap;
        EXPECT_EQ(qxconnect_checkstatus(pending, 0), -2);
        // The whole captured text is compared, so an additional line or a different prefix would
        // fail as well.
        EXPECT_EQ(cap.text(), "qxconnect_checkstatus is connecting\n");
    }
    close(pending);
    for (int s : open_socks)
        close(s);
}

// Data waiting to be read does not count against a connection, while a peer that has closed does:
// the first two rows give 0 and the last gives -1, although the socket is readable in the last
// two.
TEST(QxnetConnect, CheckStatusOfConnectedSockets)
{
    struct Case {
        const char *name;
        const char *peer_sends;  // nullptr: the peer closes
        int expected;
    };
    const Case cases[] = {
        {"idle peer", "", 0},
        {"peer sent data", "x", 0},
        {"peer closed", nullptr, -1},
    };
    Listener listener;
    for (const Case &c : cases) {
        int sock = qxconnect("127.0.0.1", listener.port, 2);
        ASSERT_GE(sock, 0) << c.name;
        // Connections are made and accepted one at a time, so the accepted descriptor is the other
        // end of sock.
        int peer = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0) << c.name;
        if (c.peer_sends == nullptr) {
            close(peer);
            // Marks the descriptor as already closed, so the end of the loop does not close the
            // same number again.
            peer = -1;
            // The peer's close has to reach this socket first. Without the wait the status check
            // could run earlier, see a healthy connection and return 0. The row that sends data
            // waits for the same reason.
            wait_for(sock, POLLIN);
        } else if (c.peer_sends[0] != '\0') {
            ASSERT_EQ(send(peer, c.peer_sends, std::strlen(c.peer_sends), 0), 1);
            wait_for(sock, POLLIN);
        }
        EXPECT_EQ(qxconnect_checkstatus(sock, 1000), c.expected) << c.name;
        close(sock);
        if (peer >= 0)
            close(peer);
    }
    EXPECT_EQ(qxconnect_checkstatus(-1, 0), -1);
}

// Entries that refuse are skipped, whichever entry the random start picks; the list stays the
// caller's and nothing is left open when every entry refuses.
TEST(QxnetConnect, AddressListWalk)
{
    Listener listener;
    int refused = closed_port();
    // The returned entry points at the address the caller passed in, so that address has to stay
    // in place for as long as the entry is used.
    auto entry = [](struct sockaddr_in *sin, int port, int family) {
        struct addrinfo ai;
        std::memset(&ai, 0, sizeof(ai));
        std::memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ai.ai_family = family;
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_protocol = IPPROTO_TCP;
        ai.ai_addr = reinterpret_cast<struct sockaddr *>(sin);
        ai.ai_addrlen = sizeof(*sin);
        return ai;
    };
    struct Case {
        const char *name;
        std::vector<int> ports;  // 0: an entry whose socket cannot be opened
        bool connects;
    };
    const Case cases[] = {
        {"single refusing entry", {refused}, false},
        {"every entry refuses", {refused, refused, refused}, false},
        {"listener last", {refused, refused, listener.port}, true},
        {"listener first", {listener.port, refused}, true},
        {"listener only", {listener.port}, true},
        {"no socket for the entry", {0}, false},
    };
    for (const Case &c : cases) {
        for (unsigned seed = 1; seed <= 6; seed++) {
            // A fixed seed makes each round repeatable, and six seeds per row vary where the walk
            // through the list starts.
            std::srand(seed);
            // Sized in full up front because the list entries keep pointers to its elements;
            // growing it later would move them.
            std::vector<struct sockaddr_in> addrs(c.ports.size());
            std::vector<struct addrinfo> list;
            // Port 0 selects an address family number beyond the known ones, so opening a socket
            // for that entry fails before any connect is tried.
            for (size_t i = 0; i < c.ports.size(); i++)
                list.push_back(entry(&addrs[i], c.ports[i], c.ports[i] == 0 ? AF_MAX + 7 : AF_INET));
            // Linked only once the list is complete, since push_back may move the elements and
            // leave earlier links dangling. Writing i + 1 < size instead of i < size - 1 avoids
            // wrap-around for an empty list.
            for (size_t i = 0; i + 1 < list.size(); i++)
                list[i].ai_next = &list[i + 1];
            int before = qxtest::open_fd_count();
            int sock = qxconnect_addr_nb(list.data());
            if (!c.connects) {
                EXPECT_EQ(sock, -1) << c.name;
                EXPECT_EQ(qxtest::open_fd_count(), before) << c.name;
                continue;
            }
            ASSERT_GE(sock, 0) << c.name << " seed " << seed;
            // The socket may still be connecting when it is returned, so the status check is given
            // up to 2000 milliseconds. The peer is looked at afterwards, as an unfinished
            // connection has none.
            EXPECT_EQ(qxconnect_checkstatus(sock, 2000), 0) << c.name;
            EXPECT_EQ(peer_port(sock), listener.port) << c.name;
            close(sock);
            // Takes the finished connection out of the queue. Three connecting rows with six seeds
            // make 18 connections, more than the backlog of 16 asked for, so leaving them queued
            // could stall the later rounds.
            int peer = accept(listener.fd, nullptr, nullptr);
            if (peer >= 0)
                close(peer);
        }
    }
    EXPECT_EQ(qxconnect_addr_nb(nullptr), -1);
}

// Acceptance in a namespace of the test's own: connects, unreachable and unresolvable hosts.
TEST(QxnetConnect, InNetworkNamespace)
{
    // The body runs in a child, where a failed test assertion would not reach this process.
    // Results are therefore collected in checks and handed back as the child's status, with 0 for
    // success.
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        Listener listener;
        // Taken after the listener is open, so its descriptor is part of the base count.
        int fd_base = qxtest::open_fd_count();

        int sock = qxconnect("127.0.0.1", listener.port, 2);
        checks.expect(sock >= 0, "connect to a local listener");
        if (sock >= 0)
            close(sock);
        checks.expect_eq(qxtest::open_fd_count(), fd_base, "descriptors after closing the socket");

        struct Case {
            const char *what;
            const char *host;
            int port;
        };
        // The second row uses the address of interface d0 inside the namespace, so the refusal
        // comes from an existing address. The last two rows fail before any host is reached: one
        // name does not resolve, and one address lies outside the networks set up here.
        const Case failing[] = {
            {"closed port", "127.0.0.1", closed_port()},
            {"closed port on the veth address", "192.0.2.7", closed_port()},
            {"unresolvable host", "no-such-host.invalid", 80},
            {"unreachable network", "198.51.100.1", 80},
        };
        for (const Case &c : failing) {
            checks.expect_eq(qxconnect(c.host, c.port, 1), -1, c.what);
            checks.expect_eq(qxtest::open_fd_count(), fd_base, std::string("descriptors after ") + c.what);
        }
        return checks.status();
    });
    // Asked before the assertion that the child ran, so a machine that does not allow such a
    // namespace skips the test and does not fail it.
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0) << "see the child's lines above";
}

// Bad arguments are tried first and need no particular interfaces. Lookups that should succeed run
// in a namespace, where the interface names and addresses are known.
TEST(QxnetInterface, Ipv4AddressOfNamedInterface)
{
    struct Case {
        const char *name;
        int err;
    };
    const Case invalid[] = {
        {nullptr, EINVAL},
        {"", EINVAL},
        {"abcdefghijklmnop", EINVAL},  // 16 characters do not fit an interface name
    };
    for (const Case &c : invalid) {
        struct in_addr addr;
        // Cleared before each call, so an EINVAL seen afterwards was set by this call and not left
        // over from the previous row.
        errno = 0;
        EXPECT_EQ(qxif_get_ipv4_addr(c.name, &addr), -1);
        EXPECT_EQ(errno, c.err);
    }
    struct ifreq ifr;
    errno = 0;
    EXPECT_EQ(qxif_get_ifreq("lo", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    int before = qxtest::open_fd_count();
    // A well-formed name that no interface has. The lookup fails, and the unchanged descriptor
    // count shows that this error path leaves nothing open.
    EXPECT_EQ(qxif_get_ifreq("qxnope0", &ifr), -1);
    EXPECT_EQ(qxtest::open_fd_count(), before);

    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        struct in_addr addr;
        char text[INET_ADDRSTRLEN];
        checks.expect_eq(qxif_get_ipv4_addr("d0", &addr), 0, "address of d0");
        checks.expect_eq(std::string(inet_ntop(AF_INET, &addr, text, sizeof(text))), "192.0.2.7", "d0 text");
        checks.expect_eq(qxif_get_ipv4_addr("lo", &addr), 0, "address of lo");
        checks.expect_eq(std::string(inet_ntop(AF_INET, &addr, text, sizeof(text))), "127.0.0.1", "lo text");
        errno = 0;
        checks.expect_eq(qxif_get_ipv4_addr("d1", &addr), -1, "d1 has no address");
        checks.expect_eq(qxif_get_ipv4_addr("nope", &addr), -1, "no such interface");
        errno = 0;
        checks.expect_eq(qxif_get_ipv4_addr("d0", nullptr), -1, "no output pointer");
        checks.expect_eq(errno, EINVAL, "errno for no output pointer");
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0) << "see the child's lines above";
}

TEST(QxnetInterface, ConvertSocketAddress)
{
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.33", &sin.sin_addr);
    struct sockaddr_in6 sin6;
    std::memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::33", &sin6.sin6_addr);
    struct sockaddr_storage unix_like;
    std::memset(&unix_like, 0, sizeof(unix_like));
    unix_like.ss_family = AF_UNIX;

    struct Case {
        const struct sockaddr *sa;
        size_t maxlen;
        int rc;
        const char *text;
    };
    const Case cases[] = {
        {reinterpret_cast<const struct sockaddr *>(&sin), 46, 0, "192.0.2.33"},
        {reinterpret_cast<const struct sockaddr *>(&sin6), 46, 0, "2001:db8::33"},
        {reinterpret_cast<const struct sockaddr *>(&unix_like), 46, 1, nullptr},
        {reinterpret_cast<const struct sockaddr *>(&sin), 5, 1, nullptr},
    };
    for (const Case &c : cases) {
        char text[46] = "";
        EXPECT_EQ(getifip_convertip(c.sa, text, c.maxlen), c.rc);
        // After a failure the content of the buffer is not checked, so callers should not rely on
        // it.
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

namespace {

using Found = std::vector<std::pair<std::string, std::string>>;

// The argument is the Found list to append to. Both strings are copied, so the list stays valid
// whatever happens to the caller's buffers after the callback returns.
int collect(void *arg, const char *name, const char *address)
{
    static_cast<Found *>(arg)->emplace_back(name, address);
    // A non-zero result on purpose: the tests still expect the whole table and a return of 0,
    // which shows that a callback cannot stop the iteration.
    return 1;  // ignored
}

// An IPv6 address table as the kernel writes it, with loopback-named and malformed lines.
const char *const if_inet6_fixture =
    "20010db8000000000000000000000001 02 40 00 80       d0\n"
    "00000000000000000000000000000001 01 80 10 80       lo\n"
    "fe800000000000000000000000000abc 03 40 20 80    lower\n"
    "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n"
    "nointerfacename\n"
    "zz800000000000000000000000000abc 05 40 20 80     bad0\n"
    "fe80 06 40 20 80     short0\n"
    "fe800000000000000000000000000002 07 40 20 80 "
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx long0\n"
    "FE800000000000000000000000000DEF 08 40 20 80     eth1";

// What is left of the table above, in its order. The lines for lo and lower are dropped because
// their names begin with "lo"; the others missing lack a name, have a non-hexadecimal or short
// address, or have an overlong name. The last line counts despite its capital letters and missing
// newline.
const Found fixture_ipv6 = {
    {"d0", "2001:db8::1"},
    {"eth0", "fe80::fc:ff:fe00:1"},
    {"eth1", "fe80::def"},
};

// IPv6 text contains a colon and dotted IPv4 text does not. The filter is needed because the
// enumeration also reports the machine's own IPv4 addresses, which a test outside a namespace
// cannot predict.
Found ipv6_only(const Found &found)
{
    Found out;
    for (const auto &f : found) {
        if (f.second.find(':') != std::string::npos)
            out.push_back(f);
    }
    return out;
}

// Points the enumeration at a fixture for the life of the object.
struct Inet6Fixture {
    // Declared before path, whose initializer uses it, and so destroyed after it.
    qxtest::TempDir dir;
    std::string path = dir.file("if_inet6");
    Inet6Fixture(const std::string &content)
    {
        qxtest::write_file(path, content);
        // Set only after the file has been written. The path is a member, so the text passed here
        // stays valid until the destructor withdraws it.
        getifip_set_if_inet6_path(path.c_str());
    }
    // The setting outlives a single test, so it has to be withdrawn or later tests would be
    // pointed at a file that no longer exists.
    ~Inet6Fixture() { getifip_set_if_inet6_path(nullptr); }
};

}  // namespace

TEST(QxnetInterfaceIterate, Ipv6TableFromFixture)
{
    Inet6Fixture fixture(if_inet6_fixture);
    // The IPv6 result is the same for both values: the table's loopback-named lines are left out
    // even when loopback is allowed. The flag makes a difference for the IPv4 addresses.
    for (int noloopback : {0, 1}) {
        Found found;
        int before = qxtest::open_fd_count();
        EXPECT_EQ(getifip_interface_iterate(collect, &found, noloopback), 0);
        EXPECT_EQ(qxtest::open_fd_count(), before);
        EXPECT_EQ(ipv6_only(found), fixture_ipv6) << "noloopback " << noloopback;
        for (const auto &f : found) {
            if (noloopback) {
                // rfind with position 0 looks only at the start of the name and returns 0 exactly
                // when it begins with "lo".
                EXPECT_NE(f.first.rfind("lo", 0), 0U) << f.first;
            }
        }
    }
    // Without a callback the iteration still succeeds and simply has nobody to report to.
    EXPECT_EQ(getifip_interface_iterate(nullptr, nullptr, 0), 0);
}

// A table that does not exist means no IPv6 addresses, and the call still returns 0. IPv4
// addresses of the machine may be found all the same, so only the IPv6 part has to be empty.
TEST(QxnetInterfaceIterate, MissingTableIsNotAnError)
{
    qxtest::TempDir dir;
    getifip_set_if_inet6_path(dir.file("absent").c_str());
    Found found;
    EXPECT_EQ(getifip_interface_iterate(collect, &found, 0), 0);
    EXPECT_TRUE(ipv6_only(found).empty());
    // The checks above are non-fatal, so this reset is reached even when one of them fails.
    getifip_set_if_inet6_path(nullptr);
}

TEST(QxnetInterfaceIterate, AddressesInNetworkNamespace)
{
    // Set up before the child starts, so the child reads the same fixture; the object outlives it,
    // which keeps the file in place. IPv6 addresses thus come from the fixture and IPv4 addresses
    // from the namespace.
    Inet6Fixture fixture(if_inet6_fixture);
    auto r = qxtest::run_in_netns(qxtest::netns_veth_setup, [] {
        qxtest::ChildChecks checks;
        struct Case {
            int noloopback;
            Found expected;
        };
        // The lists are compared in order: IPv4 addresses first, lo before d0, then the IPv6
        // entries in table order.
        Found with_lo = {{"lo", "127.0.0.1"}, {"d0", "192.0.2.7"}};
        with_lo.insert(with_lo.end(), fixture_ipv6.begin(), fixture_ipv6.end());
        Found without_lo = {{"d0", "192.0.2.7"}};
        without_lo.insert(without_lo.end(), fixture_ipv6.begin(), fixture_ipv6.end());
        const Case cases[] = {{0, with_lo}, {1, without_lo}};
        for (const Case &c : cases) {
            Found found;
            checks.expect_eq(getifip_interface_iterate(collect, &found, c.noloopback), 0, "iterate");
            checks.expect(found == c.expected, "addresses with noloopback " + std::to_string(c.noloopback));
            // Printed for each row, so that a mismatch can be understood from the child's output,
            // as the check itself reports only its label.
            for (const auto &f : found)
                std::fprintf(stderr, "  found %s %s\n", f.first.c_str(), f.second.c_str());
        }
        char list[256];
        checks.expect_eq(getifip_get_ip_list(list, sizeof(list)), 0, "ip list");
        checks.expect_eq(std::string(list), "'192.0.2.7','2001:db8::1','fe80::fc:ff:fe00:1','fe80::def'",
                         "ip list text");
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0) << "see the child's lines above";
}

// The callback's data is a cursor: ptr stands at the terminator and size is the space left from
// there. An address needs its length plus 4 bytes, enough for two quotes, a comma and the
// terminator, and the comma is counted for the first address too.
TEST(QxnetIpList, CallbackFillsQuotedListAndRefusesOverflow)
{
    struct Case {
        int size;
        std::vector<const char *> addresses;
        const char *expected;
        bool overflow_logged;
    };
    // With 22 bytes the first address uses 10 and leaves 12, exactly the 8 + 4 the second needs;
    // it adds 11 with its comma and leaves 1. With 21 bytes only 11 are left, so the second is
    // refused and the list keeps the first one whole.
    const Case cases[] = {
        {64, {"10.0.0.1"}, "'10.0.0.1'", false},
        {64, {"10.0.0.1", "10.0.0.2", "::1"}, "'10.0.0.1','10.0.0.2','::1'", false},
        {12, {"10.0.0.1"}, "'10.0.0.1'", false},  // exactly the address length + 4
        {11, {"10.0.0.1"}, "", true},
        {22, {"10.0.0.1", "10.0.0.2"}, "'10.0.0.1','10.0.0.2'", false},
        {21, {"10.0.0.1", "10.0.0.2"}, "'10.0.0.1'", true},
    };
    for (const Case &c : cases) {
        // Eight bytes more than the callback is told about, so a write past the stated size hits a
        // marker and not foreign memory.
        std::vector<char> buf(static_cast<size_t>(c.size) + 8, 'x');
        // The list must start as an empty string: when the first address is already refused, this
        // terminator is what the expected empty text relies on.
        buf[0] = '\0';
        getifip_get_ip_list_callback_data data;
        data.str = buf.data();
        data.ptr = buf.data();
        data.size = c.size;
        // Begun before the callbacks run, because the message about a refused address is the only
        // sign of it: the callback returns 0 in that case too.
        qxtest::StderrCapture err;
        for (const char *a : c.addresses)
            EXPECT_EQ(getifip_get_ip_list_callback(&data, "eth0", a), 0);
        std::string logged = err.text();
        EXPECT_STREQ(buf.data(), c.expected) << "size " << c.size;
        // Both parts of the cursor must match the text actually stored, also after a refusal, or
        // the next append would start at the wrong place or with the wrong limit.
        EXPECT_EQ(data.ptr, buf.data() + std::strlen(c.expected));
        EXPECT_EQ(data.size, c.size - static_cast<int>(std::strlen(c.expected)));
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'x') << "wrote past the buffer";
        EXPECT_EQ(logged.find("IP list: too many IP addresses, no buffer space for ") != std::string::npos,
                  c.overflow_logged)
            << logged;
    }
}

// A null buffer and a size of 0 are both refused with 1, since there is no room even for the
// terminator of an empty list.
TEST(QxnetIpList, RejectsNoBuffer)
{
    char buf[4];
    EXPECT_EQ(getifip_get_ip_list(nullptr, 10), 1);
    EXPECT_EQ(getifip_get_ip_list(buf, 0), 1);
}

TEST(QxnetCpuinfo, InitDefaults)
{
    qxcpuinfo info;
    // Filled with a non-zero pattern first, so a field that the initializer forgets is not
    // mistaken for a default of 0.
    std::memset(&info, 0x5a, sizeof(info));
    qxcpuinfo_init(&info);
    EXPECT_EQ(info.affinity_all, 1);
    // The set is empty while affinity_all is 1, so the flag and not the set says that all
    // processors are allowed. Code that clears the flag has to fill the set as well.
    EXPECT_EQ(CPU_COUNT(&info.affinity_set), 0);
    EXPECT_EQ(info.priority_set, 0);
    EXPECT_EQ(info.priority, 0);
    EXPECT_EQ(info.scheduler_set, 0);
    EXPECT_EQ(info.scheduler, 0);
    EXPECT_EQ(sizeof(info.affinity_set) * 8, 1024U);
}

// Each row runs on a thread of its own, which applies the record to itself.
TEST(QxnetCpuinfoThread, AppliesToTheCallingThread)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed), 0);
    // Taken from the processors this thread may use, not assumed to be 0, because a container or
    // an affinity mask may exclude that one and pinning to it would fail.
    int first_cpu = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && first_cpu < 0; cpu++) {
        if (CPU_ISSET(cpu, &allowed))
            first_cpu = cpu;
    }
    ASSERT_GE(first_cpu, 0);

    struct Case {
        const char *name;
        int affinity_all, scheduler_set, scheduler, priority_set, priority;
        bool pinned;
        int policy;
    };
    // The scheduler takes effect only with both set flags on, a policy number in range and a
    // priority that is not negative. Rows that break one of these still expect a return of 0 and
    // an unchanged policy, so a setting that was skipped is not reported as an error.
    const Case cases[] = {
        {"defaults leave everything", 1, 0, 0, 0, 0, false, SCHED_OTHER},
        {"affinity to one cpu", 0, 0, 0, 0, 0, true, SCHED_OTHER},
        {"batch with priority 0", 1, 1, 3, 1, 0, false, SCHED_BATCH},
        {"scheduler without priority is not applied", 1, 1, 3, 0, 0, false, SCHED_OTHER},
        {"scheduler not marked set", 1, 0, 3, 1, 0, false, SCHED_OTHER},
        {"scheduler out of range", 1, 1, 7, 1, 0, false, SCHED_OTHER},
        {"negative priority is not applied", 1, 1, 3, 1, -1, false, SCHED_OTHER},
    };
    for (const Case &c : cases) {
        qxcpuinfo info;
        qxcpuinfo_init(&info);
        info.affinity_all = c.affinity_all;
        // Filled in on all rows, also where affinity_all is 1. There the set must be ignored,
        // which shows as the thread keeping as many processors as the test itself has.
        CPU_SET(first_cpu, &info.affinity_set);
        info.scheduler_set = c.scheduler_set;
        info.scheduler = c.scheduler;
        info.priority_set = c.priority_set;
        info.priority = c.priority;
        int rc = -1, policy = -1, count = -1;
        bool on_first = false;
        // A new thread starts with its creator's affinity and policy, and whatever is applied to
        // it ends with it, so no row influences the next.
        std::thread t([&] {
            rc = qxcpuinfo_set(pthread_self(), &info);
            cpu_set_t now;
            CPU_ZERO(&now);
            pthread_getaffinity_np(pthread_self(), sizeof(now), &now);
            count = CPU_COUNT(&now);
            on_first = CPU_ISSET(first_cpu, &now);
            struct sched_param param;
            pthread_getschedparam(pthread_self(), &policy, &param);
        });
        // The captured results are written by the thread without a lock, so they may be read only
        // after the join.
        t.join();
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(policy, c.policy) << c.name;
        EXPECT_TRUE(on_first) << c.name;
        EXPECT_EQ(count, c.pinned ? 1 : CPU_COUNT(&allowed)) << c.name;
    }
    // No record at all means nothing to apply, which counts as success.
    EXPECT_EQ(qxcpuinfo_set(pthread_self(), nullptr), 0);
}

// The kernel's sched_attr, to read back what a thread was given.
struct KernelSchedAttr {
    // The system call fills this structure as raw bytes, so the order and width of the fields must
    // not change. Together they take 56 bytes, without padding.
    uint32_t size, sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
    uint32_t sched_util_min, sched_util_max;
};

// Each row sets its thread's policy and nice value, asks for the short slice and reads back what
// the kernel kept: the slice is the only thing that changes, and a real-time thread is left alone.
TEST(QxnetCpuinfoThread, ShortSliceKeepsPolicyAndNice)
{
    struct Case {
        const char *name;
        int policy, priority, nice;
        int rc;
        uint64_t runtime;
    };
    // The slice is in nanoseconds, so 100000 is 0.1 milliseconds. For the real-time row the call
    // is expected to return 1, and its runtime value is not compared.
    const Case cases[] = {
        {"other at nice 0", SCHED_OTHER, 0, 0, 0, 100000},
        {"other at nice 7", SCHED_OTHER, 0, 7, 0, 100000},
        {"batch at nice 3", SCHED_BATCH, 0, 3, 0, 100000},
        {"fifo is not touched", SCHED_FIFO, 1, 0, 1, 0},
    };
    for (const Case &c : cases) {
        bool set_up = false;
        int rc = -1;
        KernelSchedAttr attr{};
        std::thread t([&] {
            sched_param param{};
            param.sched_priority = c.priority;
            // On failure the thread just returns with set_up still false, and the main thread
            // decides after the join whether that is acceptable for the row.
            if (pthread_setschedparam(pthread_self(), c.policy, &param) != 0)
                return;
            // On Linux a nice value belongs to a single thread, so the thread's own id is passed
            // and the rest of the test process keeps its value. A real-time policy does not use
            // the nice value, so that row skips the step.
            if (c.policy != SCHED_FIFO && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.nice) != 0)
                return;
            set_up = true;
            rc = qxcpuinfo_short_slice();
            // Process id 0 means the calling thread, so this has to run inside the thread. The
            // size tells the kernel how much of the structure it may fill.
            syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned int>(sizeof(attr)), 0);
        });
        t.join();
        if (!set_up) {
            // A real-time policy needs privileges the test may not have.
            EXPECT_EQ(c.policy, SCHED_FIFO) << c.name;
            continue;
        }
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(attr.sched_policy, static_cast<uint32_t>(c.policy)) << c.name;
        if (c.policy == SCHED_FIFO) {
            EXPECT_EQ(attr.sched_priority, static_cast<uint32_t>(c.priority)) << c.name;
            continue;
        }
        EXPECT_EQ(attr.sched_nice, c.nice) << c.name;
        EXPECT_EQ(attr.sched_runtime, c.runtime) << c.name;
    }
}

// Runs in a child because daemonize replaces the standard streams of the whole process, and the
// test program still needs its own to report results.
TEST(QxnetProcess, DaemonizePointsStandardStreamsAtDevNull)
{
    auto r = qxtest::run_in_child([] {
        qxtest::ChildChecks checks;
        struct stat null_st;
        stat("/dev/null", &null_st);
        int before = qxtest::open_fd_count();
        daemonize();
        // An unchanged count shows that pointing the three streams at the null device leaves no
        // additional descriptor open.
        checks.expect_eq(qxtest::open_fd_count(), before, "descriptor count");
        for (int fd = 0; fd <= 2; fd++) {
            struct stat st;
            // Compares the device number and not a name, so it recognises the null device however
            // the descriptor came to refer to it. The character-device test is needed because the
            // device number only has meaning for device files.
            checks.expect(fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev && S_ISCHR(st.st_mode),
                          "descriptor " + std::to_string(fd) + " is /dev/null");
        }
        return checks.status();
    });
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

TEST(QxnetTestSupport, ChildHelperReportsStatus)
{
    struct Case {
        int body_result;
        int status;
    };
    // A process hands back only the low eight bits of its status, so 263 arrives as 7. A body that
    // returned 256 would therefore look like success.
    const Case cases[] = {{0, 0}, {3, 3}, {256 + 7, 7}};
    for (const Case &c : cases) {
        int v = c.body_result;
        auto r = qxtest::run_in_child([v] { return v; });
        ASSERT_TRUE(r.ran()) << r.message;
        EXPECT_EQ(r.status, c.status);
    }
    // SIGKILL cannot be caught or ignored, so the child ends before its return. That must count as
    // a crash and not as unavailable, because the tests above skip on unavailable and would hide a
    // child that died.
    auto crashed = qxtest::run_in_child([]() -> int {
        raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(crashed.kind, qxtest::ChildResult::Kind::crashed);
    EXPECT_FALSE(crashed.ran());
    EXPECT_FALSE(crashed.unavailable());
}
