// Category cache file: writing the entries in recency order and reading them back. The file is
// written to a temporary file beside the target and renamed into place, so a failed write (a
// full disk) never leaves a cut-off cache file behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache.h"
#include "file_buffer.h"
#include "qxlog.h"
#include "qxstring.h"
#include "qxtime.h"

namespace {

const unsigned char cache_file_marker[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Writes the header and the entry lines; false on the first failed write. The order is frozen.
bool cache_dump_entries(cache *c, FILE *out)
{
    if (fwrite(cache_file_marker, 1, sizeof cache_file_marker, out) != sizeof cache_file_marker)
        return false;
    if (fprintf(out, "%s\n", c->version) < 0)
        return false;
    time_t now = current_time.load(std::memory_order_relaxed);
    bool dump_mastered = (c->settings & CACHE_DUMP_MASTERED) != 0;
    bool dump_expired = (c->settings & CACHE_DUMP_EXPIRED) != 0;
    static thread_local char cats[MAX_CAT_CHAR_BUF];
    cache_order_walk walk(c, false);
    for (const cache_data *e = walk.next(); e != nullptr; e = walk.next()) {
        if ((e->flags & URLF_MASTER) != 0 && !dump_mastered)
            continue;
        const time_t expiry = cache_expiry(e);
        if (expiry < now && !dump_expired)
            continue;
        category_btoa(e->cat, cats, MAX_CAT_CHAR_BUF);
        if (fprintf(out, "%s %s %ld\n", e->url, cats, static_cast<long>(expiry)) < 0)
            return false;
    }
    return true;
}

// The expiry field as atoi reads it, without atoi's undefined overflow.
long cache_parse_expiry(const char *text)
{
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return value;
}

// Each loaded line went to the list head, so the list runs from the file's last line to its
// first; turning it round restores the writer's recency order.
void cache_load_v2_reverse_ll(void)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr)
        return;
    if (cache_shards_readlock(c, CACHE_ALL_SHARDS) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable lock on cache\n", "cache_load_v2_reverse_ll");
        return;
    }
    // Hits made while the file loaded belong to the order being turned round.
    if (cache_order_freeze(c) != 0) {
        cache_shards_readunlock(c, CACHE_ALL_SHARDS);
        qxlog_send(QXLOG_ERROR, "%s: failed to enable lock on cache\n", "cache_load_v2_reverse_ll");
        return;
    }
    // Fresh stamps, later than any taken so far, that run the other way: the order turns round,
    // and so does each shard's list. The lists are walked side by side, so that the next entries
    // of all of them are being fetched at once.
    uint64_t latest = c->clock.load(std::memory_order_relaxed);
    uint64_t earliest = latest;
    for (const cache_shard &sh : c->tree->shards)
        if (sh.list.tail != nullptr && sh.list.tail->node.stamp < earliest)
            earliest = sh.list.tail->node.stamp;
    uint64_t base = c->clock.fetch_add(latest - earliest + 1, std::memory_order_relaxed);
    cache_data *at[CACHE_SHARDS];
    for (size_t i = 0; i < CACHE_SHARDS; i++) {
        cache_list &l = c->tree->shards[i].list;
        at[i] = l.head;
        cache_data *head = l.head;
        l.head = l.tail;
        l.tail = head;
    }
    for (bool more = true; more;) {
        more = false;
        for (cache_data *&e : at) {
            if (e == nullptr)
                continue;
            cache_data *next = e->node.next;
            if (next != nullptr)
                __builtin_prefetch(next, 1);
            e->node.next = e->node.prev;
            e->node.prev = next;
            e->node.stamp = base + (latest - e->node.stamp);
            e = next;
            more = true;
        }
    }
    cache_order_thaw(c);
    cache_shards_readunlock(c, CACHE_ALL_SHARDS);
}

