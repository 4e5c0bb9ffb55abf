// IP lists: one prefix tree per family, address and range text syntaxes, range splitting and
// the overlap queries of the URL list. Entry data belongs to the list when it has a free
// function. Nothing is logged here except failed allocations; callers log the result codes.

#include "iplist.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "qxlog.h"

// Stores address prefixes with a data pointer each and answers lookups on them. Text is parsed to
// an address and a length, the host bits are cleared, and the prefix goes into the tree of its
// family; a range is first split into aligned prefixes that share one pointer. The counts in this
// struct let removal and teardown free such a shared pointer once, when its last prefix goes.
// Overlap queries take two calls: iplist_get_overlapped yields a start node, and
// iplist_get_smaller_subnets collects the longer prefixes below it.
struct iplist_shared_data {
    // Data pointer -> number of range prefixes still holding it.
    std::unordered_map<void *, unsigned long> counts;
};

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr int IPV4_TEXT_MAX = 16;
constexpr int IPV6_TEXT_MAX = 46;
constexpr int SMALLER_SUBNETS_CHUNK = 32;

// States of the host-name range scanner.
enum states { FAIL, OCTET, ZERO, HEX_X, HEX, OCT, DEC, DOT, DASH, IPV6, IPV6_DASH };

// Mask in network byte order, ready to be ANDed with a stored address. Length 0 is handled apart
// because shifting a 32-bit value by 32 is undefined; lengths above 32 must be refused by the
// caller.
uint32_t ipv4_mask(int cidr)
{
    return cidr <= 0 ? 0u : htonl(0xffffffffu << (32 - cidr));
}

// Clears every bit after the first `cidr` ones in the caller's 16 bytes. For /20, `whole` is 2 and
// `rest` is 4, so byte 2 is ANDed with 0xf0 and bytes 3 to 15 become 0. With `rest` 0 the mask is
// 0 and the whole byte is cleared; /128 changes nothing.
void ipv6_mask_in_place(uint8_t *ip6, int cidr)
{
    int whole = cidr / 8;
    int rest = cidr % 8;
    if (whole >= 16)
        return;
    ip6[whole] &= static_cast<uint8_t>((0xff00u >> rest) & 0xffu);
    for (int i = whole + 1; i < 16; i++)
        ip6[i] = 0;
}

bool ipv6_is_zero(const uint8_t *ip6)
{
    for (int i = 0; i < 16; i++)
        if (ip6[i] != 0)
            return false;
    return true;
}

// Reads a decimal length the way atoi would, without overflowing: anything too large to be a
// prefix length comes back as a value that fails the range check.
long read_length(const char *text)
{
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        text++;
    }
    long value = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        // Digits stop being added once the value reaches 100000, but they are still consumed.
        // "4294967328" therefore ends as 429496 and is refused, where 32-bit arithmetic would have
        // wrapped it to a valid 32.
        if (value < 100000)
            value = value * 10 + (*text - '0');
        text++;
    }
    return negative ? -value : value;
}

// Splits "address/length": the address part (at most max_address characters) and the length
// read after the "/"; without a "/" the whole text is the address and *cidr stays as it is.
bool split_prefix_text(const char *text, long max_address, std::string *address, long *cidr)
{
    const char *slash = strchr(text, '/');
    if (slash == nullptr) {
        *address = text;
        return true;
    }
    // The limit applies to the part before the slash only; a text without a slash is passed on
    // whole and left to the address parser.
    if (slash - text > max_address)
        return false;
    address->assign(text, slash - text);
    *cidr = read_length(slash + 1);
    return true;
}

// Passes the data of a removed entry to the free function, once per datum: a pointer that
// several prefixes of a range hold is freed when the last of them goes.
void release_data(iphead *list, void *data)
{
    if (data == nullptr || list->free_func == nullptr)
        return;
    // Data found in the counts belongs to a range: each removed prefix takes one holder away, and
    // all but the last return early. Data without a count goes straight to the free function.
    if (list->shared != nullptr) {
        auto it = list->shared->counts.find(data);
        if (it != list->shared->counts.end()) {
            if (--it->second > 0)
                return;
            list->shared->counts.erase(it);
        }
    }
    list->free_func(data);
}

void release_walk(prefix_t *, void *data, void *arg)
{
    release_data(static_cast<iphead *>(arg), data);
}

