// Payload copies through the HTTP request scanner and extraction (the first byte picks the
// destination's address family) and the RTSP URL reader. Every recorded position must lie in
// the text and every stored text in the result buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "http_parser.h"

namespace {

void check_pair(int start, int end, size_t length)
{
    if (start < 0 || end < start || static_cast<size_t>(end) > length || (start == 0) != (end == 0))
        abort();
}

void check_text(const pattern_protocol_info *info, const char *text, long long size)
{
    if (text == nullptr)
        return;
    if (text < info->buf || text + size > info->buf + info->buf_size || text[strlen(text)] != '\0')
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The payload copy: a NUL-terminated text without inner NULs.
    const size_t length = strnlen(reinterpret_cast<const char *>(data + 1), size - 1);
    char *text = static_cast<char *>(malloc(length + 1));
    memcpy(text, data + 1, length);
    text[length] = '\0';

    http_request request{};
    http_request_header_parser(text, &request);
    check_pair(request.url_start, request.url_end, length);
    check_pair(request.host_start, request.host_end, length);
    check_pair(request.referer_start, request.referer_end, length);
    check_pair(request.ao_start, request.ao_end, length);
    check_pair(request.agent_start, request.agent_end, length);
    if (request.head_end < 0 || static_cast<size_t>(request.head_end) > length)
        abort();
    if (http_parser_request_start(text, length) > HTTP_REQUEST_UNSURE)
        abort();
    // The body behind a complete head, read from the wire bytes (NULs included): never more.
    if (request.head_end > 0) {
        http_body body;
        http_body_start(&body, &request);
        const size_t rest = size - 1 - static_cast<size_t>(request.head_end);
        if (http_body_consume(&body, data + 1 + request.head_end, rest) > rest)
            abort();
    }

    sockaddr_storage dest{};
    switch (data[0] % 3) {
    case 0:
        reinterpret_cast<sockaddr_in *>(&dest)->sin_family = AF_INET;
        break;
    case 1:
        reinterpret_cast<sockaddr_in6 *>(&dest)->sin6_family = AF_INET6;
        break;
    default:
        dest.ss_family = AF_UNIX;
    }
    const long long buf_size = 1 + data[0] * 4;
    std::vector<char> block(sizeof(pattern_protocol_info) + static_cast<size_t>(buf_size));
    auto *info = reinterpret_cast<pattern_protocol_info *>(block.data());
    info->buf_size = buf_size;
    const int stored = http_parser_url_extract(text, info, reinterpret_cast<const sockaddr *>(&dest));
    if (stored > buf_size)
        abort();
    check_text(info, info->urlbuf, info->urlbuffer_size);
    check_text(info, info->agentbuf, info->agentbuffer_size);
    check_text(info, info->refbuf, info->refbuffer_size);
    check_text(info, info->aocookie, info->aocookie_size + 1);

    char url[64];
    const int rtsp = rtsp_parser_url_extract(text, url, sizeof url);
    if (rtsp > static_cast<int>(sizeof url) || (rtsp >= 0 && memchr(url, '\0', sizeof url) == nullptr))
        abort();
    free(text);
    return 0;
}
