// Addresses and network helpers: address parsing and formatting, netmask lengths, sleeps and
// monotonic deadlines, the non-blocking connect with its status check, thread placement and the
// enumeration of the machine's interface addresses. Every socket or file opened here is closed
// before the function returns, except the socket a connect hands back.
#include "qxnet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qxlog.h"

namespace {

const char *const qxnet_if_inet6_default = "/proc/net/if_inet6";

std::mutex qxnet_if_inet6_lock;
std::string qxnet_if_inet6_path = qxnet_if_inet6_default;

// Closes a descriptor without disturbing errno, for failure paths that report errno.
void qxnet_close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

int qxnet_parse(const char *text, qx_ipaddr *ip)
{
    uint8_t buf[16];
    if (inet_pton(AF_INET, text, buf) == 1) {
        ip->family = AF_INET;
        std::memcpy(&ip->addr.ip, buf, 4);
        return 0;
    }
    if (inet_pton(AF_INET6, text, buf) == 1) {
        ip->family = AF_INET6;
        std::memcpy(ip->addr.ip6, buf, 16);
        return 0;
    }
    return -1;
}

const void *qxnet_addr_bytes(const qx_ipaddr *ip)
{
    return ip->family == AF_INET ? static_cast<const void *>(&ip->addr.ip)
                                 : static_cast<const void *>(ip->addr.ip6);
}

}  // namespace

int qxnet_aton(const char *text, qx_ipaddr *ip)
{
    if (ip == nullptr)
        return -1;
    if (text != nullptr) {
        if (qxnet_parse(text, ip) == 0)
            return 0;
        size_t len = std::strlen(text);
        if (len > 0 && std::isspace(static_cast<unsigned char>(text[len - 1]))) {
            while (len > 0 && std::isspace(static_cast<unsigned char>(text[len - 1])))
                len--;
            try {
                std::string copy(text, len);
                if (qxnet_parse(copy.c_str(), ip) == 0)
                    return 0;
            } catch (const std::bad_alloc &) {
                qxlog_memory_error();
            }
        }
    }
    qxnet_defaultip(ip);
    return -1;
}

qx_ipaddr *qxnet_addr(const char *text, qx_ipaddr *ip)
{
    qxnet_aton(text, ip);
    return ip;
}

