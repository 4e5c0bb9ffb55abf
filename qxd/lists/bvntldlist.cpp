// Module "bvntldlist": the top-level-domain list file and its lookup.
#include "bvntldlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "category.h"
#include "config.h"
#include "file_buffer.h"
#include "listlookup.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urllist_file.h"

namespace {

// Read at start-up only.
struct bvntldlist_settings {
    char *bvntldlist_filename = nullptr;  // BVNTLDLIST_DEFAULT_FILENAME
};

bvntldlist_settings bvntldlist_config;

void bvntldlist_terminate(QuorvexPolicy *policy)
{
    if (policy->bvntldlist != nullptr)
        urllist_terminate(static_cast<URLLIST *>(policy->bvntldlist));
    policy->bvntldlist = nullptr;
}

int bvntldlist_load(QuorvexPolicy *policy)
{
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    if (list == nullptr) {
        qxlog_send(QXLOG_ERROR, "BVN TLD List Load Failed On Init\n");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "BVN TLD list loading\n");
    if (urllist_add_file(list, bvntldlist_config.bvntldlist_filename, URLLIST_FILE_HINT_ALL_URL) != 0) {
        urllist_terminate(list);
        policy->bvntldlist = nullptr;
        return 1;
    }
    policy->bvntldlist = list;
    struct stat st;
    if (file_stat(bvntldlist_config.bvntldlist_filename, &st) != 0)
        return 1;
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "BVN TLD List last modified at %s\n", calendar_time(buf, st.st_mtime));
    qxlog_send(QXLOG_MESSAGE, "BVN TLD List Loaded %d of %d\n", list->loaded_count, list->total_count);
    g_stats_qxd.temp_load_vars.qxdTLDCountValid = list->loaded_count;
    g_stats_qxd.temp_load_vars.qxdTLDCountInValid = list->total_count - list->loaded_count;
    time_t now = current_time.load();
    policy->bvntldlistloadtime = now;
    qxlog_send(QXLOG_MESSAGE, "BVN TLD list loaded at %s\n", calendar_time(buf, now));
    stats_listfiles_add("tld", now);
    return 0;
}

void bvntldlist_intranet(policy_request *request)
{
    category_add_number(request->log_cats, CATEGORY_INTRANET);
    listlookup_set_ttl(request, URL_TTL_TLD_LIST);
}

}  // namespace

int32_t bvntldlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        if (listlookup_filename_setting(config, "bvntldlist_filename", BVNTLDLIST_DEFAULT_FILENAME, "bvntldlist",
                                        QXLOG_ERROR, &bvntldlist_config.bvntldlist_filename) != 0)
            return 1;
    }
    if (policy == nullptr)
        return 0;
    return bvntldlist_load(policy);
}

char *bvntldlist_config_dump(configuration *, QuorvexPolicy *)
{
    const char *name = bvntldlist_config.bvntldlist_filename;
    return listlookup_filename_dump("bvntldlist_filename", name != nullptr ? name : BVNTLDLIST_DEFAULT_FILENAME);
}

void bvntldlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (onshutdown) {
        free(bvntldlist_config.bvntldlist_filename);
        bvntldlist_config.bvntldlist_filename = nullptr;
    }
    if (policy != nullptr)
        bvntldlist_terminate(policy);
}

int bvntldlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return bvntldlist_lookup_diag(request, policy, nullptr);
}

int bvntldlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || request->exploded_url == nullptr)
        return 0;
    URLLIST_EXPLODED_URL *url = request->exploded_url;
    if (url->isPrivateIP) {
        bvntldlist_intranet(request);
        return 0;
    }
    if (url->isIP || policy == nullptr || policy->bvntldlist == nullptr || url->topLevelDomain == nullptr ||
        url->topLevelDomain[0] == '\0')
        return 1;
    URLLIST *list = static_cast<URLLIST *>(policy->bvntldlist);
    int rc = entry != nullptr ? urllist_lookup_diag(list, url, nullptr, entry) : urllist_lookup_data(list, url, nullptr);
    if (rc == 0)
        return 1;
    bvntldlist_intranet(request);
    return 0;
}
