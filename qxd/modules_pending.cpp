// Placeholder rows of the module table: modules whose code is not in the daemon yet. Each keeps
// its name and its place in the load order with an initialize that does nothing, so that the
// order is fixed now. Building a module replaces its row in modules.cpp and deletes it here.
// Nothing may call or depend on these rows.
#include "modules.h"

namespace {

int32_t modules_pending_initialize(int32_t, configuration *, QuorvexPolicy *, void *)
{
    return 0;
}

}  // namespace

#define MODULES_PENDING_ROW(id, name) \
    extern const qxd_module_row modules_pending_##id = {name, modules_pending_initialize, nullptr, nullptr}

MODULES_PENDING_ROW(rdns, "rdns");
MODULES_PENDING_ROW(logmod5_dynamic_loader, "logmod5_dynamic_loader");
MODULES_PENDING_ROW(auth, "auth");
MODULES_PENDING_ROW(read, "read");
MODULES_PENDING_ROW(userlogin, "userlogin");
MODULES_PENDING_ROW(policyprocessor, "policyprocessor");
#ifdef QX_WITH_DPDK
MODULES_PENDING_ROW(dpdk, "dpdk");
#endif
MODULES_PENDING_ROW(locallist, "locallist");
MODULES_PENDING_ROW(usergroup, "usergroup");
MODULES_PENDING_ROW(disablelist, "disablelist");
MODULES_PENDING_ROW(searchkeywords, "searchkeywords");
MODULES_PENDING_ROW(categoryurllist, "categoryurllist");
MODULES_PENDING_ROW(systemlist, "systemlist");
MODULES_PENDING_ROW(bvnextlist, "bvnextlist");
MODULES_PENDING_ROW(bvntldlist, "bvntldlist");
MODULES_PENDING_ROW(categorymapping, "categorymapping");
MODULES_PENDING_ROW(actionlist, "actionlist");
MODULES_PENDING_ROW(safesearchlist, "safesearchlist");
MODULES_PENDING_ROW(embeddedlist, "embeddedlist");
MODULES_PENDING_ROW(suggestlist, "suggestlist");
MODULES_PENDING_ROW(geoiplist, "geoiplist");
MODULES_PENDING_ROW(protocollist, "protocollist");
MODULES_PENDING_ROW(protocolbvnlist, "protocolbvnlist");
MODULES_PENDING_ROW(iwflist, "iwflist");
MODULES_PENDING_ROW(clfdlist, "clfdlist");
MODULES_PENDING_ROW(ctirulist, "ctirulist");
MODULES_PENDING_ROW(preemptivelist, "preemptivelist");
MODULES_PENDING_ROW(masterlist, "masterlist");
MODULES_PENDING_ROW(auxlists, "auxlists");
MODULES_PENDING_ROW(ipv4ipv6prefix, "ipv4ipv6prefix");
MODULES_PENDING_ROW(groupclient, "groupclient");
MODULES_PENDING_ROW(icapsvr, "icapsvr");
MODULES_PENDING_ROW(qxlogger, "qxlogger");
MODULES_PENDING_ROW(soap, "soap");
MODULES_PENDING_ROW(capturemodule_pcapfile, "capturemodule_pcapfile");
MODULES_PENDING_ROW(capturemodule_pcaplive, "capturemodule_pcaplive");
MODULES_PENDING_ROW(capturemodule_pfring, "capturemodule_pfring");
MODULES_PENDING_ROW(capturemodule_nfqueue, "capturemodule_nfqueue");
MODULES_PENDING_ROW(networkprocessor, "networkprocessor");
MODULES_PENDING_ROW(capturemodule, "capturemodule");
MODULES_PENDING_ROW(zbounce, "zbounce");
MODULES_PENDING_ROW(groupclient_update, "groupclient_update");

// ---- Placeholder listener handlers ----
// Operations the listener table points at for front-end protocols not built yet: the connection
// is accepted and its bytes are read, but nothing is ever answered (the buffer fills and the
// connection is closed, or it idles out). Building a protocol deletes its operations here.
#include "connection.h"