namespace {

// The decimal text of every byte value, its length in the last of its four bytes: an octet is
// one four-byte copy and a length, where digits by division cost a few times that.
struct qxnet_octet_texts {
    char text[256][4];
    constexpr qxnet_octet_texts() : text()
    {
        for (int value = 0; value < 256; value++) {
            char *t = text[value];
            int n = 0;
            if (value >= 100)
                t[n++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                t[n++] = static_cast<char>('0' + value / 10 % 10);
            t[n++] = static_cast<char>('0' + value % 10);
            t[3] = static_cast<char>(n);
        }
    }
};
constexpr qxnet_octet_texts qxnet_octets;

}  // namespace

size_t qxnet_ntop_length(const qx_ipaddr *ip, char *buffer, size_t size)
{
    if (ip == nullptr || buffer == nullptr)
        return 0;
    if (ip->family == AF_INET) {
        // Not inet_ntop, which goes through sprintf: the same text, and the same failure when it
        // does not fit. Each octet's copy takes four bytes; the next one writes over the rest.
        const unsigned char *bytes = static_cast<const unsigned char *>(qxnet_addr_bytes(ip));
        char text[QXNET_IPV4_TEXT_SIZE + 4];
        size_t n = 0;
        for (int i = 0; i < 4; i++) {
            const char *octet = qxnet_octets.text[bytes[i]];
            std::memcpy(text + n, octet, 4);
            n += static_cast<size_t>(octet[3]);
            text[n++] = '.';
        }
        n--;  // the dot after the last octet
        if (n + 1 > size) {
            errno = ENOSPC;
            return 0;
        }
        text[n] = 0;
        // The text and its NUL take 8 to 16 bytes: two copies of 8 that overlap as needed.
        std::memcpy(buffer, text, 8);
        std::memcpy(buffer + n + 1 - 8, text + n + 1 - 8, 8);
        return n;
    }
    if (ip->family != AF_INET6)
        return 0;
    socklen_t len = size > INT_MAX ? INT_MAX : static_cast<socklen_t>(size);
    if (inet_ntop(ip->family, qxnet_addr_bytes(ip), buffer, len) == nullptr)
        return 0;
    return std::strlen(buffer);
}

char *qxnet_ntop(const qx_ipaddr *ip, char *buffer, size_t size)
{
    return qxnet_ntop_length(ip, buffer, size) > 0 ? buffer : nullptr;
}

char *qxnet_ntoa(const qx_ipaddr *ip)
{
    if (ip == nullptr)
        return nullptr;
    size_t size;
    if (ip->family == AF_INET)
        size = QXNET_IPV4_TEXT_SIZE;
    else if (ip->family == AF_INET6)
        size = QXNET_IPV6_TEXT_SIZE;
    else
        return nullptr;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    if (qxnet_ntop(ip, text, size) == nullptr) {
        std::free(text);
        return nullptr;
    }
    return text;
}

char *qxnet_ntohost(const qx_ipaddr *ip, char *buffer, size_t size)
{
    if (ip == nullptr || buffer == nullptr)
        return nullptr;
    if (ip->family == AF_INET)
        return qxnet_ntop(ip, buffer, size);
    if (ip->family != AF_INET6)
        return nullptr;
    // The brackets take two bytes; the text with its terminator gets the rest.
    if (size < 3)
        return nullptr;
    buffer[0] = '[';
    const size_t len = qxnet_ntop_length(ip, buffer + 1, size - 2) + 1;
    if (len == 1)
        return nullptr;
    buffer[len] = ']';
    buffer[len + 1] = '\0';
    return buffer;
}

int qxnet_compare(const qx_ipaddr *a, const qx_ipaddr *b)
{
    if (a == nullptr || b == nullptr)
        return 1;
    if (a->family != b->family)
        return 1;
    if (a->family == AF_INET)
        return a->addr.ip != b->addr.ip ? 1 : 0;
    if (a->family == AF_INET6)
        return std::memcmp(a->addr.ip6, b->addr.ip6, 16) != 0 ? 1 : 0;
    return 0;
}

int qxnet_fallin_range(const qx_ipaddr *ip, const qx_ipaddr *network, const qx_ipaddr *mask)
{
    if (ip == nullptr || network == nullptr || mask == nullptr)
        return 1;
    if (ip->family != network->family || mask->family != ip->family)
        return 1;
    if (ip->family == AF_INET)
        return (ip->addr.ip & mask->addr.ip) == network->addr.ip ? 0 : 1;
    if (ip->family == AF_INET6) {
        for (int i = 0; i < 16; i++) {
            if ((ip->addr.ip6[i] & mask->addr.ip6[i]) != network->addr.ip6[i])
                return 1;
        }
    }
    return 0;
}

int qxnet_hash_input(const qx_ipaddr *ip)
{
    if (ip == nullptr)
        return 0;
    if (ip->family == AF_INET)
        return static_cast<int>(ip->addr.ip);
    return ip->addr.ip6[15] * 2;
}

void qxnet_defaultip(qx_ipaddr *ip)
{
    if (ip == nullptr)
        return;
    ip->family = AF_INET;
    ip->addr.ip = 0xffffffffU;
}

int qxnet_isdefaultip(const qx_ipaddr *ip)
{
    return ip != nullptr && ip->family == AF_INET && ip->addr.ip == 0xffffffffU ? 1 : 0;
}

void qxnet_singleip_subnet(const qx_ipaddr *ip, qx_ipaddr *mask)
{
    if (ip == nullptr || mask == nullptr)
        return;
    if (ip->family == AF_INET)
        qxnet_aton("255.255.255.255", mask);
    else
        qxnet_aton("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", mask);
}

int qxnet_ipv4_netmask_to_cidr(const char *text)
{
    if (text == nullptr)
        return -1;
    // Bits a mask octet adds when it ends the contiguous run.
    static const struct {
        int octet;
        int bits;
    } qxnet_octet_bits[] = {{254, 7}, {252, 6}, {248, 5}, {240, 4}, {224, 3},
                            {192, 2}, {128, 1}, {0, 0}};
    int cidr = 0;
    const char *part = text;
    for (;;) {
        int value = std::atoi(part);
        const char *dot = std::strchr(part, '.');
        if (value == 255) {
            cidr += 8;
            if (dot == nullptr)
                break;
            part = dot + 1;
            continue;
        }
        bool known = false;
        for (const auto &row : qxnet_octet_bits) {
            if (row.octet == value) {
                cidr += row.bits;
                known = true;
                break;
            }
        }
        if (!known)
            return -1;
        break;
    }
    return cidr > 32 ? -1 : cidr;
}

int qxnet_ipv6_netmask_to_cidr(const char *text)
{
    if (text == nullptr)
        return -1;
    int cidr = 0;
    bool colon = false;
    for (const char *p = text; *p != '\0'; p++) {
        switch (std::tolower(static_cast<unsigned char>(*p))) {
        case 'f':
            cidr += 4;
            colon = false;
            break;
        case 'e':
            return cidr + 3;
        case 'c':
            return cidr + 2;
        case '8':
            return cidr + 1;
        case '0':
        case ' ':
            return cidr;
        case ':':
            if (colon)
                return cidr;
            colon = true;
            break;
        default:
            return -1;
        }
    }
    return cidr;
}

int qxnet_netmask_to_cidr(const char *text)
{
    if (text == nullptr)
        return 32;
    if (std::strchr(text, ':') != nullptr)
        return qxnet_ipv6_netmask_to_cidr(text);
    return qxnet_ipv4_netmask_to_cidr(text);
}

void qxusleep(unsigned long n)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(n / 1000);
    ts.tv_nsec = static_cast<long>(n % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

void daemonize(void)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    // Once duplicated the original is not needed; keeping it would leak a descriptor.
    if (fd > 2)
        close(fd);
}

void qxtimespec(struct timespec *ts, long seconds, long msecs)
{
    if (ts == nullptr)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long sec = static_cast<long long>(now.tv_sec) + seconds + msecs / 1000;
    long long nsec = static_cast<long long>(now.tv_nsec) + (msecs % 1000) * 1000000LL;
    if (nsec >= 1000000000LL) {
        sec += nsec / 1000000000LL;
        nsec %= 1000000000LL;
    } else if (nsec < 0) {
        long long borrow = (-nsec + 999999999LL) / 1000000000LL;
        sec -= borrow;
        nsec += borrow * 1000000000LL;
    }
    ts->tv_sec = static_cast<time_t>(sec);
    ts->tv_nsec = static_cast<long>(nsec);
}

int qxcond_init(pthread_cond_t *cond)
{
    if (cond == nullptr)
        return EINVAL;
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

void qxconnect_init(void)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

int qxconnect_checkstatus(int sock, int msec)
{
    if (sock < 0)
        return -1;
    struct pollfd pfd;
    pfd.fd = sock;
    pfd.events = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL;
    pfd.revents = 0;
    poll(&pfd, 1, msec);
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
        return -1;
    if (!(pfd.revents & POLLOUT)) {
        qxlog_send(QXLOG_DEBUG, "qxconnect_checkstatus is connecting\n");
        return -2;
    }
    if (pfd.revents & POLLIN) {
        char c;
        if (recv(sock, &c, 1, MSG_PEEK) <= 0)
            return -1;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        qxlog_send(QXLOG_DEBUG, "qxconnect_checkstatus getsockopt return errore\n");
        return -1;
    }
    if (err != 0) {
        qxlog_send(QXLOG_DEBUG, "qxconnect_checkstatus getsocketopt find error=0x%x\n",
                   static_cast<unsigned>(err));
        return -1;
    }
    return 0;
}

namespace {

enum class qxconnect_try { refused, no_socket, decided };

// One attempt on one entry. On decided, *sock is the socket to hand back or -1; nothing is
// left open otherwise.
qxconnect_try qxconnect_try_entry(const struct addrinfo *ai, int *sock)
{
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0)
        return qxconnect_try::no_socket;
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && (errno == ENETUNREACH || errno == ECONNREFUSED)) {
        close(fd);
        return qxconnect_try::refused;
    }
    if (qxconnect_checkstatus(fd, 0) != -1) {
        *sock = fd;
        return qxconnect_try::decided;
    }
    // A non-blocking connect usually learns of a refusal only after connect() has returned
    // (at once on the loopback); such an entry is skipped like one connect() itself refused.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    close(fd);
    if (err == ENETUNREACH || err == ECONNREFUSED)
        return qxconnect_try::refused;
    *sock = -1;
    return qxconnect_try::decided;
}

}  // namespace

