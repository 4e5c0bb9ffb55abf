// Master-database URL key.
#include "mdburl.h"

#include <cstdlib>
#include <cstring>

#include "qxhash.h"

MDBURL *mdburl_init(void)
{
    // Zeroed memory leaves both text pointers null, so mdburl_free can release a key that is only
    // partly built.
    MDBURL *key = static_cast<MDBURL *>(calloc(1, sizeof(MDBURL)));
    if (key == nullptr)
        return nullptr;
    key->poolId = -1;
    return key;
}

MDBURL *mdburl_init_url(const URL *url, int numPools)
{
    if (url == nullptr)
        return nullptr;
    size_t len = strlen(url->url);
    // calcsha1 takes an int length; a longer text cannot be keyed.
    if (len > static_cast<size_t>(INT32_MAX / 2 - 1))
        return nullptr;
    MDBURL *key = mdburl_init();
    if (key == nullptr)
        return nullptr;
    key->url = strdup(url->url);
    key->urlEscape = static_cast<char *>(malloc(2 * len + 1));
    // The copies are tested before the digest runs, so calcsha1 is never handed a null text.
    if (key->url == nullptr || key->urlEscape == nullptr ||
        calcsha1(key->url, static_cast<int>(len), key->sha1) != 0) {
        mdburl_free(key);
        return nullptr;
    }
    key->urlEscape[0] = '\0';
    key->poolId = static_cast<int>(mdburl_poolid(key->url, len, numPools));
    return key;
}

void mdburl_free(MDBURL *mdburl)
{
    if (mdburl == nullptr)
        return;
    free(mdburl->urlEscape);
    free(mdburl->url);
    free(mdburl);
}

unsigned int mdburl_poolid(const char *url, size_t len, int numPools)
{
    uint32_t h = hashlittle(url, len, MDBURL_POOLID_INITVAL);
    // The fold brings higher hash bits into the low ones the mask keeps: with 16 pools, bits 10-13
    // and 20-23 are mixed into bits 0-3.
    h = h ^ (h >> 10) ^ (h >> 20);
    return h & (static_cast<uint32_t>(numPools) - 1u);
}

int mdburl_numpool_ispower2(int numPools)
{
    if (numPools <= 0)
        return 0;
    // Subtracting one flips the lowest set bit and those below it: 8 & 7 is 0, but 6 & 5 is 4.
    return (numPools & (numPools - 1)) == 0 ? 1 : 0;
}