int add_prefix(patricia_tree_t *tree, prefix_t *prefix, void *data)
{
    // The exact search comes first so that a duplicate is refused before the tree changes and the
    // stored entry keeps its data. On either error `data` was not stored and stays with the
    // caller.
    if (patricia_search_exact(tree, prefix) != nullptr)
        return IPLIST_ERR_EXIST;
    patricia_node_t *node = patricia_lookup(tree, prefix);
    if (node == nullptr)
        return IPLIST_ERR_TREE;
    node->data = data;
    return IPLIST_SUCCESS;
}

int delete_prefix(iphead *list, patricia_tree_t *tree, prefix_t *prefix)
{
    patricia_node_t *node = patricia_search_exact(tree, prefix);
    if (node == nullptr)
        return 1;
    // The pointer is read before patricia_remove, since the node must not be used once it has been
    // removed.
    void *data = node->data;
    patricia_remove(tree, node);
    release_data(list, data);
    return 0;
}

// Removes an entry without handing its data to anyone (the caller keeps it).
void remove_prefix_keep_data(patricia_tree_t *tree, prefix_t *prefix)
{
    patricia_node_t *node = patricia_search_exact(tree, prefix);
    if (node != nullptr)
        patricia_remove(tree, node);
}

int mask_to_cidr(uint32_t mask)
{
    for (int cidr = 0; cidr <= 32; cidr++)
        if (ipv4_mask(cidr) == mask)
            return cidr;
    return -1;
}

