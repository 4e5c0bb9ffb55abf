// List manager: list files of the list directory and list downloads into URL lists, list files
// for reverse-DNS caches and line readers, and the revision files behind the statistics'
// list-file table. Owns no thread; loads run on the configuration manager thread.
#include "listmanager.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "configmanager.h"
#include "file_buffer.h"
#include "libwebdb.h"
#include "qxlog.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urllist_file.h"
#include "webdb.h"

namespace {

std::atomic<urllist_add_action_callback_fn> listmanager_add_action_callback{nullptr};
std::atomic<listmanager_rdns_import_fn> listmanager_rdns_importer{nullptr};

constexpr const char *listmanager_api_prefix = "listmanager_";
constexpr const char *listmanager_charset = "UTF-8";
constexpr int listmanager_default_slot_seven = URLLIST_FOR_URL;

// What one list file is loaded into.
enum listmanager_kind { LISTMANAGER_KIND_URLLIST = 1, LISTMANAGER_KIND_RDNS = 2, LISTMANAGER_KIND_CUSTOM = 3 };

struct listmanager_target {
    listmanager_kind kind;
    void *target;  // URLLIST, reverse-DNS cache or the callback's data
    int hint;      // list file hint, or largest host-name length
    listmanager_line_callback_fn callback;
};

// Part letters of the seven-list loads, in slot order.
constexpr const char listmanager_part_letters[] = "TUPARSD";

int listmanager_slot_for_part(const char *part, int count) {
    int fallback = count == LISTMANAGER_LISTS_SEVEN ? listmanager_default_slot_seven : 0;
    if (count != LISTMANAGER_LISTS_SEVEN || part == nullptr || part[0] == '\0') {
        return fallback;
    }
    const char *found = strchr(listmanager_part_letters, part[0]);
    return found != nullptr ? static_cast<int>(found - listmanager_part_letters) : fallback;
}

// The filter's entries of the directory in byte order of their names. An unreadable directory
// has none. 0, or -1 when memory runs out.
int listmanager_list_entries(const char *directory, listmanager_filter_fn filter, std::vector<std::string> *names) {
    if (filter == nullptr) {
        return 0;
    }
    DIR *dir = opendir(directory);
    if (dir == nullptr) {
        return 0;
    }
    int rc = 0;
    try {
        while (struct dirent *entry = readdir(dir)) {
            if (filter(entry) != 0) {
                names->emplace_back(entry->d_name);
            }
        }
        std::sort(names->begin(), names->end());
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        rc = -1;
    }
    closedir(dir);
    return rc;
}

int listmanager_read_lines(const listmanager_target &target, const char *path) {
    file_buffer *fb = file_buffer_open(path);
    if (fb == nullptr) {
        return -1;
    }
    int rc = 0;
    while (file_buffer_read_string(fb) == 0) {
        if (target.callback(target.target, fb->line) < 0) {
            rc = -1;
            break;
        }
    }
    file_buffer_close(fb);
    return rc;
}

// Loads one file into the target; the newest modification time moves up to the file's.
int listmanager_load_one(const listmanager_target &target, const char *path, time_t *newest) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return -1;
    }
    if (st.st_mtime > *newest) {
        *newest = st.st_mtime;
    }
    switch (target.kind) {
        case LISTMANAGER_KIND_URLLIST:
            return urllist_add_file(static_cast<URLLIST *>(target.target), path, target.hint) == 0 ? 0 : -1;
        case LISTMANAGER_KIND_RDNS: {
            listmanager_rdns_import_fn importer = listmanager_rdns_importer.load();
            if (importer == nullptr) {
                return -1;
            }
            return importer(target.target, current_time.load(), target.hint, nullptr, path) == 0 ? 0 : -1;
        }
        case LISTMANAGER_KIND_CUSTOM:
            return target.callback != nullptr ? listmanager_read_lines(target, path) : -1;
    }
    return -1;
}

int listmanager_load_path(const listmanager_target &target, const char *filename, const std::string &path,
                          time_t *newest) {
    qxlog_send(QXLOG_MESSAGE, "Loading %s From File: %s\n", filename, path.c_str());
    if (target.kind == LISTMANAGER_KIND_URLLIST) {
        urllist_set_name(static_cast<URLLIST *>(target.target), filename);
    }
    if (listmanager_load_one(target, path.c_str(), newest) != 0) {
        qxlog_send(QXLOG_ERROR, "Failed to load %s from file %s\n", filename, path.c_str());
        return -1;
    }
    return 0;
}

