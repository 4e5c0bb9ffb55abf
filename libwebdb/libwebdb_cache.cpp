// Answer caches of the download client: the answer of one download as it arrives (in memory
// and in a unique temporary file), the per-API cache file it replaces once accepted, and the
// per-environment memory cache of accepted answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libwebdb.h"
#include "qxlog.h"

namespace {

bool libwebdb_cache_memory_on(const libwebdb_cache *cache)
{
    return cache->memcache_enabled && cache->env->memcache_enabled;
}

bool libwebdb_cache_disk_on(const libwebdb_cache *cache)
{
    return cache->diskcache_enabled && cache->env->diskcache_enabled;
}

char *libwebdb_cache_path(const char *dir, const char *name, const char *suffix)
{
    size_t len = strlen(dir) + 1 + strlen(name) + strlen(suffix) + 1;
    char *path = static_cast<char *>(malloc(len));
    if (!path)
        return nullptr;
    snprintf(path, len, "%s/%s%s", dir, name, suffix);
    return path;
}

// A fresh temporary file next to the cache file. mkostemp creates it exclusively, so a
// planted file or symbolic link of that name is never written through.
void libwebdb_cache_open_temp(libwebdb_cache *cache)
{
    if (!cache->temp_filename)
        return;
    size_t len = strlen(cache->temp_filename) + 8;
    char *path = static_cast<char *>(malloc(len));
    if (!path) {
        qxlog_memory_error();
        return;
    }
    snprintf(path, len, "%s.XXXXXX", cache->temp_filename);
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        free(path);
        return;
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(path);
        free(path);
        return;
    }
    cache->temp_fp = fp;
    cache->temp_path = path;
}

void libwebdb_cache_drop_temp(libwebdb_cache *cache)
{
    if (cache->temp_fp) {
        fclose(cache->temp_fp);
        cache->temp_fp = nullptr;
    }
    if (cache->temp_path) {
        unlink(cache->temp_path);
        free(cache->temp_path);
        cache->temp_path = nullptr;
    }
}

void libwebdb_cache_drop_memory(libwebdb_cache *cache)
{
    free(cache->memory);
    cache->memory = nullptr;
    cache->size = 0;
}

// Whole cache file into a new buffer with a 0 byte behind; never follows a symbolic link.
char *libwebdb_cache_read_file(const char *path, int *size)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= INT_MAX) {
        close(fd);
        return nullptr;
    }
    size_t want = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(malloc(want + 1));
    if (!buf) {
        qxlog_memory_error();
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != want) {
        free(buf);
        return nullptr;
    }
    buf[got] = 0;
    *size = static_cast<int>(got);
    return buf;
}

}  // namespace

libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled)
{
    // The name becomes part of two file names: one with a slash would leave the directory.
    if (!env || !name || !*name || strchr(name, '/'))
        return nullptr;
    libwebdb_cache *cache = static_cast<libwebdb_cache *>(calloc(1, sizeof(libwebdb_cache)));
    if (!cache) {
        qxlog_memory_error();
        return nullptr;
    }
    const char *dir = env->memcache_directory ? env->memcache_directory : LIBWEBDB_DEFAULT_CACHE_DIRECTORY;
    cache->env = env;
    cache->memcache_enabled = memcache_enabled;
    cache->diskcache_enabled = diskcache_enabled;
    cache->name = strdup(name);
    cache->cache_filename = libwebdb_cache_path(dir, name, ".cache");
    cache->temp_filename = libwebdb_cache_path(dir, name, ".temp");
    if (!cache->name || !cache->cache_filename || !cache->temp_filename) {
        qxlog_memory_error();
        libwebdb_cache_free(cache);
        return nullptr;
    }
    return cache;
}

int libwebdb_cache_append(libwebdb_cache *cache, const char *bytes, int count)
{
    if (!cache || count < 0)
        return -1;
    if (count == 0)
        return 0;
    if (cache->size > INT_MAX - 1 - count)
        return -1;
    if (!cache->temp_fp && !cache->memory && libwebdb_cache_disk_on(cache))
        libwebdb_cache_open_temp(cache);
    if (cache->temp_fp) {
        if (fwrite(bytes, 1, static_cast<size_t>(count), cache->temp_fp) != static_cast<size_t>(count))
            libwebdb_cache_drop_temp(cache);
    }
    char *grown = static_cast<char *>(realloc(cache->memory, static_cast<size_t>(cache->size) + count + 1));
    if (!grown) {
        qxlog_memory_error();
        return -1;
    }
    memcpy(grown + cache->size, bytes, static_cast<size_t>(count));
    cache->memory = grown;
    cache->size += count;
    cache->memory[cache->size] = 0;
    return 0;
}