namespace {

int modules_pending_process(Connection *)
{
    return 2;
}

}  // namespace

void pop3_open(Connection *, QuorvexPolicy *) {}
int pop3_process(Connection *conn) { return modules_pending_process(conn); }
void pop3_close(Connection *) {}
int websense_process(Connection *conn) { return modules_pending_process(conn); }
int ifp_process(Connection *conn) { return modules_pending_process(conn); }
int bvn_process(Connection *conn) { return modules_pending_process(conn); }
int qxlogger_process(Connection *conn) { return modules_pending_process(conn); }
int xroads_process(Connection *conn) { return modules_pending_process(conn); }
void remoteadmin_open(Connection *, QuorvexPolicy *) {}
int remoteadmin_process(Connection *conn) { return modules_pending_process(conn); }
int icapsvr_process(Connection *conn) { return modules_pending_process(conn); }
int soap_process(Connection *conn) { return modules_pending_process(conn); }

// ---- Placeholder list lookups of the categorisation walk ----
// Stand-ins for the calls the categorisation walk makes into the policy lists and the policy
// engine, which are not in the daemon yet: every list behaves as a list that is not loaded, and
// the key's text is looked up as it was made. Building a list module or the policy engine
// deletes its functions here.
#include <stdint.h>
#include "category.h"
#include "lookup_lists.h"
#include "policy.h"
#include "url.h"

namespace {

int lookup_pending_no_match(policy_request *, QuorvexPolicy *)
{
    return 1;
}

}  // namespace

int bvnextlist_lookup(policy_request *request, QuorvexPolicy *)
{
    // Without an exploded URL the request counts as categorised by its extension: it is never
    // sent to the category service.
    return request == nullptr || request->exploded_url == nullptr ? 0 : 1;
}

int bvnextlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **)
{
    return bvnextlist_lookup(request, policy);
}

int bvntldlist_lookup(policy_request *request, QuorvexPolicy *)
{
    if (request == nullptr || request->exploded_url == nullptr)
        return 0;
    // A private host is never public, loaded list or not.
    if (request->exploded_url->isPrivateIP) {
        category_add_number(request->log_cats, CATEGORY_INTRANET);
        if (request->bvn_url != nullptr)
            request->bvn_url->ttl = URL_TTL_TLD_LIST;
        return 0;
    }
    return 1;
}

int bvntldlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **)
{
    return bvntldlist_lookup(request, policy);
}

int suggestlist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int suggestlist_lookup_diag(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int geoiplist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int geoiplist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }
int geoiplist_not_empty(QuorvexPolicy *) { return 0; }
int protocolbvnlist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int protocolbvnlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }
int protocolbvnlist_not_empty(QuorvexPolicy *) { return 0; }
int protocollist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int protocollist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }
int categoryurllist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int categoryurllist_lookup_diag(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int preemptivelist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int preemptivelist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }
int preeemptivelist_not_empty(QuorvexPolicy *) { return 0; }
int masterlist_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int masterlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }
int masterlist_not_empty(QuorvexPolicy *) { return 0; }
int searchkeywords_lookup(policy_request *request, QuorvexPolicy *policy) { return lookup_pending_no_match(request, policy); }
int searchkeywords_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **) { return lookup_pending_no_match(request, policy); }


// ---- Placeholder calls of the policy engine ----
// Stand-ins for the engine modules, policy lists and name services the decision calls and that
// are not in the daemon yet. Each acts as its list not loaded or its module missing: no list
// decides, no cookie names a user, no client module knows the client, reverse DNS knows no
// names. Building a module deletes its functions here.
#include "policy_neighbours.h"
#include "qxlog.h"

char *policy_decode_cookie_username(const char *, int) { return nullptr; }

