// The reverse-DNS resolver threads in the real qxd against a real DNS server: dnsmasq, or the
// scripted responder of tests/fixtures for failures, on 127.0.0.1:53 of a network namespace of
// the test's own, with the fake administration server and the daemon in it. Nothing leaves the
// namespace's loopback; the daemon finds the server through ADNS_RES_CONF_TEXT.
#include <stdlib.h>

#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnsmasq.h"
#include "netns.h"
#include "policy_fixture.h"
#include "process.h"
#include "qxd_daemon.h"
#include "qxtest.h"
#include "snmptest.h"

namespace {

using qxtest::ChildChecks;
using qxtest::PolicyFixture;
using qxtest::PolicyFixtureOptions;

#define RDNS_OID ".1.3.6.1.4.1.47113.1.1.1.4."
using qxtest::kDnsmasq;

// The daemon of fixture F with the given settings and System list entries ("http://H/ U D").
struct Daemon {
    std::unique_ptr<PolicyFixture> f;
    Daemon(const std::string &conf, const std::vector<std::string> &hosts)
    {
        PolicyFixtureOptions options;
        options.policy_cats = "999";
        options.extra_conf = conf;
        f = std::make_unique<PolicyFixture>(std::move(options));
        std::string entries;
        for (const std::string &h : hosts)
            entries += "http://" + h + "/ U D\n";
        qxtest::write_file(f->root.file("var/lib/lists/systemlist.dat"), entries);
    }
    std::string ask(const std::string &url) const { return f->tcp_lines(f->p25, url + " 10.9.0.1/- - GET\n", 1); }
    bool denied_107(const std::string &url) const
    {
        std::string reply = ask(url);
        return reply.find("dpid=") != std::string::npos && reply.find("cat=107") != std::string::npos;
    }
    bool denied_any(const std::string &url) const { return ask(url).find("dpid=") != std::string::npos; }
    std::string snmp(const std::string &arc) const
    {
        const std::string oid = RDNS_OID + arc;
        qxtest::SnmpGetResult r = qxtest::snmpget(f->snmp_dir, f->snmp_port, {oid});
        return r.exit_code == 0 ? qxtest::snmp_value(r.output, oid) : r.output;
    }
    std::string file(const char *part) const
    {
        return qxtest::read_file(f->root.file(std::string("var/lib/qxd/rdns_cache.") + part + ".dat"));
    }
};

std::unique_ptr<qxtest::Process> start_dnsmasq(const qxtest::TempDir &dir, int ttl,
                                               const std::vector<std::string> &more_records = {})
{
    std::vector<std::string> args = {"--host-record=www.example.test,192.0.2.10,2001:db8::10",
                                     "--cname=alias.example.test,www.example.test",
                                     "--local-ttl=" + std::to_string(ttl)};
    for (const std::string &r : more_records)
        args.push_back("--host-record=" + r);
    return qxtest::start_dnsmasq(dir, args);
}

// Runs body in a network namespace of its own, where dnsmasq (start_dnsmasq with ttl and
// records) is the only name server and the daemon of conf and System-list hosts has started.
// t0 is taken just before the start, as names are asked for while the lists load.
using DnsmasqBody = std::function<void(ChildChecks &, Daemon &, const qxtest::TempDir &, time_t)>;
qxtest::ChildResult with_dnsmasq(int ttl, const std::vector<std::string> &records, const std::string &conf,
                                 const std::vector<std::string> &hosts, const DnsmasqBody &body)
{
    return qxtest::run_in_netns({}, [&] {
        ChildChecks c;
        qxtest::dnsmasq_resolver_env();
        qxtest::TempDir dir;
        auto dns = start_dnsmasq(dir, ttl, records);
        c.expect(dns != nullptr, "dnsmasq started");
        if (!dns)
            return c.status();
        Daemon d(conf, hosts);
        const time_t t0 = time(nullptr);
        if (!d.f->start()) {
            c.expect(false, "daemon started: " + d.f->root.collect());
            return c.status();
        }
        body(c, d, dir, t0);
        return c.status();
    });
}

// A line "<address> <name> <expiry>" of a cache file whose expiry lies in [lo - 2, hi + 2]: the
// answer was stored at some moment between two times the test took.
bool has_line(const std::string &text, const std::string &addr, const std::string &name, time_t lo, time_t hi)
{
    std::istringstream in(text);
    std::string a, n;
    long long exp;
    while (in >> a >> n >> exp) {
        if (a == addr && n == name && exp >= lo - 2 && exp <= hi + 2)
            return true;
    }
    return false;
}

// Second of the day and name of every "query[<type>] <name>" line of dnsmasq's log, in order.
std::vector<std::pair<int, std::string>> queries(const std::string &log, const std::string &type)
{
    std::vector<std::pair<int, std::string>> out;
    static const std::regex line(R"( dnsmasq\[\d+\]: query\[(\w+)\] (\S+) from)");
    std::istringstream in(log);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, line) || m[1].str() != type)
            continue;
        int h, mi, se;
        const size_t at = static_cast<size_t>(m.position(0));
        if (at >= 8 && sscanf(text.c_str() + at - 8, "%d:%d:%d", &h, &mi, &se) == 3)
            out.emplace_back(h * 3600 + mi * 60 + se, m[2].str());
    }
    return out;
}

