// Module "filterbypasslist": the addresses never filtered for anybody (deny pages, portals, the
// administration server, the server's own names and interface addresses, the "deny" list) and
// the deny page and portal settings of every policy object. Owns the list and those texts, and
// the process-wide interface-address scan task.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct policy_request;
struct _crontask;

#define FILTERBYPASSLIST_DEFAULT_IPSCAN 3600
#define FILTERBYPASSLIST_DEFAULT_URL_LENGTH 1024
#define FILTERBYPASSLIST_WHATISMYFILTEREDIP_SCRIPT "/webadmin/api/whatismyfilteredip.php"
#define FILTERBYPASSLIST_WHATISMYFILTEREDIP_ARG "?ip="

// Called for every interface address a scan finds: (arg, interface name, address text).
typedef int (*filterbypasslistip_func)(void *arg, const char *name, const char *address);

// The scan task: the cron task and what it calls for every address. Made and freed by
// filterbypasslistip_add_cron_task / filterbypasslistip_ip_del_cron_task.
typedef struct filterbypasslistip_cron_data {
    struct _crontask *cron_task;
    filterbypasslistip_func func;
    void *arg;
} filterbypasslistip_cron_data;

int32_t filterbypasslist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *filterbypasslist_config_dump(configuration *config, QuorvexPolicy *policy);
void filterbypasslist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// -1 no match; 1 allow (log flag clear); 2 the whatismyfilteredip redirect was formulated;
// otherwise the formulated allow (log flag set).
int filterbypasslist_checkurl(policy_request *request, QuorvexPolicy *policy, int log);

// The deny page and portal settings of one load into policy (the start-up settings included
// when onstartup is set); 0, or 1 with the failure logged.
int filterbypasslist_read_settings(int32_t onstartup, configuration *config, QuorvexPolicy *policy);
// Frees the policy's list and settings texts and sets them to none.
void filterbypasslist_terminate(QuorvexPolicy *policy);

// Adds one interface address to the policy's list (logged); 0, or -1 when the list ran out of
// memory.
int filterbypasslist_add_ipaddresses(QuorvexPolicy *policy, const char *name, const char *address);
// The scan's per-address call: adds the address to the active policy's list unless a probe of it
// is already listed (then no write lock is taken).
int filterbypasslist_add_ipaddresses_activepolicy(void *arg, const char *name, const char *address);
// Scans run so far that took the policy write lock (for tests).
unsigned long filterbypasslist_write_locks(void);

filterbypasslistip_cron_data *filterbypasslistip_add_cron_task(int32_t interval, filterbypasslistip_func func,
                                                               void *arg);
void filterbypasslistip_ip_del_cron_task(filterbypasslistip_cron_data *data);
// The cron procedure (data: filterbypasslistip_cron_data).
void filterbypasslistip_run_crontask(void *data);

// Host and port of the HTTPS deny page from a deny_page_https value: the part after the first
// "://" (all of it without one) up to its first "/", "?" or "#", with ":443" when it names no
// port. Heap text, or none when memory runs out.
char *filterbypasslist_https_host(const char *deny_page_https);
