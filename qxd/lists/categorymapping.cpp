// Module "categorymapping": builds the mapping objects on every load and swaps them under a
// readers-writer lock; requests translate under the read lock.
#include "categorymapping.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "catmapping.h"
#include "config.h"
#include "file_buffer.h"
#include "libwebdb.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "rwlock.h"
#include "traceurl.h"
#include "webdb.h"

namespace {

#define CATEGORYMAPPING_CUSTOM_FILE "../var/lib/qxd/custommapping.dat"
#define CATEGORYMAPPING_FILE "../var/lib/lists/catmapping.dat"
#define CATEGORYMAPPING_REMOVING "0,254"

// Read at start-up only.
struct categorymapping_settings {
    int custom_category_mapping_enabled = 1;
    int custom_category_mapping_loadfromfile = 0;
    char *custom_category_mapping_file = nullptr;
    char *category_mapping_file = nullptr;
    char *catmapping_removing_categories = nullptr;
    int catmapping_keep_newurl_cat = 1;
};
categorymapping_settings settings;

// Every request whose categories are mapped takes it for reading: its readers must not share one
// count, so it is spread before any thread runs (without the slots it still works, only slower).
rwlock_t categorymapping_rwl = RWL_INITIALIZER;
const int categorymapping_rwl_spread = rwl_spread(&categorymapping_rwl);
catmapping_object *mapping = nullptr;
custommapping_object *custom_mapping = nullptr;
// Whether custom_mapping is set, kept with it under the write lock: a request finds no custom
// mappings without taking the read lock.
std::atomic<bool> custom_mapping_set{false};

void text_setting(configuration *config, const char *key, char **value, const char *fallback)
{
    free(*value);
    *value = nullptr;
    if (config_parse_string(config, key, value) != 0 || *value == nullptr)
        *value = strdup(fallback);
}

const char *error_or_empty(libwebdb_object *obj)
{
    const char *error = libwebdb_error(obj);
    return error != nullptr ? error : "";
}

int categorymapping_catversion_callback(void *data, int count, char **fields, const int *)
{
    const char *version = count > 0 ? fields[0] : nullptr;
    if (version == nullptr) {
        qxlog_send(QXLOG_ERROR, "Category mapping: category versions should not be null");
        return 1;
    }
    *static_cast<int *>(data) = static_cast<int>(strtol(version, nullptr, 10));
    return 0;
}

int categorymapping_read_catversion(void)
{
    int version = 0;
    libwebdb_object *obj = webdb_open_api_counted("categorymapping", categorymapping_catversion_callback, &version);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Custom category version: failed to load category version: could not init webdb.\n");
        return -1;
    }
    if (webdb_download(obj) != 0) {
        qxlog_send(QXLOG_ERROR, "Custom category version: failed to load category version: %s\n",
                   error_or_empty(obj));
        version = -1;
    }
    libwebdb_free(obj);
    return version;
}

int categorymapping_custommappings_callback(void *data, int count, char **fields, const int *)
{
    const char *source = count > 0 ? fields[0] : nullptr;
    const char *destination = count > 1 ? fields[1] : nullptr;
    if (source == nullptr) {
        qxlog_send(QXLOG_ERROR, "Category mapping: category versions should not be null");
        return 1;
    }
    std::string *text = static_cast<std::string *>(data);
    try {
        *text += "0 ";
        *text += source;
        if (destination != nullptr) {
            *text += ' ';
            *text += destination;
        }
        *text += '\n';
    } catch (...) {
        return 1;
    }
    return 0;
}

// The rules text of "custommappings"; false when the download failed.
bool categorymapping_read_custommappings(std::string *text)
{
    libwebdb_object *obj = webdb_open_api_counted("custommappings", categorymapping_custommappings_callback, text);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Custom category mappings: failed to load category version: could not init webdb.\n");
        return false;
    }
    bool ok = webdb_download(obj) == 0;
    if (!ok)
        qxlog_send(QXLOG_ERROR, "Custom category mappings: failed to load category version: %s\n",
                   error_or_empty(obj));
    libwebdb_free(obj);
    return ok;
}