#define CHILD_SKIP_OR_RUN(r)                  \
    if ((r).unavailable())                    \
        GTEST_SKIP() << (r).message;          \
    ASSERT_TRUE((r).ran()) << (r).message;    \
    EXPECT_EQ((r).status, 0)

class RdnsResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qxtest::file_exists(qxtest::qxd_program()))
            GTEST_SKIP() << "qxd is not built";
    }
};

TEST_F(RdnsResolve, ListNamesResolvedThroughDnsmasq)
{
    if (!qxtest::file_exists(kDnsmasq))
        GTEST_SKIP() << "dnsmasq is not installed";
    auto body = [](ChildChecks &c, Daemon &d, const qxtest::TempDir &dir, time_t t0) {
        c.expect(qxtest::wait_until([&] { return d.snmp("12") == "Counter32: 2"; }), "two list names found");
        c.expect(d.denied_107("http://192.0.2.10/"), "address denied by its name");
        c.expect_eq(d.snmp("10"), std::string("Counter32: 3"), "rdnsListLoadTotal");
        c.expect_eq(d.snmp("11"), std::string("Counter32: 0"), "rdnsListLoadQueue");
        const std::string log = qxtest::read_file(dir.file("dns.log"));
        for (const char *name : {"www.example.test", "alias.example.test", "nx.example.test"})
            c.expect(log.find(std::string("query[A] ") + name) != std::string::npos, std::string("asked ") + name);
        c.expect(log.find("query[PTR]") == std::string::npos, "no PTR query");
        const time_t stored = time(nullptr);
        c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
        const std::string elastic = d.file("elastic");
        // Stored between t0 and `stored`: expiries are checked against both ends.
        for (const char *name : {"www.example.test", "alias.example.test"})
            for (const char *addr : {"192.0.2.10", "2001:db8::10"})
                c.expect(has_line(elastic, addr, name, t0 + 300, stored + 300),
                         std::string("elastic line ") + addr + " " + name + " T+300 in\n" + elastic);
        c.expect(has_line(elastic, "0.0.0.0", "nx.example.test", t0 + 21600, stored + 21600),
                 "nx.example.test held to the lists' longest lifetime\n" + elastic);
    };
    auto r = with_dnsmasq(60, {}, "systemlist_rdns_prepopulate all\n",
                          {"www.example.test", "alias.example.test", "nx.example.test"}, body);
    CHILD_SKIP_OR_RUN(r);
}

TEST_F(RdnsResolve, RequestHostsResolvedOnDemandKeepTheAnswersTtl)
{
    if (!qxtest::file_exists(kDnsmasq))
        GTEST_SKIP() << "dnsmasq is not installed";
    auto body = [](ChildChecks &c, Daemon &d, const qxtest::TempDir &dir, time_t t0) {
        c.expect(d.denied_107("http://www.example.test/"), "the name itself is denied");
        c.expect(qxtest::wait_for_text(dir.file("dns.log"), "query[A] www.example.test"), "asked on demand");
        c.expect(qxtest::wait_until([&] { return d.snmp("18") == "Counter32: 1"; }), "answer stored");
        const time_t t = time(nullptr);
        c.expect(d.denied_107("http://192.0.2.10/"), "address denied by its name");
        c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
        const std::string dynamic = d.file("dynamic");
        c.expect(has_line(dynamic, "192.0.2.10", "www.example.test", t0 + 60, t + 60),
                 "dynamic line keeps the TTL\n" + dynamic);
    };
    auto r = with_dnsmasq(60, {}, "systemlist_rdns_prepopulate none\npolicy_rdns_lookup_hosts 2\n",
                          {"www.example.test"}, body);
    CHILD_SKIP_OR_RUN(r);
}

