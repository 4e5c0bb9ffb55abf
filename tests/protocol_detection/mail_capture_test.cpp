// What curl sends to an IMAP and an SMTP server, captured on the loopback of the test's own
// namespace, through the probe segment by segment: the byte each is classified on, with the
// tracker's rows alone, with the mail row added and with every row.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "pde_toys.h"
#include "qxtest.h"
#include "wire_capture.h"
#include "wire_peers.h"

namespace {

using qxtest::ChildChecks;
using qxtest::Process;
using qxtest::WireCapture;

// Runs the stub for `proto` and the curl command (its port in place of PORT) under a capture;
// gives the client's segments that carry payload, as tshark's hex.
std::vector<std::string> client_segments(ChildChecks &checks, const std::string &dir, const std::string &proto,
                                         const std::string &curl)
{
    WireCapture capture(dir);
    std::string error;
    if (!capture.start(&error)) {
        checks.expect(false, error);
        return {};
    }
    Process server;
    std::string port;
    checks.expect(qxtest::start_mail_stub(&server, dir, proto, &port), proto + " stub listening");
    std::string command = curl;
    command.replace(command.find("PORT"), 4, port);
    checks.expect(qxtest::run_shell(command, dir), "curl against the " + proto + " stub");
    checks.expect(capture.stop(&error), error);
    std::vector<std::string> out;
    for (const auto &row : capture.fields({"-Y", "tcp.dstport==" + port + " && tcp.len>0"}, {"tcp.payload"}))
        out.push_back(row[0]);
    return out;
}

std::string probe(const std::string &args)
{
    int status = 0;
    return pdetoy::command_output(std::string(QX_PDE_PROBE) + " " + args, &status);
}

TEST(PdeMailCapture, CurlImapAndSmtpClassifiedOnThePredictedByte)
{
    qxtest::TempDir dir, smtp_dir;
    auto r = qxtest::run_in_netns({}, [&] {
        ChildChecks checks;
        const std::vector<std::string> imap =
            client_segments(checks, dir.path(), "imap", "curl -s -u u:p 'imap://127.0.0.1:PORT/INBOX;UID=1'");
        checks.expect(!imap.empty(), "IMAP client segments");
        if (!imap.empty()) {
            checks.expect_eq(qxtest::hex_bytes(imap[0]), std::string("A001 CAPABILITY\r\n"), "curl's first IMAP line");
            checks.expect_eq(probe("tcp --rows tracker --enable 18 -x " + imap[0]),
                             std::string("r=1 id=18 sub=0 mc=1 st=final n=17\n"), "IMAP with row 18");
            // The I of CAPABILITY at offset 12 keeps Tango's marker alive one byte longer.
            checks.expect_eq(probe("tcp --rows tracker -x " + imap[0]),
                             std::string("r=0 id=-1 sub=0 mc=0 st=err n=14\n"), "IMAP, the tracker's rows");
        }

        qxtest::run_shell("printf 'Subject: t\\r\\n\\r\\nhello\\r\\n' > mail.txt", smtp_dir.path());
        const std::vector<std::string> smtp =
            client_segments(checks, smtp_dir.path(), "smtp",
                            "curl -s smtp://127.0.0.1:PORT/client.test --mail-from a@x.test --mail-rcpt b@y.test "
                            "-T mail.txt");
        checks.expect(smtp.size() >= 2, "SMTP client segments");
        if (smtp.size() >= 2) {
            checks.expect_eq(qxtest::hex_bytes(smtp[0]), std::string("EHLO client.test\r\n"), "curl's EHLO");
            checks.expect_eq(qxtest::hex_bytes(smtp[1]), std::string("MAIL FROM:<a@x.test>\r\n"), "curl's MAIL");
            const std::string both = "-x " + smtp[0] + " -x " + smtp[1];
            const std::string expected = "r=-1 id=-1 sub=0 mc=0 st=mid n=18\nr=1 id=17 sub=0 mc=1 st=final n=22\n";
            checks.expect_eq(probe("tcp --rows tracker --enable 17 " + both), expected, "SMTP with row 17");
            checks.expect_eq(probe("tcp --rows all " + both), expected, "SMTP, every row");
            checks.expect_eq(probe("tcp --rows tracker -x " + smtp[0]),
                             std::string("r=0 id=-1 sub=0 mc=0 st=err n=13\n"), "SMTP, the tracker's rows");
        }
        return checks.status();
    });
    QXTEST_EXPECT_CHILD_PASSED(r);
}

}  // namespace
