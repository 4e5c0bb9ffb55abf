// List manager: loads the list files of the list directory and the administration server's
// list downloads ("listmanager_<database>") into the URL lists of a new policy object, feeds
// list files to reverse-DNS caches and line readers, and reads the lists' revision files.
// It owns no thread and keeps no state of its own beyond the two hooks below.
#pragma once

#include <dirent.h>
#include <time.h>

#include "urllist.h"
#include "urllist_file.h"

struct QuorvexPolicy;

// What the revision file "<dir>/<name>.rev" and the data file tell about one list.
// Made by listmanager_get_file_info, freed by listmanager_free_file_info (both texts included).
typedef struct listfile_info {
    char *name;      // the list's file name
    char *format;    // data file extension ("dat"), or null
    int revision;    // 0 when absent
    time_t updated;  // modification time of "<dir>/<name>.<format>", 0 when unknown
    time_t checked;  // 0 when absent
    time_t loaded;   // not set here: the statistics module fills it
} listfile_info;

// A list module's file filter: non-zero to accept a directory entry as one of its list files.
typedef int (*listmanager_filter_fn)(const struct dirent *entry);
// Line reader of listmanager_load_custom_files: a negative result stops the file (a failure).
typedef int (*listmanager_line_callback_fn)(void *data, char *line);
// Imports one reverse-DNS cache file: (cache, expiry base time, largest host-name length,
// skipped count out or null, file name) -> 0 or -1. The name-resolution service installs it.
typedef int (*listmanager_rdns_import_fn)(void *cache, time_t base, int max_host_length, int *skipped,
                                          const char *filename);

// Numbers of lists a load makes.
#define LISTMANAGER_LISTS_ONE 1
#define LISTMANAGER_LISTS_SEVEN 7
// The file hint of listmanager_load: receiving slot in bits 8 and up, list file hint below.
#define LISTMANAGER_HINT_SLOT(hint) ((hint) >> 8)
#define LISTMANAGER_HINT_FILE(hint) ((hint) & URLLIST_FILE_LIST_HINTS)

// Data of the download row callback: the lists being filled and what they accept.
typedef struct listmanager_load_data {
    URLLIST **lists;              // `count` lists
    int count;                    // 1 or 7
    const char *allowed_actions;  // action letters, or null for all
    const char *allowed_parts;    // part letters, or null for all
    const char *display_name;
} listmanager_load_data;

// ---- Loading a policy list ----

// Creates `count` (1 or 7) lists, loads the list files of `filename` (when given, silently)
// into the slot of `filehint`, then the rows of the API "listmanager_<database_name>". On
// success stores the new lists in dest[0 .. count-1] and returns 0; otherwise frees them,
// leaves dest alone and returns -1. addcallback and its data go to the default slot's list.
int listmanager_load(QuorvexPolicy *policy, URLLIST **dest, int count, const char *display_name,
                     const char *database_name, const char *filename, listmanager_filter_fn filter,
                     urllist_addcallback_fn addcallback, void *addcallback_data, int filehint,
                     const char *allowed_actions, const char *allowed_parts);

// Download row callback (data: listmanager_load_data): item, type, action, arguments, part
// letter, expiry, read by position up to `count` (missing fields are NULL). 0 to go on; -2 (the
// list ran out of memory) stops the download.
int listmanager_load_callback(void *data, int count, char **fields, const int *lengths);

// ---- Loading list files ----
// Each reads the filter's entries of the list directory in byte order of their names, else the
// single file "<dir>/<filename>.dat"; *newest (may be null) gets the latest modification time.
// 0, or -1 after logging. With `silent` set a list without any file is no error.

int listmanager_load_files(URLLIST *list, const char *filename, listmanager_filter_fn filter, time_t *newest,
                           int silent, int hint);
int listmanager_load_rdns_files(void *cache, const char *filename, listmanager_filter_fn filter, time_t *newest,
                                int silent, int max_host_length);
int listmanager_load_custom_files(void *data, const char *filename, listmanager_filter_fn filter, time_t *newest,
                                  int silent, listmanager_line_callback_fn callback);

// ---- Revision files ----

// 0 with *info set, or -1 with *info null when the revision file is missing or empty.
int listmanager_get_file_info(const char *filename, listfile_info **info);
void listmanager_free_file_info(listfile_info *info);

// ---- Hooks of modules built elsewhere ----

// The add-action callback every list made by listmanager_load gets, with the policy object as
// its data (the auxiliary-list service's auxlists_add_list). Null: none is installed.
void listmanager_set_add_action_callback(urllist_add_action_callback_fn callback);
// The reverse-DNS cache importer; without one listmanager_load_rdns_files fails every file.
void listmanager_set_rdns_importer(listmanager_rdns_import_fn importer);

// The list directory in use: configmanager's `listmanager_directory`, or its default.
const char *listmanager_directory(void);

// The statistics module's list-file reader (installed by every list load of this module).
struct stats_listfile_info;
int listmanager_stats_info_reader(const char *name, struct stats_listfile_info *info);