TEST_F(RdnsResolve, ServerFailuresAreRetriedThenHeldForTheTemporaryLifetime)
{
    auto r = qxtest::run_in_netns({}, [] {
        ChildChecks c;
        qxtest::dnsmasq_resolver_env();
        qxtest::TempDir dir;
        qxtest::Process responder;
        qxtest::ProcessOptions o;
        o.program = QX_PYTHON3;
        o.args = {QX_SOURCE_DIR "/tests/fixtures/dns_responder.py", "--log", dir.file("dns.log"), "--servfail",
                  "sf.example.test"};
        o.stderr_path = dir.file("responder.err");
        c.expect(responder.start(o) && qxtest::wait_for_text(dir.file("dns.log"), "ready\n"), "responder started");
        Daemon d("rdns_dnslookup_repeat 2\nsystemlist_rdns_prepopulate all\n", {"sf.example.test"});
        const time_t t0 = time(nullptr);
        if (!d.f->start()) {
            c.expect(false, "daemon started: " + d.f->root.collect());
            return c.status();
        }
        // Finished: the list-load queue is empty again and nothing was found.
        c.expect(qxtest::wait_until([&] {
                     return d.snmp("10") == "Counter32: 1" && d.snmp("11") == "Counter32: 0";
                 }),
                 "query finished");
        const time_t t1 = time(nullptr);
        c.expect_eq(d.snmp("12"), std::string("Counter32: 0"), "nothing found");
        size_t asked = qxtest::count_text(dir.file("dns.log"), " 1 sf.example.test\n");
        c.expect(asked >= 3, "asked at least 3 times (A), got " + std::to_string(asked));
        c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
        const std::string elastic = d.file("elastic");
        c.expect(has_line(elastic, "0.0.0.0", "sf.example.test", t0 + 3600, t1 + 3600),
                 "held for the temporary lifetime\n" + elastic);
        return c.status();
    });
    CHILD_SKIP_OR_RUN(r);
}

TEST_F(RdnsResolve, ListLoadsKeepToTheQueryRate)
{
    if (!qxtest::file_exists(kDnsmasq))
        GTEST_SKIP() << "dnsmasq is not installed";
    std::vector<std::string> records, hosts;
    for (int i = 1; i <= 200; i++) {
        hosts.push_back("h" + std::to_string(i) + ".example.test");
        records.push_back(hosts.back() + ",198.51.100." + std::to_string(i));
    }
    auto body = [](ChildChecks &c, Daemon &d, const qxtest::TempDir &dir, time_t) {
        c.expect(qxtest::wait_until([&] { return d.snmp("12") == "Counter32: 200"; }), "all 200 found");
        std::map<std::string, int> first;
        for (const auto &[second, name] : queries(qxtest::read_file(dir.file("dns.log")), "A"))
            first.emplace(name, second);
        std::map<int, int> per_second;
        for (const auto &[name, second] : first)
            per_second[second]++;
        c.expect_eq(first.size(), static_cast<size_t>(200), "names asked");
        int lo = 1 << 30, hi = 0;
        for (const auto &[second, n] : per_second) {
            c.expect(n <= 10, "at most 10 new names in second " + std::to_string(second));
            auto next = per_second.find(second + 1);
            if (next != per_second.end())
                c.expect(n + next->second <= 20, "at most 20 in two seconds");
            lo = std::min(lo, second);
            hi = std::max(hi, second);
        }
        c.expect(hi - lo >= 19, "spread over at least 19 s, got " + std::to_string(hi - lo));
        c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
    };
    auto r = with_dnsmasq(60, records, "systemlist_rdns_prepopulate all\nrdns_dnslookup_max_rate 10\n", hosts, body);
    CHILD_SKIP_OR_RUN(r);
}

TEST_F(RdnsResolve, ExpiredListNamesAreRenewedOnlyWhenRenewalIsOn)
{
    if (!qxtest::file_exists(kDnsmasq))
        GTEST_SKIP() << "dnsmasq is not installed";
    for (int renew : {1, 0}) {
        SCOPED_TRACE(renew);
        auto body = [renew](ChildChecks &c, Daemon &d, const qxtest::TempDir &dir, time_t t0) {
            c.expect(qxtest::wait_until([&] { return d.snmp("12") == "Counter32: 1"; }), "found");
            const time_t t = time(nullptr);
            const std::string log = dir.file("dns.log");
            if (renew) {
                c.expect(qxtest::wait_until([&] { return queries(qxtest::read_file(log), "A").size() >= 2; }, 10),
                         "asked again within 10 s");
                c.expect(qxtest::wait_until([&] { return d.snmp("13") != "Counter32: 0"; }), "renewals counted");
                c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
            } else {
                c.expect(static_cast<bool>(d.f->stop()), "daemon stopped");
                const std::string text = qxtest::read_file(log);
                c.expect_eq(queries(text, "A").size(), static_cast<size_t>(1), "one A query");
                c.expect_eq(queries(text, "AAAA").size(), static_cast<size_t>(1), "one AAAA query");
                const std::string elastic = d.file("elastic");
                c.expect(has_line(elastic, "192.0.2.10", "www.example.test", t0 + 600000, t + 600000),
                         "the part's own lifetime\n" + elastic);
            }
        };
        auto r = with_dnsmasq(2, {},
                              "systemlist_rdns_prepopulate all\nrdns_lists_minttl 0\nrdns_expired_interval 1\n"
                              "rdns_renew_expired_hosts " + std::to_string(renew) + "\n",
                              {"www.example.test"}, body);
        CHILD_SKIP_OR_RUN(r);
    }
}

}  // namespace
