// Download client objects: environments with the settings shared by a user's downloads,
// download objects for one API each, the request URL and body, and the two steps of a
// download (transfer, then delivery of the rows from the answer or from the cache).
#include "libwebdb.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxlog.h"
#include "urlstr.h"

namespace {

std::atomic<int> libwebdb_curl_initialised{0};

// Replaces *target with a copy of value (null clears it). false when the copy fails.
bool libwebdb_copy_text(char **target, const char *value)
{
    char *copy = nullptr;
    if (value) {
        copy = strdup(value);
        if (!copy) {
            qxlog_memory_error();
            return false;
        }
    }
    free(*target);
    *target = copy;
    return true;
}

// Appends value to an "&"-joined argument text. false when memory runs short.
bool libwebdb_append_argument(char **target, const char *value)
{
    if (!value)
        return true;
    size_t old = *target ? strlen(*target) : 0;
    size_t add = strlen(value);
    char *joined = static_cast<char *>(malloc(old + add + 2));
    if (!joined) {
        qxlog_memory_error();
        return false;
    }
    if (*target) {
        memcpy(joined, *target, old);
        joined[old++] = '&';
    }
    memcpy(joined + old, value, add);
    joined[old + add] = 0;
    free(*target);
    *target = joined;
    return true;
}

int libwebdb_env_apply(libwebdb_env *env, va_list ap)
{
    for (;;) {
        int option = va_arg(ap, int);
        switch (option) {
        case LIBWEBDB_ENV_MEMCACHE_ENABLED:
            env->memcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DISKCACHE_ENABLED:
            env->diskcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DISKCACHE_DIRECTORY:
            if (!libwebdb_copy_text(&env->memcache_directory, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_API_ARGUMENT:
            if (!libwebdb_append_argument(&env->api_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_API_POST_ARGUMENT:
            if (!libwebdb_append_argument(&env->api_post_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_ENABLED:
            env->download_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX:
            if (!libwebdb_copy_text(&env->url_prefix, va_arg(ap, const char *)))
                return 1;
            env->auth_clear_warned = 0;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX:
            if (!libwebdb_copy_text(&env->url_postfix, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_CANFAIL:
            env->download_canfail = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_IO_TIMEOUT:
            env->io_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_CONNECT_TIMEOUT:
            env->connect_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DOWNLOAD_FAILED:
            env->download_failed = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL:
            env->remember_download_fail = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_AUTH_CREDENTIALS: {
            const char *credentials = va_arg(ap, const char *);
            if (credentials && !libwebdb_copy_text(&env->auth_credentials, credentials))
                return 1;
            env->auth_clear_warned = 0;
            break;
        }
        default:
            // EOL, and any number past the last option, end the list.
            return 0;
        }
    }
}

int libwebdb_object_apply(libwebdb_object *obj, va_list ap)
{
    for (;;) {
        int option = va_arg(ap, int);
        switch (option) {
        case LIBWEBDB_OPTION_DOWNLOAD_ENABLED:
            obj->download_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_MEMCACHE_ENABLED:
            obj->cache->memcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_DISKCACHE_ENABLED:
            obj->cache->diskcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_FUNCTION:
            obj->load_callback = va_arg(ap, libwebdb_load_callback);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DATA:
            obj->load_callback_data = va_arg(ap, void *);
            break;
        case LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED:
            obj->load_callback_realtime = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED:
            obj->load_callback_delayed = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY:
            obj->load_callback_download_only = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_API_ARGUMENT:
            if (!libwebdb_append_argument(&obj->api_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_OPTION_API_POST_ARGUMENT:
            if (!libwebdb_append_argument(&obj->api_post_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_OPTION_EXIT_FD:
            obj->exit_fd = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_IO_TIMEOUT:
            obj->io_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CONNECT_TIMEOUT:
            obj->connect_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_QXUP2D_CALLBACK_FUNCTION:
            obj->load_qxup2d_callback = va_arg(ap, libwebdb_load_qxup2d_callback);
            break;
        case LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION:
            obj->load_counted_callback = va_arg(ap, libwebdb_load_counted_callback);
            break;
        default:
            return 0;
        }
    }
}

bool libwebdb_downloads_on(const libwebdb_object *obj)
{
    return obj->download_enabled && obj->env->download_enabled && !obj->env->download_failed;
}

// Joins texts into one new heap text; null entries are skipped.
char *libwebdb_concat(std::initializer_list<const char *> parts)
{
    size_t len = 1;
    for (const char *p : parts)
        len += p ? strlen(p) : 0;
    char *out = static_cast<char *>(malloc(len));
    if (!out)
        return nullptr;
    size_t pos = 0;
    for (const char *p : parts) {
        if (!p)
            continue;
        size_t n = strlen(p);
        memcpy(out + pos, p, n);
        pos += n;
    }
    out[pos] = 0;
    return out;
}

char *libwebdb_build_url(libwebdb_object *obj)
{
    libwebdb_env *env = obj->env;
    const char *prefix = env->url_prefix ? env->url_prefix : "";
    const char *sep = strchr(prefix, '?') ? "&" : "?";
    const char *env_sep = nullptr;
    if (env->api_arguments) {
        env_sep = sep;
        sep = "&";
    }
    return libwebdb_concat({prefix, obj->api, env->url_postfix, env_sep, env->api_arguments,
                            obj->api_arguments ? sep : nullptr, obj->api_arguments});
}

// Reads the configuration information of the cached answer into obj->configinfo without
// calling back and without recording errors: a broken cache just means none is sent.
void libwebdb_load_cached_configinfo(libwebdb_object *obj)
{
    libwebdb_set_configinfo(obj, nullptr);
    if (libwebdb_cache_deserialize(obj->cache) != 0)
        return;
    libwebdb_parser probe{};
    libwebdb_parser_init(&probe, nullptr, nullptr, nullptr, 0, 0, obj->cache, nullptr);
    if (libwebdb_parser_validate_firstline(&probe) != 0)
        return;
    // With no object the parser records nothing; the record lands in probe's own copy.
    libwebdb_object shadow;
    shadow.env = obj->env;
    probe.obj = &shadow;
    if (libwebdb_parser_callback(&probe) == 0 && shadow.configinfo) {
        obj->configinfo = shadow.configinfo;
        shadow.configinfo = nullptr;
    }
    free(shadow.error_message);
    free(shadow.configinfo);
    libwebdb_parser_release(&probe);
}

void libwebdb_warn_auth_in_clear(libwebdb_env *env)
{
    if (!libwebdb_env_auth_in_clear(env))
        return;
    if (env->auth_clear_warned.exchange(1))
        return;
    char *shown = libwebdb_url_strip_userinfo(env->url_prefix);
    qxlog_send(QXLOG_WARNING, "WEBDB: download credentials of %s are sent unencrypted over %s\n",
               env->name ? env->name : "", shown ? shown : "http://");
    free(shown);
}

}  // namespace

int libwebdb_global_init(int features)
{
    if ((features & LIBWEBDB_CURL_GLOBAL_INIT) && !libwebdb_curl_initialised.exchange(1))
        curl_global_init(CURL_GLOBAL_ALL);
    return 0;
}

int libwebdb_global_cleanup(void)
{
    if (libwebdb_curl_initialised.exchange(0))
        curl_global_cleanup();
    return 0;
}

libwebdb_env *libwebdb_env_init(const char *name, ...)
{
    libwebdb_env *env = new (std::nothrow) libwebdb_env;
    if (!env) {
        qxlog_memory_error();
        return nullptr;
    }
    if (!libwebdb_copy_text(&env->name, name ? name : "")) {
        libwebdb_env_free(env);
        return nullptr;
    }
    va_list ap;
    va_start(ap, name);
    int rc = libwebdb_env_apply(env, ap);
    va_end(ap);
    if (rc != 0) {
        libwebdb_env_free(env);
        return nullptr;
    }
    if (env->memcache_enabled) {
        env->pcache = libwebdb_memory_cache_init();
        if (!env->pcache) {
            libwebdb_env_free(env);
            return nullptr;
        }
    }
    return env;
}

int libwebdb_env_update(libwebdb_env *env, ...)
{
    if (!env)
        return 1;
    va_list ap;
    va_start(ap, env);
    int rc = libwebdb_env_apply(env, ap);
    va_end(ap);
    // Turning the memory cache on later must not leave it without a map to fill.
    if (rc == 0 && env->memcache_enabled && !env->pcache) {
        env->pcache = libwebdb_memory_cache_init();
        if (!env->pcache)
            rc = 1;
    }
    return rc;
}

void libwebdb_env_free(libwebdb_env *env)
{
    if (!env)
        return;
    libwebdb_memory_cache_free(env->pcache);
    free(env->memcache_directory);
    free(env->url_prefix);
    free(env->url_postfix);
    free(env->api_arguments);
    free(env->api_post_arguments);
    if (env->auth_credentials) {
        explicit_bzero(env->auth_credentials, strlen(env->auth_credentials));
        free(env->auth_credentials);
    }
    free(env->name);
    delete env;
}

char *libwebdb_env_get_urlprefix(libwebdb_env *env)
{
    if (!env || !env->url_prefix)
        return nullptr;
    char *copy = strdup(env->url_prefix);
    if (!copy)
        qxlog_memory_error();
    return copy;
}

int libwebdb_env_auth_in_clear(libwebdb_env *env)
{
    if (!env || !env->auth_credentials || !*env->auth_credentials || !env->url_prefix)
        return 0;
    return strncasecmp(env->url_prefix, "http://", 7) == 0 ? 1 : 0;
}

char *libwebdb_url_strip_userinfo(const char *url)
{
    if (!url)
        return nullptr;
    const char *scheme = strstr(url, "://");
    const char *authority = scheme ? scheme + 3 : url;
    size_t span = strcspn(authority, "/?#");
    const char *at = nullptr;
    for (const char *p = authority; p < authority + span; p++) {
        if (*p == '@')
            at = p;
    }
    char *out;
    if (!at) {
        out = strdup(url);
    } else {
        size_t head = static_cast<size_t>(authority - url);
        size_t tail = strlen(at + 1);
        out = static_cast<char *>(malloc(head + tail + 1));
        if (out) {
            memcpy(out, url, head);
            memcpy(out + head, at + 1, tail + 1);
        }
    }
    if (!out)
        qxlog_memory_error();
    return out;
}

libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...)
{
    if (!env || !api)
        return nullptr;
    libwebdb_object *obj = new (std::nothrow) libwebdb_object;
    if (!obj) {
        qxlog_memory_error();
        return nullptr;
    }
    obj->env = env;
    obj->api = strdup(api);
    if (!obj->api) {
        qxlog_memory_error();
        libwebdb_free(obj);
        return nullptr;
    }
    obj->cache = libwebdb_cache_init(env, api, 1, 1);
    if (!obj->cache) {
        libwebdb_free(obj);
        return nullptr;
    }
    va_list ap;
    va_start(ap, api);
    int rc = libwebdb_object_apply(obj, ap);
    va_end(ap);
    if (rc != 0) {
        libwebdb_free(obj);
        return nullptr;
    }
    return obj;
}

void libwebdb_free(libwebdb_object *obj)
{
    if (!obj)
        return;
    libwebdb_cache_free(obj->cache);
    libwebdb_parser_release(&obj->parser);
    free(obj->error_message);
    free(obj->api_message);
    free(obj->api);
    free(obj->api_arguments);
    free(obj->api_post_arguments);
    free(obj->configinfo);
    free(obj->url);
    delete obj;
}

const char *libwebdb_error(libwebdb_object *obj)
{
    if (!obj || !obj->error_message)
        return "No Error Set";
    return obj->error_message;
}

int libwebdb_has_error(libwebdb_object *obj)
{
    return obj && obj->error_message ? 1 : 0;
}

int libwebdb_callback_refused(libwebdb_object *obj)
{
    return obj && obj->callback_refused && !obj->transfer_failed ? 1 : 0;
}

void libwebdb_set_error(libwebdb_object *obj, const char *message)
{
    if (!obj || !message || obj->error_message)
        return;
    const char *where = obj->url;
    if (!where && obj->env)
        where = obj->env->url_prefix;
    char *shown = where ? libwebdb_url_strip_userinfo(where) : nullptr;
    // Without any URL the bare message still explains the failure.
    char *text = shown ? libwebdb_concat({message, " (", shown, ")"}) : nullptr;
    free(shown);
    if (!text)
        text = strdup(message);
    obj->error_message = text;
}

char *libwebdb_get_configinfo(libwebdb_object *obj)
{
    if (!obj)
        return nullptr;
    libwebdb_load_cached_configinfo(obj);
    if (!obj->configinfo)
        return nullptr;
    char *copy = strdup(obj->configinfo);
    if (!copy)
        qxlog_memory_error();
    return copy;
}

void libwebdb_set_configinfo(libwebdb_object *obj, char *configinfo)
{
    if (!obj) {
        free(configinfo);
        return;
    }
    free(obj->configinfo);
    obj->configinfo = configinfo;
}

libwebdb_source libwebdb_get_source(libwebdb_object *obj)
{
    return obj ? obj->source : LIBWEBDB_SOURCE_UNKNOWN;
}

int libwebdb_download_step1(libwebdb_object *obj)
{
    if (!obj)
        return 1;
    libwebdb_env *env = obj->env;
    if (!libwebdb_downloads_on(obj))
        return 1;
    obj->source = LIBWEBDB_SOURCE_DOWNLOAD;
    libwebdb_load_cached_configinfo(obj);

    free(obj->url);
    obj->url = libwebdb_build_url(obj);
    if (!obj->url) {
        qxlog_memory_error();
        libwebdb_set_error(obj, "Could not allocate URL for download");
        return 1;
    }
    char *encoded = nullptr;
    if (obj->configinfo) {
        encoded = urlencode(obj->configinfo);
        if (!encoded) {
            qxlog_memory_error();
            libwebdb_set_error(obj, "Could not allocate memory for API encoded configinfo");
            return 1;
        }
    }
    char *body = libwebdb_concat({"configinfo=", encoded, "&", env->api_post_arguments, "&",
                                  obj->api_post_arguments});
    free(encoded);
    if (!body) {
        qxlog_memory_error();
        libwebdb_set_error(obj, "Could not allocate postdata for download");
        return 1;
    }
    if (libwebdb_parser_init(&obj->parser, obj->load_callback, obj->load_qxup2d_callback, obj->load_callback_data,
                             obj->load_callback_realtime, obj->load_callback_delayed, obj->cache, obj) != 0) {
        free(body);
        return 1;
    }
    int io = obj->io_timeout >= 0 ? obj->io_timeout : env->io_timeout.load();
    int connect = obj->connect_timeout >= 0 ? obj->connect_timeout : env->connect_timeout.load();
    libwebdb_warn_auth_in_clear(env);
    int rc = libwebdb_download_curl(obj->url, body, &obj->parser, obj->exit_fd, io, connect, env->auth_credentials);
    free(body);
    return rc;
}

int libwebdb_download_callback(libwebdb_object *obj, int download_result)
{
    if (!obj)
        return 1;
    libwebdb_env *env = obj->env;
    if (libwebdb_downloads_on(obj)) {
        // A delayed download parses now; an unchanged or failed transfer has nothing to parse.
        if (obj->load_callback_delayed && download_result == 0) {
            if (libwebdb_parser_callback(&obj->parser) == 0 && libwebdb_parser_callback_completed(&obj->parser) == 0)
                libwebdb_cache_serialize(obj->cache);
            else
                download_result = 2;
        }
        if (download_result == 0)
            return 0;
    }
    // A refused row says nothing about the server: later downloads of the load still ask it.
    if (download_result == 2 && !obj->callback_refused) {
        obj->transfer_failed = 1;
        if (env->remember_download_fail)
            env->download_failed = 1;
    }
    if (download_result != 1 && !env->download_canfail)
        return 1;
    obj->source = LIBWEBDB_SOURCE_CACHE;
    if (obj->load_callback_download_only) {
        if (obj->download_enabled && env->download_enabled)
            return 0;
        libwebdb_set_error(obj, "Downloading was disabled and callbacks on download only was enabled.  "
                                "Invalid configuration!");
        return 1;
    }
    if (libwebdb_cache_deserialize(obj->cache) != 0) {
        libwebdb_set_error(obj, "Could not load configuration from cache");
        return 1;
    }
    libwebdb_parser_init(&obj->parser, obj->load_callback, obj->load_qxup2d_callback, obj->load_callback_data,
                         obj->load_callback_realtime, obj->load_callback_delayed, obj->cache, obj);
    if (libwebdb_parser_callback(&obj->parser) != 0)
        return 1;
    return libwebdb_parser_callback_completed(&obj->parser) != 0 ? 1 : 0;
}

int libwebdb_download(libwebdb_object *obj)
{
    int rc = libwebdb_download_step1(obj);
    if (obj && obj->load_callback_delayed)
        return rc;
    return libwebdb_download_callback(obj, rc);
}