int actionlist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int filterbypasslist_checkurl(policy_request *, QuorvexPolicy *, int) { return POLICY_REQUEST_CONTINUE; }
int iwflist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int clfdlist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int ctirulist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int iwflist_not_empty(QuorvexPolicy *) { return 0; }
int clfdlist_not_empty(QuorvexPolicy *) { return 0; }
int ctirulist_not_empty(QuorvexPolicy *) { return 0; }
int systemlist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int safesearchlist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int safesearchlist_checkurl_diag(policy_request *, QuorvexPolicy *, char **) { return POLICY_REQUEST_CONTINUE; }
int locallist_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int locallist_shared_checkurl(policy_request *, QuorvexPolicy *) { return POLICY_REQUEST_CONTINUE; }
int disablelist_checkurl(policy_request *) { return POLICY_REQUEST_CONTINUE; }
int disablelist_checkurl_diag(policy_request *, char **) { return POLICY_REQUEST_CONTINUE; }
int disablelist_policy_checkurl(policy_request *) { return POLICY_REQUEST_CONTINUE; }
int disablelist_policy_checkurl_diag(policy_request *, char **) { return POLICY_REQUEST_CONTINUE; }
int disablelist_checkcats(policy_request *) { return 0; }
int disablelist_checkcats_diag(policy_request *, char **) { return 0; }

char *embeddedlist_lookup(policy_request *, QuorvexPolicy *) { return nullptr; }
char *embeddedlist_lookup_diag(policy_request *, QuorvexPolicy *, char **) { return nullptr; }
int categorymapping_map_urlcat(policy_request *) { return 0; }

string_list_type *rdns_get_ip_hostnames(qx_ipaddr *, int) { return nullptr; }
int rdns_add_binding(const char *, const char *, qx_ipaddr *) { return -1; }
int rdns_cache_prepopulate(const char *, const char *) { return -1; }
void rdns_prepopulate_from_capture(URLLIST_EXPLODED_URL *) {}

int groupclient_module_lookup(policy_request *, groupclient_module *, QuorvexPolicy *) { return GROUPCLIENT_CONTINUE; }
USER_LOGIN *userlogin_find(QuorvexPolicy *, const char *, int) { return nullptr; }
int usergroup_lookup(POLICY_GP *, USER_LOGIN *) { return 0; }

// ---- Placeholder request-log outputs and sessions ----
// Stand-ins for the log graph's two output rows and the request-log sessions, which are not in
// the daemon yet: every batch is counted as handled (so the logger counts and frees it), nothing
// is buffered, no session exists. Building the log graph or the sessions deletes them here.
#include <atomic>

#include "logger.h"

namespace {

std::atomic<unsigned long> logger_pending_handled[LOGGER_HANDLER_COUNT];

}  // namespace

int32_t logger_logmod5_config_initialize(int32_t, configuration *, QuorvexPolicy *, void *) { return 0; }
char *logger_logmod5_config_dump(configuration *, QuorvexPolicy *) { return nullptr; }
void logger_logmod5_config_terminate(int32_t, QuorvexPolicy *) {}
void logger_logmod5_flush(int) {}

int logger_logmod5_process(logger_entry *, int count)
{
    logger_pending_handled[LOGGER_POLICY_HANDLER].fetch_add(static_cast<unsigned long>(count));
    return count;
}

int logger_logmod5_process_remote(logger_entry *, int count)
{
    logger_pending_handled[LOGGER_QXLOGGER_HANDLER].fetch_add(static_cast<unsigned long>(count));
    return count;
}

void logger_logsession_init(void) {}
void logger_logsession_insert(logger_entry *) {}
void logger_logsession_flush(void) {}
void logger_logsession_terminate(void) {}

// ---- Placeholder client-filter processing ----
// Stand-ins for the client-filter decision of the "thinclient" and "kap" listeners, which is not
// in the daemon yet: the agent's token is read and every well-formed request is allowed with it
// unchanged. Building the processing deletes them here.
#include "vantor.h"

int vantor_process_func(const char *, vantorRequest *request, vantorResponse *response)
{
    vantor_decodeCookie(request, response);
    return 1;
}

int kap_process_func(const char *, vantorRequest *request, vantorResponse *response)
{
    vantor_decodeCookie(request, response);
    return 1;
}
