// The fuzz build holds only the foundation library and the request record, not the daemon: the
// record's two engine neighbours answer here as they do while their modules are absent.
#include "policy_neighbours.h"

int eventtype_need_process(policy_request *)
{
    return 1;
}

char *policy_decode_cookie_username(const char *, int)
{
    return nullptr;
}
