// The fuzz build holds only the foundation library and the request record, not the daemon: the
// record's two engine neighbours answer here as they do while their modules are absent, through
// a calls table of their own (the record reaches its neighbours only through the table).
#include "policy_neighbours.h"

namespace {

int stub_eventtype_need_process(policy_request *)
{
    return 1;
}

char *stub_decode_cookie_username(const char *, int)
{
    return nullptr;
}

policy_calls make_stub_calls()
{
    policy_calls calls{};
    calls.eventtype_need_process = stub_eventtype_need_process;
    calls.policy_decode_cookie_username = stub_decode_cookie_username;
    return calls;
}

const policy_calls stub_calls = make_stub_calls();

}  // namespace

const policy_calls *policy_current_calls(void)
{
    return &stub_calls;
}
