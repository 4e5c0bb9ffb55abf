// The load of the forwarding comparison: the same N numbered entries sent at once to lm5_forward
// (version-2 records, 320 bytes each) and to rsyslogd's imptcp input (text lines padded to the
// same 320 bytes, newline included), one thread and one connection each, by blocking writes so
// that each receiver's flow control paces its own sender.
//
//   log_forward_load <count> <lm5_forward port> <rsyslogd port>
//
// Prints "first <lm5|rsyslog> <epoch seconds>" when the first write of a side starts and
// "sent <lm5|rsyslog> <entries>" when it has written everything.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "lm5_packet.h"
#include "lm5_pkt_f_log_entries.h"
#include "log_bench_entry.h"
#include "qxlog.h"

namespace {

const unsigned long PACKET_ENTRIES = 100;
std::mutex print_lock;

void say(const char *format, const char *side, double value)
{
    std::lock_guard<std::mutex> hold(print_lock);
    printf(format, side, value);
    fflush(stdout);
}

double now_epoch()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        fprintf(stderr, "log_forward_load: cannot connect to port %d (%s)\n", port, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "log_forward_load: write failed (%s)\n", strerror(errno));
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The serialized record of one bench entry, as the TCP client puts it on the wire.
bool serialize_entry(unsigned long sequence, std::string *record)
{
    logger_entry *entry = log_bench_entry(sequence);
    if (entry == nullptr)
        return false;
    lm5_packet_type packet;
    if (qxd_lm5_pkt_f_log_entries(&packet, entry, 1, 1) != 0)
        return false;
    std::string buffer(LOG_BENCH_ENTRY_V2_SIZE * 2, '\0');
    size_t written = 0;
    int rc = lm5_packet_serialize(nullptr, &packet, buffer.data(), buffer.size(), &written);
    lm5_packet_free(&packet);
    if (rc != 0)
        return false;
    record->assign(buffer.data(), written);
    return true;
}

// Bench records differ only in the twelve digits of their sequence number, so one serialized
// record is patched per entry: the loader then costs far less than either receiver, as the
// line side does. Where the digits are, or -1 when patching does not give the serializer's bytes.
long digits_at(const std::string &first)
{
    size_t at = first.find("/path/000000000000/");
    if (at == std::string::npos)
        return -1;
    at += 6;
    for (unsigned long sequence : {1ul, 4711ul, 123456789012ul, 999999999999ul}) {
        std::string want, patched = first;
        if (!serialize_entry(sequence, &want))
            return -1;
        char digits[13];
        snprintf(digits, sizeof digits, "%012lu", sequence);
        patched.replace(at, 12, digits);
        if (patched != want)
            return -1;
    }
    return static_cast<long>(at);
}

// Packets of bench entries, serialized as the TCP client puts them on the wire.
bool send_v2(int fd, unsigned long count)
{
    std::string first;
    if (!serialize_entry(0, &first))
        return false;
    const long digits = digits_at(first);
    if (digits < 0) {
        fprintf(stderr, "log_forward_load: bench records do not differ only in their sequence digits\n");
        return false;
    }
    std::string buffer;
    for (unsigned long at = 0; at < count; at += PACKET_ENTRIES) {
        unsigned long n = count - at < PACKET_ENTRIES ? count - at : PACKET_ENTRIES;
        buffer.clear();
        for (unsigned long i = 0; i < n; i++) {
            size_t record = buffer.size();
            buffer.append(first);
            char text[13];
            snprintf(text, sizeof text, "%012lu", at + i);
            memcpy(buffer.data() + record + static_cast<size_t>(digits), text, 12);
        }
        if (at == 0)
            say("first %s %.6f\n", "lm5", now_epoch());
        if (!write_all(fd, buffer.data(), buffer.size()))
            return false;
    }
    return true;
}

// Syslog lines carrying the bench entry's URL, so that both sinks decode the same numbers.
bool send_lines(int fd, unsigned long count)
{
    std::string buffer;
    buffer.reserve(PACKET_ENTRIES * LOG_BENCH_ENTRY_V2_SIZE);
    for (unsigned long at = 0; at < count; at += PACKET_ENTRIES) {
        buffer.clear();
        for (unsigned long i = at; i < count && i < at + PACKET_ENTRIES; i++) {
            char line[LOG_BENCH_ENTRY_V2_SIZE + 1];
            int n = snprintf(line, sizeof line, "<14>qxbench http://www.example-bench.test/path/%012lu/ ", i);
            memset(line + n, 'p', LOG_BENCH_ENTRY_V2_SIZE - 1 - static_cast<size_t>(n));
            line[LOG_BENCH_ENTRY_V2_SIZE - 1] = '\n';
            buffer.append(line, LOG_BENCH_ENTRY_V2_SIZE);
        }
        if (at == 0)
            say("first %s %.6f\n", "rsyslog", now_epoch());
        if (!write_all(fd, buffer.data(), buffer.size()))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: log_forward_load <count> <lm5_forward port> <rsyslogd port>\n");
        return 2;
    }
    qxlog_silent_mode = 1;
    signal(SIGPIPE, SIG_IGN);
    unsigned long count = strtoul(argv[1], nullptr, 10);
    int lm5 = connect_to(atoi(argv[2]));
    int rsyslog = connect_to(atoi(argv[3]));
    if (lm5 < 0 || rsyslog < 0)
        return 1;
    bool lm5_ok = false, rsyslog_ok = false;
    std::thread v2([&] {
        lm5_ok = send_v2(lm5, count);
        if (lm5_ok)
            say("sent %s %.0f\n", "lm5", static_cast<double>(count));
    });
    std::thread lines([&] {
        rsyslog_ok = send_lines(rsyslog, count);
        if (rsyslog_ok)
            say("sent %s %.0f\n", "rsyslog", static_cast<double>(count));
    });
    v2.join();
    lines.join();
    // Closing after the last write: the receivers take everything before they see the end.
    close(lm5);
    close(rsyslog);
    return lm5_ok && rsyslog_ok ? 0 : 1;
}
