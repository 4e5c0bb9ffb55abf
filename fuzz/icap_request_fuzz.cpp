// ICAP messages from any admitted proxy: the reader must stay inside the bytes it is given,
// leave them unchanged, agree with its framing-only pass, and read back-to-back messages to the
// end; the echo of what it read must fit the writer's bound or be refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exact_copy.h"
#include "icap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > ICAP_MAX_MESSAGE * 2)
        return 0;
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    char *bytes = copy.text();
    static char reply[ICAP_MAX_MESSAGE + 1];

    int offset = 0;
    int left = (int)size;
    while (left > 0) {
        icap_server_request request;
        icap_server_request_init(&request);
        int before = offset;
        size_t framed = 0;
        int frame_rc = icap_server_frame_request(bytes + offset, (size_t)left, &framed);
        int rc = icap_server_parse_request(bytes, &offset, &left, &request);
        if (rc != frame_rc)
            abort();
        if (rc == ICAP_REQUEST_OK) {
            if (offset <= before || (size_t)(offset - before) != framed || offset + left != (int)size)
                abort();
            if (request.http_request_body && request.http_request_body_len < 0)
                abort();
            icap_server_response response;
            icap_server_response_init(&response, "200 OK");
            if (request.http_request)
                icap_server_response_add_http_request_parts(&response, request.http_request, request.http_request_len,
                                                            request.http_request_body, request.http_request_body_len);
            int n = icap_server_response_write(&response, reply, sizeof(reply) - 1);
            if (n >= (int)sizeof(reply) - 1)
                abort();
        } else if (offset != before) {
            abort();
        }
        icap_server_request_free(&request);
        if (rc != ICAP_REQUEST_OK)
            break;
    }
    return 0;
}
