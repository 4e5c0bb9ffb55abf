// Download client of the administration web server: download environments (shared settings),
// download objects (one POST of one API), the incremental parser of the length-prefixed answer
// with its MD5 trailer, and the per-API answer caches on disk and in memory.
// The library does not log its failures: callers read libwebdb_error and log it themselves. Its one
// log line is the warning that credentials go to an http:// URL in clear.
#pragma once

#include <openssl/md5.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#define LIBWEBDB_CURL_GLOBAL_INIT 0x01

// Directory of the disk cache files when an environment names none.
#define LIBWEBDB_DEFAULT_CACHE_DIRECTORY "../var/lib/qxd/config/"

// Option numbers of libwebdb_env_init / libwebdb_env_update, given as (option, value) pairs.
enum libwebdb_env_options {
    LIBWEBDB_ENV_EOL = 0,
    LIBWEBDB_ENV_MEMCACHE_ENABLED = 1,        // int
    LIBWEBDB_ENV_DISKCACHE_ENABLED = 2,       // int
    LIBWEBDB_ENV_DISKCACHE_DIRECTORY = 3,     // const char * (copied)
    LIBWEBDB_ENV_API_ARGUMENT = 4,            // const char * (appended with "&"; null ignored)
    LIBWEBDB_ENV_API_POST_ARGUMENT = 5,       // const char * (appended with "&"; null ignored)
    LIBWEBDB_ENV_DOWNLOAD_ENABLED = 6,        // int
    LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX = 7,     // const char * (copied)
    LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX = 8,    // const char * (copied)
    LIBWEBDB_ENV_DOWNLOAD_CANFAIL = 9,        // int
    LIBWEBDB_ENV_IO_TIMEOUT = 10,             // int, seconds
    LIBWEBDB_ENV_CONNECT_TIMEOUT = 11,        // int, seconds
    LIBWEBDB_ENV_DOWNLOAD_FAILED = 12,        // int
    LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL = 13, // int
    LIBWEBDB_ENV_AUTH_CREDENTIALS = 14,       // const char * "user:password" (copied; null ignored)
};

// Option numbers of libwebdb_init, given as (option, value) pairs.
enum libwebdb_options {
    LIBWEBDB_OPTION_EOL = 0,
    LIBWEBDB_OPTION_DOWNLOAD_ENABLED = 1,           // int
    LIBWEBDB_OPTION_MEMCACHE_ENABLED = 2,           // int
    LIBWEBDB_OPTION_DISKCACHE_ENABLED = 3,          // int
    LIBWEBDB_OPTION_CALLBACK_FUNCTION = 4,          // libwebdb_load_callback
    LIBWEBDB_OPTION_CALLBACK_DATA = 5,              // void *
    LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED = 6,  // int
    LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED = 7,   // int
    LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY = 8,     // int
    LIBWEBDB_OPTION_API_ARGUMENT = 9,               // const char * (null ignored)
    LIBWEBDB_OPTION_API_POST_ARGUMENT = 10,         // const char * (null ignored)
    LIBWEBDB_OPTION_EXIT_FD = 11,                   // int
    LIBWEBDB_OPTION_IO_TIMEOUT = 12,                // int, seconds
    LIBWEBDB_OPTION_CONNECT_TIMEOUT = 13,           // int, seconds
    LIBWEBDB_OPTION_QXUP2D_CALLBACK_FUNCTION = 14,  // libwebdb_load_qxup2d_callback
    LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION = 15, // libwebdb_load_counted_callback
};

enum libwebdb_source {
    LIBWEBDB_SOURCE_UNKNOWN = 0,
    LIBWEBDB_SOURCE_DOWNLOAD = 1,  // the server was asked
    LIBWEBDB_SOURCE_CACHE = 2,     // rows came, or were to come, from the cache
};

