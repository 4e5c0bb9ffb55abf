// The texts the signatures extract, as both runners append to them.
#include "pde.h"
#include "pde_sig_def.h"

// Indexed by the field number that pde_text takes: a new field needs an entry in both arrays and
// its own case there, or its bytes land in dns_name.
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

void pde_record_action(struct pde *state, int kind, int a, int b, char byte)
{
    switch (kind) {
    case PDE_ACT_APPEND:
        // A negative b appends the examined byte; otherwise b replaces it, so append(http_cmd,
        // 0x20) arrives as b = 32 and adds a space whatever byte matched.
        qx_growable_string_put_char(pde_text(state, a), b >= 0 ? static_cast<char>(b) : byte, pde_text_step[a],
                                    pde_text_max[a]);
        break;
    case PDE_ACT_SUBID:
        state->pde_http_sub_id = a;
        break;
    case PDE_ACT_EMPTY: {
        qx_growable_string *s = pde_text(state, a);
        // Only the length is cleared and the buffer stays; chars can be null, with no terminator
        // to write.
        s->index = 0;
        if (s->chars != nullptr)
            s->chars[0] = '\0';
        break;
    }
    case PDE_ACT_STOREID:
        state->pde_id = a;
        break;
    // slow_step handles calls and completions itself, since they can end the call.
    default:
        break;
    }
}
