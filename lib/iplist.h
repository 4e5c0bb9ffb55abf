// IP lists: sets of IPv4 and IPv6 prefixes, one prefix tree per family, each prefix carrying a
// data pointer, with longest-prefix and exact lookups, the text syntaxes of addresses, prefixes
// and ranges, range splitting and the overlap queries of the URL list. A list with a free
// function owns its entries' data. Nothing is logged here (callers log); no lock of its own.
#pragma once

#include <stdint.h>

#include "patricia.h"
#include "qxnet.h"

#define IPLIST_SUCCESS 0
#define IPLIST_ERR_INVAL -1  // malformed text, length out of range, not a prefix mask
#define IPLIST_ERR_EXIST -2  // exactly this prefix is already stored; nothing changed
#define IPLIST_ERR_TREE -3  // the tree did not take the entry
#define IPLIST_ERR_NOMEM -4  // no list, or memory ran out

// Slots the range operations (and the URL list) give a range split.
#define MAX_SUBNETS_IN_RANGE 256

struct iplist_shared_data;

typedef struct iphead {
    patricia_tree_t *head_ipv4;  // maxbits 32
    patricia_tree_t *head_ipv6;  // maxbits 128
    patricia_free_func_t free_func;  // may be NULL
    // Reference counts of data pointers that several prefixes of one range hold, so that the
    // free function sees each of them once. Made on first use.
    struct iplist_shared_data *shared;
} iphead;

// One prefix of a range split: the split fills ip and cidr only.
typedef struct ip_cidr {
    qx_ipaddr ip;
    qx_ipaddr subnet;
    int cidr;
    void *data;
} ip_cidr;

// Life cycle and lookups. Lookups return 0 for a match, 1 for none (also for a NULL list);
// iplist_find gives -1 for a family other than AF_INET and AF_INET6.
iphead *iplist_init(patricia_free_func_t free_func, patricia_match_func_t match_func);
void iplist_terminate(iphead *list);
int iplist_find(iphead *list, const qx_ipaddr *ip);
int iplist_ipv4_find(iphead *list, uint32_t ip);
int iplist_ipv6_find(iphead *list, const void *ip6);
void *iplist_find_data(iphead *list, const qx_ipaddr *ip);
void *iplist_ipv4_find_data(iphead *list, uint32_t ip);
void *iplist_ipv6_find_data(iphead *list, const void *ip6);
void *iplist_find_exact_data(iphead *list, const qx_ipaddr *ip, int cidr);
// IPv4 tree first, each in ascending address order; the number of entries.
int iplist_walk(iphead *list, patricia_walk_func_t func, void *arg);

// Adding and deleting: IPLIST_* codes. Addresses are stored masked to their length; the IPv6
// forms mask the caller's address in place. Delete: 0 when a prefix was removed (its data
// passed to the free function), 1 when absent, -1 for a bad length.
int iplist_add_cidr(iphead *list, qx_ipaddr *ip, int cidr, void *data);
int iplist_ipv4_add_cidr(iphead *list, uint32_t ip, int cidr, void *data);
int iplist_ipv6_add_cidr(iphead *list, uint8_t *ip6, int cidr, void *data);
int iplist_delete_cidr(iphead *list, qx_ipaddr *ip, int cidr);
int iplist_ipv4_delete_cidr(iphead *list, uint32_t ip, int cidr);
int iplist_ipv6_delete_cidr(iphead *list, uint8_t *ip6, int cidr);
// IPv4 by network mask (one of the 33 prefix masks, network byte order).
int iplist_add_subnet(iphead *list, uint32_t ip, uint32_t mask, void *data);
int iplist_delete_subnet(iphead *list, uint32_t ip, uint32_t mask);
// "a.b.c.d", "a.b.c.d/n" or IPv6 presentation text with an optional "/n".
int iplist_add_string(iphead *list, const char *text, void *data);
int iplist_ipv4_add_string(iphead *list, const char *text, void *data);
int iplist_ipv6_add_string(iphead *list, const char *text, void *data);
// IPv4 range "low-high". Every prefix of the range carries data; a list with a free function
// frees it once, when the last of those prefixes goes. A failed add leaves data the caller's.
int iplist_add_range(iphead *list, const char *text, void *data);
int iplist_delete_range(iphead *list, const char *text);

// Text and range helpers.
// 1 when text is four dot-joined groups of decimal digits, optionally "/" and digits.
int iplist_ipaddr_check(const char *text);
// "a.b.c.d/n" with n 0..32: 0, else -1. The text is not changed.
int iplist_subnetstring_to_ip_and_cidr(const char *text, uint32_t *ip, int *cidr);
// 1 when the first len characters of a URL host denote an address range, else 0.
int iplist_hostname_is_ip_range(const char *host, int len, int ipv6);
// "low-high": 0, else -1.
int iplist_rangestring_to_ips(const char *text, qx_ipaddr *low, qx_ipaddr *high);
// The fewest aligned prefixes covering low..high, ascending, into slots: their number, or -1
// with errno EINVAL (low above high, no slots) or ENOMEM (not enough slots).
int iplist_iprange_to_subnets(const qx_ipaddr *low, const qx_ipaddr *high, ip_cidr *slots, int max_slots);
// The same with at most max_subnet_bits host bits per prefix.
int iplist_iprange_to_subnets_limited(const qx_ipaddr *low, const qx_ipaddr *high, ip_cidr *slots,
                                      int max_slots, int max_subnet_bits);
int iplist_ipv4_iprange_to_subnets(uint32_t low, uint32_t high, ip_cidr *slots, int max_slots,
                                   int max_subnet_bits);
int iplist_ipv6_iprange_to_subnets(const uint8_t *low, const uint8_t *high, ip_cidr *slots, int max_slots,
                                   int max_subnet_bits);
// Smallest bit count whose power of two is at least size (sizes up to 2^30), else 128.
int iplist_subnet_size_to_bits(unsigned long size);
// exact: data of exactly ip/cidr; best: data of the longest strictly shorter covering prefix.
// Returns the start handle for iplist_get_smaller_subnets, or NULL.
patricia_node_t *iplist_get_overlapped(iphead *list, qx_ipaddr *ip, int cidr, void **exact, void **best);
// Data of every stored prefix below start that lies inside ip/cidr and is longer than it, in
// pre-order, in a new array (free() it; NULL when none). The count, or -1 when memory runs out.
int iplist_get_smaller_subnets(patricia_node_t *start, const qx_ipaddr *ip, int cidr, void ***array);