int qxconnect_addr_nb(const struct addrinfo *list)
{
    if (list == nullptr)
        return -1;
    int n = 0;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next)
        n++;
    const struct addrinfo *start = list;
    for (int s = std::rand() % n; s > 0; s--)
        start = start->ai_next;

    int sock = -1;
    switch (qxconnect_try_entry(start, &sock)) {
    case qxconnect_try::no_socket:
        return -1;
    case qxconnect_try::decided:
        return sock;
    case qxconnect_try::refused:
        break;
    }
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        switch (qxconnect_try_entry(ai, &sock)) {
        case qxconnect_try::no_socket:
            return -1;
        case qxconnect_try::decided:
            return sock;
        case qxconnect_try::refused:
            break;
        }
    }
    return -1;
}

int qxconnect_nb(const char *host, int port)
{
    char service[20];
    std::snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) != 0)
        return -1;
    int sock = qxconnect_addr_nb(result);
    freeaddrinfo(result);
    return sock;
}

int qxconnect(const char *host, int port, int seconds)
{
    int sock = qxconnect_nb(host, port);
    if (sock < 0)
        return -1;
    long long msec = static_cast<long long>(seconds) * 1000;
    if (msec > INT_MAX)
        msec = INT_MAX;
    if (qxconnect_checkstatus(sock, static_cast<int>(msec)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

void qxcpuinfo_init(qxcpuinfo *info)
{
    if (info == nullptr)
        return;
    info->affinity_all = 1;
    CPU_ZERO(&info->affinity_set);
    info->priority_set = 0;
    info->priority = 0;
    info->scheduler_set = 0;
    info->scheduler = 0;
}

namespace {

// The first 64 CPUs of a set as a number, bit n for CPU n.
long long qxcpuinfo_low_bits(const cpu_set_t *set)
{
    unsigned long long bits = 0;
    for (int cpu = 0; cpu < 64; cpu++) {
        if (CPU_ISSET(cpu, set))
            bits |= 1ULL << cpu;
    }
    return static_cast<long long>(bits);
}

}  // namespace

int qxcpuinfo_set(pthread_t thread, const qxcpuinfo *info)
{
    if (info == nullptr)
        return 0;
    if (info->affinity_all == 0) {
        cpu_set_t current;
        CPU_ZERO(&current);
        pthread_getaffinity_np(pthread_self(), sizeof(current), &current);
        qxlog_send(QXLOG_DEBUG, "qxcpuinfo: current affinity prior to set %lld\n",
                   qxcpuinfo_low_bits(&current));
        pthread_setaffinity_np(pthread_self(), sizeof(info->affinity_set), &info->affinity_set);
        CPU_ZERO(&current);
        pthread_getaffinity_np(pthread_self(), sizeof(current), &current);
        qxlog_send(QXLOG_DEBUG, "qxcpuinfo: current affinity after to set %lld\n",
                   qxcpuinfo_low_bits(&current));
    }
    if (info->scheduler_set == 1 && info->scheduler >= 1 && info->scheduler <= 3 &&
        info->priority_set == 1 && info->priority >= 0) {
        static const int qxcpuinfo_policies[] = {SCHED_OTHER, SCHED_FIFO, SCHED_RR, SCHED_BATCH};
        struct sched_param param;
        std::memset(&param, 0, sizeof(param));
        param.sched_priority = info->priority;
        pthread_setschedparam(thread, qxcpuinfo_policies[info->scheduler], &param);
    }
    if (info->priority_set == 1)
        pthread_setschedprio(thread, info->priority);
    return 0;
}

namespace {

// The kernel's sched_attr (the C library has no wrapper for sched_getattr/sched_setattr).
struct qxcpuinfo_sched_attr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
    uint32_t sched_util_min;
    uint32_t sched_util_max;
};

// The shortest slice the kernel accepts; the threads asking for it run for far less per wake-up.
constexpr uint64_t kQxcpuinfoShortSliceNs = 100000;

}  // namespace

int qxcpuinfo_short_slice(void)
{
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
    qxcpuinfo_sched_attr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned int>(sizeof(attr)), 0) != 0)
        return 1;
    if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH)
        return 1;
    attr.size = sizeof(attr);
    attr.sched_flags = 0;
    attr.sched_runtime = kQxcpuinfoShortSliceNs;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0 ? 0 : 1;
