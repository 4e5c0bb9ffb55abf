// Request-count tables: the outer map of ids with their names and, in two-level tables, the
// inner maps; iterators in signed order and in the order of SNMP sub-identifiers. Owns the
// entries and names.
#include "reqscnttbl_2d.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qxlog.h"

namespace {

// Sub-identifier order over a map with signed 32-bit keys: the non-negative keys ascending, then
// the negative ones ascending (their unsigned images are 2^31 and up).
template <class Map>
typename Map::iterator reqscnttbl_2d_oid_bound(Map &map, uint64_t subid, bool inclusive)
{
    if (subid > 0xffffffffu || (!inclusive && subid == 0xffffffffu))
        return map.end();
    uint64_t first = inclusive ? subid : subid + 1;
    int32_t key = static_cast<int32_t>(static_cast<uint32_t>(first));
    auto it = map.lower_bound(key);
    if (key >= 0) {
        if (it == map.end()) {
            it = map.begin();
            if (it != map.end() && it->first >= 0)
                it = map.end();
        }
        return it;
    }
    return it != map.end() && it->first < 0 ? it : map.end();
}

template <class Map>
typename Map::iterator reqscnttbl_2d_oid_next(Map &map, typename Map::iterator it)
{
    bool negative = it->first < 0;
    ++it;
    if (negative)
        return it != map.end() && it->first < 0 ? it : map.end();
    if (it == map.end()) {
        it = map.begin();
        if (it != map.end() && it->first >= 0)
            it = map.end();
    }
    return it;
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_iterator_new(reqscnttbl_2d_type *tbl, reqscnttbl_2d_outer_map::iterator outer)
{
    auto *it = new (std::nothrow) reqscnttbl_2d_iterator_type;
    if (it == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return nullptr;
    }
    it->tbl = tbl;
    it->iterator = outer;
    if (tbl->is_2d)
        it->inner_iterator = outer->second.inner.begin();
    return it;
}

// From this outer entry on (sub-identifier order), the first that has a row, at its first row in
// that order; null when there is none.
reqscnttbl_2d_iterator_type *reqscnttbl_2d_oid_from(reqscnttbl_2d_type *tbl, reqscnttbl_2d_outer_map::iterator outer)
{
    reqscnttbl_2d_outer_map &indices = *tbl->indices;
    if (tbl->is_2d) {
        while (outer != indices.end() && outer->second.inner.empty())
            outer = reqscnttbl_2d_oid_next(indices, outer);
    }
    if (outer == indices.end())
        return nullptr;
    reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_iterator_new(tbl, outer);
    if (it != nullptr && tbl->is_2d)
        it->inner_iterator = reqscnttbl_2d_oid_bound(outer->second.inner, 0, true);
    return it;
}

}  // namespace

int reqscnttbl_2d_init(reqscnttbl_2d_type *tbl, int is_2d)
{
    tbl->is_2d = is_2d ? 1 : 0;
    tbl->lock = new (std::nothrow) std::mutex;
    tbl->indices = new (std::nothrow) reqscnttbl_2d_outer_map;
    if (tbl->lock == nullptr || tbl->indices == nullptr) {
        delete tbl->lock;
        delete tbl->indices;
        tbl->lock = nullptr;
        tbl->indices = nullptr;
        return -1;
    }
    return 0;
}

void reqscnttbl_2d_destroy(reqscnttbl_2d_type *tbl)
{
    if (tbl->indices != nullptr) {
        for (auto &entry : *tbl->indices)
            free(entry.second.str);
        delete tbl->indices;
        tbl->indices = nullptr;
    }
    delete tbl->lock;
    tbl->lock = nullptr;
}

int reqscnttbl_2d_increment(reqscnttbl_2d_type *tbl, int32_t id, int32_t inner_id, int allowed)
{
    if (!tbl->is_2d && inner_id != -1)
        return -1;
    std::lock_guard<std::mutex> guard(*tbl->lock);
    reqscnttbl_2d_cnt_type *counters = nullptr;
    try {
        auto outer = tbl->indices->find(id);
        if (outer == tbl->indices->end()) {
            outer = tbl->indices->try_emplace(id).first;
            outer->second.index_id = id;
            outer->second.str = nullptr;
            outer->second.str_len = 0;
            outer->second.counters = {};
        }
        if (tbl->is_2d) {
            auto inner = outer->second.inner.find(inner_id);
            if (inner == outer->second.inner.end()) {
                inner = outer->second.inner.try_emplace(inner_id).first;
                inner->second.index_id = inner_id;
                inner->second.counters = {};
            }
            counters = &inner->second.counters;
        } else {
            counters = &outer->second.counters;
        }
    } catch (const std::bad_alloc &) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    counters->access_count++;
    if (allowed)
        counters->allowed_count++;
    else
        counters->denied_count++;
    return 0;
}

int reqscnttbl_2d_attach_string(reqscnttbl_2d_type *tbl, int32_t id, const char *name)
{
    if (name == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(*tbl->lock);
    auto outer = tbl->indices->find(id);
    if (outer == tbl->indices->end())
        return -1;
    reqscnttbl_2d_index_entry_type &entry = outer->second;
    size_t len = strlen(name);
    if (entry.str != nullptr && entry.str_len == len && memcmp(entry.str, name, len) == 0)
        return 0;
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    memcpy(copy, name, len + 1);
    free(entry.str);
    entry.str = copy;
    entry.str_len = len;
    return 0;
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_2d(reqscnttbl_2d_type *tbl, int32_t id, int32_t inner_id)
{
    if (!tbl->is_2d)
        return nullptr;
    auto outer = tbl->indices->find(id);
    if (outer == tbl->indices->end())
        return nullptr;
    auto inner = outer->second.inner.find(inner_id);
    if (inner == outer->second.inner.end())
        return nullptr;
    reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_iterator_new(tbl, outer);
    if (it != nullptr)
        it->inner_iterator = inner;
    return it;
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_1d(reqscnttbl_2d_type *tbl, int32_t id)
{
    auto outer = tbl->indices->find(id);
    if (outer == tbl->indices->end() || (tbl->is_2d && outer->second.inner.empty()))
        return nullptr;
    return reqscnttbl_2d_iterator_new(tbl, outer);
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_first(reqscnttbl_2d_type *tbl)
{
    auto outer = tbl->indices->begin();
    if (tbl->is_2d) {
        while (outer != tbl->indices->end() && outer->second.inner.empty())
            ++outer;
    }
    if (outer == tbl->indices->end())
        return nullptr;
    return reqscnttbl_2d_iterator_new(tbl, outer);
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_next(reqscnttbl_2d_iterator_type *it)
{
    if (it == nullptr)
        return nullptr;
    reqscnttbl_2d_type *tbl = it->tbl;
    if (tbl->is_2d) {
        if (++it->inner_iterator != it->iterator->second.inner.end())
            return it;
        do {
            ++it->iterator;
        } while (it->iterator != tbl->indices->end() && it->iterator->second.inner.empty());
        if (it->iterator != tbl->indices->end()) {
            it->inner_iterator = it->iterator->second.inner.begin();
            return it;
        }
    } else if (++it->iterator != tbl->indices->end()) {
        return it;
    }
    delete it;
    return nullptr;
}

int reqscnttbl_2d_get(reqscnttbl_2d_iterator_type *it, int32_t *id, int32_t *inner_id, const char **name,
                      size_t *name_len, uint64_t *access, uint64_t *allowed, uint64_t *denied)
{
    if (it == nullptr)
        return -1;
    if (inner_id != nullptr && !it->tbl->is_2d)
        return -1;
    const reqscnttbl_2d_index_entry_type &entry = it->iterator->second;
    const reqscnttbl_2d_cnt_type &counters = it->tbl->is_2d ? it->inner_iterator->second.counters : entry.counters;
    if (id != nullptr)
        *id = entry.index_id;
    if (inner_id != nullptr)
        *inner_id = it->inner_iterator->second.index_id;
    if (name != nullptr)
        *name = entry.str;
    if (name_len != nullptr)
        *name_len = entry.str != nullptr ? entry.str_len : 0;
    if (access != nullptr)
        *access = counters.access_count;
    if (allowed != nullptr)
        *allowed = counters.allowed_count;
    if (denied != nullptr)
        *denied = counters.denied_count;
    return 0;
}

void reqscnttbl_2d_iterator_free(reqscnttbl_2d_iterator_type *it) { delete it; }

// ---- Sub-identifier order ----

reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_first_oid(reqscnttbl_2d_type *tbl)
{
    return reqscnttbl_2d_oid_from(tbl, reqscnttbl_2d_oid_bound(*tbl->indices, 0, true));
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_get_next_oid(reqscnttbl_2d_iterator_type *it)
{
    if (it == nullptr)
        return nullptr;
    reqscnttbl_2d_type *tbl = it->tbl;
    if (tbl->is_2d) {
        reqscnttbl_2d_inner_map &inner = it->iterator->second.inner;
        it->inner_iterator = reqscnttbl_2d_oid_next(inner, it->inner_iterator);
        if (it->inner_iterator != inner.end())
            return it;
    }
    auto outer = reqscnttbl_2d_oid_next(*tbl->indices, it->iterator);
    delete it;
    return reqscnttbl_2d_oid_from(tbl, outer);
}

reqscnttbl_2d_iterator_type *reqscnttbl_2d_find_next_oid(reqscnttbl_2d_type *tbl, const uint64_t *subids, size_t len)
{
    reqscnttbl_2d_outer_map &indices = *tbl->indices;
    if (len == 0)
        return reqscnttbl_2d_get_first_oid(tbl);
    if (!tbl->is_2d || len == 1) {
        // (id) lies before every row (id, inner); a one-level row (id) is not after (id, ...).
        return reqscnttbl_2d_oid_from(tbl, reqscnttbl_2d_oid_bound(indices, subids[0], tbl->is_2d != 0));
    }
    auto outer = reqscnttbl_2d_oid_bound(indices, subids[0], true);
    if (outer == indices.end())
        return nullptr;
    if (static_cast<uint32_t>(outer->first) == subids[0]) {
        auto inner = reqscnttbl_2d_oid_bound(outer->second.inner, subids[1], false);
        if (inner != outer->second.inner.end()) {
            reqscnttbl_2d_iterator_type *it = reqscnttbl_2d_iterator_new(tbl, outer);
            if (it != nullptr)
                it->inner_iterator = inner;
            return it;
        }
        outer = reqscnttbl_2d_oid_next(indices, outer);
    }
    return reqscnttbl_2d_oid_from(tbl, outer);
}
