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
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

struct Client {
    const char *command;
    bool must_succeed;  // the TLS 1.1 client may be refused after its hello
    const char *name;   // the name the union stores, or null
    bool pending;       // the walk still waits after the hello
};

TEST(PdeTlsWire, ClientHellosOfOpensslAndCurlGiveTsharksName)
{
    const Client clients[] = {
        {"openssl s_client -connect 127.0.0.1:443 -servername www.example.test </dev/null", true, "www.example.test",
         false},
        {"curl -s -k -o /dev/null --resolve www.example.test:443:127.0.0.1 https://www.example.test/", true,
         "www.example.test", false},
        {"curl -s -k -o /dev/null https://127.0.0.1/", true, nullptr, false},
        // Its session-ticket extension comes first and is passed over like any other.
        {"openssl s_client -connect 127.0.0.1:443 -noservername </dev/null", true, nullptr, false},
        {"openssl s_client -connect 127.0.0.1:443 -servername www.example.test -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' "
         "</dev/null",
         false, "www.example.test", false},
    };
    const qxtest::ChildResult r = qxtest::run_in_netns({}, [&] {
        qxtest::ChildChecks checks;
        qxtest::TempDir dir;
        qxtest::WireCapture capture(dir.path());
        std::string error;
        if (!capture.start(&error)) {
            checks.expect(false, error);
            return checks.status();
        }
        qxtest::Process server;
        checks.expect(qxtest::start_tls_server(&server, dir.path()), "TLS server ready");
        for (const Client &c : clients) {
            const bool ok = qxtest::run_shell(c.command, dir.path());
            if (c.must_succeed)
                checks.expect(ok, c.command);
        }
        checks.expect(capture.stop(&error), error);
        const auto rows =
            capture.fields({"-Y", "tls.handshake.type==1"}, {"tcp.payload", "tls.handshake.extensions_server_name"});
        checks.expect_eq(rows.size(), std::size(clients), "hellos captured");
        for (size_t i = 0; i < rows.size() && i < std::size(clients); i++) {
            const Client &c = clients[i];
            const std::string hello = qxtest::hex_bytes(rows[i][0]);
            pdetoy::Rows all;
            for (int id = 1; id < QX_PDE_MAX_ID; id++)
                all.enable(id);
            pdetoy::Flow f;
            char *exact = static_cast<char *>(malloc(hello.size()));
            memcpy(exact, hello.data(), hello.size());
            const int result = pde_tcp_execute(&f.s, 6, 40000, 443, exact, static_cast<int>(hello.size()));
            free(exact);
            checks.expect_eq(result, QX_PDE_MATCH, c.command);
            checks.expect_eq(f.s.pde_id, static_cast<int>(QX_PDE_ID_SSL), c.command);
            checks.expect_eq(static_cast<int>(f.s.match_count), 0, c.command);
            checks.expect_eq(pde_tls_walk_pending(&f.s), c.pending, c.command);
            const std::string got = f.s.tls_server_name != nullptr ? f.s.tls_server_name : "";
            checks.expect_eq(got, std::string(c.name != nullptr ? c.name : ""), c.command);
            checks.expect_eq(got, rows[i][1], std::string("tshark's name: ") + c.command);
        }
        return checks.status();
    });
    if (r.unavailable())
        GTEST_SKIP() << r.message;
    ASSERT_TRUE(r.ran()) << r.message;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