// Row callbacks. `fields` holds the row's field texts (each 0-terminated) followed by a NULL
// entry; a field sent as NULL is a NULL entry in its place, so callers check the count they
// expect. `lengths` holds each field's byte length (0 for NULL). Both arrays and texts belong
// to the library and are valid only during the call. The terminating NULL entry is followed by
// LIBWEBDB_FIELDS_NULL_PAD more NULL entries, so a callback may read that many fields past the
// row's end: a short row reads as one whose missing fields are NULL. Return 0 to go on;
// anything else stops the parse and fails the download.
#define LIBWEBDB_FIELDS_NULL_PAD 16
typedef int (*libwebdb_load_callback)(void *data, char **fields);
typedef int (*libwebdb_load_qxup2d_callback)(void *data, char **fields, int *lengths);
// The row with its field count: fields[i] and lengths[i] are meaningful for i < count only (a
// NULL field is a null pointer of length 0); nothing at or past count may be read, so a NULL
// last field and a short row stay apart. Same answers and trailer as the plain callback. Takes
// precedence over the plain callback when both are set.
typedef int (*libwebdb_load_counted_callback)(void *data, int count, char **fields, const int *lengths);

// ---- Memory cache of one environment (no lock: one thread at a time) ----

struct libwebdb_memory_cache_item {
    char *name;     // copy of the API name
    int size;
    char *content;  // the answer's bytes, in the item's own allocation
};

struct libwebdb_memory_cache {
    std::map<std::string, libwebdb_memory_cache_item *, std::less<>> tree;
};

struct libwebdb_env;

// ---- Answer cache of one download object ----

struct libwebdb_cache {
    char *cache_filename;  // "<dir>/<api>.cache"
    // "<dir>/<api>.temp": the stem of this object's temporary files. Each answer goes to a
    // unique file made from it (temp_path), so concurrent downloads of one API never share one.
    char *temp_filename;
    FILE *temp_fp;         // open while an answer arrives and disk caching is on
    int size;              // bytes held in memory
    char *memory;          // held answer, always followed by a 0 byte when present
    libwebdb_env *env;
    int memcache_enabled;  // this object's switches; the environment's must be on as well
    int diskcache_enabled;
    char *name;            // the API name
    char *temp_path;       // the unique temporary file in use, or null
};

// ---- Download environment ----

struct libwebdb_env {
    std::atomic<int> memcache_enabled{1};
    char *memcache_directory = nullptr;  // disk cache directory; null: the default directory
    std::atomic<int> diskcache_enabled{1};
    libwebdb_memory_cache *pcache = nullptr;
    std::atomic<int> download_enabled{1};
    std::atomic<int> download_canfail{0};
    std::atomic<int> io_timeout{-1};
    std::atomic<int> connect_timeout{-1};
    // While set no download of this environment contacts the server.
    std::atomic<int> download_failed{0};
    std::atomic<int> remember_download_fail{0};
    char *url_prefix = nullptr;
    char *url_postfix = nullptr;
    char *api_arguments = nullptr;
    char *api_post_arguments = nullptr;
    char *auth_credentials = nullptr;  // "user:password"; never logged
    char *name = nullptr;
    // Set once the warning about credentials sent over plain http:// was logged.
    std::atomic<int> auth_clear_warned{0};
};

struct libwebdb_object;

// ---- Parse state of one download ----

struct libwebdb_parser {
    int last_load_position;  // bytes consumed; 0 until record 1 was read
    libwebdb_load_callback load_callback;
    libwebdb_load_qxup2d_callback load_qxup2d_callback;
    libwebdb_load_counted_callback load_counted_callback;  // taken from the object at init
    void *load_callback_data;
    int load_callback_realtime;
    int load_callback_delayed;
    libwebdb_cache *cache;
    libwebdb_object *obj;
    MD5_CTX md5_ctx;
    char md5_generated[256];  // zero bytes until the trailer is reached
    char md5_received[256];   // 0x01 bytes until a trailer is read, so no trailer never matches
    int md5_done;             // the trailer was read; later records are outside the digest
    // Scratch copy of the record being delivered, and the row arrays handed to the callback.
    char *scratch;
    size_t scratch_size;
    char **fields;
    int *lengths;
    size_t fields_capacity;
};

// ---- One download ----

struct libwebdb_object {
    char *error_message = nullptr;
    char *api_message = nullptr;
    int api_error = 0;
    // A row callback refused a row; and the transfer failed on its own (server, framing, digest).
    int callback_refused = 0;
    int transfer_failed = 0;
    char *api = nullptr;
    char *api_arguments = nullptr;
    char *api_post_arguments = nullptr;
    libwebdb_load_callback load_callback = nullptr;
    libwebdb_load_qxup2d_callback load_qxup2d_callback = nullptr;
    libwebdb_load_counted_callback load_counted_callback = nullptr;
    void *load_callback_data = nullptr;
    int load_callback_realtime = 1;
    int load_callback_delayed = 0;
    int load_callback_download_only = 0;
    int exit_fd = -1;
    int io_timeout = -1;
    int connect_timeout = -1;
    libwebdb_cache *cache = nullptr;
    int download_enabled = 1;
    char *configinfo = nullptr;
    char *url = nullptr;
    libwebdb_parser parser{};
    libwebdb_source source = LIBWEBDB_SOURCE_UNKNOWN;
    libwebdb_env *env = nullptr;
};

