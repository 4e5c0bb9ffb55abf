// Raw HTTP heads from any admitted front-end peer: extraction must stay inside the NUL-terminated
// text, every header view must lie inside it, and the key must respect its length cap. The first
// byte picks the destination address and the strip-cgi setting; the rest is the head.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
    // Exactly the head and its NUL, so a read past the end is caught.
    char *raw = static_cast<char *>(malloc(size));
    if (raw == nullptr)
        return 0;
    memcpy(raw, data + 1, size - 1);
    raw[size - 1] = '\0';
    size_t text_len = strlen(raw);

    qx_ipaddr dest{};
    const qx_ipaddr *destp = nullptr;
    switch (flags & 3) {
    case 1:
        qxnet_aton("10.0.0.1", &dest);
        destp = &dest;
        break;
    case 2:
        qxnet_aton("2001:db8::1", &dest);
        destp = &dest;
        break;
    default:
        break;
    }
    policy_config.mdb_strip_cgi = (flags & 4) != 0;

    policy_request req{};
    policy_request_init_event(&req, "fuzz", 0, nullptr, nullptr, nullptr, nullptr, HTTP_NONE, 0, 0, nullptr, nullptr,
                              nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
    policy_request_extract_http_from_raw(&req, raw, destp);

    for (int i = 0; i < req.header_lines; i++) {
        const char *line = req.header[i].line;
        if (line < raw || req.header[i].len < 0 || line + req.header[i].len > raw + text_len)
            abort();
    }
    if (req.bvn_url != nullptr && !url_is_hashed(req.bvn_url) && strlen(req.bvn_url->url) > POLICY_URL_KEY_MAX)
        abort();

    policy_request_free(&req);
    free(raw);
    return 0;
}
