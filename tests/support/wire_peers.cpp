// Real peers for loopback capture tests.
#include "wire_peers.h"

#include <vector>

#include "qxtest.h"
#include "wire_capture.h"

namespace qxtest {

namespace {

// Returns once the process is started, not once it is ready. Standard output goes to dir/log and
// standard error to dir/log.err, and callers wait on files in dir for the sign that the peer can
// be used.
bool start_peer(Process *p, const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                const std::string &log)
{
    ProcessOptions options;
    options.program = program;
    options.args = args;
    options.cwd = dir;
    options.stdout_path = dir + "/" + log;
    options.stderr_path = dir + "/" + log + ".err";
    return p->start(options);
}

}  // namespace

bool run_shell(const std::string &command, const std::string &dir)
{
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", command};
    options.cwd = dir;
    options.stdout_path = dir + "/client.out";
    options.stderr_path = dir + "/client.err";
    Process p;
    int status = -1;
    // Blocks until the command ends or kEventWait runs out; a timeout counts as a failure, like a
    // nonzero exit.
    return p.start(options) && p.wait_exit(kEventWait, &status) && status == 0;
}

bool start_path_echo_origin(Process *origin, const std::string &dir, std::string *port)
{
    const std::string port_file = dir + "/origin.port";
    // The server picks its own port and writes it to the port file, so that file's appearance is
    // both the ready sign and the only source of the number.
    if (!start_peer(origin, QX_PYTHON3,
                    {QX_SOURCE_DIR "/tests/fixtures/path_echo_server.py", "--port-file", port_file, "--requests",
                     dir + "/origin.requests", "--label", "o"},
                    dir, "origin") ||
        !wait_for_file(port_file))
        return false;
    *port = read_file(port_file);
    return !port->empty();
}

bool start_mail_stub(Process *server, const std::string &dir, const std::string &proto, std::string *port)
{
    const std::string port_file = dir + "/" + proto + ".port";
    if (!start_peer(server, QX_PYTHON3,
                    {QX_SOURCE_DIR "/tests/fixtures/mail_stub_server.py", "--proto", proto, "--port-file", port_file},
                    dir, proto + "_stub") ||
        !wait_for_file(port_file))
        return false;
    *port = read_file(port_file);
    return !port->empty();
}

bool start_tls_server(Process *server, const std::string &dir)
{
    // The order matters: the certificate must exist before s_server loads it, and both commands
    // run in dir, so the bare names c.pem and k.pem meet. The wait also ends when the server exits
    // early, and the last running() tells that case from a real "ACCEPT".
    return run_shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 1 -keyout k.pem -out c.pem", dir) &&
           start_peer(server, "openssl", {"s_server", "-accept", "443", "-www", "-cert", "c.pem", "-key", "k.pem"},
                      dir, "tls_server") &&
           wait_until([&] { return file_contains(dir + "/tls_server", "ACCEPT") || !server->running(); }) &&
           server->running();
}

// The entries run one after another, and their number is the number of hellos expected later.
// Input from /dev/null lets s_client end by itself after the handshake. An entry with must_succeed
// false still has to send its hello.
const std::vector<TlsClient> tls_clients = {
    {"openssl s_client -connect 127.0.0.1:443 -servername www.example.test </dev/null", true, "www.example.test"},
    {"curl -s -k -o /dev/null --resolve www.example.test:443:127.0.0.1 https://www.example.test/", true,
     "www.example.test"},
    {"curl -s -k -o /dev/null https://127.0.0.1/", true, nullptr},
    // Its session-ticket extension comes first.
    {"openssl s_client -connect 127.0.0.1:443 -noservername </dev/null", true, nullptr},
    {"openssl s_client -connect 127.0.0.1:443 -servername www.example.test -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' "
     "</dev/null",
     false, "www.example.test"},
};

bool capture_tls_client_hellos(const std::string &dir, std::vector<CapturedHello> *hellos, std::string *error)
{
    // The capture goes live before the server and the clients exist, so that no hello can pass
    // unseen.
    WireCapture capture(dir);
    if (!capture.start(error))
        return false;
    Process server;
    if (!start_tls_server(&server, dir)) {
        *error = "the TLS server did not start";
        // stop writes to error only when it fails itself, so the message above normally survives.
        capture.stop(error);
        return false;
    }
    for (const TlsClient &c : tls_clients)
        if (!run_shell(c.command, dir) && c.must_succeed) {
            *error = std::string("client failed: ") + c.command;
            capture.stop(error);
            return false;
        }
    // The file may be read only after this: stop returns true once its marker, sent after the last
    // client, has been found in it.
    if (!capture.stop(error))
        return false;
    hellos->clear();
    // Handshake type 1 is the ClientHello. A hello without a server name still gives a row of two
    // columns, the second one empty.
    for (const auto &row :
         capture.fields({"-Y", "tls.handshake.type==1"}, {"tcp.payload", "tls.handshake.extensions_server_name"}))
        if (row.size() == 2)
            hellos->push_back({hex_bytes(row[0]), row[1]});
    // A hello too many or too few would shift the list against tls_clients, where callers pair the
    // two by index.
    if (hellos->size() != tls_clients.size()) {
        *error = "captured " + std::to_string(hellos->size()) + " hellos of " + std::to_string(tls_clients.size());
        return false;
    }
    return true;
}

ChildResult with_tls_client_hellos(
    const std::function<void(ChildChecks *checks, const std::vector<CapturedHello> &hellos)> &body)
{
    // A namespace of its own leaves port 443 free for the server, whatever the host runs there.
    return run_in_netns({}, [&] {
        ChildChecks checks;
        TempDir dir;
        std::vector<CapturedHello> hellos;
        std::string error;
        if (capture_tls_client_hellos(dir.path(), &hellos, &error))
            body(&checks, hellos);
        else
            checks.expect(false, error);
        return checks.status();
    });
}

}  // namespace qxtest
