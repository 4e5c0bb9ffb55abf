// The neighbours the network processor's packet code names, for fuzz builds without the daemon:
// no zero-copy queue opens, no capture auto-configuration exists, no cookie names a user and the
// engine allows, as the daemon's engine does without an active policy.
#include "npheartbeat.h"
#include "policy.h"

npzsend *npzsend_init(const char *) { return nullptr; }
int npzsend_send(npzsend *, const unsigned char *, int) { return -1; }
void npzsend_terminate(npzsend *) {}

int capturemodule_cmautoconfig_explode(configuration *) { return 0; }
int capturemodule_qxqueue_explode(configuration *) { return 0; }

char *policy_decode_cookie_username(const char *, int) { return nullptr; }
int policy_request_process(policy_request *) { return POLICY_REQUEST_ALLOW; }
