// Addresses and network helpers: the address value qx_ipaddr and its text forms, netmask
// lengths, millisecond sleeps, monotonic deadlines for timed waits, a non-blocking TCP connect,
// thread placement and the addresses of the machine's interfaces. Nothing here keeps state,
// apart from the path of the IPv6 address table that tests may point elsewhere.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct addrinfo;
struct ifreq;
struct sockaddr;

// An IPv4 or IPv6 address. For IPv4 only the first 4 bytes of addr are meaningful; the
// conversions leave the other 12 as they were and no operation reads them.
typedef struct _qx_ipaddr {
    int family;  // AF_INET or AF_INET6
    union {
        uint32_t ip;  // network byte order
        uint8_t ip6[16];
    } addr;
} qx_ipaddr;

// Text buffer sizes large enough for any address of the family.
#define QXNET_IPV4_TEXT_SIZE 16
#define QXNET_IPV6_TEXT_SIZE 46

// Parses a dotted quad, else IPv6 text; trailing white space is tolerated. On failure the
// default address (IPv4 255.255.255.255) is stored and -1 returned; 0 on success.
int qxnet_aton(const char *text, qx_ipaddr *ip);
// qxnet_aton with its result dropped; returns ip.
qx_ipaddr *qxnet_addr(const char *text, qx_ipaddr *ip);
// A new heap string (free() it), or NULL for another family or a failure.
char *qxnet_ntoa(const qx_ipaddr *ip);
// The same text into buffer; buffer, or NULL on failure.
char *qxnet_ntop(const qx_ipaddr *ip, char *buffer, size_t size);
// qxnet_ntop giving the text's length instead; 0 on failure (no address text is empty).
size_t qxnet_ntop_length(const qx_ipaddr *ip, char *buffer, size_t size);
// The address as the host part of a URL: IPv6 in brackets. buffer, or NULL on failure.
char *qxnet_ntohost(const qx_ipaddr *ip, char *buffer, size_t size);
// 0 when equal (family and address bytes), 1 otherwise.
int qxnet_compare(const qx_ipaddr *a, const qx_ipaddr *b);
// 0 when ip AND mask equals network (all three of one family), 1 otherwise. network must
// already be masked.
int qxnet_fallin_range(const qx_ipaddr *ip, const qx_ipaddr *network, const qx_ipaddr *mask);
// IPv4: the address word as stored; otherwise twice the last address byte. Callers reduce it.
int qxnet_hash_input(const qx_ipaddr *ip);
void qxnet_defaultip(qx_ipaddr *ip);
int qxnet_isdefaultip(const qx_ipaddr *ip);
// mask becomes the all-ones mask of ip's family.
void qxnet_singleip_subnet(const qx_ipaddr *ip, qx_ipaddr *mask);
// Prefix length of a netmask text (IPv6 when it holds a ':'); NULL gives 32; -1 when malformed.
int qxnet_netmask_to_cidr(const char *text);
int qxnet_ipv4_netmask_to_cidr(const char *text);
int qxnet_ipv6_netmask_to_cidr(const char *text);

// Sleeps n milliseconds; an interrupted sleep is not resumed.
void qxusleep(unsigned long n);
// Points descriptors 0, 1 and 2 at /dev/null. Does not fork.
void daemonize(void);

// Timed waits. Every deadline of the daemon is on CLOCK_MONOTONIC, so a step of the wall clock
// never shortens or stretches a wait. RULE: every condition variable used with
// pthread_cond_timedwait must be created through qxcond_init (never PTHREAD_COND_INITIALIZER or
// a plain pthread_cond_init), and its deadlines come from qxtimespec. A condition variable on
// the other clock would make those waits return at once or hang.
//
// ts = now on CLOCK_MONOTONIC + seconds + msecs milliseconds (nanoseconds carried into seconds).
void qxtimespec(struct timespec *ts, long seconds, long msecs);
// Initialises cond with CLOCK_MONOTONIC as its clock. 0, or the pthread error number.
int qxcond_init(pthread_cond_t *cond);

// Seeds the random generator that picks the first address of qxconnect_addr_nb.
void qxconnect_init(void);
// Starts a non-blocking connect over a resolved list (the list stays the caller's). Returns a
// non-blocking socket that may still be connecting, or -1. No descriptor is left open on -1.
int qxconnect_addr_nb(const struct addrinfo *list);
// Resolves host and port (any family, stream) and calls qxconnect_addr_nb.
int qxconnect_nb(const char *host, int port);
// 0 connected, -2 still connecting after msec milliseconds, -1 failed or closed by the peer.
int qxconnect_checkstatus(int sock, int msec);
// A connected non-blocking socket within seconds, or -1 (nothing left open).
int qxconnect(const char *host, int port, int seconds);

// Thread placement, embedded in the settings of threaded modules.
typedef struct qxcpuinfo {
    int affinity_all;  // 1: every CPU; 0: affinity_set
    cpu_set_t affinity_set;
    int priority_set;
    int priority;
    int scheduler_set;
    int scheduler;  // 0 SCHED_OTHER, 1 SCHED_FIFO, 2 SCHED_RR, 3 SCHED_BATCH
} qxcpuinfo;

void qxcpuinfo_init(qxcpuinfo *info);
// Called by a thread for itself: the affinity always goes to the calling thread, scheduler and
// priority to thread. Always 0.
int qxcpuinfo_set(pthread_t thread, const qxcpuinfo *info);
// Asks the fair scheduler for a short time slice for the calling thread, so that its wake-ups
// preempt longer-running work on a busy CPU at once instead of after that work's slice. For the
// packet path's threads, which sleep between short bursts of work. Leaves the policy and nice
// value alone and does nothing under a real-time policy; 0 when set, 1 when the kernel refused.
int qxcpuinfo_short_slice(void);

// Interface address request (SIOCGIFADDR) for name; 0 or -1 with errno set.
int qxif_get_ifreq(const char *name, struct ifreq *ifr);
// The IPv4 address of interface name; 0 or -1 with errno set (EPROTO when not IPv4).
int qxif_get_ipv4_addr(const char *name, struct in_addr *addr);

// An AF_INET or AF_INET6 socket address as text (at most maxlen bytes): 0; 1 for another family.
int getifip_convertip(const struct sockaddr *sa, char *text, size_t maxlen);

// Called for every address found; its result is ignored.
typedef int (*getifip_interface_func)(void *arg, const char *name, const char *address);
// Every IPv4 interface address (without "lo*" ones when noloopback), then every IPv6 address of
// the IPv6 address table except those of "lo*". 0 when it ran, 1 when it could not start.
int getifip_interface_iterate(getifip_interface_func func, void *arg, int noloopback);

typedef struct getifip_get_ip_list_callback_data {
    char *str;  // start of the output text
    char *ptr;  // where the next address goes
    int size;   // bytes still free
} getifip_get_ip_list_callback_data;

// Every non-loopback address as 'a','b',... into str of size bytes. 0 or 1 as the iteration.
int getifip_get_ip_list(char *str, int size);
int getifip_get_ip_list_callback(void *data, const char *name, const char *address);

// The IPv6 address table read by getifip_interface_iterate ("/proc/net/if_inet6"); tests point
// it at a fixture. NULL restores the default.
void getifip_set_if_inet6_path(const char *path);
