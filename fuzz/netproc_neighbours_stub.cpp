// The zero-copy queues the heartbeat code names, for fuzz builds without the daemon: none opens.
#include "npheartbeat.h"

npzsend *npzsend_init(const char *) { return nullptr; }
int npzsend_send(npzsend *, const unsigned char *, int) { return -1; }
void npzsend_terminate(npzsend *) {}