#else
    return 1;
#endif
}

int qxif_get_ifreq(const char *name, struct ifreq *ifr)
{
    if (name == nullptr || ifr == nullptr || name[0] == '\0' || std::strlen(name) >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    std::memset(ifr, 0, sizeof(*ifr));
    std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFADDR, ifr);
    qxnet_close_keep_errno(fd);
    return rc < 0 ? -1 : 0;
}

int qxif_get_ipv4_addr(const char *name, struct in_addr *addr)
{
    struct ifreq ifr;
    if (qxif_get_ifreq(name, &ifr) != 0)
        return -1;
    if (ifr.ifr_addr.sa_family != AF_INET) {
        errno = EPROTO;
        return -1;
    }
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    *addr = sin.sin_addr;
    return 0;
}

int getifip_convertip(const struct sockaddr *sa, char *text, size_t maxlen)
{
    if (sa == nullptr || text == nullptr)
        return 1;
    socklen_t len = maxlen > INT_MAX ? INT_MAX : static_cast<socklen_t>(maxlen);
    const char *done = nullptr;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof(sin));
        done = inet_ntop(AF_INET, &sin.sin_addr, text, len);
    } else if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof(sin6));
        done = inet_ntop(AF_INET6, &sin6.sin6_addr, text, len);
    } else {
        return 1;
    }
    return done != nullptr ? 0 : 1;
}

