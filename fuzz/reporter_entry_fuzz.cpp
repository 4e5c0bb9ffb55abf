// Request-log entries built from bytes (category text, URL, group and client ids, status and the
// statistics flags) counted by the seven reporter rules into small counters: nothing reads or
// writes outside its memory, and every counted row keeps access = allowed + denied.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "category.h"
#include "lm5_reporter_nodes.h"
#include "logger_entry.h"
#include "qxlog.h"

namespace {

// The next NUL-free field of the input (up to a 0 byte), or none when the input has ended.
bool next_field(const uint8_t *&data, size_t &size, std::string *out)
{
    if (size == 0)
        return false;
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t len = end != nullptr ? static_cast<size_t>(end - data) : size;
    out->assign(reinterpret_cast<const char *>(data), len);
    size_t used = end != nullptr ? len + 1 : len;
    data += used;
    size -= used;
    return true;
}

bool rows_add_up(reqscnttbl_2d_type *t)
{
    std::lock_guard<std::mutex> guard(*t->lock);
    for (reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_get_first(t); it != nullptr; it = reqscnttbl_2d_get_next(it)) {
        uint64_t access = 0, allowed = 0, denied = 0;
        reqscnttbl_2d_get(it, nullptr, nullptr, nullptr, nullptr, &access, &allowed, &denied);
        if (access != allowed + denied)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 13)
        return 0;
    logger_entry *e = logger_logger_entry_new();
    if (e == nullptr)
        return 0;
    uint8_t flags = data[0];
    int32_t gid = 0;
    int64_t clientid = 0;
    memcpy(&gid, data + 1, sizeof(gid));
    memcpy(&clientid, data + 5, sizeof(clientid));
    data += 13;
    size -= 13;
    e->status = flags & 1;
    e->group_enable_ext_stats = (flags >> 1) & 1;
    e->client_enable_ext_stats = (flags >> 2) & 1;
    e->gid = gid;
    e->clientid = clientid;
    std::string catstr, url, group, user;
    if (next_field(data, size, &catstr) && !(flags & 8))
        e->catstr = strdup(catstr.c_str());
    if (next_field(data, size, &url))
        e->url = strdup(url.c_str());
    if (next_field(data, size, &group) && !(flags & 16)) {
        free(e->group);
        e->group = strdup(group.c_str());
    }
    if (next_field(data, size, &user)) {
        free(e->user);
        e->user = strdup(user.c_str());
    }
    if (flags & 32) {
        // A category set of its own instead of the text: the remaining bytes as numbers.
        e->cats = category_new();
        for (; size >= 4; data += 4, size -= 4) {
            uint32_t n = 0;
            memcpy(&n, data, sizeof(n));
            category_add_number(e->cats, n);
        }
    }

    reqscnttbl_2d_type tables[5];
    const int is_2d[5] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; i++)
        reqscnttbl_2d_init(&tables[i], is_2d[i]);
    topk_type top;
    topk_init(&top, 2);
    grouped_topk_type grouped;
    grouped_topk_init(&grouped, 2);
    // Twice, so that names are replaced and counts rise.
    for (int pass = 0; pass < 2; pass++) {
        qxd_lm5_reporter_nodes_count_cats(&tables[0], e);
        qxd_lm5_reporter_nodes_count_groupcats(&tables[1], e);
        qxd_lm5_reporter_nodes_count_groupreqs(&tables[2], e);
        qxd_lm5_reporter_nodes_count_clientcats(&tables[3], e);
        qxd_lm5_reporter_nodes_count_clientreqs(&tables[4], e);
        qxd_lm5_reporter_nodes_count_topdomains(&top, e);
        qxd_lm5_reporter_nodes_count_grouptopdomains(&grouped, e);
    }
    for (auto &t : tables) {
        if (!rows_add_up(&t))
            abort();
        reqscnttbl_2d_destroy(&t);
    }
    topk_destroy(&top);
    grouped_topk_destroy(&grouped);
    logger_logger_entry_free(e);
    return 0;
}
