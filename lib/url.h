// URL lookup key: the normalised URL text a request is categorised under, the category set
// found for it, how long that set may be kept (or the marker of the list that decided it) and
// the flag bits that steer the category cache, the remote URL queue and the fallback lookups.
// A key belongs to one thread at a time; nothing here locks or logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "category.h"

#define URLF_MASTER 0x1
#define URLF_URLQUE_ACTION 0x2
#define URLF_CACHE_ACTION 0x4
#define URLF_HASHED 0x8
#define URLF_ROOT_SITE 0x10
// The record is one of the reusable blocks of url_init_with_set: url_free gives it back. Set only
// there and never copied; whoever sets the flags wholesale keeps this bit as it was.
#define URLF_POOLED 0x20

// The bits the category cache keeps with an entry and gives back on a hit.
#define URL_CACHE_FLAGS (URLF_MASTER | URLF_ROOT_SITE)

// ttl markers left by the list lookups and the category service client instead of a lifetime.
#define URL_TTL_CATEGORY_LIST (-100)
#define URL_TTL_MASTER_LIST (-200)
#define URL_TTL_PREEMPTIVE_LIST (-250)
#define URL_TTL_EXTENSION_LIST (-300)
#define URL_TTL_TLD_LIST (-400)

// One malloc block: the fixed fields, then the NUL-terminated text (data_len bytes). The text
// may be shortened in place; data_len keeps the size it was made with.
struct URL {
    int32_t flags;
    int64_t ttl;              // seconds the categories may be kept, or a list marker
    cat_t *cat;               // owned; may be null
    char *matched_queries;    // owned; may be null
    uint32_t data_len;        // size of the text buffer, NUL included
    char url[];
};

// A new key with a copy of `cat` (same capacity) or an empty set of capacity 10, the ttl
// widened to 64 bits, a copy of matched_queries, and flags 7 (master non-zero) or 6.
// Null when url is null or an allocation fails; nothing is left allocated then.
URL *url_init(const char *url, const cat_t *cat, int32_t ttl, int master, const char *matched_queries);
// As url_init without categories and matched_queries, taking over `set` (emptied) as the key's
// set instead of making one. Null when url or set is null or the allocation fails; the set
// stays the caller's then. A short key's record comes from a few blocks each thread keeps for
// its next keys (a request makes one or two); url_free gives it back.
URL *url_init_with_set(const char *url, cat_t *set, int32_t ttl, int master);
// The same key for a caller that knows the text's length: `length` must be strlen(url).
URL *url_init_with_set_length(const char *url, size_t length, cat_t *set, int32_t ttl, int master);
// Frees the set, matched_queries and the key; null allowed.
void url_free(URL *url);
// A full copy (fixed fields, whole text buffer, own set and matched_queries). Null when the
// source is null, has no set, or an allocation fails.
URL *url_dup(const URL *url);

void url_set_master(URL *url, int master);
int url_is_master(const URL *url);
void url_disable_urlque_action(URL *url);
int url_is_urlque_enabled(const URL *url);
void url_disable_cache_action(URL *url);
int url_is_cache_enabled(const URL *url);
void url_set_hashed(URL *url, int hashed);
int url_is_hashed(const URL *url);
void url_set_root_site_lookup_done(URL *url, int flag);
int url_is_root_site_lookup_done(const URL *url);