void getifip_set_if_inet6_path(const char *path)
{
    std::lock_guard<std::mutex> guard(qxnet_if_inet6_lock);
    try {
        qxnet_if_inet6_path = path != nullptr ? path : qxnet_if_inet6_default;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
}

namespace {

const size_t getifip_buffer_size = 5120;
const size_t getifip_line_size = 128;

void getifip_report(getifip_interface_func func, void *arg, const char *name, const char *address)
{
    qxlog_send(QXLOG_DEBUG, "Interfaces IP List found interface %s: IP Address:  %s\n", name,
               address);
    if (func != nullptr)
        func(arg, name, address);
}

int getifip_hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One line of the IPv6 address table: 32 hex digits of the address, fields, the interface name
// after the last blank. false for a line to skip.
bool getifip_parse_inet6_line(char *line, const char **name, uint8_t address[16])
{
    char *blank = std::strrchr(line, ' ');
    if (blank == nullptr)
        return false;
    *name = blank + 1;
    if (std::strncmp(*name, "lo", 2) == 0)
        return false;
    for (int i = 0; i < 16; i++) {
        int hi = getifip_hex(line[2 * i]);
        int lo = hi < 0 ? -1 : getifip_hex(line[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        address[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void getifip_iterate_inet6(getifip_interface_func func, void *arg)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(qxnet_if_inet6_lock);
        try {
            path = qxnet_if_inet6_path;
        } catch (const std::bad_alloc &) {
            qxlog_memory_error();
            return;
        }
    }
    FILE *fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr)
        return;
    char line[getifip_line_size];
    bool overlong = false;
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        char *nl = std::strchr(line, '\n');
        if (nl == nullptr && !std::feof(fp)) {
            // A line too long for the table's format: drop it whole rather than read its tail as
            // a line of its own.
            overlong = true;
            continue;
        }
        if (overlong) {
            overlong = false;
            continue;
        }
        if (nl != nullptr)
            *nl = '\0';
        const char *name = nullptr;
        uint8_t address[16];
        if (!getifip_parse_inet6_line(line, &name, address))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, address, text, sizeof(text)) == nullptr)
            continue;
        getifip_report(func, arg, name, text);
    }
    std::fclose(fp);
}

}  // namespace