int listmanager_load_any_files(const listmanager_target &target, const char *filename, listmanager_filter_fn filter,
                               time_t *newest_out, int silent) {
    stats_listfiles_set_info_reader(listmanager_stats_info_reader);
    time_t scratch = 0;
    time_t *newest = newest_out != nullptr ? newest_out : &scratch;
    *newest = 0;
    // The line reader's data may be null; the other targets may not.
    bool no_target = target.kind == LISTMANAGER_KIND_CUSTOM ? target.callback == nullptr : target.target == nullptr;
    if (no_target || filename == nullptr) {
        return -1;
    }
    const char *directory = listmanager_directory();
    try {
        std::vector<std::string> names;
        if (listmanager_list_entries(directory, filter, &names) != 0) {
            return -1;
        }
        if (names.empty()) {
            std::string path = std::string(directory) + "/" + filename + ".dat";
            struct stat st;
            // Only a list without its file is excused by `silent`; a file that is there but
            // cannot be read or added fails the load like any other.
            if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
                if (silent) {
                    return 0;
                }
                qxlog_send(QXLOG_ERROR, "Failed to load %s: no list file %s\n", filename, path.c_str());
                return -1;
            }
            return listmanager_load_path(target, filename, path, newest);
        }
        for (const std::string &name : names) {
            if (listmanager_load_path(target, filename, std::string(directory) + "/" + name, newest) != 0) {
                return -1;
            }
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
    return 0;
}

void listmanager_free_lists(URLLIST **lists, int count) {
    for (int i = 0; i < count; i++) {
        if (lists[i] != nullptr) {
            urllist_terminate(lists[i]);
            lists[i] = nullptr;
        }
    }
}


// Key and value of a revision line: the value follows the key after optional blanks and ends
// at the next blank or the end of the line.
const char *listmanager_rev_value(const char *p, std::string *value) {
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') {
        p++;
    }
    value->assign(start, static_cast<size_t>(p - start));
    return p;
}

time_t listmanager_parse_checked(const std::string &text) {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        return 0;
    }
    const char *end = strptime(text.c_str(), "%Y-%m-%d/%H:%M", &tm);
    if (end == nullptr || *end != '\0') {
        return 0;
    }
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

int listmanager_parse_revision(const std::string &text) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || v < 0 || v > INT32_MAX) {
        return 0;
    }
    return static_cast<int>(v);
}

// Fills info from the revision line; 0, or -1 when memory runs out.
int listmanager_parse_rev_line(const char *line, listfile_info *info) {
    std::string value;
    const char *p = line;
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t') {
            p++;
            continue;
        }
        if (strncmp(p, "rev:", 4) == 0) {
            p = listmanager_rev_value(p + 4, &value);
            info->revision = listmanager_parse_revision(value);
        } else if (strncmp(p, "format:", 7) == 0) {
            p = listmanager_rev_value(p + 7, &value);
            free(info->format);
            info->format = nullptr;
            if (!value.empty()) {
                info->format = strdup(value.c_str());
                if (info->format == nullptr) {
                    qxlog_memory_error();
                    return -1;
                }
            }
        } else if (strncmp(p, "checked:", 8) == 0) {
            p = listmanager_rev_value(p + 8, &value);
            info->checked = listmanager_parse_checked(value);
        } else {
            while (*p != '\0' && *p != ' ' && *p != '\t') {
                p++;
            }
        }
    }
    return 0;
}

}  // namespace

// ---- Hooks and directory ----

void listmanager_set_add_action_callback(urllist_add_action_callback_fn callback) {
    listmanager_add_action_callback.store(callback);
}

void listmanager_set_rdns_importer(listmanager_rdns_import_fn importer) { listmanager_rdns_importer.store(importer); }

const char *listmanager_directory(void) {
    return configmanager_listmanager_directory != nullptr ? configmanager_listmanager_directory
                                                          : CONFIGMANAGER_DEFAULT_LISTMANAGER_DIRECTORY;
}

// ---- Loading list files ----

int listmanager_load_files(URLLIST *list, const char *filename, listmanager_filter_fn filter, time_t *newest,
                           int silent, int hint) {
    listmanager_target target{LISTMANAGER_KIND_URLLIST, list, hint, nullptr};
    return listmanager_load_any_files(target, filename, filter, newest, silent);
}

