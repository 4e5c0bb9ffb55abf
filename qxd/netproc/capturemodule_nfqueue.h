// Netfilter-queue capture: inline enforcement on a kernel packet queue. Until the capture module
// is built, modules_pending.cpp answers that no queue instance is open.
#pragma once

// 1 while at least one netfilter-queue capture instance is open, else 0.
int capturemodule_nfqueue_is_online(void);
