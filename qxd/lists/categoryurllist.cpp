// Module "categoryurllist": the two downloads and the list files into one set, and the
// category lookup over it.
#include "categoryurllist.h"

#include <stdlib.h>

#include "libwebdb.h"
#include "listlookup.h"
#include "listmanager.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "rdns_prepopulate.h"
#include "stats_qxd.h"
#include "traceurl.h"
#include "urllist_file.h"
#include "webdb.h"

namespace {

// Read on every load.
struct categoryurllist_settings {
    rdns_prepopulate_type categoryurllist_rdns_prepopulate = RDNS_PREPOPULATE_NONHTTP;
};

categoryurllist_settings categoryurllist_config;

int categoryurllist_filter(const struct dirent *entry)
{
    return listlookup_filter_match(entry->d_name, "categoryurllist",
                                   "Category URL List: Failed to compile regular expression");
}

// One download into the set; 0, or 1 after logging with the API's display name.
int categoryurllist_download(const char *api, const char *display, URLLIST **lists)
{
    libwebdb_object *obj = webdb_open_api_counted(api, categoryurllist_load_callback, lists);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading %s failed, could not init webdb\n", display);
        return 1;
    }
    int rc = 0;
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading %s failed: %s\n", display, error != nullptr ? error : "");
        rc = 1;
    }
    libwebdb_free(obj);
    return rc;
}

int categoryurllist_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Category URL List Loading\n");
    URLLIST *lists[URLLIST_LISTS_NUM] = {};
    if (listlookup_set_new(lists) != 0) {
        qxlog_send(QXLOG_ERROR, "Category URL List Load Failed: Could not allocate memory\n");
        return 1;
    }
    RDNS_ADD_CALLBACK(lists[URLLIST_FOR_URL], categoryurllist_config.categoryurllist_rdns_prepopulate);
    if (categoryurllist_download("categoryurllist", "Category URL List", lists) != 0 ||
        categoryurllist_download("overridelist", "Override Categorization List", lists) != 0 ||
        listmanager_load_files(lists[URLLIST_FOR_URL], "categoryurllist", categoryurllist_filter, nullptr, 1,
                               URLLIST_FILE_HINT_ONLY_CATEGORY) != 0) {
        listlookup_set_free(lists);
        return 1;
    }
    int loaded = 0;
    int total = 0;
    listlookup_set_finish(lists, policy->categoryurllist, &g_stats_qxd.temp_load_vars.category, &loaded, &total);
    qxlog_send(QXLOG_MESSAGE, "Category URL List Loaded %d of %d URLs\n", loaded, total);
    g_stats_qxd.temp_load_vars.qxdGlobalCategoryURLCountValid = loaded;
    g_stats_qxd.temp_load_vars.qxdGlobalCategoryURLCountInValid = total - loaded;
    return 0;
}

}  // namespace

int32_t categoryurllist_config_initialize(int32_t, configuration *config, QuorvexPolicy *policy, void *)
{
    if (rdns_prepopulate_type_get(config, "categoryurllist_rdns_prepopulate",
                                  &categoryurllist_config.categoryurllist_rdns_prepopulate))
        return 1;
    if (policy == nullptr)
        return 0;
    return categoryurllist_load(policy);
}

char *categoryurllist_config_dump(configuration *, QuorvexPolicy *)
{
    return rdns_prepopulate_type_dump("categoryurllist_rdns_prepopulate",
                                      categoryurllist_config.categoryurllist_rdns_prepopulate, nullptr);
}

void categoryurllist_config_terminate(int32_t, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        listlookup_slots_free(policy->categoryurllist);
}

int categoryurllist_load_callback(void *data, int count, char **fields, const int *)
{
    auto **lists = static_cast<URLLIST **>(data);
    if (lists == nullptr || fields == nullptr)
        return 0;
    auto field = [count, fields](int i) -> const char * { return i < count ? fields[i] : nullptr; };
    const char *item = field(0);
    const char *type = field(1);
    const char *action = field(2);
    const char *args = field(3);
    if (item == nullptr || type == nullptr || action == nullptr || args == nullptr || action[0] != 'C')
        return 0;
    const char *expiry = field(4);
    time_t ttl = expiry != nullptr ? static_cast<time_t>(strtoll(expiry, nullptr, 10)) : 0;
    URLLIST *list = lists[listlookup_part_index(field(5))];
    int rc = urllist_add(list, item, type, action, args, ttl);
    if (rc == 0)
        return 0;
    qxlog_send(QXLOG_ERROR, "Category URL List failed to add url %s with categories %s\n", item, args);
    return rc == URLLIST_ERROR_MEMORY ? 1 : 0;
}

int categoryurllist_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return listlookup_category_slots(policy != nullptr ? policy->categoryurllist : nullptr, request, URL_TTL_CATEGORY_LIST,
                                     0);
}

int categoryurllist_lookup_diag(policy_request *request, QuorvexPolicy *policy)
{
    return listlookup_category_slots(policy != nullptr ? policy->categoryurllist : nullptr, request, URL_TTL_CATEGORY_LIST,
                                     TRACE_CATEGORYURLLIST);
}
