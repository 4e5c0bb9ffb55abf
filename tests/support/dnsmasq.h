// dnsmasq as the only name server of a test's network namespace (run_in_netns): it answers on
// 127.0.0.1:53 from the records it is given and logs each query to a file, and the daemon finds
// it through ADNS_RES_CONF_TEXT (dnsmasq_resolver_env).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "qxtest.h"

namespace qxtest {

constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";

// Starts dnsmasq with the records and options of `args` (e.g. "--host-record=h,192.0.2.1"),
// authoritative for example.test, logging to dir/dns.log; null when it does not come up.
std::unique_ptr<Process> start_dnsmasq(const TempDir &dir, const std::vector<std::string> &args);

// Points the resolver of processes started afterwards (and of this one) at 127.0.0.1 only.
void dnsmasq_resolver_env();

}  // namespace qxtest
