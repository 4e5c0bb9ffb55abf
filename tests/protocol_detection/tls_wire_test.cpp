// Real ClientHellos through the shipped union: openssl and curl clients of a local s_server in the
// test's own network namespace, captured on its loopback; tshark's server_name is the oracle.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "pde.h"
#include "pde_toys.h"
#include "qxtest.h"
#include "wire_peers.h"

namespace {

TEST(PdeTlsWire, ClientHellosOfOpensslAndCurlGiveTsharksName)
{
    const qxtest::ChildResult r = qxtest::with_tls_client_hellos(
        [&](qxtest::ChildChecks *checks, const std::vector<qxtest::CapturedHello> &hellos) {
            for (size_t i = 0; i < hellos.size(); i++) {
                const qxtest::TlsClient &c = qxtest::tls_clients[i];
                const std::string &hello = hellos[i].bytes;
                pdetoy::Rows all;
                for (int id = 1; id < QX_PDE_MAX_ID; id++)
                    all.enable(id);
                pdetoy::Flow f;
                char *exact = static_cast<char *>(malloc(hello.size()));
                memcpy(exact, hello.data(), hello.size());
                const int result = pde_tcp_execute(&f.s, 6, 40000, 443, exact, static_cast<int>(hello.size()));
                free(exact);
                checks->expect_eq(result, QX_PDE_MATCH, c.command);
                checks->expect_eq(f.s.pde_id, static_cast<int>(QX_PDE_ID_SSL), c.command);
                checks->expect_eq(static_cast<int>(f.s.match_count), 0, c.command);
                // Every hello is walked to its end in its one payload.
                checks->expect(!pde_tls_walk_pending(&f.s), c.command);
                const std::string got = f.s.tls_server_name != nullptr ? f.s.tls_server_name : "";
                checks->expect_eq(got, std::string(c.name != nullptr ? c.name : ""), c.command);
                checks->expect_eq(got, hellos[i].tshark_name, std::string("tshark's name: ") + c.command);
            }
        });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
