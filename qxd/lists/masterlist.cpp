// Module "masterlist": the master list and the re-read flag of the shared file lists.
#include "masterlist.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "config.h"
#include "configmanager.h"
#include "listlookup.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "sharedlist.h"
#include "urllist_file.h"
#include "traceurl.h"

namespace {

// Settings, read on every load.
struct masterlist_settings {
    char *masterlist_IDN_charset = nullptr;  // a value replaces the previous one; missing keeps it
    rdns_prepopulate_type masterlist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;
};

masterlist_settings masterlist_config;
std::atomic<int> masterlist_reload{1};
sharedlist masterlist_shared;
// The generation whose load last re-read the shared lists, until it is terminated.
QuorvexPolicy *masterlist_reader = nullptr;

int masterlist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "masterlist", "Masterlist: Failed to compile regular expression");
}

const sharedlist_module masterlist_module = {
    "masterlist",
    "masterlist",
    masterlist_filter,
    0,
    URLLIST_FILE_HINT_ONLY_CATEGORY,
    0,
    "Masterlist Loading\n",
    "Masterlist Failed: URL List Failed on Init\n",
    "Master list file last modified at %s\n",
    "Masterlist Loaded %d of %d URLs\n",
    "Master list loaded at %s\n",
    &StatsLoadVars::qxdMasterURLCountValid,
};

void masterlist_hook_set(configmanager_hooks *hooks)
{
    hooks->masterlist_reload_set = masterlist_reload_set;
}

void masterlist_hook_clear(configmanager_hooks *hooks)
{
    hooks->masterlist_reload_set = nullptr;
}

}  // namespace

int32_t masterlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup)
        configmanager_edit_hooks(masterlist_hook_set);
    if (policy == nullptr)
        return 0;
    char *charset = nullptr;
    if (config_parse_string(config, "masterlist_IDN_charset", &charset) == 0 && charset != nullptr) {
        free(masterlist_config.masterlist_IDN_charset);
        masterlist_config.masterlist_IDN_charset = charset;
    }
    if (rdns_prepopulate_type_get(config, "masterlist_rdns_prepopulate", &masterlist_config.masterlist_rdns_prepopulate))
        return 1;
    int reread = masterlist_reload.load();
    if (sharedlist_load(&masterlist_shared, &masterlist_module, &policy->MasterList, reread,
                        masterlist_config.masterlist_IDN_charset,
                        rdns_prepopulate_get_function_long(masterlist_config.masterlist_rdns_prepopulate)) != 0)
        return 1;
    policy->masterlistfileupdatetime = masterlist_shared.filetime;
    policy->masterlistloadtime = masterlist_shared.loadtime;
    if (reread) {
        masterlist_reload.store(0);
        masterlist_reader = policy;
    }
    return 0;
}

char *masterlist_config_dump(configuration *, QuorvexPolicy *)
{
    char *head = nullptr;
    if (masterlist_config.masterlist_IDN_charset != nullptr &&
        asprintf(&head, "masterlist_IDN_charset %s\n", masterlist_config.masterlist_IDN_charset) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return rdns_prepopulate_type_dump("masterlist_rdns_prepopulate", masterlist_config.masterlist_rdns_prepopulate,
                                      head);
}

void masterlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr) {
        if (policy == masterlist_reader) {
            // A generation that re-read the lists and was never installed takes them with it:
            // the next load must read them again, or it would find no current lists.
            if (!policy->active)
                masterlist_reload.store(1);
            masterlist_reader = nullptr;
        }
        sharedlist_release(&masterlist_shared, &policy->MasterList);
    }
    if (onshutdown) {
        sharedlist_shutdown(&masterlist_shared);
        masterlist_reload.store(1);
        masterlist_reader = nullptr;
        free(masterlist_config.masterlist_IDN_charset);
        masterlist_config.masterlist_IDN_charset = nullptr;
        configmanager_edit_hooks(masterlist_hook_clear);
    }
}

int masterlist_reload_get(void)
{
    return masterlist_reload.load();
}

void masterlist_reload_set(void)
{
    masterlist_reload.store(1);
}

int masterlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return masterlist_lookup_diag(request, policy, nullptr);
}

int masterlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr)
        return 1;
    return sharedlist_lookup_category(static_cast<URLLIST *>(policy->MasterList), request->exploded_url, request,
                                      URL_TTL_MASTER_LIST, entry);
}

int masterlist_not_empty(QuorvexPolicy *policy)
{
    return policy != nullptr && sharedlist_not_empty(policy->MasterList);
}