// An empty stretch counts as all digits, so callers that need at least one digit must check for
// that themselves.
bool all_digits(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Strict dotted quad: four groups of decimal digits joined by single dots, nothing else.
bool strict_dotted_quad(const char *begin, const char *end)
{
    int groups = 0;
    const char *group = begin;
    for (const char *p = begin;; p++) {
        if (p == end || *p == '.') {
            if (p == group || !all_digits(group, p))
                return false;
            groups++;
            if (p == end)
                break;
            group = p + 1;
        }
    }
    return groups == 4;
}

bool is_hex(char c)
{
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Puts the first byte in the highest position, so comparing and adding the numbers follows address
// order; number_to_ipv6 is the exact reverse.
uint128 ipv6_to_number(const uint8_t *ip6)
{
    uint128 value = 0;
    for (int i = 0; i < 16; i++)
        value = (value << 8) | ip6[i];
    return value;
}

void number_to_ipv6(uint128 value, uint8_t *ip6)
{
    for (int i = 15; i >= 0; i--) {
        ip6[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

// The split shared by both families on numbers of `width` bits (32 or 128).
int split_range(uint128 low, uint128 high, int width, ip_cidr *slots, int max_slots, int max_subnet_bits)
{
    if (slots == nullptr || low > high) {
        errno = EINVAL;
        return -1;
    }
    // `max_subnet_bits` caps the host bits of a block, so 8 keeps IPv4 blocks at /24 or smaller. A
    // cap above the width is lowered, which lets callers pass 128 as "no limit" for both families.
    if (max_subnet_bits > width)
        max_subnet_bits = width;
    const uint128 all_ones = width == 128 ? ~static_cast<uint128>(0) : ((static_cast<uint128>(1) << width) - 1);

    uint128 current = low;
    int used = 0;
    while (used < max_slots) {
        int host_bits = 0;
        // Grows the block one host bit at a time. A set bit in `current` means the address is not
        // aligned for a larger block, and passing `high` means that the block would cover
        // addresses outside the range.
        for (int bits = 1; bits <= max_subnet_bits; bits++) {
            uint128 bit = static_cast<uint128>(1) << (bits - 1);
            if (current & bit)
                break;
            // The full width has its own case because shifting a 128-bit value by 128 is
            // undefined.
            uint128 block_mask = bits == 128 ? all_ones : ((static_cast<uint128>(1) << bits) - 1);
            if ((current | block_mask) > high)
                break;
            host_bits = bits;
        }
        uint128 block_mask = host_bits == 128 ? all_ones : ((static_cast<uint128>(1) << host_bits) - 1);
        uint128 last = current | block_mask;

        ip_cidr *slot = &slots[used++];
        memset(slot, 0, sizeof(*slot));
        if (width == 32) {
            slot->ip.family = AF_INET;
            slot->ip.addr.ip = htonl(static_cast<uint32_t>(current));
        } else {
            slot->ip.family = AF_INET6;
            number_to_ipv6(current, slot->ip.addr.ip6);
        }
        slot->cidr = width - host_bits;

        // The test for the highest address must come before the increment: for 128 bits, `last +
        // 1` would wrap to 0 and the walk would start again from the bottom.
        if (last == all_ones || last >= high)
            return used;
        current = last + 1;
    }
    errno = ENOMEM;
    return -1;
}

patricia_tree_t *tree_of(iphead *list, int family)
{
    return family == AF_INET ? list->head_ipv4 : list->head_ipv6;
}

}  // namespace

iphead *iplist_init(patricia_free_func_t free_func, patricia_match_func_t match_func)
{
    auto *list = new (std::nothrow) iphead{};
    if (list == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    list->free_func = free_func;
    list->head_ipv4 = patricia_init(32, match_func);
    list->head_ipv6 = patricia_init(128, match_func);
    // Either tree may have failed alone, so the one that was made is released before the list
    // itself.
    if (list->head_ipv4 == nullptr || list->head_ipv6 == nullptr) {
        if (list->head_ipv4 != nullptr)
            patricia_terminate(list->head_ipv4, nullptr);
        if (list->head_ipv6 != nullptr)
            patricia_terminate(list->head_ipv6, nullptr);
        delete list;
        return nullptr;
    }
    return list;
}

void iplist_terminate(iphead *list)
{
    if (list == nullptr)
        return;
    // Entry data is released while the trees still exist and, for ranges, while the holder counts
    // do. The trees are then ended without a free function, so no datum is freed a second time,
    // and `shared` goes after the last use of its counts.
    if (list->free_func != nullptr) {
        patricia_walk(list->head_ipv4, release_walk, list);
        patricia_walk(list->head_ipv6, release_walk, list);
    }
    patricia_terminate(list->head_ipv4, nullptr);
    patricia_terminate(list->head_ipv6, nullptr);
    delete list->shared;
    delete list;
}

int iplist_ipv4_find(iphead *list, uint32_t ip)
{
    if (list == nullptr)
        return 1;
    return patricia_find(list->head_ipv4, ip);
}

int iplist_ipv6_find(iphead *list, const void *ip6)
{
    if (list == nullptr)
        return 1;
    return patricia_ipv6_find(list->head_ipv6, ip6);
}

int iplist_find(iphead *list, const qx_ipaddr *ip)
{
    if (list == nullptr || ip == nullptr)
        return 1;
    if (ip->family == AF_INET)
        return iplist_ipv4_find(list, ip->addr.ip);
    if (ip->family == AF_INET6)
        return iplist_ipv6_find(list, ip->addr.ip6);
    return -1;
}

void *iplist_ipv4_find_data(iphead *list, uint32_t ip)
{
    if (list == nullptr)
        return nullptr;
    return patricia_find_data(list->head_ipv4, ip);
}

void *iplist_ipv6_find_data(iphead *list, const void *ip6)
{
    if (list == nullptr)
        return nullptr;
    return patricia_ipv6_find_data(list->head_ipv6, ip6);
}

void *iplist_find_data(iphead *list, const qx_ipaddr *ip)
{
    if (list == nullptr || ip == nullptr)
        return nullptr;
    if (ip->family == AF_INET)
        return iplist_ipv4_find_data(list, ip->addr.ip);
    if (ip->family == AF_INET6)
        return iplist_ipv6_find_data(list, ip->addr.ip6);
    return nullptr;
}

// Looks for the prefix with exactly this length, unlike iplist_find_data, which takes no length.
// The length is checked against the family first, so 64 is accepted for IPv6 and gives null for
// IPv4.
void *iplist_find_exact_data(iphead *list, const qx_ipaddr *ip, int cidr)
{
    if (list == nullptr || ip == nullptr || cidr < 0)
        return nullptr;
    if (ip->family == AF_INET) {
        if (cidr > 32)
            return nullptr;
        return patricia_find_exact_data(list->head_ipv4, ip->addr.ip, cidr);
    }
    if (ip->family == AF_INET6) {
        if (cidr > 128)
            return nullptr;
        return patricia_ipv6_find_exact_data(list->head_ipv6, ip->addr.ip6, cidr);
    }
    return nullptr;
}

int iplist_walk(iphead *list, patricia_walk_func_t func, void *arg)
{
    if (list == nullptr || func == nullptr)
        return 0;
    // The same callback and argument serve both trees, and the result is the sum of what the two
    // walks return.
    return patricia_walk(list->head_ipv4, func, arg) + patricia_walk(list->head_ipv6, func, arg);
}

int iplist_ipv4_add_cidr(iphead *list, uint32_t ip, int cidr, void *data)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (cidr < 0 || cidr > 32)
        return IPLIST_ERR_INVAL;
    uint32_t masked = ip & ipv4_mask(cidr);
    prefix_t prefix;
    patricia_prefix_new2(AF_INET, &masked, cidr, &prefix);
    return add_prefix(list->head_ipv4, &prefix, data);
}

int iplist_ipv6_add_cidr(iphead *list, uint8_t *ip6, int cidr, void *data)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (ip6 == nullptr || cidr < 0 || cidr > 128)
        return IPLIST_ERR_INVAL;
    // The mask is applied to the caller's own bytes, so `ip6` is changed after the call, also when
    // the prefix turns out to exist. The IPv4 functions take the address by value and leave the
    // caller's copy alone.
    ipv6_mask_in_place(ip6, cidr);
    prefix_t prefix;
    patricia_prefix_new2(AF_INET6, ip6, cidr, &prefix);
    return add_prefix(list->head_ipv6, &prefix, data);
}

int iplist_add_cidr(iphead *list, qx_ipaddr *ip, int cidr, void *data)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (ip == nullptr)
        return IPLIST_ERR_INVAL;
    if (ip->family == AF_INET)
        return iplist_ipv4_add_cidr(list, ip->addr.ip, cidr, data);
    if (ip->family == AF_INET6)
        return iplist_ipv6_add_cidr(list, ip->addr.ip6, cidr, data);
    return IPLIST_SUCCESS;
}

int iplist_ipv4_delete_cidr(iphead *list, uint32_t ip, int cidr)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (cidr < 0 || cidr > 32)
        return IPLIST_ERR_INVAL;
    uint32_t masked = ip & ipv4_mask(cidr);
    prefix_t prefix;
    patricia_prefix_new2(AF_INET, &masked, cidr, &prefix);
    return delete_prefix(list, list->head_ipv4, &prefix);
}

int iplist_ipv6_delete_cidr(iphead *list, uint8_t *ip6, int cidr)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (ip6 == nullptr || cidr < 0 || cidr > 128)
        return IPLIST_ERR_INVAL;
    ipv6_mask_in_place(ip6, cidr);
    prefix_t prefix;
    patricia_prefix_new2(AF_INET6, ip6, cidr, &prefix);
    return delete_prefix(list, list->head_ipv6, &prefix);
}

