// Policy request record: construction defaults, lookup-key normalisation, raw-HTTP extraction
// (also of a head sent by real curl), header edits, URL and host changes, the IPv4 form of an
// IPv6 address, the exploded parts lists ask for, hidden destinations and the TCP information
// of a front-end. Every record is freed at the end of its case, so LSan sees every leak.
#include "policy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "category_sets.h"
#include "iplist.h"
#include "process.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "urllist.h"

using qxtest::CategoryNumbers;
using qxtest::category_numbers;

namespace {

// A text that cannot be read is reported but does not stop the test, as a function with a return
// value cannot use ASSERT.
qx_ipaddr ip(const char *text)
{
    qx_ipaddr a{};
    EXPECT_EQ(qxnet_aton(text, &a), 0) << text;
    return a;
}

std::string ip_text(const qx_ipaddr &a)
{
    char buf[QXNET_IPV6_TEXT_SIZE];
    // The question mark makes a failed conversion show up as a readable mismatch.
    return qxnet_ntop(&a, buf, sizeof(buf)) != nullptr ? buf : "?";
}

std::string str(const char *text)
{
    // Lets null fields be compared and printed; the tables below write "(null)" where they expect
    // no value.
    return text != nullptr ? text : "(null)";
}

// Restores the engine settings a case changed.
class SettingsGuard {
public:
    // Declare it before changing a setting; the destructor restores the settings also when an
    // ASSERT leaves the test early.
    SettingsGuard() : saved_(policy_config) {}
    ~SettingsGuard() { policy_config = saved_; }

private:
    policy_settings saved_;
};

// A request record as a front-end keeps one: initialised per request and always freed.
class Request {
public:
    Request() = default;
    // Runs after an early return too, so a failed ASSERT does not add a leak report of its own.
    ~Request() { policy_request_free(&req); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // init_event with the given URL and otherwise empty arguments.
    void init(const char *url, const qx_ipaddr *client = nullptr)
    {
        // No response buffer and no connection address are given; a null client is replaced by the
        // record's default address.
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, client, nullptr,
                                  nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    }
    void init_raw(const char *raw, const qx_ipaddr *dest = nullptr)
    {
        // The record's header lines and request_ptr point into this text, so the object keeps its
        // own copy for as long as the record is read.
        raw_ = raw;
        // Initialised without a URL, so that the one in the record afterwards comes from the raw
        // text or the destination.
        init(nullptr);
        policy_request_extract_http_from_raw(&req, raw_.c_str(), dest);
    }

    std::string url() const { return str(req.request_url); }
    // A missing key is told apart from an empty one.
    std::string key() const { return req.bvn_url != nullptr ? req.bvn_url->url : "(no key)"; }
    std::vector<std::string> headers() const
    {
        std::vector<std::string> lines;
        // Lines lie unterminated in the raw text and are cut by their length, which includes the
        // line end.
        for (int i = 0; i < req.header_lines; i++)
            lines.emplace_back(req.header[i].line, static_cast<size_t>(req.header[i].len));
        return lines;
    }
    // One flag for each line, in the same order as headers().
    std::vector<int> deleted() const
    {
        std::vector<int> flags;
        for (int i = 0; i < req.header_lines; i++)
            flags.push_back(req.header[i].deleted);
        return flags;
    }

    policy_request req{};

private:
    std::string raw_;
};

// A policy object that holds only an IPv4-in-IPv6 prefix list.
class PrefixPolicy {
public:
    explicit PrefixPolicy(const std::vector<const char *> &prefixes)
    {
        policy.ipv4ipv6prefix = iplist_init(nullptr, nullptr);
        // The value stored with a prefix is just a non-null pointer; it must not be dereferenced.
        for (const char *prefix : prefixes)
            EXPECT_EQ(iplist_add_string(policy.ipv4ipv6prefix, prefix, reinterpret_cast<void *>(1)), 0) << prefix;
    }
    // The list belongs to this object, so the policy must not be used after it is gone.
    ~PrefixPolicy() { iplist_terminate(policy.ipv4ipv6prefix); }
    QuorvexPolicy policy{};
};

// ---- construction ----

TEST(PolicyRequestInit, DefaultsOfAFrontEndRequest)
{
    SettingsGuard guard;
    // Both an event type that is too large and a negative one come out as 0; type 3 is kept, as
    // AddressesAndContext shows.
    for (int type : {9, -1}) {
        SCOPED_TRACE(type);
        // The counters are shared by the whole process, so the test compares differences and not
        // absolute values.
        uint64_t bandwidth = policy_stats.totalBandWidth.load();
        uint64_t packets = policy_stats.totalBandWidthPackets.load();
        // Starts out non-empty to show that init itself empties the buffer.
        char response[8] = "x";
        Request r;
        policy_request_init_event(&r.req, "squid", type, nullptr, "http://example.com/", nullptr, "a b c", HTTP_GET,
                                  100, 0, nullptr, nullptr, nullptr, DENYPAGE_RESPONSE_HTTP_URL, response,
                                  sizeof(response));
        // Blanks in the agent become plus signs, which keeps the value a single word.
        EXPECT_EQ(str(r.req.user_agent), "a+b+c");
        EXPECT_EQ(r.req.type, 0);
        EXPECT_EQ(str(r.req.log_username), "-");
        EXPECT_EQ(str(r.req.policy_dplanguage), "-");
        EXPECT_EQ(r.req.logmode, GROUP_LOG_ALL);
        EXPECT_EQ(r.req.clientid, -1);
        EXPECT_EQ(r.req.validated, 0);
        EXPECT_EQ(r.req.request_ipaddr.family, AF_INET);
        EXPECT_EQ(ip_text(r.req.request_ipaddr), "255.255.255.255");
        EXPECT_EQ(r.req.connection_ipaddr.family, AF_INET);
        EXPECT_EQ(ip_text(r.req.connection_ipaddr), "255.255.255.255");
        // With neither a connection address nor the override set, the context address is the
        // connection's default.
        EXPECT_EQ(qxnet_compare(&r.req.request_context_ipaddr, &r.req.connection_ipaddr), 0);
        EXPECT_EQ(str(r.req.request_username), "-");
        // The "-" is not owned by the record; freeing it would be an error, hence the 0.
        EXPECT_EQ(r.req.request_username_free, 0);
        EXPECT_EQ(r.req.urlque_priority, 1);
        EXPECT_EQ(r.req.root_lookup, 0);
        EXPECT_EQ(response[0], '\0');
        EXPECT_EQ(r.req.denypage_response, DENYPAGE_RESPONSE_HTTP_URL);
        EXPECT_EQ(r.key(), "http://example.com");
        ASSERT_NE(r.req.exploded_url, nullptr);
        EXPECT_TRUE(category_numbers(r.req.log_cats).empty());
        EXPECT_TRUE(category_numbers(r.req.denied_cats).empty());
        EXPECT_TRUE(category_numbers(r.req.policy_cats).empty());
        // The request was given a size of 100, which adds 100 to the bytes and 1 to the packets.
        EXPECT_EQ(policy_stats.totalBandWidth.load() - bandwidth, 100u);
        EXPECT_EQ(policy_stats.totalBandWidthPackets.load() - packets, 1u);
    }
}

// Init clears the whole record before the URL room, whatever it held: a record full of stale
// bytes comes out byte for byte as a zeroed one does (its own category sets aside).
TEST(PolicyRequestInit, StaleRecordsComeOutAsZeroedOnes)
{
    SettingsGuard guard;
    qx_ipaddr client = ip("10.0.0.9");
    // The zero pass is the control; the two other fill bytes expose a field that init leaves as it
    // was.
    for (int stale : {0x00, 0xA5, 0xFF}) {
        SCOPED_TRACE(stale);
        policy_request fresh;
        policy_request reused;
        // memset, not value initialisation, so that padding has known bytes too; the comparison
        // below reads every byte.
        memset(static_cast<void *>(&fresh), 0, sizeof fresh);
        memset(static_cast<void *>(&reused), stale, sizeof reused);
        // The URL is null, so the records hold no addresses of their own URL or key that would
        // have to differ.
        for (policy_request *r : {&fresh, &reused})
            policy_request_init_event(r, "squid", 3, nullptr, nullptr, nullptr, nullptr, HTTP_GET, 0, 0, &client,
                                      nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        policy_request a = fresh;
        policy_request b = reused;
        // Each record has its own category sets at its own addresses. They are blanked in the
        // copies, so the originals can still free theirs.
        for (policy_request *r : {&a, &b})
            r->log_cats = r->denied_cats = r->policy_cats = nullptr;
        // The comparison stops at the URL room, which init does not clear: its content counts only
        // once a URL is stored there.
        const size_t cleared = offsetof(policy_request, request_url_room);
        const unsigned char *x = reinterpret_cast<const unsigned char *>(&a);
        const unsigned char *y = reinterpret_cast<const unsigned char *>(&b);
        // Starts at the end as the mark for no difference, and the loop leaves at the first byte
        // that differs, so a failure names its offset.
        size_t differ = cleared;
        for (size_t i = 0; i < cleared && differ == cleared; i++)
            if (x[i] != y[i])
                differ = i;
        EXPECT_EQ(differ, cleared) << "first differing byte";
        policy_request_free(&fresh);
        policy_request_free(&reused);
    }
}

TEST(PolicyRequestInit, AddressesAndContext)
{
    SettingsGuard guard;
    qx_ipaddr client = ip("10.0.0.9");
    qx_ipaddr peer = ip("10.0.0.5");
    uint64_t packets = policy_stats.totalBandWidthPackets.load();
    {
        Request r;
        // The reverse of the defaults: every address, a user name, event data and https are given,
        // but no URL. Without a URL neither a request URL nor a key is made.
        policy_request_init_event(&r.req, "squid", 3, "ev", nullptr, nullptr, nullptr, HTTP_NONE, 0, 1, &client,
                                  &peer, "alice", DENYPAGE_RESPONSE_NONE, nullptr, 0);
        EXPECT_EQ(ip_text(r.req.request_ipaddr), "10.0.0.9");
        EXPECT_EQ(ip_text(r.req.request_context_ipaddr), "10.0.0.5");
        EXPECT_EQ(str(r.req.request_username), "alice");
        EXPECT_EQ(r.req.type, 3);
        EXPECT_EQ(r.req.request_https, 1);
        EXPECT_EQ(str(r.req.data), "ev");
        EXPECT_EQ(r.req.request_url, nullptr);
        EXPECT_EQ(r.req.bvn_url, nullptr);
    }
    policy_config.policy_request_context_ipaddr_override = 1;
    Request r;
    policy_request_init_event(&r.req, "squid", 0, nullptr, "-", nullptr, nullptr, HTTP_NONE, 0, 0, &client, &peer,
                              nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    EXPECT_EQ(ip_text(r.req.request_context_ipaddr), "127.0.0.1");
    qx_ipaddr context = policy_request_context_ipaddr_lookup();
    EXPECT_EQ(ip_text(context), "127.0.0.1");
    // A URL of "-" has no exploded form but still a key.
    EXPECT_EQ(r.req.exploded_url, nullptr);
    EXPECT_EQ(r.key(), "-");
    // Both requests had size 0, so neither was counted as a packet.
    EXPECT_EQ(policy_stats.totalBandWidthPackets.load(), packets);
}

TEST(PolicyRequestInit, ReinitialisedRecordsAndNullAreFreedCleanly)
{
    Request r;
    // The same record goes through init and free three times; anything that one round leaves
    // behind is a leak by the next.
    for (int i = 0; i < 3; i++) {
        r.init("http://example.com/a?b=1");
        policy_request_init_logname(&r.req, "bob");
        policy_request_init_groupPol(&r.req, "g1", nullptr);
        // A policy name without a group name is ignored: the group from the call before stays and
        // no policy name is stored.
        policy_request_init_groupPol(&r.req, nullptr, "p-ignored");
        EXPECT_EQ(str(r.req.log_username), "bob");
        EXPECT_EQ(str(r.req.request_groupName), "g1");
        EXPECT_EQ(r.req.request_policyName, nullptr);
        policy_request_free(&r.req);
        // Free also clears the pointers, which is why the destructor of Request can free the
        // record again.
        EXPECT_EQ(r.req.request_url, nullptr);
        EXPECT_EQ(r.req.log_cats, nullptr);
    }
    policy_request_free(nullptr);
    // An owned user name goes with the record.
    r.init("http://example.com/");
    r.req.request_username = strdup("carol");
    // Hands the strdup copy to the record. Without this mark the name would be treated like the
    // unowned "-" and leak.
    policy_request_set_username_free(&r.req);
}

TEST(PolicyRequestInit, HttpsTest)
{
    EXPECT_EQ(policy_url_https("https://a/"), 1);
    EXPECT_EQ(policy_url_https("HTTPS://a/"), 1);
    EXPECT_EQ(policy_url_https("http://a/"), 0);
    // One slash short of a full scheme end, so it does not count as https.
    EXPECT_EQ(policy_url_https("https:/"), 0);
    EXPECT_EQ(policy_url_https(nullptr), 0);
}

// ---- lookup keys ----

std::string normalised(const std::string &text, int strip, bool hashed = false)
{
    // Works on a key of its own, apart from any request, so a case depends on nothing but the
    // text, strip and hashed.
    URL *key = url_init(text.c_str(), nullptr, 0, 1, nullptr);
    EXPECT_NE(key, nullptr);
    if (key == nullptr)
        return "";
    // The mark has to be set before formatting, because formatting leaves a hashed key's text
    // alone.
    if (hashed)
        url_set_hashed(key, 1);
    url_bvn_format(key, strip);
    // Copied before the key, which owns the text, is freed.
    std::string out = key->url;
    url_free(key);
    return out;
}

TEST(PolicyUrlKey, NormalisedForLookup)
{
    struct Case {
        const char *in;
        int strip;
        const char *out;
    };
    const Case cases[] = {
        // Schemes are case-insensitive: the key holds the lower-cased scheme, and the port
        // rule compares it.
        {"HTTP://h:80/", 1, "http://h"},
        {"HTTP://Blocked.Test/", 1, "http://blocked.test"},
        {"Https://H:443/", 1, "https://h"},
        {"HTTPS://h:4430/", 1, "https://h:4430"},
        {"HTTP://h:8080/P", 1, "http://h:8080/P"},
        {"A/B://H:80/", 1, "A/B://h:80"},
        {"http://u@Host.Ex.:80/a/", 1, "http://host.ex/a"},
        {"https://h:4430/", 1, "https://h:4430"},
        {"http://h:8080/", 1, "http://h:8080"},
        {"http://h:800/", 1, "http://h:800"},
        {"https://H:443/x?q=1#f", 1, "https://h/x"},
        {"https://H:443/x?q=1#f", 0, "https://h/x?q=1#f"},
        {"/", 1, "/"},
        {"//", 1, ""},
        {"", 1, ""},
        {"no-scheme/Path/", 1, "no-scheme/Path"},
        {"http://A.B/Path", 1, "http://a.b/Path"},
        {"https://H", 1, "https://h"},
        {"https://", 1, "https:"},
        {"http://x", 1, "http://x"},
        {"httpS://A:443/", 1, "https://a"},
        {"http://h?u@x", 0, "http://h?u@x"},
        {"http://[2001:DB8::1]:80/p", 1, "http://[2001:db8::1]/p"},
        {"http://x:y@H.", 1, "http://h"},
        // The first "://" ends the scheme, also when it is not right after a scheme.
        {"HTTP:/x://Y:80/", 1, "HTTP:/x://y:80"},
        {"HT TP://Y/", 1, "HT TP://y"},
        {"HTTP://H/a://B/", 0, "http://h/a://B"},
        {"://H:80/", 1, "://h:80"},
        {"HTTP:", 1, "HTTP:"},
        {"HTTP:/", 1, "HTTP:"},
        {"http://a@b@H:80/p", 1, "http://h/p"},
        // Ports are read as numbers as the exploder reads them: the default port of http or
        // https goes in any spelling, and so does an empty one.
        {"http://h:80x/", 1, "http://h"},
        {"http://h:80", 1, "http://h"},
        {"http://h:8", 1, "http://h:8"},
        {"http://h:", 1, "http://h"},
        {"http://blocked.test:080/", 1, "http://blocked.test"},
        {"http://blocked.test:80:/", 1, "http://blocked.test"},
        {"https://h:0443/", 1, "https://h"},
        {"http://h:08080/", 1, "http://h:8080"},
        {"https://h:443443/", 1, "https://h:443443"},
        {"http://H.:443/", 1, "http://h:443"},
        {"HTTP://H:80?q", 0, "http://h?q"},
        {"http:x://h:80/", 1, "http:x://h"},
        {"HTTPS:x://H:443/", 1, "HTTPS:x://h:443"},
        // Bracketed hosts, closed or not, and what follows the bracket.
        {"http://[::1", 1, "http://[::1"},
        {"http://[AB::1.", 1, "http://[ab::1"},
        {"http://[::1]x:80/", 1, "http://[::1]x:80"},
        {"http://u:p@[::1]:443/", 1, "http://[::1]:443"},
        // User information ends at the authority's last "@"; empty parts.
        {"http://@/", 1, "http://"},
        {"http://", 1, "http:"},
        {"http:///a", 1, "http:///a"},
        {"http://a.b#x@C/", 0, "http://a.b#x@C"},
        {"http://H:80@x/", 1, "http://x"},
        {"http://A@B:80@C.D./E", 1, "http://c.d/E"},
        // Query cuts before the scheme's end.
        {"http://H/a#b?c", 1, "http://h/a"},
        {"ht?tp://H/", 1, "ht"},
        {"a?b://H:80/", 0, "a?b://h:80"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalised(c.in, c.strip), c.out) << c.in << " strip " << c.strip;
    // A hashed key comes back untouched: the upper-case host and even the query stay, although
    // strip is 1.
    EXPECT_EQ(normalised("http://Host.Ex/A?b", 1, true), "http://Host.Ex/A?b");

    // 9 characters of scheme, host and slash plus 9000 of path, more than a key holds; the result
    // must be exactly as long as the cap.
    std::string longest = "http://h/" + std::string(9000, 'a');
    EXPECT_EQ(normalised(longest, 1).size(), static_cast<size_t>(POLICY_URL_KEY_MAX));
    EXPECT_EQ(normalised(longest + "/", 1).size(), static_cast<size_t>(POLICY_URL_KEY_MAX));
    // A "://" cut by the cap is no scheme end; a host reaching the cap is lower-cased to it.
    EXPECT_EQ(normalised(std::string(POLICY_URL_KEY_MAX - 2, 'a') + "://h", 1), std::string(POLICY_URL_KEY_MAX - 2, 'a') + ":");
    // Here "://" just fits and fills the key to the cap, leaving no host. The slashes at the end
    // are dropped, so the colon is all that remains of it.
    EXPECT_EQ(normalised(std::string(POLICY_URL_KEY_MAX - 3, 'a') + "://H", 1), std::string(POLICY_URL_KEY_MAX - 3, 'a') + ":");
    // One character fewer leaves room for the "H", which is then recognised as a host and
    // lower-cased.
    EXPECT_EQ(normalised(std::string(POLICY_URL_KEY_MAX - 4, 'a') + "://H", 1), std::string(POLICY_URL_KEY_MAX - 4, 'a') + "://h");
    EXPECT_EQ(normalised("HTTP://" + std::string(9000, 'H'), 1), "http://" + std::string(POLICY_URL_KEY_MAX - 7, 'h'));
}

// Every spelling of a URL that the exploder and an origin read as one URL has that URL's key:
// the cache and the name service are asked the same text as for the plain spelling.
TEST(PolicyUrlKey, SpellingsOfOneUrlShareItsKey)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        // Host and port.
        {"http://blocked.test:080/", "http://blocked.test"},
        {"http://blocked.test:80:/", "http://blocked.test"},
        {"http://blocked.test:/", "http://blocked.test"},
        {"http://blocked%2etest/", "http://blocked.test"},
        {"http://%62locked.test/", "http://blocked.test"},
        {"http://%42LOCKED.test./", "http://blocked.test"},
        {"http://u%40x@blocked%2Etest:080/a", "http://blocked.test/a"},
        {"http://h%00x.test/", "http://h%00x.test"},
        {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]"},
        // Path: unreserved escapes decoded, other escapes in upper case, dot segments gone;
        // the query stays as written.
        {"http://allowed.test/%70rivate/secret.txt", "http://allowed.test/private/secret.txt"},
        {"http://allowed.test/x/../private/s", "http://allowed.test/private/s"},
        {"http://allowed.test/x/%2e%2e/private/s", "http://allowed.test/private/s"},
        {"http://allowed.test/./private/", "http://allowed.test/private"},
        {"http://allowed.test/a/b/..", "http://allowed.test/a"},
        {"http://allowed.test/..", "http://allowed.test"},
        {"http://allowed.test/a%2fb/%41", "http://allowed.test/a%2Fb/A"},
        {"http://allowed.test/a/../b?x=/../%41", "http://allowed.test/b?x=/../%41"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalised(c.in, 0), c.out) << c.in;

    // User information goes before the key meets its cap: the host stays whole.
    for (size_t n : {8171u, 8172u, 9000u}) {
        SCOPED_TRACE(n);
        // If the text were cut first, a long user part would push the "@" beyond the cap and be
        // taken for the host.
        EXPECT_EQ(normalised("http://" + std::string(n, 'a') + "@blocked.test/", 1), "http://blocked.test");
    }
    // A key cut at its cap loses path, never host or port.
    const std::string capped = normalised("http://blocked.test:8080/" + std::string(9000, 'p'), 1);
    EXPECT_EQ(capped.size(), static_cast<size_t>(POLICY_URL_KEY_MAX));
    // rfind with position 0 tests for a prefix. Port 8080 is not the default of http, so it must
    // still be there.
    EXPECT_EQ(capped.rfind("http://blocked.test:8080/ppp", 0), 0u);
}

TEST(PolicyUrlKey, SettingDecidesStripping)
{
    SettingsGuard guard;
    URL *key = url_init("http://H/a?q", nullptr, 0, 1, nullptr);
    ASSERT_NE(key, nullptr);
    // The key is formatted twice on purpose: first with the query kept, then from its already
    // normalised text with the query cut.
    policy_config.mdb_strip_cgi = 0;
    EXPECT_EQ(policy_url_bvn_format(key), 0);
    EXPECT_STREQ(key->url, "http://h/a?q");
    policy_config.mdb_strip_cgi = 1;
    policy_url_bvn_format(key);
    EXPECT_STREQ(key->url, "http://h/a");
    url_free(key);
    // A null key is accepted and reported as success.
    EXPECT_EQ(policy_url_bvn_format(nullptr), 0);
}

// ---- raw HTTP ----

TEST(PolicyRequestRaw, GetWithHostAndFoldedHeader)
{
    Request r;
    r.init_raw("GET /p HTTP/1.1\r\nHost:   SrvA\r\nX-A: 1\r\n\tmore\r\n\r\n");
    EXPECT_EQ(r.url(), "http://SrvA/p");
    EXPECT_EQ(r.key(), "http://srva/p");
    // The request line with its line end: "GET /p HTTP/1.1" has 15 characters, and CR and LF make
    // 17.
    EXPECT_EQ(r.req.request_len, 17);
    EXPECT_EQ(r.req.http_method, HTTP_GET);
    EXPECT_EQ(r.req.authRedirectEnabled, 1);
    // The tab continues X-A, so both physical lines form one entry. The blank line that ends the
    // block is an entry of its own.
    EXPECT_EQ(r.headers(), (std::vector<std::string>{"Host:   SrvA\r\n", "X-A: 1\r\n\tmore\r\n", "\r\n"}));
    ASSERT_NE(r.req.exploded_url, nullptr);
}

TEST(PolicyRequestRaw, UrlFromTargetHostOrDestination)
{
    struct Case {
        const char *raw;
        const char *dest;
        const char *url;
        int https;
    };
    // The sources are tried in order: an absolute target beats the Host header, Host completes a
    // path, and without Host the destination address does, in brackets for IPv6. With none of them
    // usable the placeholder URL is taken. CONNECT gives https for port 443 and ssl for 8443, both
    // with the port kept and marked as https.
    const Case cases[] = {
        {"CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\n\r\n", nullptr, "ssl://h:8443", 1},
        {"CONNECT h:443 HTTP/1.1\r\n\r\n", nullptr, "https://h:443", 1},
        {"GET /p HTTP/1.0\r\n\r\n", "2001:db8::1", "http://[2001:db8::1]/p", 0},
        {"GET /p HTTP/1.0\r\n\r\n", "10.0.0.1", "http://10.0.0.1/p", 0},
        {"GET http://abs.example/x HTTP/1.1\r\nHost: other\r\n\r\n", nullptr, "http://abs.example/x", 0},
        {"GET /p HTTP/1.1\r\nHost:\r\n\r\n", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"GET /p HTTP/1.0\r\n\r\n", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"GARBAGE\r\n", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"GARBAGE\r\nHost: a b\r\n\r\n", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"GET    ", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        // A header line without a line end ends the header block: its Host is not read. A bare
        // LF ends a line, as a server reads one.
        {"GET /p HTTP/1.1\r\nHost: cut", nullptr, POLICY_REQUEST_PLACEHOLDER_URL, 0},
        {"GET /p HTTP/1.1\nHost: bare\n\n", nullptr, "http://bare/p", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        qx_ipaddr dest{};
        if (c.dest != nullptr)
            dest = ip(c.dest);
        Request r;
        // A case without a destination passes null, not the zeroed address.
        r.init_raw(c.raw, c.dest != nullptr ? &dest : nullptr);
        EXPECT_EQ(r.url(), c.url);
        EXPECT_EQ(r.req.request_https, c.https);
        // Even a request that cannot be parsed gets a key, so code after the extraction can rely
        // on one.
        EXPECT_NE(r.req.bvn_url, nullptr);
    }
}

TEST(PolicyRequestRaw, HeadersOfTheRequest)
{
    Request r;
    r.init_raw(
        "POST /f HTTP/1.1\r\nHost: a.example\r\nhost: second\r\nuser-agent:  x y\r\nReferer: http://r.example/\r\n"
        "Origin: http://o.example\r\nCookie: k=v; quorvex=abc; z=1\r\nUser-Agent:\r\n\r\nbody");
    // The first Host header counts; the second, in lower case, changes nothing.
    EXPECT_EQ(r.url(), "http://a.example/f");
    EXPECT_EQ(r.req.http_method, HTTP_POST);
    // Header names match in any case. The later, empty User-Agent does not wipe out the value
    // found first.
    EXPECT_EQ(str(r.req.user_agent), "x+y");
    EXPECT_EQ(str(r.req.referrer), "http://r.example/");
    EXPECT_EQ(str(r.req.origin), "http://o.example");
    // Seven header lines and the blank one; repeated names are kept as separate lines, and the
    // body is not counted.
    EXPECT_EQ(r.headers().size(), 8u);
    EXPECT_EQ(r.headers().back(), "\r\n");
    // The cookie codec decodes nothing yet: the name is found, no user is taken from it.
    ASSERT_NE(r.req.cookie, nullptr);
    // The stored value starts right after the colon, leading blank included.
    EXPECT_EQ(std::string(r.req.cookie).substr(0, 5), " k=v;");
    // The offset counts from the start of the raw request, not of the cookie value, and leads to
    // the cookie's name.
    EXPECT_EQ(std::string(r.req.request_ptr + r.req.cookie_offset, 11), "quorvex=abc");
    EXPECT_EQ(r.req.cookie_size, 0);
    EXPECT_EQ(str(r.req.request_username), "-");

    // Values the front-end gave already are kept.
    Request given;
    std::string raw = "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: raw\r\n\r\n";
    // The agent is passed at init, so the raw header below has to lose against it.
    policy_request_init_event(&given.req, "icap", 0, nullptr, nullptr, nullptr, "given agent", HTTP_NONE, 0, 0,
                              nullptr, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    policy_request_extract_http_from_raw(&given.req, raw.c_str(), nullptr);
    EXPECT_EQ(str(given.req.user_agent), "given+agent");
}

TEST(PolicyRequestRaw, ManyHeaderLinesGrowTheArray)
{
    std::string raw = "GET /p HTTP/1.1\r\n";
    // The Host line comes after all 40 others, so the URL is right only if lines added after the
    // array grew are read too.
    for (int i = 0; i < 40; i++)
        raw += "X-" + std::to_string(i) + ": v\r\n";
    raw += "Host: h\r\n\r\n";
    Request r;
    r.init_raw(raw.c_str());
    // 40 numbered lines, Host and the closing blank line.
    EXPECT_EQ(r.req.header_lines, 42);
    EXPECT_EQ(r.url(), "http://h/p");
}

// Captures the head that curl sends to a proxy listening on a free 127.0.0.1 port.
std::string curl_proxy_head(const std::string &url, const std::string &agent)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    // The zeroed address leaves port 0, which lets the system choose a free port; getsockname then
    // tells which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // Listening before curl starts means that its connection waits in the queue even if accept4
    // comes later.
    EXPECT_EQ(listen(listener, 1), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    qxtest::Process curl;
    qxtest::ProcessOptions options;
    options.program = "curl";
    options.args = {"-s", "--max-time", "60", "-x", proxy, "-A", agent, url};
    // Emptied so that proxy settings of the machine running the test cannot override or bypass the
    // -x option.
    options.env = {"http_proxy=", "HTTP_PROXY=", "no_proxy=", "NO_PROXY=", "all_proxy=", "ALL_PROXY="};
    EXPECT_TRUE(curl.start(options));

    std::string head;
    pollfd pfd{listener, POLLIN, 0};
    // Bounded, so that a curl that never connects cannot hang the test; the head then stays empty
    // and the caller's ASSERT fails.
    if (poll(&pfd, 1, 60000) == 1) {
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn, 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The head may arrive in several pieces, so reading goes on until the blank line is there,
        // the peer closes, or 60 seconds have passed.
        while (conn >= 0 && head.find("\r\n\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd cfd{conn, POLLIN, 0};
            if (poll(&cfd, 1, 1000) != 1)
                continue;
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            // 0 means that curl closed the connection, a negative value an error; what was read so
            // far is returned.
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        if (conn >= 0)
            close(conn);
    }
    close(listener);
    // The request is never answered, so curl is stopped here and not left to end by itself.
    curl.stop(10);
    return head;
}

TEST(PolicyRequestRaw, HeadSentByRealCurl)
{
    // The name is not resolved: curl passes the whole URL to the proxy. The request URL must keep
    // the mixed case and the query, while the key has neither.
    std::string head = curl_proxy_head("http://Example.COM/p?q=1", "a b");
    ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
    Request r;
    r.init_raw(head.c_str());
    EXPECT_EQ(r.url(), "http://Example.COM/p?q=1");
    EXPECT_EQ(str(r.req.user_agent), "a+b");
    EXPECT_EQ(r.key(), "http://example.com/p");
    EXPECT_EQ(r.headers().back(), "\r\n");
}

// Arbitrary texts built from the characters the parsers look at: under ASan every read must
// stay inside the text, and every request still gets a URL and a key.
TEST(PolicyRequestRaw, ArbitraryTextsStayInBounds)
{
    const std::string alphabet = "GET CONNECT /:@[]?#.\r\n\t Host:User-Agent:Cookie:quorvex=;aZ19%-";
    // A fixed seed gives the same texts in every run, so a failing text can be met again.
    std::mt19937 rng(19);
    for (int i = 0; i < 3000; i++) {
        std::string text;
        // From 0 to 159 characters, so empty texts occur too.
        size_t length = rng() % 160;
        for (size_t k = 0; k < length; k++)
            text += alphabet[rng() % alphabet.size()];
        // A third of the texts start with a method; otherwise few would get as far as target and
        // header parsing.
        if (i % 3 == 0)
            text = "GET " + text;
        SCOPED_TRACE(text);
        qx_ipaddr dest = ip(i % 2 ? "10.0.0.1" : "2001:db8::1");
        Request r;
        // Every fourth request has no destination and must fall back to the placeholder when its
        // text gives no host; the others switch between IPv4 and IPv6.
        r.init_raw(text.c_str(), i % 4 ? &dest : nullptr);
        ASSERT_NE(r.req.request_url, nullptr);
        ASSERT_NE(r.req.bvn_url, nullptr);
        // One plain edit, one removal and one replacement, so that header matching also runs over
        // the broken lines.
        const char *edits[] = {"X-A: 1", "-Host: a", "?Cookie: c", nullptr};
        policy_add_header(&r.req, edits);
        // Normalising drops, decodes or re-cases characters but never adds any, so the key cannot
        // be longer than its text.
        for (int strip : {0, 1})
            EXPECT_LE(normalised(text, strip).size(), text.size());
    }
}

// ---- header edits ----

TEST(PolicyRequestHeaders, EditsMarkAndAdd)
{
    Request r;
    r.init_raw("GET /p HTTP/1.1\r\nX-Dup: 1\r\nX-Dup: 2\r\nX-A: 1\r\n\r\n");
    // Three headers and the closing blank line, which is why the flag lists below have four
    // entries.
    ASSERT_EQ(r.req.header_lines, 4);

    // A "?" edit replaces a header that is present; with no such header it neither marks nor adds
    // anything. Each list of edits ends with a null pointer.
    const char *missing[] = {"?X-Missing: v", nullptr};
    policy_add_header(&r.req, missing);
    EXPECT_EQ(r.req.new_headers, nullptr);
    EXPECT_EQ(r.req.has_deleted_headers, 0);

    // An edit without a prefix marks every header of that name and adds the new line once. Lines
    // are marked, not removed, so their positions stay.
    const char *replace[] = {"X-Dup: n", nullptr};
    policy_add_header(&r.req, replace);
    EXPECT_EQ(r.deleted(), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(str(r.req.new_headers), "X-Dup: n\r\n");
    EXPECT_EQ(r.req.has_deleted_headers, 1);

    // A "-" edit compares the value as well: X-A holds 1, so asking for 2 leaves it alone.
    const char *remove_other_value[] = {"-X-A: 2", nullptr};
    policy_add_header(&r.req, remove_other_value);
    EXPECT_EQ(r.deleted(), (std::vector<int>{1, 1, 0, 0}));
    // The name matches in any case; "+" adds a line without marking others, and a text without a
    // colon is skipped. Additions are appended to those made before.
    const char *remove[] = {"-x-a: 1", "+X-B: v", "no colon", nullptr};
    policy_add_header(&r.req, remove);
    EXPECT_EQ(r.deleted(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(str(r.req.new_headers), "X-Dup: n\r\nX-B: v\r\n");
}

TEST(PolicyRequestHeaders, ReplaceIfPresentTakesTheFirstLiveHeader)
{
    Request r;
    r.init_raw("GET /p HTTP/1.1\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n");
    const char *edits[] = {"?x-dup: a", "?X-Dup: b", "?X-Dup: c", nullptr};
    policy_add_header(&r.req, edits);
    EXPECT_EQ(r.deleted(), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(str(r.req.new_headers), "x-dup: a\r\nX-Dup: b\r\n");
}

// ---- URL changes ----

TEST(PolicyRequestChange, NewUrlDropsWhatCameFromTheOld)
{
    Request r;
    r.init("http://example.com/a");
    // Categories and the search flag are set by hand, to show that they do not survive the change
    // to another URL.
    category_add_number(r.req.log_cats, 5);
    category_add_number(r.req.denied_cats, 5);
    r.req.search_keywords_done = 1;

    // The record takes over the strdup copy. The three numbers ask, in order, to keep the protocol
    // URL, to mark the key as hashed and to save the present URL as the original.
    policy_request_change_request_url(&r.req, strdup("-"), 0, 0, 0);
    EXPECT_EQ(r.url(), "-");
    EXPECT_EQ(r.req.exploded_url, nullptr);
    EXPECT_EQ(r.key(), "-");
    EXPECT_TRUE(category_numbers(r.req.log_cats).empty());
    EXPECT_TRUE(category_numbers(r.req.denied_cats).empty());
    EXPECT_EQ(r.req.search_keywords_done, 0);
    // Nothing was saved, because the last argument was 0.
    EXPECT_EQ(r.req.request_url_original, nullptr);

    policy_request_change_request_url(&r.req, strdup("www.example.com/p"), 0, 0, 1);
    EXPECT_EQ(r.url(), "http://www.example.com/p");
    ASSERT_NE(r.req.exploded_url, nullptr);
    EXPECT_TRUE(category_numbers(r.req.log_cats).empty());
    EXPECT_EQ(r.key(), "http://www.example.com/p");
    EXPECT_EQ(str(r.req.request_url_original), "-");
}

TEST(PolicyRequestChange, ProtocolUrlKeptOnlyWhenAsked)
{
    qx_ipaddr dest = ip("10.0.0.2");
    Request r;
    r.init("http://example.com/a");
    // Gives the record a protocol URL, built from the destination address and port, that the
    // changes below can keep or drop.
    policy_request_init_connection_tcp_info(&r.req, &dest, nullptr, "80", "http");
    ASSERT_EQ(str(r.req.protocol_url), "http://10.0.0.2:80");
    policy_request_change_request_url(&r.req, strdup("http://b.example/"), 1, 0, 0);
    EXPECT_EQ(str(r.req.protocol_url), "http://10.0.0.2:80");
    EXPECT_NE(r.req.exploded_proto_url, nullptr);
    // URL and exploded form are dropped together; one left behind would describe the previous
    // connection.
    policy_request_change_request_url(&r.req, strdup("http://c.example/"), 0, 0, 0);
    EXPECT_EQ(r.req.protocol_url, nullptr);
    EXPECT_EQ(r.req.exploded_proto_url, nullptr);
}

TEST(PolicyRequestChange, HostNameOfTheOriginalUrl)
{
    Request r;
    r.init("http://10.0.0.1/a?b");
    EXPECT_EQ(policy_request_change_request_hostname(&r.req, "a.example", 0), 0);
    EXPECT_EQ(r.url(), "http://a.example/a?b");
    EXPECT_EQ(str(r.req.request_url_original), "http://10.0.0.1/a?b");
    // The request URL keeps its query; the key is cut at it.
    EXPECT_EQ(r.key(), "http://a.example/a");
    EXPECT_EQ(url_is_hashed(r.req.bvn_url), 0);

    // The next name is put into the original, not into the name before it.
    EXPECT_EQ(policy_request_change_request_hostname(&r.req, "HB.example", 1), 0);
    // The last argument 1 marks the key as hashed, so its text is left as it is: the upper-case
    // "HB" and the query stay in the key.
    EXPECT_EQ(r.url(), "http://HB.example/a?b");
    EXPECT_EQ(str(r.req.request_url_original), "http://10.0.0.1/a?b");
    EXPECT_NE(url_is_hashed(r.req.bvn_url), 0);
    EXPECT_EQ(r.key(), "http://HB.example/a?b");

    // Without a host even when read as an http URL.
    Request bad;
    bad.init("/not a url");
    // Fails before anything is changed: the URL stays and no original is recorded.
    EXPECT_EQ(policy_request_change_request_hostname(&bad.req, "a.example", 0), 1);
    EXPECT_EQ(bad.url(), "/not a url");
    EXPECT_EQ(bad.req.request_url_original, nullptr);
}

// The request URL given at init is kept in the record when it fits and on the heap when it
// does not; either way it comes out whole through every change that keeps, moves or drops it
// (ASan reports a free of the record's own room, LSan a heap copy left behind).
TEST(PolicyRequestChange, UrlsAtTheRoomBoundStayWholeThroughEveryChange)
{
    const std::string head = "http://[::ffff:192.0.2.55]/";
    // Pads to an exact length, which must not be less than that of head: the subtraction is
    // unsigned.
    auto url_of = [&](size_t length) { return head + std::string(length - head.size(), 'p'); };
    auto ipv4_of = [](const std::string &url) { return "http://192.0.2.55/" + url.substr(url.find(']') + 2); };
    // An empty policy is enough, since a mapped address needs no listed prefix.
    QuorvexPolicy none{};
    // One below the room's size is the longest URL that fits together with its closing zero byte;
    // the size itself is the first that goes onto the heap.
    for (size_t length : {head.size() + 1, size_t{POLICY_REQUEST_URL_ROOM} - 1, size_t{POLICY_REQUEST_URL_ROOM},
                          size_t{POLICY_REQUEST_URL_ROOM} + 1, size_t{4 * POLICY_REQUEST_URL_ROOM}}) {
        SCOPED_TRACE(length);
        const std::string url = url_of(length);
        {
            Request r;
            r.init(url.c_str());
            EXPECT_EQ(r.url(), url);
            ASSERT_NE(r.req.exploded_url, nullptr);
            EXPECT_EQ(r.req.exploded_url->length, static_cast<int>(length));
        }
        {
            // Kept as the original, then its IPv6 form kept beside the original of a change.
            Request r;
            r.init(url.c_str());
            // The given URL becomes the original and must stay readable from wherever it was
            // stored.
            EXPECT_EQ(policy_request_change_request_hostname(&r.req, "a.example", 0), 0);
            EXPECT_EQ(str(r.req.request_url_original), url);
            EXPECT_EQ(policy_request_change_request_hostname(&r.req, "b.example", 0), 0);
            EXPECT_EQ(str(r.req.request_url_original), url);
        }
        {
            Request r;
            r.init("http://first.example/");
            policy_request_change_request_url(&r.req, strdup(url.c_str()), 0, 0, 1);
            // The place of the original is already taken by first.example, so the IPv6 form is
            // kept in request_ipv6_url.
            policy_request_extract_ipv4(&r.req, &none);
            EXPECT_EQ(r.url(), ipv4_of(url));
            EXPECT_EQ(str(r.req.request_ipv6_url), url);
        }
        {
            Request r;
            r.init(url.c_str());
            // No original has been saved here, so the IPv6 form itself becomes the original.
            policy_request_extract_ipv4(&r.req, &none);
            EXPECT_EQ(r.url(), ipv4_of(url));
            EXPECT_EQ(str(r.req.request_url_original), url);
        }
        {
            // Dropped: by a new URL, by hiding the destination, by a raw request's own URL.
            Request r;
            r.init(url.c_str());
            policy_request_change_request_url(&r.req, strdup("http://c.example/"), 0, 0, 0);
            EXPECT_EQ(r.url(), "http://c.example/");
            // The record is freed and initialised again, so the next way of dropping the URL
            // starts with it freshly stored.
            policy_request_free(&r.req);
            r.init(url.c_str());
            policy_request_hide_destination(&r.req);
            EXPECT_EQ(r.url(), "-");
            policy_request_free(&r.req);
            r.init(url.c_str());
            // The text is a literal, so the header lines that point into it stay valid until the
            // record is freed.
            policy_request_extract_http_from_raw(&r.req, "GET http://raw.example/ HTTP/1.1\r\n\r\n", nullptr);
            EXPECT_EQ(r.url(), "http://raw.example/");
        }
    }
}

// A copied URL (the deny page URL of the next pass) goes into the record's room when the room
// is free and large enough, else onto the heap; a URL still kept in the room as the original
// stays whole (ASan reports a heap free of the room, LSan a copy left behind).
TEST(PolicyRequestChange, CopiedUrlsTakeTheRoomOnlyWhenNothingKeepsIt)
{
    const std::string head = "http://deny.example/block?u=";
    auto url_of = [&](size_t length) { return head + std::string(length - head.size(), 'q'); };
    const std::string first = "http://10.0.0.1/a";
    struct Case {
        const char *name;
        size_t length;
        bool hostname_first;  // the first URL kept in the room as the original
        int save_orig;
        bool room;            // the copy is expected in the room
        const char *original;
    };
    // The first three rows differ in length alone. In the last two the copy would fit, but the
    // room is taken: by the earlier host name change, or by save_orig at the copy itself.
    const Case cases[] = {
        {"fits the room", POLICY_REQUEST_URL_ROOM - 1, false, 0, true, nullptr},
        {"as long as the room", POLICY_REQUEST_URL_ROOM, false, 0, false, nullptr},
        {"longer than the room", 3 * POLICY_REQUEST_URL_ROOM, false, 0, false, nullptr},
        {"room holds the original", POLICY_REQUEST_URL_ROOM - 1, true, 0, false, "http://10.0.0.1/a"},
        {"room URL becomes the original", POLICY_REQUEST_URL_ROOM - 1, false, 1, false, "http://10.0.0.1/a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = url_of(c.length);
        Request r;
        r.init(first.c_str());
        if (c.hostname_first) {
            // Moves the first URL to the original while its text stays in the room; the copy made
            // next must not overwrite it.
            ASSERT_EQ(policy_request_change_request_hostname(&r.req, "a.example", 0), 0);
        }
        category_add_number(r.req.log_cats, 5);
        // Takes a pointer and a length and leaves the caller's text with the caller, unlike the
        // call without "copy", which takes ownership of a heap string.
        ASSERT_EQ(policy_request_change_request_url_copy(&r.req, url.c_str(), url.size(), 0, 0, c.save_orig), 0);
        EXPECT_EQ(r.url(), url);
        // Compares addresses, not texts: it tells where the copy lies.
        EXPECT_EQ(r.req.request_url == r.req.request_url_room, c.room);
        Request direct;
        // A record initialised with the same URL is the reference for the key.
        direct.init(url.c_str());
        EXPECT_EQ(r.key(), direct.key());
        ASSERT_NE(r.req.exploded_url, nullptr);
        EXPECT_EQ(r.req.exploded_url->length, static_cast<int>(url.size()));
        EXPECT_TRUE(category_numbers(r.req.log_cats).empty());
        EXPECT_EQ(str(r.req.request_url_original), c.original != nullptr ? c.original : "(null)");
        // A second copy replaces the first wherever it lies.
        ASSERT_EQ(policy_request_change_request_url_copy(&r.req, first.c_str(), first.size(), 0, 0, 0), 0);
        EXPECT_EQ(r.url(), first);
        EXPECT_EQ(str(r.req.request_url_original), c.original != nullptr ? c.original : "(null)");
    }
    // A null record is refused with 1.
    EXPECT_EQ(policy_request_change_request_url_copy(nullptr, "http://x/", 9, 0, 0, 0), 1);
}

// ---- IPv4 in IPv6 ----

// Deny page URLs change the request URL one after another: the key of each must be the key of
// its whole text, also when the thread reuses the key of an earlier URL with the same part before
// its query. Runs of URLs whose bases agree, differ in their last byte, go on past the kept
// base or stop inside it, cut at "#" before "?", lie around the size the thread keeps, or come
// with the other stripping setting or hashed.
TEST(PolicyRequestChange, DenyPageUrlsGetTheKeysOfTheirWholeTexts)
{
    SettingsGuard guard;
    const std::string page = "http://Deny.Example:80/Block/";
    const std::string near(POLICY_REQUEST_URL_ROOM - 1 - 7, 'p');
    struct Step {
        std::string url;
        int strip;
        int hashed;
    };
    // The order matters: each step meets the key that the step before left behind. Sorting or
    // dropping steps would take away the pairs that could be confused, such as a hashed step
    // followed by an unhashed one with the same base.
    const std::vector<Step> steps = {
        {page + "?dpid=1&cat=5", 1, 0},
        {page + "?dpid=1&cat=6&url=x", 1, 0},
        {page + "#frag?x", 1, 0},
        {page + "?dpid=2", 0, 0},
        {page + "?dpid=3", 1, 0},
        {page.substr(0, page.size() - 1) + "X?dpid=3", 1, 0},
        {page, 1, 0},
        {page + "?", 1, 0},
        {page + "?dpid=4", 1, 1},
        {page + "?dpid=5", 1, 0},
        // The kept base followed by more of a path, then the front of the kept base alone.
        {page + "more?dpid=5", 1, 0},
        {page + "?dpid=5", 1, 0},
        {page.substr(0, page.size() - 3), 1, 0},
        {page + "?dpid=7", 1, 0},
        {page.substr(0, page.size() - 3) + "?dpid=7", 1, 0},
        {"http://" + near + "?a", 1, 0},
        {"http://" + near + "?b", 1, 0},
        {"http://" + near + "q?a", 1, 0},
        {"http://" + near + "q?b", 1, 0},
        {"HTTP://a@H.:80/x?q=1", 1, 0},
        {"HTTP://a@H.:80/x?q=2", 1, 0},
        {"no-scheme/Path/?q", 1, 0},
        {"no-scheme/Path/?r", 1, 0},
        {page + "?dpid=6", 1, 0},
    };
    // A new record for each run, and one record for all: the kept key outlives requests.
    Request all;
    all.init("http://first.example/");
    for (const Step &step : steps) {
        SCOPED_TRACE(step.url + " strip " + std::to_string(step.strip) + " hashed " + std::to_string(step.hashed));
        // The stripping setting is switched from step to step, so a kept key must not be reused
        // under the other setting.
        policy_config.mdb_strip_cgi = step.strip;
        ASSERT_EQ(policy_request_change_request_url_copy(&all.req, step.url.c_str(), step.url.size(), 0, step.hashed,
                                                         0),
                  0);
        // A URL without scheme is decided as an http URL.
        const std::string url = all.url();
        EXPECT_TRUE(url == step.url || url == "http://" + step.url) << url;
        // The reference is formed from the whole URL on a separate key and does not depend on the
        // steps before.
        const std::string want = normalised(url, step.strip, step.hashed != 0);
        EXPECT_EQ(all.key(), want);
        ASSERT_NE(all.req.bvn_url, nullptr);
        EXPECT_EQ(url_is_hashed(all.req.bvn_url) != 0, step.hashed != 0);
        EXPECT_EQ(all.req.bvn_url->ttl, 0);
        // URLF_POOLED is masked out, so it may differ; all other flags must be those of a newly
        // made key, with the hashed flag present just when this step asks for it.
        EXPECT_EQ(all.req.bvn_url->flags & ~URLF_POOLED, URLF_URLQUE_ACTION | URLF_CACHE_ACTION | URLF_MASTER |
                                                              (step.hashed ? URLF_HASHED : 0));
        // The same URL once more in a new record, straight after the shared one: reuse of the kept
        // key must give the right result here too.
        Request fresh;
        fresh.init("http://other.example/");
        ASSERT_EQ(policy_request_change_request_url_copy(&fresh.req, step.url.c_str(), step.url.size(), 0,
                                                         step.hashed, 0),
                  0);
        EXPECT_EQ(fresh.key(), want);
    }
}

TEST(PolicyRequestIpv4, ListedPrefixGivesTheIpv4Form)
{
    // A prefix written without a length acts like /96, which leaves the last 32 bits for the IPv4
    // address.
    for (const char *prefix : {"64:ff9b::", "64:ff9b::/96"}) {
        SCOPED_TRACE(prefix);
        PrefixPolicy p({prefix});
        // The last 32 bits are 0a00:0001, which read byte by byte give 10.0.0.1.
        qx_ipaddr dest = ip("64:ff9b::a00:1");
        Request r;
        r.init("http://[64:ff9b::a00:1]/x");
        // No port is passed; the 80 in the protocol URL comes from the http request URL.
        policy_request_init_connection_tcp_info(&r.req, &dest, nullptr, nullptr, nullptr);
        policy_request_extract_ipv4(&r.req, &p.policy);
        EXPECT_EQ(r.url(), "http://10.0.0.1/x");
        EXPECT_EQ(r.key(), "http://10.0.0.1/x");
        EXPECT_EQ(str(r.req.request_url_original), "http://[64:ff9b::a00:1]/x");
        ASSERT_NE(r.req.exploded_url, nullptr);
        EXPECT_EQ(r.req.exploded_url->ip.family, AF_INET);
        ASSERT_NE(r.req.exploded_ipv6_url, nullptr);
        // The destination address and the protocol URL are converted along with the request URL,
        // so they still describe one host. The IPv6 forms stay available beside them.
        EXPECT_EQ(r.req.destIP.family, AF_INET);
        EXPECT_EQ(ip_text(r.req.destIP), "10.0.0.1");
        EXPECT_EQ(str(r.req.protocol_url), "http://10.0.0.1:80");
        EXPECT_EQ(str(r.req.protocol_ipv6_url), "http://[64:ff9b::a00:1]:80");
        EXPECT_NE(r.req.exploded_ipv6_proto_url, nullptr);
    }
}

TEST(PolicyRequestIpv4, SecondChangeKeepsTheOriginal)
{
    PrefixPolicy p({"64:ff9b::"});
    Request r;
    r.init("http://first.example/");
    // Saves first.example as the original, which the conversion to IPv4 must not replace.
    policy_request_change_request_url(&r.req, strdup("http://[64:ff9b::a00:2]/y"), 0, 0, 1);
    policy_request_extract_ipv4(&r.req, &p.policy);
    EXPECT_EQ(r.url(), "http://10.0.0.2/y");
    EXPECT_EQ(str(r.req.request_url_original), "http://first.example/");
    EXPECT_EQ(str(r.req.request_ipv6_url), "http://[64:ff9b::a00:2]/y");
}

TEST(PolicyRequestIpv4, OtherAddressesStayAsTheyAre)
{
    // Neither a broader prefix nor an unlisted one nor an IPv4 host changes anything.
    PrefixPolicy p({"64:ff9b::/64", "2001:db8::"});
    // The first address matches just the /64 entry, which is too broad to convert. The second has
    // a 1 in the group before its last 32 bits and so lies outside 2001:db8::/96. The third is
    // IPv4 already.
    for (const char *url : {"http://[64:ff9b::a00:1]/x", "http://[2001:db8::1:a00:1]/x", "http://10.0.0.1/x"}) {
        SCOPED_TRACE(url);
        Request r;
        r.init(url);
        policy_request_extract_ipv4(&r.req, &p.policy);
        EXPECT_EQ(r.url(), url);
        EXPECT_EQ(r.req.request_url_original, nullptr);
    }
    // With no prefix list at all, the address from the first case above stays IPv6: this prefix
    // counts only when listed.
    QuorvexPolicy none{};
    Request r;
    r.init("http://[64:ff9b::a00:1]/x");
    policy_request_extract_ipv4(&r.req, &none);
    EXPECT_EQ(r.url(), "http://[64:ff9b::a00:1]/x");
}

// Mapped (::ffff:a.b.c.d, also written in hex) and compatible (::a.b.c.d) addresses carry
// IPv4 in every network: they are looked up as IPv4 without any downloaded prefix.
TEST(PolicyRequestIpv4, MappedAddressesNeedNoListedPrefix)
{
    QuorvexPolicy none{};
    PrefixPolicy listed({"64:ff9b::/96"});
    // Run without a prefix list and with one for another prefix, as neither may influence these
    // addresses.
    for (QuorvexPolicy *policy : {&none, &listed.policy}) {
        for (const char *url : {"http://[::ffff:192.0.2.55]/x", "http://[::FFFF:c000:237]/x", "http://[::192.0.2.55]/x"}) {
            SCOPED_TRACE(url);
            Request r;
            r.init(url);
            policy_request_extract_ipv4(&r.req, policy);
            EXPECT_EQ(r.url(), "http://192.0.2.55/x");
            EXPECT_EQ(r.key(), "http://192.0.2.55/x");
            EXPECT_EQ(str(r.req.request_url_original), url);
            ASSERT_NE(r.req.exploded_url, nullptr);
            EXPECT_EQ(r.req.exploded_url->ip.family, AF_INET);
            EXPECT_NE(r.req.exploded_ipv6_url, nullptr);
        }
    }
    // Loopback, the unspecified address and other IPv6 addresses are their own.
    for (const char *url : {"http://[::1]/x", "http://[::]/x", "http://[::ffff:1:c000:237]/x", "http://[2001:db8::c000:237]/x"}) {
        SCOPED_TRACE(url);
        Request r;
        r.init(url);
        // The third URL has ffff one group too far left for a mapped address; the last one ends in
        // the same 32 bits but begins with another prefix.
        policy_request_extract_ipv4(&r.req, &none);
        EXPECT_EQ(r.url(), url);
        EXPECT_EQ(r.req.request_url_original, nullptr);
    }
}

// ---- parts for lists ----

TEST(PolicyRequestParts, ExplodedFormsTheListsNeed)
{
    // An empty list will do, since the preparation depends on which slots are filled and not on
    // what a list holds.
    URLLIST *list = urllist_initialize(0);
    ASSERT_NE(list, nullptr);
    qx_ipaddr client = ip("10.0.0.9");
    {
        URLLIST *lists[7] = {};
        // The slot decides which form is made: protocol, referrer or source. The others stay null.
        lists[URLLIST_FOR_PROTO] = list;
        lists[URLLIST_FOR_REF] = list;
        lists[URLLIST_FOR_SRC] = list;
        Request r;
        policy_request_init_event(&r.req, "test", 0, nullptr, "http://10.0.0.1/a", "http://r.example/", nullptr,
                                  HTTP_GET, 0, 0, &client, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        policy_prepare_request_parts(&r.req, lists);
        // No connection information was given, so the protocol URL is derived from the scheme and
        // host of the request URL.
        EXPECT_EQ(str(r.req.protocol_url), "http://10.0.0.1");
        ASSERT_NE(r.req.exploded_proto_url, nullptr);
        // The host is not terminated in the exploded form and has to be read with its length.
        EXPECT_EQ(std::string(r.req.exploded_proto_url->host, r.req.exploded_proto_url->host_length), "10.0.0.1");
        ASSERT_NE(r.req.exploded_referrer_url, nullptr);
        EXPECT_EQ(std::string(r.req.exploded_referrer_url->host, r.req.exploded_referrer_url->host_length),
                  "r.example");
        ASSERT_NE(r.req.exploded_src_url, nullptr);
        // The source is the client address, put into the form of an http URL so that it can be
        // looked up like one.
        EXPECT_STREQ(r.req.exploded_src_url->scheme, "http");
        EXPECT_EQ(ip_text(r.req.exploded_src_url->ip), "10.0.0.9");
        // A second call keeps what was made.
        URLLIST_EXPLODED_URL *made = r.req.exploded_proto_url;
        policy_prepare_request_parts(&r.req, lists);
        // The same pointer shows that the form was neither built again nor leaked.
        EXPECT_EQ(r.req.exploded_proto_url, made);
    }
    {
        // With no list to serve, none of the forms is made, although the request holds everything
        // they need.
        URLLIST *lists[7] = {};
        Request r;
        policy_request_init_event(&r.req, "test", 0, nullptr, "http://10.0.0.1/a", "http://r.example/", nullptr,
                                  HTTP_GET, 0, 0, &client, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        policy_prepare_request_parts(&r.req, lists);
        EXPECT_EQ(r.req.protocol_url, nullptr);
        EXPECT_EQ(r.req.exploded_proto_url, nullptr);
        EXPECT_EQ(r.req.exploded_referrer_url, nullptr);
        EXPECT_EQ(r.req.exploded_src_url, nullptr);
    }
    // Both requests are gone by now; they ended with their blocks.
    urllist_terminate(list);
}

// ---- destination ----

TEST(PolicyRequestDestination, HiddenDestination)
{
    struct Case {
        const char *dest;
        int family;
        const char *hidden;
    };
    // The hidden address keeps its family: all ones for IPv4, the unspecified address for IPv6.
    const Case cases[] = {{"10.0.0.2", AF_INET, "255.255.255.255"}, {"2001:db8::2", AF_INET6, "::"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest);
        qx_ipaddr dest = ip(c.dest);
        Request r;
        r.init("http://example.com/a");
        policy_request_init_connection_tcp_info(&r.req, &dest, nullptr, "80", "http");
        policy_request_hide_destination(&r.req);
        // The protocol URL goes together with the request URL, as it would still name the
        // destination.
        EXPECT_EQ(r.url(), "-");
        EXPECT_EQ(r.req.protocol_url, nullptr);
        EXPECT_EQ(r.req.destIP.family, c.family);
        EXPECT_EQ(ip_text(r.req.destIP), c.hidden);
    }
}

TEST(PolicyRequestDestination, TcpInformation)
{
    SettingsGuard guard;
    struct Case {
        int mangle;
        const char *url;
        const char *dest_text;
        const char *port;
        const char *proto;
        const char *expect_url;
        const char *expect_proto_url;
        int https;
    };
    // With the setting on, "ssl.misc" on port 443 counts as https and the request URL is rebuilt
    // from the destination; with it off the URL stays and the protocol URL begins with ssl. A
    // missing port is taken from the URL, as with 8080, or from the protocol, as with 443 for
    // https. A destination of "-" or null gives no protocol URL.
    const Case cases[] = {
        {1, "http://x.example/", "10.0.0.2", "443", "ssl.misc", "https://10.0.0.2", "https://10.0.0.2:443", 1},
        {0, "http://x.example/", "10.0.0.2", "443", "ssl.misc", "http://x.example/", "ssl://10.0.0.2:443", 0},
        {1, "http://x.example/", "2001:db8::2", "443", "ssl.misc", "https://[2001:db8::2]",
         "https://[2001:db8::2]:443", 1},
        {1, "http://x.example:8080/", "10.0.0.2", nullptr, nullptr, "http://x.example:8080/",
         "http://10.0.0.2:8080", 0},
        {1, "https://x.example/", "10.0.0.2", nullptr, "https", "https://x.example/", "https://10.0.0.2:443", 1},
        {1, "http://x.example/", "-", "80", "http", "http://x.example/", "(null)", 0},
        {1, "http://x.example/", nullptr, "80", "http", "http://x.example/", "(null)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + str(c.dest_text) + " " + str(c.proto));
        // Set for each case before the call that reads it; the guard restores it after the last
        // one.
        policy_config.policy_mangle_https = c.mangle;
        Request r;
        r.init(c.url);
        // The destination is passed as text here, with a null address; the tests above pass the
        // address and no text.
        policy_request_init_connection_tcp_info(&r.req, nullptr, c.dest_text, c.port, c.proto);
        EXPECT_EQ(r.url(), c.expect_url);
        EXPECT_EQ(str(r.req.protocol_url), c.expect_proto_url);
        EXPECT_EQ(r.req.request_https, c.https);
        // The protocol URL and its exploded form must exist together or not at all.
        EXPECT_EQ(r.req.exploded_proto_url != nullptr, r.req.protocol_url != nullptr);
    }
}

}  // namespace