int getifip_interface_iterate(getifip_interface_func func, void *arg, int noloopback)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[getifip_buffer_size]);
    if (!buffer) {
        qxlog_send(QXLOG_ERROR, "Could not allocate buffer for interface list\n");
        return 1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        char err[128];
        qxlog_send(QXLOG_ERROR, "Failed to create socket for interfaces IP list: %s\n",
                   strerror_r(errno, err, sizeof(err)));
        return 1;
    }
    struct ifconf ifc;
    std::memset(&ifc, 0, sizeof(ifc));
    ifc.ifc_len = static_cast<int>(getifip_buffer_size);
    ifc.ifc_buf = buffer.get();
    if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
        char err[128];
        const char *text = strerror_r(errno, err, sizeof(err));
        close(fd);
        qxlog_send(QXLOG_ERROR, "interfaces IP list ioctl(SIOCGIFCONF) error: %s\n", text);
        return 1;
    }
    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; i++) {
        struct ifreq ifr;
        std::memcpy(&ifr, buffer.get() + i * sizeof(struct ifreq), sizeof(ifr));
        char name[IFNAMSIZ + 1];
        std::memcpy(name, ifr.ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        if (noloopback && std::strncmp(name, "lo", 2) == 0)
            continue;
        if (ifr.ifr_addr.sa_family != AF_INET)
            continue;  // only IPv4 fits the record; IPv6 comes from the address table
        char text[QXNET_IPV6_TEXT_SIZE];
        if (getifip_convertip(&ifr.ifr_addr, text, sizeof(text)) != 0)
            continue;
        getifip_report(func, arg, name, text);
    }
    getifip_iterate_inet6(func, arg);
    close(fd);
    return 0;
}

int getifip_get_ip_list_callback(void *data, const char *name, const char *address)
{
    (void)name;
    auto *d = static_cast<getifip_get_ip_list_callback_data *>(data);
    if (d == nullptr || address == nullptr)
        return 0;
    long need = static_cast<long>(std::strlen(address)) + 4;
    if (d->size < need) {
        qxlog_send(QXLOG_ERROR, "IP list: too many IP addresses, no buffer space for %s\n",
                   address);
        return 0;
    }
    int n = std::snprintf(d->ptr, static_cast<size_t>(d->size), d->ptr == d->str ? "'%s'" : ",'%s'",
                          address);
    if (n > 0) {
        d->ptr += n;
        d->size -= n;
    }
    return 0;
}

int getifip_get_ip_list(char *str, int size)
{
    if (str == nullptr || size <= 0)
        return 1;
    str[0] = '\0';
    getifip_get_ip_list_callback_data data;
    data.str = str;
    data.ptr = str;
    data.size = size;
    return getifip_interface_iterate(getifip_get_ip_list_callback, &data, 1);
}