int iplist_delete_cidr(iphead *list, qx_ipaddr *ip, int cidr)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (ip == nullptr)
        return 1;
    if (ip->family == AF_INET)
        return iplist_ipv4_delete_cidr(list, ip->addr.ip, cidr);
    if (ip->family == AF_INET6)
        return iplist_ipv6_delete_cidr(list, ip->addr.ip6, cidr);
    return 1;
}

// The mask is translated first, yet a null list still gives IPLIST_ERR_NOMEM with a bad mask too,
// the same code that iplist_ipv4_add_cidr returns for it.
int iplist_add_subnet(iphead *list, uint32_t ip, uint32_t mask, void *data)
{
    int cidr = mask_to_cidr(mask);
    if (cidr < 0)
        return list == nullptr ? IPLIST_ERR_NOMEM : IPLIST_ERR_INVAL;
    return iplist_ipv4_add_cidr(list, ip, cidr, data);
}

int iplist_delete_subnet(iphead *list, uint32_t ip, uint32_t mask)
{
    int cidr = mask_to_cidr(mask);
    if (cidr < 0)
        return list == nullptr ? IPLIST_ERR_NOMEM : IPLIST_ERR_INVAL;
    return iplist_ipv4_delete_cidr(list, ip, cidr);
}

int iplist_ipv4_add_string(iphead *list, const char *text, void *data)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (text == nullptr || !iplist_ipaddr_check(text))
        return IPLIST_ERR_INVAL;

    std::string address;
    long cidr = 32;
    if (!split_prefix_text(text, IPV4_TEXT_MAX, &address, &cidr))
        return IPLIST_ERR_INVAL;
    if (cidr < 0 || cidr > 32)
        return IPLIST_ERR_INVAL;

    // The classic rules on purpose: a group with a leading 0 is octal (010 is 8).
    in_addr_t ip = inet_addr(address.c_str());
    if (ip == INADDR_NONE)
        return IPLIST_ERR_INVAL;
    if (cidr == 0 && ip != 0)
        return IPLIST_ERR_INVAL;
    ip &= ipv4_mask(static_cast<int>(cidr));
    if (ip == 0)
        cidr = 0;
    return iplist_ipv4_add_cidr(list, ip, static_cast<int>(cidr), data);
}

