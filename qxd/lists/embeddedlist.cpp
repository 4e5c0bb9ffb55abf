// Module "embeddedlist": loading the rule file on every load while the feature is on, and the
// lookup of the inner URL.
#include "embeddedlist.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "config.h"
#include "file_buffer.h"
#include "listlookup.h"
#include "pcrelist.h"
#include "policy.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urllist.h"

namespace {

// Read at start-up only.
struct embeddedlist_settings {
    int embeddedlist_disabled = EMBEDDEDLIST_DISABLED_DEFAULT;
    char *embeddedlist_filename = nullptr;  // default EMBEDDEDLIST_DEFAULT_FILENAME; none while disabled
};

embeddedlist_settings embeddedlist_config;

void embeddedlist_terminate(QuorvexPolicy *policy)
{
    urllist_terminate(static_cast<URLLIST *>(policy->g_embeddedlist));
    policy->g_embeddedlist = nullptr;
}

int embeddedlist_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Embedded URL List Loading\n");
    embeddedlist_terminate(policy);
    URLLIST *list = urllist_initialize(URLLIST_FLAG_NONE);
    if (!list) {
        qxlog_send(QXLOG_MESSAGE, "Embedded URL List Load Failed On Init\n");
        return 1;
    }
    policy->g_embeddedlist = list;
    const char *filename = embeddedlist_config.embeddedlist_filename;
    struct stat st;
    if (file_stat(filename, &st) != 0)
        return 1;
    int loaded = 0;
    int total = 0;
    if (pcrelist_add_file(list, filename, pcrelist_embeddedlist_add_line, &loaded, &total) != 0) {
        embeddedlist_terminate(policy);
        qxlog_send(QXLOG_ERROR, "Embedded URL list failed to load\n");
        return 1;
    }
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "Embedded URL List last modified at %s\n", calendar_time(buf, st.st_mtime));
    qxlog_send(QXLOG_MESSAGE, "Embedded URL List Loaded %d of %d Rules\n", loaded, total);
    g_stats_qxd.temp_load_vars.qxdEmbeddedCountValid = loaded;
    g_stats_qxd.temp_load_vars.qxdEmbeddedCountInValid = total - loaded;
    time_t now = current_time.load();
    stats_listfiles_add("embeddedurllist", now);
    qxlog_send(QXLOG_MESSAGE, "Embedded URL List loaded at %s\n", calendar_time(buf, now));
    return 0;
}

char *embeddedlist_find(policy_request *request, QuorvexPolicy *policy, char **detail)
{
    URLLIST *list = policy ? static_cast<URLLIST *>(policy->g_embeddedlist) : nullptr;
    if (embeddedlist_config.embeddedlist_disabled || !list || !request->exploded_url || !request->request_url)
        return nullptr;
    URLLIST_ITEM_DATA *data = nullptr;
    int rc = detail ? urllist_lookup_diag(list, request->exploded_url, &data, detail)
                    : urllist_lookup_data(list, request->exploded_url, &data);
    if (rc != 0 || !data)
        return nullptr;
    char *inner = nullptr;
    if (urllist_action_process_action(data, nullptr, request->request_url, &inner, nullptr) !=
            URLLIST_ACTION_RESULT_NEWTEXT ||
        !inner)
        return nullptr;
    // A decoded result can still name the request URL itself: deciding it again changes nothing.
    if (inner[0] == '\0' || strcmp(inner, request->request_url) == 0) {
        free(inner);
        return nullptr;
    }
    return inner;
}

}  // namespace

int32_t embeddedlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        free(embeddedlist_config.embeddedlist_filename);
        embeddedlist_config = embeddedlist_settings{};
        int disabled = EMBEDDEDLIST_DISABLED_DEFAULT;
        if (config_parse_boolean(config, "embeddedlist_disabled", &disabled) == 0)
            embeddedlist_config.embeddedlist_disabled = disabled;
        if (!embeddedlist_config.embeddedlist_disabled &&
            listlookup_filename_setting(config, "embeddedlist_filename", EMBEDDEDLIST_DEFAULT_FILENAME, "embeddedlist",
                                        QXLOG_MESSAGE, &embeddedlist_config.embeddedlist_filename) != 0)
            return 1;
    }
    if (!policy || embeddedlist_config.embeddedlist_disabled)
        return 0;
    return embeddedlist_load(policy);
}

char *embeddedlist_config_dump(configuration *, QuorvexPolicy *)
{
    const char *name = embeddedlist_config.embeddedlist_filename;
    return listlookup_filename_dump("embeddedlist_filename", name ? name : "");
}

void embeddedlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy)
        embeddedlist_terminate(policy);
    if (onshutdown) {
        free(embeddedlist_config.embeddedlist_filename);
        embeddedlist_config.embeddedlist_filename = nullptr;
    }
}

char *embeddedlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return embeddedlist_find(request, policy, nullptr);
}

char *embeddedlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **detail)
{
    char *text = nullptr;
    char *inner = embeddedlist_find(request, policy, &text);
    if (detail)
        *detail = text;
    else
        free(text);
    return inner;
}