int listmanager_load_rdns_files(void *cache, const char *filename, listmanager_filter_fn filter, time_t *newest,
                                int silent, int max_host_length) {
    listmanager_target target{LISTMANAGER_KIND_RDNS, cache, max_host_length, nullptr};
    return listmanager_load_any_files(target, filename, filter, newest, silent);
}

int listmanager_load_custom_files(void *data, const char *filename, listmanager_filter_fn filter, time_t *newest,
                                  int silent, listmanager_line_callback_fn callback) {
    listmanager_target target{LISTMANAGER_KIND_CUSTOM, data, 0, callback};
    return listmanager_load_any_files(target, filename, filter, newest, silent);
}

// ---- Download rows ----

int listmanager_load_callback(void *data, int count, char **fields, const int *) {
    auto *load = static_cast<listmanager_load_data *>(data);
    if (load == nullptr || fields == nullptr) {
        return 0;
    }
    // Fields by position: a NULL field keeps the ones after it, missing fields read as NULL.
    auto field = [count, fields](int i) -> const char * { return i < count ? fields[i] : nullptr; };
    const char *entry = field(0);
    const char *field1 = field(1);
    if (entry == nullptr || field1 == nullptr) {
        return 0;
    }
    const char *field2 = field(2);
    const char *display = load->display_name != nullptr ? load->display_name : "";

    URLLIST *list = nullptr;
    int rc;
    if (field2 == nullptr || (field1[0] >= '0' && field1[0] <= '9')) {
        // Category form: only the URL slot of a seven-list load can take it.
        if (load->count == LISTMANAGER_LISTS_SEVEN) {
            list = load->lists[URLLIST_FOR_URL];
        }
        rc = list != nullptr ? urllist_add(list, entry, field2, "C", field1, -1) : URLLIST_ERROR_NULL;
    } else {
        if (load->allowed_actions != nullptr && (field2[0] == '\0' || strchr(load->allowed_actions, field2[0]) == nullptr)) {
            qxlog_send(QXLOG_ERROR, "%s URL List ignores entry '%s' with action '%c'\n", display, entry, field2[0]);
            return 0;
        }
        const char *args = field(3);
        const char *part = field(4);
        if (load->allowed_parts != nullptr && part != nullptr &&
            (part[0] == '\0' || strchr(load->allowed_parts, part[0]) == nullptr)) {
            qxlog_send(QXLOG_ERROR, "%s URL List ignores entry '%s' for part '%c'\n", display, entry, part[0]);
            return 0;
        }
        const char *expiry = field(5);
        time_t ttl = expiry != nullptr ? static_cast<time_t>(strtoll(expiry, nullptr, 10)) : -1;
        int slot = listmanager_slot_for_part(part, load->count);
        list = slot < load->count ? load->lists[slot] : nullptr;
        rc = list != nullptr ? urllist_add(list, entry, field1, field2, args, ttl) : URLLIST_ERROR_NULL;
    }
    if (rc == 0) {
        return 0;
    }
    if (rc == URLLIST_ERROR_MEMORY) {
        return rc;
    }
    qxlog_send(QXLOG_ERROR, "%s URL List failed to add url '%s' \n", display, entry);
    return 0;
}

// ---- Loading a policy list ----

