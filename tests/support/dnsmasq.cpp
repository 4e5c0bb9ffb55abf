/*
 * Runs dnsmasq as a foreground child process and hands it back only once its log shows it has
 * started, so a caller may query it at once.
 */
#include "dnsmasq.h"

#include <stdlib.h>

namespace qxtest {

std::unique_ptr<Process> start_dnsmasq(const TempDir &dir, const std::vector<std::string> &args)
{
    auto p = std::make_unique<Process>();
    ProcessOptions o;
    o.program = kDnsmasq;
    // --local keeps example.test names from being forwarded: one without a record is answered as
    // nonexistent.
    o.args = {"--keep-in-foreground", "--pid-file=", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--local=/example.test/",
              "--log-queries", "--log-facility=" + dir.file("dns.log"), "--user=root", "--group=root"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stderr_path = dir.file("dnsmasq.err");
    if (!p->start(o) || !wait_for_text(dir.file("dns.log"), "started, version"))
        return nullptr;
    return p;
}

void dnsmasq_resolver_env()
{
    setenv("ADNS_RES_CONF_TEXT", "clearnameservers\nnameserver 127.0.0.1\n", 1);
}

}  // namespace qxtest