int cache_load_v2(file_buffer *fb)
{
    cat_t *work = category_new();
    if (work == nullptr) {
        qxlog_memory_error();
        return 1;
    }
    int lineno = 0;
    while (file_buffer_read_string(fb) == 0) {
        lineno++;
        char **fields = string_explode(fb->line, ' ');
        int count = 0;
        while (fields != nullptr && fields[count] != nullptr)
            count++;
        if (count != 3) {
            qxlog_send(QXLOG_ERROR, "%s: invalid entry in cache file at line %d\n", "cache_load_v2", lineno);
            free(fields);
            continue;
        }
        category_clear(work);
        category_atob(work, fields[1]);
        long expiry = cache_parse_expiry(fields[2]);
        long ttl = expiry - static_cast<long>(current_time.load(std::memory_order_relaxed));
        URL *url = url_init(fields[0], work, static_cast<int32_t>(ttl), 0, nullptr);
        if (url == nullptr)
            qxlog_send(QXLOG_ERROR, "%s: failed to allocate new url\n", "cache_load_v2");
        else if (cache_insert(url) != 0)
            qxlog_send(QXLOG_ERROR, "%s: failed to add url to cache\n", "cache_load_v2");
        url_free(url);
        free(fields);
    }
    category_free(work);
    cache_load_v2_reverse_ll();
    return 0;
}

}  // namespace

int cache_dump(void)
{
    cache_use use;
    if (use.get() == nullptr)
        return 1;
    return cache_dump_of(use.get());
}

int cache_dump_of(cache *c)
{
    if (c->file == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: unable to open file (%s)\n", "cache_dump", "");
        return 1;
    }
    // mkostemp creates the file exclusively (never through a planted link) and rename replaces
    // the directory entry itself.
    std::string tmp = std::string(c->file) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        qxlog_send(QXLOG_ERROR, "%s: unable to open file (%s)\n", "cache_dump", c->file);
        return 1;
    }
    fchmod(fd, 0644);
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        close(fd);
        unlink(tmp.c_str());
        qxlog_send(QXLOG_ERROR, "%s: unable to open file (%s)\n", "cache_dump", c->file);
        return 1;
    }
    if (cache_shards_readlock(c, CACHE_ALL_SHARDS) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: failed to enable read lock on cache\n", "cache_dump");
        fclose(out);
        unlink(tmp.c_str());
        return 1;
    }
    if (cache_order_freeze(c) != 0) {
        cache_shards_readunlock(c, CACHE_ALL_SHARDS);
        qxlog_send(QXLOG_ERROR, "%s: failed to enable mutex lock on cache\n", "cache_dump");
        fclose(out);
        unlink(tmp.c_str());
        return 1;
    }
    bool ok = cache_dump_entries(c, out);
    cache_order_thaw(c);
    cache_shards_readunlock(c, CACHE_ALL_SHARDS);
    if (ok && (fflush(out) != 0 || fsync(fileno(out)) != 0))
        ok = false;
    if (fclose(out) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), c->file) != 0)
        ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        qxlog_send(QXLOG_ERROR, "%s: failed to write to cache\n", "cache_dump");
        return 1;
    }
    return 0;
}

int cache_load(void)
{
    cache_use use;
    cache *c = use.get();
    if (c == nullptr)
        return 1;
    if (c->file == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: cache filename not set\n", "cache_load");
        return 1;
    }
    struct stat st;
    if (lstat(c->file, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        qxlog_send(QXLOG_ERROR, "%s: could not open file %s\n", "cache_load", c->file);
        return 1;
    }
    // The directory is writable by the daemon: a link planted there is not followed.
    if (!S_ISREG(st.st_mode)) {
        qxlog_send(QXLOG_ERROR, "%s: could not open file %s\n", "cache_load", c->file);
        return 1;
    }
    file_buffer *fb = file_buffer_open(c->file);
    if (fb == nullptr) {
        if (file_exists(c->file) != 0)
            return 0;
        qxlog_send(QXLOG_ERROR, "%s: could not open file %s\n", "cache_load", c->file);
        return 1;
    }
    int result = 1;
    if (file_buffer_read_string(fb) != 0 || strlen(fb->line) < sizeof cache_file_marker) {
        qxlog_send(QXLOG_ERROR, "%s: could not read cache version from file %s\n", "cache_load", c->file);
    } else if (memcmp(fb->line, cache_file_marker, sizeof cache_file_marker) != 0) {
        qxlog_send(QXLOG_ERROR, "%s: no cache version in file %s\n", "cache_load", c->file);
    } else {
        const char *version = fb->line + sizeof cache_file_marker;
        if (strcmp(version, CACHE_VERSION_STRING_201) == 0)
            qxlog_send(QXLOG_ERROR, "%s: ignore cache version %s\n", "cache_load", CACHE_VERSION_STRING_201);
        else if (strcmp(version, c->version) == 0)
            result = cache_load_v2(fb);
        else
            qxlog_send(QXLOG_ERROR, "%s: incorrect version of cache in file %s\n", "cache_load", c->file);
    }
    file_buffer_close(fb);
    return result;
}