int iplist_ipv6_add_string(iphead *list, const char *text, void *data)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (text == nullptr)
        return IPLIST_ERR_INVAL;

    std::string address;
    long cidr = 128;
    if (!split_prefix_text(text, IPV6_TEXT_MAX, &address, &cidr))
        return IPLIST_ERR_INVAL;
    uint8_t ip6[16];
    if (inet_pton(AF_INET6, address.c_str(), ip6) != 1)
        return IPLIST_ERR_INVAL;
    if (cidr < 0 || cidr > 128)
        return IPLIST_ERR_INVAL;
    ipv6_mask_in_place(ip6, static_cast<int>(cidr));
    if (ipv6_is_zero(ip6))
        cidr = 0;
    return iplist_ipv6_add_cidr(list, ip6, static_cast<int>(cidr), data);
}

int iplist_add_string(iphead *list, const char *text, void *data)
{
    // A colon cannot occur in a dotted quad, so it decides the family. Null text goes to the IPv4
    // function, which returns an error code for it.
    if (text != nullptr && strchr(text, ':') != nullptr)
        return iplist_ipv6_add_string(list, text, data);
    return iplist_ipv4_add_string(list, text, data);
}

int iplist_ipaddr_check(const char *text)
{
    if (text == nullptr)
        return 0;
    const char *end = text + strlen(text);
    const char *slash = strchr(text, '/');
    if (slash != nullptr) {
        if (!all_digits(slash + 1, end))
            return 0;
        end = slash;
    }
    return strict_dotted_quad(text, end) ? 1 : 0;
}

int iplist_subnetstring_to_ip_and_cidr(const char *text, uint32_t *ip, int *cidr)
{
    if (text == nullptr || ip == nullptr || cidr == nullptr)
        return -1;
    const char *slash = strchr(text, '/');
    if (slash == nullptr || slash - text > IPV4_TEXT_MAX)
        return -1;
    if (!strict_dotted_quad(text, slash))
        return -1;
    std::string address(text, slash - text);
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return -1;
    const char *end = slash + 1 + strlen(slash + 1);
    if (slash[1] == '\0' || !all_digits(slash + 1, end))
        return -1;
    long length = read_length(slash + 1);
    if (length < 0 || length > 32)
        return -1;
    *ip = parsed.s_addr;
    *cidr = static_cast<int>(length);
    return 0;
}

