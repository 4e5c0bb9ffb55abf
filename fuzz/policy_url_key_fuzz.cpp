// Lookup-key normalisation of URLs from any peer: the text only shrinks inside its buffer, stays
// within the key cap, and a hashed key is never touched. The first byte picks strip-cgi and the
// hashed flag; the rest is the URL.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "policy.h"
#include "qxlog.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    URL *key = url_init(text.c_str(), nullptr, 0, 1, nullptr);
    if (key == nullptr)
        return 0;
    int hashed = (flags & 2) != 0;
    if (hashed)
        url_set_hashed(key, 1);
    std::string before = key->url;

    url_bvn_format(key, flags & 1);

    size_t len = strnlen(key->url, key->data_len);
    if (len >= key->data_len || len > before.size())
        abort();
    if (hashed ? before != key->url : len > POLICY_URL_KEY_MAX)
        abort();
    url_free(key);
    return 0;
}