void categorymapping_free_settings(void)
{
    free(settings.custom_category_mapping_file);
    free(settings.category_mapping_file);
    free(settings.catmapping_removing_categories);
    settings.custom_category_mapping_file = nullptr;
    settings.category_mapping_file = nullptr;
    settings.catmapping_removing_categories = nullptr;
}

}  // namespace

int categorymapping_load(int customversion)
{
    if (!settings.custom_category_mapping_enabled)
        return 0;
    if (catmapping_lib_initialize(settings.catmapping_keep_newurl_cat) != 0) {
        qxlog_send(QXLOG_ERROR, "Failed to initialize category mapping object.\n");
        return -1;
    }
    catmapping_object *new_mapping = nullptr;
    const char *file = settings.category_mapping_file != nullptr ? settings.category_mapping_file : CATEGORYMAPPING_FILE;
    if (file_exists(file) != 0) {
        qxlog_send(QXLOG_DEBUG, "WARNING: Category mapping file %s does not exist.\n", file);
    } else {
        new_mapping = catmapping_lib_load(file, settings.catmapping_removing_categories);
        if (new_mapping == nullptr) {
            char *error = catmapping_lib_error();
            qxlog_send(QXLOG_DEBUG, "WARNING: Failed to load category mapping object: %s", error != nullptr ? error : "");
            free(error);
        }
    }
    if (customversion <= 0)
        customversion = categorymapping_read_catversion();

    custommapping_object *new_custom = nullptr;
    if (settings.custom_category_mapping_loadfromfile) {
        const char *rules = settings.custom_category_mapping_file;
        if (rules == nullptr || file_exists(rules) != 0)
            qxlog_send(QXLOG_DEBUG, "Warning: Custom category mapping file %s does not exist.\n",
                       rules != nullptr ? rules : "");
        else
            new_custom = catmapping_lib_custom_create(new_mapping, customversion, rules,
                                                      settings.catmapping_removing_categories);
    } else {
        std::string text;
        bool have = categorymapping_read_custommappings(&text) && !text.empty();
        new_custom = catmapping_lib_custom_create_buffer(new_mapping, customversion, have ? text.c_str() : nullptr,
                                                         settings.catmapping_removing_categories);
        if (!have)
            qxlog_send(QXLOG_DEBUG, "Warning: There are no custom category mapping rules.\n");
    }

    int rc = rwl_writelock(&categorymapping_rwl);
    if (rc != 0) {
        catmapping_lib_terminate_custommappingobj(new_custom);
        catmapping_lib_terminate_catmappingobj(new_mapping);
        return rc;
    }
    catmapping_object *old_mapping = mapping;
    custommapping_object *old_custom = custom_mapping;
    mapping = new_mapping;
    custom_mapping = new_custom;
    custom_mapping_set.store(new_custom != nullptr, std::memory_order_release);
    rwl_writeunlock(&categorymapping_rwl);
    catmapping_lib_terminate_custommappingobj(old_custom);
    catmapping_lib_terminate_catmappingobj(old_mapping);
    return 0;
}

int categorymapping_custom_load(int customversion)
{
    return categorymapping_load(customversion);
}

int categorymapping_custom_mapcats(cat_t *cats)
{
    if (!settings.custom_category_mapping_enabled)
        return 0;
    if (!custom_mapping_set.load(std::memory_order_acquire)) {
        qxlog_send(QXLOG_DEBUG, "No custom mappings loaded\n");
        return -1;
    }
    int rc = rwl_readlock(&categorymapping_rwl);
    if (rc != 0)
        return rc;
    if (custom_mapping == nullptr) {
        rwl_readunlock(&categorymapping_rwl);
        qxlog_send(QXLOG_DEBUG, "No custom mappings loaded\n");
        return -1;
    }
    rc = catmapping_lib_custom_mapcats(custom_mapping, cats);
    rwl_readunlock(&categorymapping_rwl);
    return rc;
}

