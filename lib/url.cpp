// URL lookup key: creation, copy, release and the flag operations.
#include "url.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "block_pool.h"

namespace {

// Only the size is set up here: every field is uninitialised until the caller fills it. Counting
// from offsetof leaves out the struct's tail padding; with url at offset 36, as on common 64-bit
// ABIs, the text "ab" (data_len 3) takes 39 bytes.
URL *url_alloc_record(uint32_t data_len)
{
    return static_cast<URL *>(malloc(offsetof(URL, url) + data_len));
}

// The freed records of short keys a thread keeps for its next ones.
using UrlBlockPool = qx_block_pool<320, 8>;
// Being per thread, the pool needs no lock; a record freed on another thread goes into that
// thread's pool.
thread_local UrlBlockPool url_block_pool;

void url_set_bit(URL *url, int32_t bit, int on)
{
    if (on != 0)
        url->flags |= bit;
    else
        url->flags &= ~bit;
}

// A record holding a copy of the text (its terminating zero included); the rest is the caller's.
URL *url_record_with_text(const char *text, size_t len)
{
    // Keeps len + 1 within 32 bits: the longest text accepted has UINT32_MAX - 1 characters.
    if (len >= UINT32_MAX)
        return nullptr;
    uint32_t data_len = static_cast<uint32_t>(len + 1);
    URL *url = url_alloc_record(data_len);
    if (url == nullptr)
        return nullptr;
    url->data_len = data_len;
    // Reads text[len] too, so the terminator must stand exactly there.
    memcpy(url->url, text, data_len);
    return url;
}

}  // namespace

URL *url_init(const char *text, const cat_t *cat, int32_t ttl, int master, const char *matched_queries)
{
    URL *url = text != nullptr ? url_record_with_text(text, strlen(text)) : nullptr;
    if (url == nullptr)
        return nullptr;
    // Starts null so that the check below sees a failure when neither call stored a set.
    url->cat = nullptr;
    if (cat != nullptr)
        category_dup(&url->cat, cat);
    else
        category_init(&url->cat);
    if (url->cat == nullptr) {
        free(url);
        return nullptr;
    }
    url->ttl = ttl;
    url->matched_queries = nullptr;
    if (matched_queries != nullptr) {
        url->matched_queries = strdup(matched_queries);
        if (url->matched_queries == nullptr) {
            category_free(url->cat);
            free(url);
            return nullptr;
        }
    }
    // No URLF_POOLED: this record came from malloc, and url_free must hand it to free.
    url->flags = URLF_URLQUE_ACTION | URLF_CACHE_ACTION | (master != 0 ? URLF_MASTER : 0);
    return url;
}

URL *url_init_with_set(const char *text, cat_t *set, int32_t ttl, int master)
{
    return text != nullptr ? url_init_with_set_length(text, strlen(text), set, ttl, master) : nullptr;
}

URL *url_init_with_set_length(const char *text, size_t len, cat_t *set, int32_t ttl, int master)
{
    if (set == nullptr || text == nullptr)
        return nullptr;
    int32_t pooled = 0;
    URL *url;
    // The block must hold the fixed fields, the text and its NUL.
    if (offsetof(URL, url) + len + 1 <= UrlBlockPool::kBlockBytes) {
        url = static_cast<URL *>(url_block_pool.take());
        if (url == nullptr)
            return nullptr;
        url->data_len = static_cast<uint32_t>(len + 1);
        memcpy(url->url, text, len + 1);
        pooled = URLF_POOLED;
    } else {
        url = url_record_with_text(text, len);
        if (url == nullptr)
            return nullptr;
    }
    // The set is touched only once the record exists and nothing further can fail, so a null
    // return leaves the caller's set with its contents.
    set->num = 0;
    url->cat = set;
    url->ttl = ttl;
    url->matched_queries = nullptr;
    url->flags = URLF_URLQUE_ACTION | URLF_CACHE_ACTION | (master != 0 ? URLF_MASTER : 0) | pooled;
    return url;
}

void url_free(URL *url)
{
    if (url == nullptr)
        return;
    category_free(url->cat);
    free(url->matched_queries);
    // This bit alone tells the two kinds of record apart, so it must still be as it was at
    // creation.
    if (url->flags & URLF_POOLED)
        url_block_pool.give(url);
    else
        free(url);
}

URL *url_dup(const URL *src)
{
    if (src == nullptr || src->cat == nullptr)
        return nullptr;
    URL *url = url_alloc_record(src->data_len);
    if (url == nullptr)
        return nullptr;
    // The copy is always a malloc block, even of a pooled source: flags 0x27 become 0x07.
    url->flags = src->flags & ~URLF_POOLED;
    url->ttl = src->ttl;
    url->data_len = src->data_len;
    // Copies the whole buffer rather than up to the NUL, so a text shortened in place keeps its
    // original room in the copy.
    memcpy(url->url, src->url, src->data_len);
    category_dup(&url->cat, src->cat);
    if (url->cat == nullptr) {
        free(url);
        return nullptr;
    }
    url->matched_queries = nullptr;
    if (src->matched_queries != nullptr) {
        url->matched_queries = strdup(src->matched_queries);
        if (url->matched_queries == nullptr) {
            category_free(url->cat);
            free(url);
            return nullptr;
        }
    }
    return url;
}

void url_set_master(URL *url, int master) { url_set_bit(url, URLF_MASTER, master); }
// Like the other queries below, returns the masked bit, not 1: a finished root site lookup reads
// as 16. Test for non-zero.
int url_is_master(const URL *url) { return url->flags & URLF_MASTER; }
// One-way: no function here sets the bit again.
void url_disable_urlque_action(URL *url) { url->flags &= ~URLF_URLQUE_ACTION; }
int url_is_urlque_enabled(const URL *url) { return url->flags & URLF_URLQUE_ACTION; }
void url_disable_cache_action(URL *url) { url->flags &= ~URLF_CACHE_ACTION; }
int url_is_cache_enabled(const URL *url) { return url->flags & URLF_CACHE_ACTION; }
// This bit is outside URL_CACHE_FLAGS, unlike the master and root site bits.
void url_set_hashed(URL *url, int hashed) { url_set_bit(url, URLF_HASHED, hashed); }
int url_is_hashed(const URL *url) { return url->flags & URLF_HASHED; }
void url_set_root_site_lookup_done(URL *url, int flag) { url_set_bit(url, URLF_ROOT_SITE, flag); }
int url_is_root_site_lookup_done(const URL *url) { return url->flags & URLF_ROOT_SITE; }