int iplist_hostname_is_ip_range(const char *host, int len, int ipv6)
{
    if (host == nullptr)
        return 0;
    states state = ipv6 ? IPV6 : OCTET;
    int dashes = 0;
    int i = 0;
    while (i < len && host[i] != '\0') {
        char c = host[i];
        // Set when a state merely looks at a character and hands it to the next state. The states
        // entered that way consume the character or fail, so the loop still ends.
        bool reread = false;
        switch (state) {
        case OCTET:
            if (c == '0')
                state = ZERO;
            else if (is_digit(c))
                state = DEC;
            else if (c == '[')
                state = IPV6;
            else
                state = FAIL;
            break;
        // After a leading 0 the group is hexadecimal or octal, so "08" fails at the 8, while "0",
        // "00" and "017" are accepted.
        case ZERO:
            if (c == 'x' || c == 'X')
                state = HEX_X;
            else if (c >= '1' && c <= '7')
                state = OCT;
            else if (c == '0')
                state = ZERO;
            else if (c == '.')
                state = DOT;
            else if (c == '-')
                state = DASH;
            else
                state = FAIL;
            break;
        case HEX_X:
            state = is_hex(c) ? HEX : FAIL;
            break;
        case HEX:
        case OCT:
        case DEC:
            if (c == '.')
                state = DOT;
            else if (c == '-')
                state = DASH;
            else if (state == HEX && is_hex(c))
                state = HEX;
            else if (state == OCT && c >= '0' && c <= '7')
                state = OCT;
            else if (state == DEC && is_digit(c))
                state = DEC;
            else
                state = FAIL;
            break;
        case DOT:
            if (is_digit(c)) {
                state = OCTET;
                reread = true;
            } else {
                state = FAIL;
            }
            break;
        // The dash itself was consumed on entering this state, and it is counted when the next
        // character arrives. Text that ends right after the dash stops in DASH, which is not a
        // complete state, and is refused.
        case DASH:
            dashes++;
            if (dashes > 1 || !is_digit(c)) {
                state = FAIL;
            } else {
                state = OCTET;
                reread = true;
            }
            break;
        case IPV6:
            if (c == '-')
                state = IPV6_DASH;
            else if (is_hex(c) || c == ':' || c == '.')
                state = IPV6;
            else
                state = FAIL;
            break;
        // Any character is handed back to IPV6, so a second dash in a row leads here again and
        // raises the count to 2, which the final test refuses.
        case IPV6_DASH:
            dashes++;
            state = IPV6;
            reread = true;
            break;
        case FAIL:
            break;
        }
        if (state == FAIL)
            break;
        if (!reread)
            i++;
    }
    // Ending in DOT, HEX_X, DASH or IPV6_DASH means that something is still missing after the last
    // character, as in "1.2.3." or "0x".
    bool complete = state == ZERO || state == HEX || state == OCT || state == DEC || state == IPV6;
    return complete && dashes == 1 ? 1 : 0;
}

// Splits at the first dash and parses each side as an address. Neither the order of the two nor
// that they share a family is checked, so callers must do both before using them as a range.
int iplist_rangestring_to_ips(const char *text, qx_ipaddr *low, qx_ipaddr *high)
{
    if (text == nullptr || low == nullptr || high == nullptr)
        return -1;
    const char *dash = strchr(text, '-');
    if (dash == nullptr || dash - text > IPV6_TEXT_MAX)
        return -1;
    std::string first(text, dash - text);
    if (qxnet_aton(first.c_str(), low) != 0)
        return -1;
    if (qxnet_aton(dash + 1, high) != 0)
        return -1;
    return 0;
}

int iplist_ipv4_iprange_to_subnets(uint32_t low, uint32_t high, ip_cidr *slots, int max_slots, int max_subnet_bits)
{
    // Addresses are kept in network byte order; the split compares and adds, so it needs host
    // order.
    return split_range(ntohl(low), ntohl(high), 32, slots, max_slots, max_subnet_bits);
}

