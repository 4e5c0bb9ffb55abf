// Load for the request-log receiver and, side by side, for rsyslog: the same numbered entries
// (80-byte URL, 3 categories, 1000 clients, user and group) sent over one TCP connection, to qxd
// as version-2 frames with their time ("G"), to rsyslogd as syslog lines
// "<14>Mmm dd hh:mm:ss host qxd: <url ip user group denied cats allcats>". All frames and lines
// are made (by a few threads, in blocks) before the first send, so the sender is never the slower
// side: making them as it goes held the sender to about a million entries a second.
// Usage: logrecv_load <entries> qxd|rsyslog <port>; prints "first <unix time>" and "sent <unix time>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "logger_entry.h"
#include "logger_protocol.h"

namespace {

constexpr unsigned long kBlock = 20000;

double now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

std::string url_of(unsigned long n)
{
    char head[64];
    snprintf(head, sizeof head, "http://www.example-shop.test/items/%012lu/", n);
    std::string url(head);
    url.resize(80, 'x');
    return url;
}

// The frames of entries [from, from + count).
std::string frames(logger_entry *e, unsigned long from, unsigned long count)
{
    std::string out;
    for (unsigned long n = from; n < from + count; n++) {
        free(e->url);
        e->url = strdup(url_of(n).c_str());
        e->ip.addr.ip = htonl(0x0a000000u + static_cast<uint32_t>(n % 1000));
        logger_buffer b{};
        if (logger_protocol_encode_v2(&b, e, 0, 0) < 0)
            continue;
        out.append(reinterpret_cast<const char *>(b.buffer), static_cast<size_t>(b.length));
        free(b.buffer);
    }
    return out;
}

std::string lines(unsigned long from, unsigned long count)
{
    time_t t = time(nullptr);
    struct tm parts;
    localtime_r(&t, &parts);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &parts);
    std::string out;
    char line[512];
    for (unsigned long n = from; n < from + count; n++) {
        unsigned long client = n % 1000;
        snprintf(line, sizeof line, "<14>%s qxbench qxd: %s 10.0.%lu.%lu alice.example staff 0 5,17,43 5,17,43\n", stamp,
                 url_of(n).c_str(), client / 256, client % 256);
        out += line;
    }
    return out;
}

bool send_all(int fd, const std::string &data)
{
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <entries> qxd|rsyslog <port>\n", argv[0]);
        return 1;
    }
    unsigned long total = strtoul(argv[1], nullptr, 10);
    bool qxd = strcmp(argv[2], "qxd") == 0;
    // Blocks made by four threads, each with an entry of its own (a block's making changes it).
    const unsigned long blocks = (total + kBlock - 1) / kBlock;
    std::vector<std::string> made(blocks);
    const time_t stamp = time(nullptr);
    std::vector<std::thread> makers;
    for (unsigned long t = 0; t < 4; t++) {
        makers.emplace_back([&, t] {
            logger_entry *e = logger_logger_entry_new();
            e->time = stamp;
            e->ip.family = AF_INET;
            e->user = strdup("alice.example");
            e->group = strdup("staff");
            e->catstr = strdup("5,17,43");
            e->all_catstr = strdup("5,17,43");
            for (unsigned long b = t; b < blocks; b += 4) {
                unsigned long from = b * kBlock;
                unsigned long count = std::min(kBlock, total - from);
                made[b] = qxd ? frames(e, from, count) : lines(from, count);
            }
            logger_logger_entry_free(e);
        });
    }
    for (std::thread &t : makers)
        t.join();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("connect");
        return 1;
    }
    printf("first %.6f\n", now());
    for (const std::string &block : made) {
        if (!send_all(fd, block)) {
            perror("send");
            return 1;
        }
    }
    printf("sent %.6f\n", now());
    // Keep the connection until the server has read everything: a close could race the last bytes.
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
    return 0;
}
