// The texts the signatures extract, as both runners append to them.
#include "pde.h"
#include "pde_sig_def.h"

const int pde_text_step[PDE_FIELD_COUNT] = {32, 1024, 2048, 256, 256};
const int pde_text_max[PDE_FIELD_COUNT] = {1024, 2048, 8192, 8192, 1048};

qx_growable_string *pde_text(struct pde *state, int field)
{
    switch (field) {
    case PDE_FIELD_HTTP_CMD:
        return &state->http_cmd;
    case PDE_FIELD_HTTP_HOST:
        return &state->http_host;
    case PDE_FIELD_HTTP_PATH:
        return &state->http_path;
    case PDE_FIELD_RTSP_URL:
        return &state->rtsp_url;
    default:
        return &state->dns_name;
    }
}
