// Row finding of the real-time report tables: exact rows for GET, the first row after the
// requested index (sub-identifiers compared unsigned at full width) for GETNEXT, walked from the
// kept iterator or group cursor so that a walk costs one step per row.
#include "realtime_reporter_rows.h"

#include <string.h>

namespace {

const unsigned kMaxColumn[] = {4, 6, 5};

bool realtime_reporter_rows_is_2d(const realtime_reporter_reqs_handler_type *h)
{
    return h->kind == REALTIME_REPORTER_G_OR_C_CATS;
}

size_t realtime_reporter_rows_index_len(size_t full_oid_len, size_t oid_len)
{
    return oid_len > full_oid_len ? oid_len - full_oid_len : 0;
}

bool realtime_reporter_rows_subid(uint64_t subid) { return subid <= 0xffffffffu; }

void realtime_reporter_rows_fill(realtime_reporter_reqs_handler_type *h)
{
    realtime_reporter_reqs_entry &e = h->current_entry;
    const char *name = nullptr;
    int32_t inner = -1;
    reqscnttbl_2d_get(h->iterator, &e.id, realtime_reporter_rows_is_2d(h) ? &inner : nullptr, &name, &e.name_len,
                      &e.access_count, &e.allowed_count, &e.denied_count);
    e.inner_id = inner;
    e.name = name != nullptr ? name : "";
    e.index[0] = static_cast<uint32_t>(e.id);
    e.index[1] = static_cast<uint32_t>(e.inner_id);
    e.index_len = realtime_reporter_rows_is_2d(h) ? 2 : 1;
}

// True when the kept iterator stands on exactly this index.
bool realtime_reporter_rows_kept_on(realtime_reporter_reqs_handler_type *h, const uint64_t *index, size_t len)
{
    if (h->iterator == nullptr || len != (realtime_reporter_rows_is_2d(h) ? 2u : 1u))
        return false;
    int32_t id = 0, inner = -1;
    reqscnttbl_2d_get(h->iterator, &id, realtime_reporter_rows_is_2d(h) ? &inner : nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
    return index[0] == static_cast<uint32_t>(id) && (len == 1 || index[1] == static_cast<uint32_t>(inner));
}

void realtime_reporter_rows_drop(realtime_reporter_reqs_handler_type *h)
{
    reqscnttbl_2d_iterator_free(h->iterator);
    h->iterator = nullptr;
}

void realtime_reporter_rows_group_fill(grouptopdomain_handler_type *h, grouped_topk_internal_type *group, uint32_t rank)
{
    realtime_reporter_snmp_groupdomains_entry &e = h->current_entry;
    e.gid = group->group_id;
    e.group = group->group_name;
    e.rank = rank;
    e.domain = grouped_topk_get_counter_len(h->topk, group, static_cast<int32_t>(rank - 1), &e.count, &e.domain_len);
    e.index[0] = static_cast<uint32_t>(e.gid);
    e.index[1] = rank;
    e.index_len = 2;
}

// From this group on (sub-identifier order), the first with a counter; it is kept.
grouped_topk_internal_type *realtime_reporter_rows_group_with_rows(grouptopdomain_handler_type *h,
                                                                   grouped_topk_internal_type *group)
{
    while (group != nullptr && topk_num_counters(&group->topk) == 0) {
        if (grouped_topk_get_next_oid(h->topk, &group) != 0)
            group = nullptr;
    }
    h->group_iterator = group;
    return group;
}

// The named group through the kept cursor when it is still current, else by id.
grouped_topk_internal_type *realtime_reporter_rows_group(grouptopdomain_handler_type *h, uint64_t subid)
{
    if (!realtime_reporter_rows_subid(subid))
        return nullptr;
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(subid));
    grouped_topk_internal_type *kept = h->group_iterator;
    if (kept != nullptr && grouped_topk_access(h->topk, kept, nullptr, nullptr) != nullptr && kept->group_id == id)
        return kept;
    h->group_iterator = grouped_topk_find(h->topk, id);
    return h->group_iterator;
}

}  // namespace

void realtime_reporter_rows_reqs_setup(realtime_reporter_reqs_handler_type *h, int kind, reqscnttbl_2d_type *tbl)
{
    memset(&h->current_entry, 0, sizeof(h->current_entry));
    h->current_entry.name = "";
    h->full_oid_len = REALTIME_REPORTER_FULL_OID_LEN;
    h->kind = kind;
    h->max_column = kMaxColumn[kind];
    h->tbl = tbl;
    h->iterator = nullptr;
}

void realtime_reporter_rows_groupdomains_setup(grouptopdomain_handler_type *h, grouped_topk_type *topk,
                                               uint32_t max_ranks)
{
    memset(&h->current_entry, 0, sizeof(h->current_entry));
    h->full_oid_len = REALTIME_REPORTER_FULL_OID_LEN;
    h->topk = topk;
    h->group_iterator = nullptr;
    h->max_ranks = max_ranks;
}