int listmanager_load(QuorvexPolicy *policy, URLLIST **dest, int count, const char *display_name,
                     const char *database_name, const char *filename, listmanager_filter_fn filter,
                     urllist_addcallback_fn addcallback, void *addcallback_data, int filehint,
                     const char *allowed_actions, const char *allowed_parts) {
    stats_listfiles_set_info_reader(listmanager_stats_info_reader);
    const char *display = display_name != nullptr ? display_name : "";
    if (dest == nullptr || database_name == nullptr ||
        (count != LISTMANAGER_LISTS_ONE && count != LISTMANAGER_LISTS_SEVEN)) {
        qxlog_send(QXLOG_ERROR, "%s URL List Failed: could not initialize list\n", display);
        return -1;
    }
    std::string api;
    try {
        api = std::string(listmanager_api_prefix) + database_name;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "%s URL List Loading\n", display);

    URLLIST *lists[LISTMANAGER_LISTS_SEVEN] = {};
    int flags = count == LISTMANAGER_LISTS_ONE ? URLLIST_FLAG_NONE : URLLIST_FLAG_NO_DEF_ACTION;
    urllist_add_action_callback_fn action_callback = listmanager_add_action_callback.load();
    for (int i = 0; i < count; i++) {
        lists[i] = urllist_with_charset_initialize(flags, listmanager_charset);
        if (lists[i] == nullptr) {
            qxlog_send(QXLOG_ERROR, "%s URL List Failed: could not initialize list\n", display);
            listmanager_free_lists(lists, count);
            return -1;
        }
        if (action_callback != nullptr) {
            urllist_set_add_action_callback(lists[i], action_callback, policy);
        }
    }
    int default_slot = count == LISTMANAGER_LISTS_SEVEN ? listmanager_default_slot_seven : 0;
    urllist_set_addcallback(lists[default_slot], addcallback, addcallback_data);

    if (filename != nullptr) {
        int slot = LISTMANAGER_HINT_SLOT(filehint);
        // A slot beyond the lists made would write past them: such a hint names no list.
        if (slot < 0 || slot >= count) {
            qxlog_send(QXLOG_ERROR, "Failed to load %s: list slot %d out of range\n", filename, slot);
            listmanager_free_lists(lists, count);
            return -1;
        }
        if (listmanager_load_files(lists[slot], filename, filter, nullptr, 1, LISTMANAGER_HINT_FILE(filehint)) != 0) {
            listmanager_free_lists(lists, count);
            return -1;
        }
    }

    listmanager_load_data data{lists, count, allowed_actions, allowed_parts, display};
    libwebdb_object *obj = libwebdb_init(webdb_get_global_env(), api.c_str(),
                                         LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, listmanager_load_callback,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, &data, LIBWEBDB_OPTION_EOL);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading %s URLs failed, could not init webdb\n", display);
        listmanager_free_lists(lists, count);
        return -1;
    }
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading  %s URLs failed: %s\n", display, error != nullptr ? error : "");
        libwebdb_free(obj);
        listmanager_free_lists(lists, count);
        return -1;
    }
    libwebdb_free(obj);

    int loaded = 0;
    int total = 0;
    for (int i = 0; i < count; i++) {
        loaded += lists[i]->loaded_count;
        total += lists[i]->total_count;
        dest[i] = lists[i];
    }
    qxlog_send(QXLOG_MESSAGE, "%s URL List Loaded %d of %d URLs\n", display, loaded, total);
    return 0;
}

// ---- Revision files ----

void listmanager_free_file_info(listfile_info *info) {
    if (info == nullptr) {
        return;
    }
    free(info->name);
    free(info->format);
    free(info);
}

int listmanager_get_file_info(const char *filename, listfile_info **out) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (filename == nullptr) {
        return -1;
    }
    auto *info = static_cast<listfile_info *>(calloc(1, sizeof(listfile_info)));
    if (info == nullptr || (info->name = strdup(filename)) == nullptr) {
        qxlog_memory_error();
        free(info);
        return -1;
    }
    const char *directory = listmanager_directory();
    std::string path;
    try {
        path = std::string(directory) + "/" + filename + ".rev";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        listmanager_free_file_info(info);
        return -1;
    }
    file_buffer *fb = file_buffer_open(path.c_str());
    if (fb == nullptr) {
        listmanager_free_file_info(info);
        return -1;
    }
    int rc = -1;
    if (file_buffer_read_string(fb) == 0 && fb->line[0] != '\0') {
        rc = listmanager_parse_rev_line(fb->line, info);
    }
    file_buffer_close(fb);
    if (rc != 0) {
        listmanager_free_file_info(info);
        return -1;
    }
    if (info->format != nullptr) {
        try {
            std::string data = std::string(directory) + "/" + filename + "." + info->format;
            struct stat st;
            if (stat(data.c_str(), &st) == 0) {
                info->updated = st.st_mtime;
            }
        } catch (const std::bad_alloc &) {
            qxlog_memory_error();
        }
    }
    *out = info;
    return 0;
}

int listmanager_stats_info_reader(const char *name, stats_listfile_info *info) {
    if (info == nullptr) {
        return -1;
    }
    listfile_info *file_info = nullptr;
    if (listmanager_get_file_info(name, &file_info) != 0) {
        return -1;
    }
    snprintf(info->format, sizeof(info->format), "%s", file_info->format != nullptr ? file_info->format : "");
    info->revision = file_info->revision;
    info->updated = file_info->updated;
    info->checked = file_info->checked;
    listmanager_free_file_info(file_info);
    return 0;
}
