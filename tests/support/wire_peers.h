// Real peers for tests that capture loopback traffic (see wire_capture.h), each started in the
// test's own directory and namespace and ready when the call returns: the HTTP path-echo origin,
// an openssl TLS server on port 443, a scripted IMAP or SMTP server.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"

namespace qxtest {

// Runs a shell command in dir (output to dir/client.out and .err); true when it exits 0.
bool run_shell(const std::string &command, const std::string &dir);

// tests/fixtures/path_echo_server.py (HTTP/1.1, keep-alive) on a free port of 127.0.0.1.
bool start_path_echo_origin(Process *origin, const std::string &dir, std::string *port);

// tests/fixtures/mail_stub_server.py speaking `proto` ("imap" or "smtp") on a free port of
// 127.0.0.1.
bool start_mail_stub(Process *server, const std::string &dir, const std::string &proto, std::string *port);

// A self-signed certificate for CN t (dir/c.pem, dir/k.pem) and `openssl s_server -www` on
// port 443, ready at its "ACCEPT" line.
bool start_tls_server(Process *server, const std::string &dir);

// The clients of start_tls_server whose hellos the detection tests read: openssl and curl, with a
// server name and without, and a TLS 1.1 client the server may refuse after its hello.
struct TlsClient {
    const char *command;
    bool must_succeed;
    const char *name;  // the server name its hello carries, or null
};
extern const std::vector<TlsClient> tls_clients;

// Each ClientHello of tls_clients, in their order, as captured on the loopback of the caller's own
// network namespace: the TCP payload's bytes and tshark's server_name. Starts the server in dir,
// runs the clients and stops both; false with *error when anything of it fails.
struct CapturedHello {
    std::string bytes;
    std::string tshark_name;
};
bool capture_tls_client_hellos(const std::string &dir, std::vector<CapturedHello> *hellos, std::string *error);
// In a network namespace of its own, the capture above (its failure a failed check) and then
// body on the hellos, whose checks make the child's status.
ChildResult with_tls_client_hellos(
    const std::function<void(ChildChecks *checks, const std::vector<CapturedHello> &hellos)> &body);

}  // namespace qxtest