int iplist_ipv6_iprange_to_subnets(const uint8_t *low, const uint8_t *high, ip_cidr *slots, int max_slots,
                                   int max_subnet_bits)
{
    if (low == nullptr || high == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return split_range(ipv6_to_number(low), ipv6_to_number(high), 128, slots, max_slots, max_subnet_bits);
}

int iplist_iprange_to_subnets_limited(const qx_ipaddr *low, const qx_ipaddr *high, ip_cidr *slots, int max_slots,
                                      int max_subnet_bits)
{
    if (low == nullptr || high == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (low->family == AF_INET && high->family == AF_INET)
        return iplist_ipv4_iprange_to_subnets(low->addr.ip, high->addr.ip, slots, max_slots, max_subnet_bits);
    // An IPv4 address has no meaningful 16-byte form, so a mixed pair is no range.
    if (low->family != AF_INET6 || high->family != AF_INET6) {
        errno = EINVAL;
        return -1;
    }
    return iplist_ipv6_iprange_to_subnets(low->addr.ip6, high->addr.ip6, slots, max_slots, max_subnet_bits);
}

int iplist_iprange_to_subnets(const qx_ipaddr *low, const qx_ipaddr *high, ip_cidr *slots, int max_slots)
{
    return iplist_iprange_to_subnets_limited(low, high, slots, max_slots, 128);
}

// Smallest number of host bits whose block holds `size` addresses: 256 gives 8, 300 gives 9, and 0
// or 1 gives 0. Sizes above 2 to the power of 30 give 128, which split_range treats as no limit.
int iplist_subnet_size_to_bits(unsigned long size)
{
    for (int bits = 0; bits <= 30; bits++)
        if ((1ul << bits) >= size)
            return bits;
    return 128;
}

// Checks, parses and splits an IPv4 range for the range operations; on success *count prefixes
// are in *slots.
static int iplist_range_split(iphead *list, const char *text, bool for_add, std::unique_ptr<ip_cidr[]> *slots,
                              int *count)
{
    if (list == nullptr)
        return IPLIST_ERR_NOMEM;
    if (text == nullptr)
        return IPLIST_ERR_INVAL;
    qx_ipaddr low;
    qx_ipaddr high;
    if (for_add && !iplist_hostname_is_ip_range(text, static_cast<int>(strlen(text)), 0))
        return IPLIST_ERR_INVAL;
    if (iplist_rangestring_to_ips(text, &low, &high) != 0)
        return IPLIST_ERR_INVAL;
    // The range operations are IPv4 only; an IPv6 pair must not be read as IPv4 words.
    if (low.family != AF_INET || high.family != AF_INET)
        return IPLIST_ERR_INVAL;
    slots->reset(new (std::nothrow) ip_cidr[MAX_SUBNETS_IN_RANGE]);
    if (*slots == nullptr) {
        qxlog_memory_error();
        return IPLIST_ERR_NOMEM;
    }
    // Ends given in reverse order are exchanged when adding. The comparison is made in host order,
    // because network order would compare the bytes the wrong way round on little-endian machines.
    if (for_add && ntohl(high.addr.ip) < ntohl(low.addr.ip))
        std::swap(low, high);
    int n = iplist_ipv4_iprange_to_subnets(low.addr.ip, high.addr.ip, slots->get(), MAX_SUBNETS_IN_RANGE, 32);
    // errno separates the two failures of the split, so nothing that could change it may come
    // between the call and this test.
    if (n < 0)
        return errno == ENOMEM ? IPLIST_ERR_NOMEM : IPLIST_ERR_INVAL;
    *count = n;
    return IPLIST_SUCCESS;
}

int iplist_add_range(iphead *list, const char *text, void *data)
{
    std::unique_ptr<ip_cidr[]> slots;
    int count = 0;
    int rc = iplist_range_split(list, text, true, &slots, &count);
    if (rc != IPLIST_SUCCESS)
        return rc;

    // Every prefix holds the same pointer; a list that frees its data counts the holders so
    // that the pointer is freed once. The counter is made before the tree changes, so running
    // out of memory here leaves the list as it was.
    unsigned long *holders = nullptr;
    if (data != nullptr && list->free_func != nullptr) {
        try {
            if (list->shared == nullptr)
                list->shared = new iplist_shared_data;
            // Creates a zero count for new data or finds the one left by an earlier range. The
            // address stays valid while the map grows, since unordered_map does not move its
            // elements.
            holders = &list->shared->counts[data];
        } catch (const std::bad_alloc &) {
            qxlog_memory_error();
            return IPLIST_ERR_NOMEM;
        }
    }

    int added = 0;
    // A prefix that already exists stops the loop with IPLIST_ERR_EXIST, and the whole range is
    // then taken back, so a range is stored completely or not at all.
    for (; added < count; added++) {
        rc = iplist_ipv4_add_cidr(list, slots[added].ip.addr.ip, slots[added].cidr, data);
        if (rc != IPLIST_SUCCESS)
            break;
    }
    if (rc != IPLIST_SUCCESS) {
        // Undo this call's prefixes; the data stays the caller's.
        for (int i = added - 1; i >= 0; i--) {
            prefix_t prefix;
            patricia_prefix_new2(AF_INET, &slots[i].ip.addr.ip, slots[i].cidr, &prefix);
            // iplist_ipv4_delete_cidr would not do here: it passes the data to the free function,
            // although the caller still owns it after a failed add.
            remove_prefix_keep_data(list->head_ipv4, &prefix);
        }
        // A count above zero belongs to an earlier range with the same data and must stay; only
        // the entry created by this call is dropped.
        if (holders != nullptr && *holders == 0)
            list->shared->counts.erase(data);
    } else if (holders != nullptr) {
        *holders += static_cast<unsigned long>(count);
    }
    return rc;
}

int iplist_delete_range(iphead *list, const char *text)
{
    std::unique_ptr<ip_cidr[]> slots;
    int count = 0;
    int rc = iplist_range_split(list, text, false, &slots, &count);
    if (rc != IPLIST_SUCCESS)
        return rc;
    // Removes exactly the prefixes that this text splits into, and those not in the tree are
    // skipped without an error. If 0-255 was stored as one /24, deleting 0-127 looks for a /25,
    // finds none and still returns success.
    for (int i = count - 1; i >= 0; i--)
        iplist_ipv4_delete_cidr(list, slots[i].ip.addr.ip, slots[i].cidr);
    return IPLIST_SUCCESS;
}

patricia_node_t *iplist_get_overlapped(iphead *list, qx_ipaddr *ip, int cidr, void **exact, void **best)
{
    // The outputs are cleared before any check, so they are null on every early return. An entry
    // stored with null data therefore looks the same there as no entry.
    if (exact != nullptr)
        *exact = nullptr;
    if (best != nullptr)
        *best = nullptr;
    if (list == nullptr || ip == nullptr)
        return nullptr;
    int family = ip->family == AF_INET ? AF_INET : AF_INET6;
    int maxlen = family == AF_INET ? 32 : 128;
    if (cidr < 0 || cidr > maxlen)
        return nullptr;
    patricia_tree_t *tree = tree_of(list, family);
    prefix_t prefix;
    patricia_prefix_new2(family, family == AF_INET ? static_cast<const void *>(&ip->addr.ip) : ip->addr.ip6, cidr,
                         &prefix);
    patricia_node_t *exact_node = nullptr;
    patricia_node_t *best_node = nullptr;
    patricia_node_t *place = nullptr;
    patricia_search_best_exact(tree, &prefix, &exact_node, &best_node, &place);
    if (exact != nullptr && exact_node != nullptr)
        *exact = exact_node->data;
    if (best != nullptr && best_node != nullptr)
        *best = best_node->data;
    // When even the head tests a bit at or after the length, the whole tree shares its first
    // bits, so any prefix inside ip/cidr lies below the head: start the smaller-entry search
    // there instead of missing those entries.
    if (place == nullptr && tree->head != nullptr)
        place = tree->head;
    return place;
}

int iplist_get_smaller_subnets(patricia_node_t *start, const qx_ipaddr *ip, int cidr, void ***array)
{
    if (array == nullptr)
        return -1;
    *array = nullptr;
    if (start == nullptr || ip == nullptr)
        return 0;
    const void *addr = ip->family == AF_INET ? static_cast<const void *>(&ip->addr.ip) : ip->addr.ip6;
    int maxlen = ip->family == AF_INET ? 32 : 128;
    if (cidr < 0 || cidr > maxlen)
        return -1;

    void **found = nullptr;
    int count = 0;
    int capacity = 0;
    // Each step down pushes at most one right child, and the bit tested grows with the depth of
    // the tree, so the stack needs no more places than a prefix has bits.
    patricia_node_t *stack[PATRICIA_MAXBITS + 1];
    int depth = 0;
    patricia_node_t *node = start;
    while (node != nullptr) {
        // Only prefixes strictly longer than ip/cidr and inside it; the start node itself is
        // either ip/cidr or shorter, unless it is the head taken for a missing start.
        if (node->prefix != nullptr && node->prefix->bitlen > static_cast<unsigned>(cidr) &&
            comp_with_mask(prefix_tochar(node->prefix), addr, static_cast<unsigned>(cidr))) {
            if (count == capacity) {
                // The result goes to a separate variable because a failed realloc leaves the old
                // block allocated, and it must still be freed.
                auto *grown = static_cast<void **>(
                    realloc(found, sizeof(void *) * static_cast<size_t>(capacity + SMALLER_SUBNETS_CHUNK)));
                if (grown == nullptr) {
                    qxlog_memory_error();
                    free(found);
                    return -1;
                }
                found = grown;
                capacity += SMALLER_SUBNETS_CHUNK;
            }
            found[count++] = node->data;
        }
        // Goes left at once and keeps the right child for later; a node without children takes the
        // most recently kept one. The walk ends when the stack is empty, without ever climbing
        // above `start`.
        if (node->l != nullptr) {
            if (node->r != nullptr)
                stack[depth++] = node->r;
            node = node->l;
        } else if (node->r != nullptr) {
            node = node->r;
        } else {
            node = depth > 0 ? stack[--depth] : nullptr;
        }
    }
    *array = found;
    return count;
}