int categorymapping_mapcats(cat_t *cats, int version)
{
    int rc = rwl_readlock(&categorymapping_rwl);
    if (rc != 0)
        return rc;
    if (mapping == nullptr) {
        rwl_readunlock(&categorymapping_rwl);
        qxlog_send(QXLOG_ERROR, "No category mappings loaded\n");
        return -1;
    }
    rc = catmapping_lib_mapcats(mapping, version, cats);
    rwl_readunlock(&categorymapping_rwl);
    return rc;
}

int categorymapping_custom_dump_mapping(FILE *out)
{
    int rc = rwl_readlock(&categorymapping_rwl);
    if (rc != 0)
        return rc;
    rc = custom_mapping != nullptr ? catmapping_lib_custom_dump_mapping(custom_mapping, out) : 1;
    rwl_readunlock(&categorymapping_rwl);
    return rc;
}

int categorymapping_map_urlcat(policy_request *request)
{
    if (request->traceurl_list == nullptr)
        return categorymapping_custom_mapcats(request->log_cats);
    cat_t *before = nullptr;
    category_dup(&before, request->log_cats);
    int rc = categorymapping_custom_mapcats(request->log_cats);
    bool changed = before != nullptr && category_match_exact(before, request->log_cats) == CATEGORY_NO_MATCH;
    if (rc == 0 && changed) {
        traceurl_append(request->traceurl_list, TRACE_CATEGORYCUSTOMMAPPING, nullptr, nullptr, 0, request->log_cats);
    } else if (settings.custom_category_mapping_enabled) {
        bool loaded = false;
        if (rwl_readlock(&categorymapping_rwl) == 0) {
            loaded = custom_mapping != nullptr;
            rwl_readunlock(&categorymapping_rwl);
        }
        if (loaded)
            traceurl_append(request->traceurl_list, TRACE_CATEGORYCUSTOMMAPPING, nullptr, nullptr, -1, nullptr);
    }
    category_free(before);
    return rc;
}

int32_t categorymapping_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (onstartup) {
        settings.custom_category_mapping_enabled = 1;
        settings.custom_category_mapping_loadfromfile = 0;
        settings.catmapping_keep_newurl_cat = 1;
        config_parse_boolean(config, "custom_category_mapping_enabled", &settings.custom_category_mapping_enabled);
        config_parse_boolean(config, "custom_category_mapping_loadfromfile",
                             &settings.custom_category_mapping_loadfromfile);
        config_parse_boolean(config, "catmapping_keep_newurl_cat", &settings.catmapping_keep_newurl_cat);
        text_setting(config, "custom_category_mapping_file", &settings.custom_category_mapping_file,
                     CATEGORYMAPPING_CUSTOM_FILE);
        text_setting(config, "category_mapping_file", &settings.category_mapping_file, CATEGORYMAPPING_FILE);
        text_setting(config, "catmapping_removing_categories", &settings.catmapping_removing_categories,
                     CATEGORYMAPPING_REMOVING);
    }
    categorymapping_load(0);
    return 0;
}

char *categorymapping_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out,
                 "# Custom category mapping option to map category based on customized categories\n"
                 "custom_category_mapping_enabled %d\ncustom_category_mapping_loadfromfile %d\n"
                 "custom_category_mapping_file %s\ncategory_mapping_file %s\ncatmapping_keep_newurl_cat %d\n"
                 "catmapping_removing_categories %s\n",
                 settings.custom_category_mapping_enabled, settings.custom_category_mapping_loadfromfile,
                 settings.custom_category_mapping_file != nullptr ? settings.custom_category_mapping_file : "",
                 settings.category_mapping_file != nullptr ? settings.category_mapping_file : "",
                 settings.catmapping_keep_newurl_cat,
                 settings.catmapping_removing_categories != nullptr ? settings.catmapping_removing_categories : "") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void categorymapping_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown)
        return;
    catmapping_lib_terminate();
    if (rwl_writelock(&categorymapping_rwl) == 0) {
        catmapping_lib_terminate_custommappingobj(custom_mapping);
        catmapping_lib_terminate_catmappingobj(mapping);
        custom_mapping = nullptr;
        custom_mapping_set.store(false, std::memory_order_release);
        mapping = nullptr;
        rwl_writeunlock(&categorymapping_rwl);
    }
    categorymapping_free_settings();
}