int libwebdb_cache_serialize(libwebdb_cache *cache)
{
    if (!cache)
        return -1;
    if (libwebdb_cache_memory_on(cache) && cache->memory)
        libwebdb_memory_cache_insert(cache->env->pcache, cache->name, cache->memory, cache->size);
    if (!libwebdb_cache_disk_on(cache) || !cache->cache_filename || !cache->temp_fp)
        return 0;
    // The data must be on disk before the rename makes it the cache file.
    FILE *fp = cache->temp_fp;
    cache->temp_fp = nullptr;
    bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    ok = (fclose(fp) == 0) && ok;
    int rc = -1;
    if (ok)
        rc = rename(cache->temp_path, cache->cache_filename);
    if (rc != 0)
        unlink(cache->temp_path);
    free(cache->temp_path);
    cache->temp_path = nullptr;
    return rc;
}

int libwebdb_cache_deserialize(libwebdb_cache *cache)
{
    if (!cache)
        return 1;
    libwebdb_cache_drop_memory(cache);
    bool memory_on = libwebdb_cache_memory_on(cache);
    char *content = nullptr;
    int size = 0;
    if (memory_on && libwebdb_memory_cache_lookup(cache->env->pcache, cache->name, &content, &size) == 0) {
        char *copy = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
        if (!copy) {
            qxlog_memory_error();
            return 1;
        }
        memcpy(copy, content, static_cast<size_t>(size));
        copy[size] = 0;
        cache->memory = copy;
        cache->size = size;
        return 0;
    }
    if (!libwebdb_cache_disk_on(cache) || !cache->cache_filename)
        return 1;
    cache->memory = libwebdb_cache_read_file(cache->cache_filename, &size);
    if (!cache->memory)
        return 1;
    cache->size = size;
    if (memory_on)
        libwebdb_memory_cache_insert(cache->env->pcache, cache->name, cache->memory, cache->size);
    return 0;
}

void libwebdb_cache_empty(libwebdb_cache *cache)
{
    if (!cache)
        return;
    libwebdb_cache_drop_memory(cache);
    libwebdb_cache_drop_temp(cache);
}

void libwebdb_cache_free(libwebdb_cache *cache)
{
    if (!cache)
        return;
    libwebdb_cache_empty(cache);
    free(cache->cache_filename);
    free(cache->temp_filename);
    free(cache->name);
    free(cache);
}

libwebdb_memory_cache *libwebdb_memory_cache_init(void)
{
    libwebdb_memory_cache *mc = new (std::nothrow) libwebdb_memory_cache;
    if (!mc)
        qxlog_memory_error();
    return mc;
}

void libwebdb_memory_cache_free(libwebdb_memory_cache *mc)
{
    if (!mc)
        return;
    for (auto &entry : mc->tree)
        libwebdb_memory_cache_item_free(entry.second);
    delete mc;
}

int libwebdb_memory_cache_lookup(libwebdb_memory_cache *mc, const char *name, char **content, int *size)
{
    if (!mc || !name)
        return 1;
    auto it = mc->tree.find(std::string_view(name));
    if (it == mc->tree.end())
        return 1;
    if (content)
        *content = it->second->content;
    if (size)
        *size = it->second->size;
    return 0;
}

int libwebdb_memory_cache_insert(libwebdb_memory_cache *mc, const char *name, const char *bytes, int size)
{
    if (!mc || !name || size < 0)
        return 1;
    auto it = mc->tree.find(std::string_view(name));
    if (it != mc->tree.end()) {
        libwebdb_memory_cache_item_free(it->second);
        mc->tree.erase(it);
    }
    libwebdb_memory_cache_item *item = libwebdb_memory_cache_item_init(name, bytes, size);
    if (!item)
        return 1;
    try {
        mc->tree.emplace(std::string(name), item);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        libwebdb_memory_cache_item_free(item);
        return 1;
    }
    return 0;
}

libwebdb_memory_cache_item *libwebdb_memory_cache_item_init(const char *name, const char *bytes, int size)
{
    if (!name || size < 0)
        return nullptr;
    void *block = malloc(sizeof(libwebdb_memory_cache_item) + static_cast<size_t>(size) + 1);
    if (!block) {
        qxlog_memory_error();
        return nullptr;
    }
    auto *item = static_cast<libwebdb_memory_cache_item *>(block);
    item->content = static_cast<char *>(block) + sizeof(libwebdb_memory_cache_item);
    item->size = size;
    if (size > 0)
        memcpy(item->content, bytes, static_cast<size_t>(size));
    item->content[size] = 0;
    item->name = strdup(name);
    if (!item->name) {
        qxlog_memory_error();
        free(block);
        return nullptr;
    }
    return item;
}

void libwebdb_memory_cache_item_free(libwebdb_memory_cache_item *item)
{
    if (!item)
        return;
    free(item->name);
    free(item);
}
