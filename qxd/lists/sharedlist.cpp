// Shared file lists: reading, taking over and releasing one module's current list.
#include "sharedlist.h"

#include <assert.h>
#include <stdlib.h>

#include <atomic>

#include "category.h"
#include "policy.h"
#include "qxlog.h"
#include "qxtime.h"
#include "urllist_action.h"

namespace {

#ifndef NDEBUG
// The counts have no lock because only the loading thread touches them; debug builds check
// that no two threads ever do so at once.
std::atomic<int> sharedlist_busy{0};
struct sharedlist_guard {
    sharedlist_guard() { assert(sharedlist_busy.exchange(1) == 0); }
    ~sharedlist_guard() { sharedlist_busy.store(0); }
};
#else
struct sharedlist_guard {};
#endif

void sharedlist_log_time(const char *format, time_t t)
{
    if (format == nullptr)
        return;
    char buf[QXTIME_CALENDAR_SIZE];
    qxlog_send(QXLOG_MESSAGE, format, calendar_time(buf, t));
}

}  // namespace

int sharedlist_load(sharedlist *state, const sharedlist_module *module, void **field, int reread, const char *charset,
                    urllist_addcallback_fn addcallback)
{
    [[maybe_unused]] sharedlist_guard guard;
    StatsLoadVars &vars = g_stats_qxd.temp_load_vars;
    *field = nullptr;
    if (!reread) {
        *field = state->current;
        if (state->current != nullptr)
            state->references++;
        vars.*module->statistic = state->loaded_count;
        return 0;
    }
    if (module->text_loading != nullptr)
        qxlog_send(QXLOG_MESSAGE, "%s", module->text_loading);
    URLLIST *list = charset != nullptr ? urllist_with_charset_initialize(URLLIST_FLAG_NONE, charset)
                                       : urllist_initialize(URLLIST_FLAG_NONE);
    if (list == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s", module->text_init_failed);
        return 1;
    }
    if (addcallback != nullptr)
        urllist_set_addcallback(list, addcallback, nullptr);
    time_t newest = 0;
    if (listmanager_load_files(list, module->listname, module->filter, &newest, module->silent,
                               module->hint) != 0) {
        urllist_terminate(list);
        return 1;
    }
    if (module->drop_empty && list->loaded_count <= 0) {
        // The current list is left to the generations that hold it.
        urllist_terminate(list);
        return 0;
    }
    sharedlist_log_time(module->text_modified, newest);
    qxlog_send(QXLOG_MESSAGE, module->text_counts, list->loaded_count, list->total_count);
    vars.*module->statistic = list->loaded_count;
    time_t now = current_time.load();
    state->current = list;
    state->references = 1;
    state->loaded_count = list->loaded_count;
    state->loadtime = now;
    state->filetime = newest;
    *field = list;
    sharedlist_log_time(module->text_loaded_at, now);
    stats_listfiles_add(module->table_name, now);
    return 0;
}

void sharedlist_release(sharedlist *state, void **field)
{
    [[maybe_unused]] sharedlist_guard guard;
    URLLIST *list = static_cast<URLLIST *>(*field);
    *field = nullptr;
    if (list == nullptr)
        return;
    if (list != state->current) {
        urllist_terminate(list);
        return;
    }
    if (--state->references > 0)
        return;
    urllist_terminate(state->current);
    state->current = nullptr;
    state->references = 0;
    // A later take-over must not report the entries of a list that is gone.
    state->loaded_count = 0;
}

void sharedlist_shutdown(sharedlist *state)
{
    [[maybe_unused]] sharedlist_guard guard;
    if (state->current != nullptr)
        urllist_terminate(state->current);
    state->current = nullptr;
    state->references = 0;
    state->loaded_count = 0;
}

int sharedlist_not_empty(const void *list)
{
    return list != nullptr && static_cast<const URLLIST *>(list)->loaded_count > 0;
}

int sharedlist_lookup_category(URLLIST *list, URLLIST_EXPLODED_URL *url, policy_request *request, int64_t ttl,
                               char **entry)
{
    if (list == nullptr || url == nullptr || request == nullptr)
        return 1;
    URLLIST_ITEM_DATA *data = nullptr;
    char *text = nullptr;
    int rc = entry != nullptr ? urllist_lookup_diag(list, url, &data, &text) : urllist_lookup_data(list, url, &data);
    if (rc != 0 || urllist_action_get_category(data, request->log_cats) == 0) {
        free(text);
        return 1;
    }
    if (request->bvn_url != nullptr)
        request->bvn_url->ttl = ttl;
    if (entry != nullptr)
        *entry = text;
    else
        free(text);
    return 0;
}
