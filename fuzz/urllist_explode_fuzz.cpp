// URLs from any peer and list entries from any list file, cut by the URL exploder: every token
// must lie in the record's working copy, its converted host or its port text, carry the hash its
// text hashes to, and end before the terminator; a lookup of the result in a small list must
// stay inside it. The first byte picks request or entry, the type flags and the UTF-8 conversion;
// the rest is the URL.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qxlog.h"
#include "urllist.h"

namespace {

bool inside(const char *p, const char *base, size_t length)
{
    return base != nullptr && p >= base && p <= base + length;
}

URLLIST *lookup_list()
{
    static URLLIST *list = [] {
        URLLIST *made = urllist_initialize(URLLIST_FLAG_NONE);
        const char *const entries[] = {"example.com", "http://10.1.1.1-10.1.1.20/", "*.ads.test",
                                       "http://h/search?safe=off", "https://h.test:8443/a/B", "ftp://[::1]/x"};
        for (const char *entry : entries)
            urllist_add(made, entry, "U", "D", nullptr, 0);
        return made;
    }();
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 14)
        return 0;
    const uint8_t steer = data[0];
    const std::string url(reinterpret_cast<const char *>(data + 1), size - 1);
    const int request = steer & 1;
    int flags = 0;
    if (steer & 2)
        flags |= URLLIST_TYPE_NOCASE;
    if (steer & 4)
        flags |= URLLIST_TYPE_HASH;
    if (steer & 8)
        flags |= URLLIST_TYPE_HOST_HASH;
    if (steer & 16)
        flags |= URLLIST_TYPE_ALL_PORTS;
    static CHARSET utf8 = {URLLIST_IDN_TO_ASCII, const_cast<char *>("UTF-8")};
    const CHARSET *charset = (steer & 32) ? &utf8 : nullptr;

    URLLIST_EXPLODED_URL *eu = urllist_explode_charset(url.c_str(), nullptr, request, flags, charset);
    if (eu == nullptr)
        return 0;
    const size_t length = static_cast<size_t>(eu->length);
    if (length != strlen(url.c_str()) || strlen(eu->mangledURL) > length)
        abort();
    const int hashed = (flags & URLLIST_TYPE_HASH) != 0;
    const int host_hashed = hashed || (flags & URLLIST_TYPE_HOST_HASH) != 0;
    int count = 0;
    for (const URLLIST_TOKEN *t = eu->tokens; t->item != nullptr; t++, count++) {
        if (count > eu->tokens_num)
            abort();
        const char *item = t->item;
        // The converted host is cut into labels like the working copy; its uncut twin gives its length.
        const char *converted = eu->mangled_asciihost;
        const size_t converted_length = eu->asciihost != nullptr ? strlen(eu->asciihost) : 0;
        const bool star = t->type == UP_PROTO && strcmp(item, "*") == 0;
        bool placed = inside(item, eu->mangledURL, length) || inside(item, eu->portstr, sizeof(eu->portstr)) ||
                      (converted != nullptr && inside(item, converted, converted_length)) || star;
        if (!placed)
            abort();
        myhash_t want{0};
        if (star)
            want.city = URLLIST_HASH_STAR;
        else if (t->type == UP_PROTO)
            urllist_hash_token(item, strlen(item), hashed, &want);
        else if (t->type == UP_HOST)
            urllist_hash_token(item, strlen(item), host_hashed, &want);
        else if (t->type == UP_PATH || t->type == UP_PORT)
            urllist_hash_token(item, strlen(item), hashed, &want);
        if (t->hash.city != want.city || t->nocase_hash.city != want.city ||
            (t->type == UP_PROTO && t->hash.city != eu->scheme_hash.city))
            abort();
    }
    if (count != eu->tokens_num || eu->tokens[count].type != UP_NULL)
        abort();
    if (eu->host != nullptr && eu->host_length < 0)
        abort();
    URLLIST_ITEM_DATA *found = nullptr;
    char *text = nullptr;
    urllist_lookup_diag(lookup_list(), eu, &found, &text);
    free(text);
    urllist_free_urllist_exploded_url(eu);
    return 0;
}