void realtime_reporter_rows_reqs_release(realtime_reporter_reqs_handler_type *h) { realtime_reporter_rows_drop(h); }

int realtime_reporter_rows_reqs_find(realtime_reporter_reqs_handler_type *h, unsigned column, const uint64_t *index,
                                     size_t oid_len, int mode)
{
    size_t len = realtime_reporter_rows_index_len(h->full_oid_len, oid_len);
    bool is_2d = realtime_reporter_rows_is_2d(h);
    if (column < 1 || column > h->max_column)
        return mode == REALTIME_REPORTER_ROWS_GET ? REALTIME_REPORTER_ROWS_NOSUCHOBJECT
                                                  : REALTIME_REPORTER_ROWS_ENDOFMIBVIEW;
    if (mode == REALTIME_REPORTER_ROWS_GET) {
        size_t levels = is_2d ? 2 : 1;
        if (len != levels || !realtime_reporter_rows_subid(index[0]) ||
            (is_2d && !realtime_reporter_rows_subid(index[1])))
            return REALTIME_REPORTER_ROWS_NOSUCHINSTANCE;
        if (!realtime_reporter_rows_kept_on(h, index, len)) {
            realtime_reporter_rows_drop(h);
            int32_t id = static_cast<int32_t>(static_cast<uint32_t>(index[0]));
            h->iterator = is_2d ? reqscnttbl_2d_find_2d(h->tbl, id, static_cast<int32_t>(static_cast<uint32_t>(index[1])))
                                : reqscnttbl_2d_find_1d(h->tbl, id);
        }
        if (h->iterator == nullptr)
            return REALTIME_REPORTER_ROWS_NOSUCHINSTANCE;
        realtime_reporter_rows_fill(h);
        return REALTIME_REPORTER_ROWS_FOUND;
    }
    if (len > 0 && realtime_reporter_rows_kept_on(h, index, len)) {
        h->iterator = reqscnttbl_2d_get_next_oid(h->iterator);
    } else {
        realtime_reporter_rows_drop(h);
        h->iterator = reqscnttbl_2d_find_next_oid(h->tbl, index, len);
    }
    if (h->iterator == nullptr)
        return REALTIME_REPORTER_ROWS_ENDOFMIBVIEW;
    realtime_reporter_rows_fill(h);
    return REALTIME_REPORTER_ROWS_FOUND;
}

int realtime_reporter_rows_groupdomains_find(grouptopdomain_handler_type *h, unsigned column, const uint64_t *index,
                                             size_t oid_len, int mode)
{
    size_t len = realtime_reporter_rows_index_len(h->full_oid_len, oid_len);
    if (column < 1 || column > 5)
        return mode == REALTIME_REPORTER_ROWS_GET ? REALTIME_REPORTER_ROWS_NOSUCHOBJECT
                                                  : REALTIME_REPORTER_ROWS_ENDOFMIBVIEW;
    if (mode == REALTIME_REPORTER_ROWS_GET) {
        if (len != 2 || !realtime_reporter_rows_subid(index[1]))
            return REALTIME_REPORTER_ROWS_NOSUCHINSTANCE;
        grouped_topk_internal_type *group = realtime_reporter_rows_group(h, index[0]);
        if (group == nullptr || index[1] < 1 || index[1] > topk_num_counters(&group->topk))
            return REALTIME_REPORTER_ROWS_NOSUCHINSTANCE;
        realtime_reporter_rows_group_fill(h, group, static_cast<uint32_t>(index[1]));
        return REALTIME_REPORTER_ROWS_FOUND;
    }
    grouped_topk_internal_type *group = nullptr;
    uint64_t rank = 1;
    if (len == 0) {
        group = grouped_topk_find_next_oid(h->topk, 0, 1);
    } else if (len == 1) {
        group = grouped_topk_find_next_oid(h->topk, index[0], 1);
    } else {
        group = realtime_reporter_rows_group(h, index[0]);
        // The highest sub-identifier has no next rank in its group (adding one would wrap to 0).
        rank = index[1] < UINT64_MAX ? index[1] + 1 : UINT64_MAX;
        if (group == nullptr) {
            group = grouped_topk_find_next_oid(h->topk, index[0], 0);
            rank = 1;
        }
    }
    if (group != nullptr) {
        uint64_t last = topk_num_counters(&group->topk);
        if (last > h->max_ranks)
            last = h->max_ranks;
        if (rank > last) {
            if (grouped_topk_get_next_oid(h->topk, &group) != 0)
                group = nullptr;
            rank = 1;
        }
    }
    group = realtime_reporter_rows_group_with_rows(h, group);
    if (group == nullptr)
        return REALTIME_REPORTER_ROWS_ENDOFMIBVIEW;
    realtime_reporter_rows_group_fill(h, group, static_cast<uint32_t>(rank));
    return REALTIME_REPORTER_ROWS_FOUND;
}
