// Remote administration's line handler on any peer's bytes: framing, word splitting, dispatch and
// the reply buffer, with a 4096-byte transmit buffer that may grow to 8192, so that replies both
// grow it and overflow it. The daemon around
// it is not started: lookups find no policy, caches, lists and sessions no instance. The handler
// must keep the buffer's invariants and report no more bytes taken than it was given. Inputs
// holding the delay (98) or the update that waits for the configuration manager (220) are
// skipped: with no manager running they would only wait.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qxlog.h"
#include "remoteadmin.h"
#include "request.h"

namespace {

constexpr ssize_t kTxbufSize = 4096;

Connection *fuzz_connection(void)
{
    static Connection *conn = [] {
        protocoldef row = *request_protocol_find(REQUEST_REMOTEADMIN_NAME);
        row.txbufsize = kTxbufSize;
        row.txbufmax = 2 * kTxbufSize;
        Connection *made = request_conn_init(0, &row);
        if (made != nullptr)
            strcpy(made->ip, "192.0.2.1");
        return made;
    }();
    return conn;
}

bool waits(const std::string &text)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        int code = remoteadmin_code(line.substr(0, line.find(' ')).c_str());
        if (code == 98 || code == 220)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;  // every request's log line would only slow the runs down
    return fuzz_connection() != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Connection *conn = fuzz_connection();
    if (conn == nullptr)
        return 0;
    size_t room = (size_t)conn->protocol.rxbufsize - 1;
    if (size > room)
        size = room;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (waits(text))
        return 0;
    if (size > 0)
        memcpy(conn->rxbuf, data, size);
    conn->rxbuflen = (ssize_t)size;
    conn->rxbuf[size] = 0;
    conn->txbuflen = 0;
    conn->txbuf[0] = 0;
    conn->rxbuftaken = -1;
    conn->rxbufmore = 0;
    remoteadmin_process(conn);
    if (conn->txbuflen < 0 || conn->txbuflen > conn->protocol.txbufsize - 1 ||
        conn->protocol.txbufsize > conn->protocol.txbufmax || conn->txbuf[conn->txbuflen] != 0)
        abort();
    if (conn->rxbuftaken < 0 || conn->rxbuftaken > (ssize_t)size || conn->rxbufmore != 0)
        abort();
    // Everything up to the last line feed is taken, nothing after it.
    const void *last = size > 0 ? memrchr(text.data(), '\n', size) : nullptr;
    ssize_t expected = last ? static_cast<const char *>(last) - text.data() + 1 : 0;
    if (conn->rxbuftaken != expected)
        abort();
    return 0;
}
