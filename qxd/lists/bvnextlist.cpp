// Module "bvnextlist": the extension table file and its lookup.
#include "bvnextlist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "category.h"
#include "config.h"
#include "extlist.h"
#include "file_buffer.h"
#include "listlookup.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"

namespace {

// Read at start-up only.
struct bvnextlist_settings {
    char *bvnextlist_filename = nullptr;  // BVNEXTLIST_DEFAULT_FILENAME
};

bvnextlist_settings bvnextlist_config;

void bvnextlist_free_data(void *data)
{
    category_free(static_cast<cat_t *>(data));
}

void bvnextlist_terminate(QuorvexPolicy *policy)
{
    extlist_terminate(static_cast<EXTLIST_TABLE *>(policy->bvnextlist));
    policy->bvnextlist = nullptr;
}

int bvnextlist_load(QuorvexPolicy *policy)
{
    const char *filename = bvnextlist_config.bvnextlist_filename;
    if (file_exists(filename) != 0) {
        qxlog_send(QXLOG_ERROR, "BVN Extension List: File does not exist %s\n", filename);
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "BVN Extension List Loading From File: %s\n", filename);
    file_buffer *fb = file_buffer_open(filename);
    if (fb == nullptr) {
        qxlog_send(QXLOG_ERROR, "BVN Extension List Load Failed: Could Not Open File(%s)\n", filename);
        bvnextlist_terminate(policy);
        return 1;
    }
    struct stat st;
    if (file_stat(filename, &st) != 0) {
        file_buffer_close(fb);
        return 1;
    }
    file_buffer_read_all(fb);
    int lines = file_buffer_line_count(fb);
    EXTLIST_TABLE *table = extlist_initialize(lines * 2, bvnextlist_free_data);
    if (table == nullptr) {
        qxlog_send(QXLOG_ERROR, "BVN Extension List Load Failed On Init\n");
        file_buffer_close(fb);
        return 1;
    }
    int added = extlist_add_category_file_buffer(table, fb);
    file_buffer_close(fb);
    if (added < 0) {
        extlist_terminate(table);
        return 1;
    }
    policy->bvnextlist = table;
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, "BVN Extension List last modified at %s\n", calendar_time(buf, st.st_mtime));
    qxlog_send(QXLOG_MESSAGE, "BVN Extension List Loaded %d of %d Extensions\n", added, lines);
    g_stats_qxd.temp_load_vars.qxdExtensionCountValid = added;
    g_stats_qxd.temp_load_vars.qxdExtensionCountInValid = lines - added;
    time_t now = current_time.load();
    qxlog_send(QXLOG_MESSAGE, "BVN Extension List loaded at %s\n", calendar_time(buf, now));
    stats_listfiles_add("bvnextlist", now);
    return 0;
}

}  // namespace

int32_t bvnextlist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        if (listlookup_filename_setting(config, "bvnextlist_filename", BVNEXTLIST_DEFAULT_FILENAME, "bvnextlist",
                                        QXLOG_ERROR, &bvnextlist_config.bvnextlist_filename) != 0)
            return 1;
    }
    if (policy == nullptr)
        return 0;
    return bvnextlist_load(policy);
}

char *bvnextlist_config_dump(configuration *, QuorvexPolicy *)
{
    const char *name = bvnextlist_config.bvnextlist_filename;
    return listlookup_filename_dump("bvnextlist_filename", name != nullptr ? name : BVNEXTLIST_DEFAULT_FILENAME);
}

void bvnextlist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        bvnextlist_terminate(policy);
    if (onshutdown) {
        free(bvnextlist_config.bvnextlist_filename);
        bvnextlist_config.bvnextlist_filename = nullptr;
    }
}

int bvnextlist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return bvnextlist_lookup_diag(request, policy, nullptr);
}

int bvnextlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    // Without an exploded URL the request counts as categorised: it never goes to the service.
    if (request == nullptr || request->exploded_url == nullptr)
        return 0;
    const char *extension = request->exploded_url->fileExtension;
    if (extension == nullptr || extension[0] == '\0' || policy == nullptr)
        return 1;
    auto *table = static_cast<const EXTLIST_TABLE *>(policy->bvnextlist);
    auto *cats = static_cast<const cat_t *>(entry != nullptr ? extlist_lookup_diag(table, extension, entry)
                                                              : extlist_lookup(table, extension));
    if (cats == nullptr)
        return 1;
    listlookup_set_ttl(request, URL_TTL_EXTENSION_LIST);
    category_combine(request->log_cats, cats);
    return 0;
}