// ---- Library start and end ----

int libwebdb_global_init(int features);
int libwebdb_global_cleanup(void);

// ---- Environments ----

libwebdb_env *libwebdb_env_init(const char *name, ...);
int libwebdb_env_update(libwebdb_env *env, ...);
void libwebdb_env_free(libwebdb_env *env);
char *libwebdb_env_get_urlprefix(libwebdb_env *env);  // copy to free(), or null
// 1 when the environment sends basic-auth credentials over a plain http:// URL prefix.
int libwebdb_env_auth_in_clear(libwebdb_env *env);

// ---- Download objects ----

libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...);
// 0: rows delivered (check libwebdb_has_error: a fallback to the cache keeps the failure's text).
int libwebdb_download(libwebdb_object *obj);
// The transfer alone: 0 received, 1 nothing fetched or unchanged, 2 failed.
int libwebdb_download_step1(libwebdb_object *obj);
// Delivery of the rows after step 1 (the caller's call after a delayed download): 0 or 1.
int libwebdb_download_callback(libwebdb_object *obj, int download_result);
const char *libwebdb_error(libwebdb_object *obj);
int libwebdb_has_error(libwebdb_object *obj);
// 1 when the download failed only because a row callback refused a row: the server answered and
// the transfer was sound.
int libwebdb_callback_refused(libwebdb_object *obj);
// Keeps only the first error: "<message> (<URL without user-info>)".
void libwebdb_set_error(libwebdb_object *obj, const char *message);
char *libwebdb_get_configinfo(libwebdb_object *obj);  // copy to free(), or null
void libwebdb_set_configinfo(libwebdb_object *obj, char *configinfo);  // takes ownership
libwebdb_source libwebdb_get_source(libwebdb_object *obj);
void libwebdb_free(libwebdb_object *obj);

// The URL with any "user:password@" removed, for every text that may be logged. Copy to free().
char *libwebdb_url_strip_userinfo(const char *url);

// ---- Transport and parser ----

int libwebdb_parser_init(libwebdb_parser *parser, libwebdb_load_callback callback,
                         libwebdb_load_qxup2d_callback qxup2d_callback, void *data, int realtime,
                         int delayed, libwebdb_cache *cache, libwebdb_object *obj);
// Releases the parser's scratch buffers (the parser may be initialised again afterwards).
void libwebdb_parser_release(libwebdb_parser *parser);
int libwebdb_parser_callback(libwebdb_parser *parser);
int libwebdb_parser_validate_firstline(libwebdb_parser *parser);
int libwebdb_parser_callback_completed(libwebdb_parser *parser);
int libwebdb_download_curl(const char *url, const char *postdata, libwebdb_parser *parser, int exit_fd,
                           int io_timeout, int connect_timeout, const char *credentials);
size_t libwebdb_download_curl_data_append(char *data, size_t size, size_t nmemb, void *userp);
int libwebdb_download_message(const char *url, libwebdb_parser *parser, const char *message);

// ---- Answer caches ----

libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled);
int libwebdb_cache_append(libwebdb_cache *cache, const char *bytes, int count);
int libwebdb_cache_serialize(libwebdb_cache *cache);
int libwebdb_cache_deserialize(libwebdb_cache *cache);
void libwebdb_cache_empty(libwebdb_cache *cache);
void libwebdb_cache_free(libwebdb_cache *cache);

libwebdb_memory_cache *libwebdb_memory_cache_init(void);
void libwebdb_memory_cache_free(libwebdb_memory_cache *mc);
int libwebdb_memory_cache_lookup(libwebdb_memory_cache *mc, const char *name, char **content, int *size);
int libwebdb_memory_cache_insert(libwebdb_memory_cache *mc, const char *name, const char *bytes, int size);
libwebdb_memory_cache_item *libwebdb_memory_cache_item_init(const char *name, const char *bytes, int size);
void libwebdb_memory_cache_item_free(libwebdb_memory_cache_item *item);
