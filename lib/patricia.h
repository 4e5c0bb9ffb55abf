// Prefix tree: a PATRICIA trie mapping IPv4 or IPv6 prefixes (one family per tree) to a
// caller's data pointer, with exact, longest-prefix and overlap searches. The tree owns its
// nodes and one reference on each stored prefix; the data stays the owner's and is handed to
// the owner's free function only by patricia_free. No lock: the owner serialises changes.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#define PATRICIA_MAXBITS 128

typedef struct _prefix_t {
    uint16_t family;  // AF_INET or AF_INET6
    uint16_t bitlen;
    int ref_count;  // 0: lives in a caller's automatic storage and is never shared
    union {
        struct in_addr sin;
        struct in6_addr sin6;
    } add;  // most significant byte first
} prefix_t;

typedef struct _patricia_node_t {
    unsigned int bit;  // the bit this node tests; the prefix length when it holds a prefix
    prefix_t *prefix;  // NULL for a glue node
    struct _patricia_node_t *l;  // bit `bit` is 0
    struct _patricia_node_t *r;  // bit `bit` is 1
    struct _patricia_node_t *parent;  // NULL for the head
    void *data;  // the owner's data; NULL in glue nodes
    void *user1;
} patricia_node_t;

// Filter of longest-prefix results: the candidate is accepted when it returns non-zero.
typedef int (*patricia_match_func_t)(patricia_node_t *node);
// Frees one node's data.
typedef void (*patricia_free_func_t)(void *data);
// Called for every node holding a prefix during a walk.
typedef void (*patricia_walk_func_t)(prefix_t *prefix, void *data, void *arg);

typedef struct _patricia_tree_t {
    patricia_node_t *head;  // NULL when empty
    unsigned int maxbits;  // 32 or 128
    int num_active_node;  // glue nodes included
    patricia_match_func_t match_func;  // may be NULL
} patricia_tree_t;

// Prefix values. A negative bitlen means the full length of the family. new2 fills prefix
// (ref_count 0) or allocates a zeroed one (ref_count 1) when prefix is NULL; NULL for another
// family or when memory runs out.
prefix_t *patricia_prefix_new2(int family, const void *address, int bitlen, prefix_t *prefix);
prefix_t *patricia_prefix_new(int family, const void *address, int bitlen);
// A shared reference, or an allocated copy of a caller's automatic prefix. NULL gives NULL.
prefix_t *patricia_prefix_ref(prefix_t *prefix);
// Drops one reference and frees the prefix at 0. NULL is ignored.
void patricia_prefix_deref(prefix_t *prefix);
unsigned char *prefix_tochar(prefix_t *prefix);
// 1 when the first n bits of a and b agree, else 0.
int comp_with_mask(const void *a, const void *b, unsigned int n);
int prefix_match(prefix_t *a, prefix_t *b, unsigned int bitlen);
// Text forms. buffer must hold 53 bytes; without one, one of 16 per-thread buffers is used in
// turn. "(Null)" for no prefix, NULL for another family.
char *prefix_toa2x(prefix_t *prefix, char *buffer, int with_len);
char *prefix_toa2(prefix_t *prefix, char *buffer);
char *prefix_toa(prefix_t *prefix);

// Trees.
patricia_tree_t *patricia_init(unsigned int maxbits, patricia_match_func_t match_func);
// Removes every node; func (may be NULL) gets every non-NULL data pointer.
void patricia_free(patricia_tree_t *patricia, patricia_free_func_t func);
void patricia_terminate(patricia_tree_t *patricia, patricia_free_func_t func);
// The node of exactly this prefix, inserted (with NULL data) when missing; NULL when memory
// runs out.
patricia_node_t *patricia_lookup(patricia_tree_t *patricia, prefix_t *prefix);
patricia_node_t *patricia_search_exact(patricia_tree_t *patricia, prefix_t *prefix);
// Longest stored prefix covering prefix and accepted by the match function; inclusive 0
// leaves out a stored prefix equal to the given one.
patricia_node_t *patricia_search_best2(patricia_tree_t *patricia, prefix_t *prefix, int inclusive);
patricia_node_t *patricia_search_best(patricia_tree_t *patricia, prefix_t *prefix);
// exact: the node of this prefix; best: the longest strictly shorter covering prefix; place:
// where the search ended (the exact node when there is one). The match function is not
// applied. 1 when exact or best was found.
int patricia_search_best_exact(patricia_tree_t *patricia, prefix_t *prefix, patricia_node_t **exact,
                               patricia_node_t **best, patricia_node_t **place);
// Removes the node's prefix; its data is not freed (the caller takes it first).
void patricia_remove(patricia_tree_t *patricia, patricia_node_t *node);
// In-order walks (ascending addresses); the number of prefixes visited.
int patricia_walk(patricia_tree_t *patricia, patricia_walk_func_t func, void *arg);
int patricia_walk_inorder(patricia_node_t *node, patricia_walk_func_t func, void *arg);
// Pre-order over every node holding a prefix.
void patricia_process(patricia_tree_t *patricia, patricia_walk_func_t func, void *arg);

// Data wrappers. IPv4 addresses are 32-bit words in network byte order, IPv6 addresses 16
// bytes; a negative cidr means the full length.
// 0 on success (earlier data of the same prefix is replaced, not freed), 1 when no node resulted.
int patricia_add(patricia_tree_t *patricia, uint32_t ip, int cidr, void *data);
int patricia_ipv6_add(patricia_tree_t *patricia, const void *ip6, int cidr, void *data);
// Removes exactly this prefix and returns its data; NULL when absent.
void *patricia_delete(patricia_tree_t *patricia, uint32_t ip, int cidr);
void *patricia_ipv6_delete(patricia_tree_t *patricia, const void *ip6, int cidr);
// 0 when exactly this prefix is stored, else 1.
int patricia_find_exact(patricia_tree_t *patricia, uint32_t ip, int cidr);
int patricia_ipv6_find_exact(patricia_tree_t *patricia, const void *ip6, int cidr);
void *patricia_find_exact_data(patricia_tree_t *patricia, uint32_t ip, int cidr);
void *patricia_ipv6_find_exact_data(patricia_tree_t *patricia, const void *ip6, int cidr);
// Best match of a full-length address: 0 when an accepted covering prefix exists, else 1.
int patricia_find(patricia_tree_t *patricia, uint32_t ip);
int patricia_ipv6_find(patricia_tree_t *patricia, const void *ip6);
void *patricia_find_data(patricia_tree_t *patricia, uint32_t ip);
void *patricia_ipv6_find_data(patricia_tree_t *patricia, const void *ip6);
