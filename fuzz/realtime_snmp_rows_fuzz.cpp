// Requests of the real-time report tables from bytes (table, column, index sub-identifiers of
// any width, OID length, GET or GETNEXT) against fixed tables: a GET answers only the row asked
// for, and every GETNEXT answer's OID is greater than the request's.
#include <stdint.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "qxlog.h"
#include "realtime_reporter_rows.h"

namespace {

struct Fixed {
    reqscnttbl_2d_type one{}, two{};
    grouped_topk_type grouped{};
    realtime_reporter_reqs_handler_type cats{}, gc{};
    grouptopdomain_handler_type gd{};
    Fixed()
    {
        reqscnttbl_2d_init(&one, 0);
        reqscnttbl_2d_init(&two, 1);
        const int32_t ids[] = {0, 3, 7, 12, 2147483647, -2147483647 - 1, -5, -1};
        for (int32_t id : ids) {
            reqscnttbl_2d_increment(&one, id, -1, id & 1);
            for (int32_t inner : {0, 2, -3, 2147483647})
                reqscnttbl_2d_increment(&two, id, inner, inner & 1);
        }
        grouped_topk_init(&grouped, 90);
        for (int32_t gid : {1, 4, 9, -2}) {
            for (int n = 0; n < 14; n++) {
                char host[16];
                snprintf(host, sizeof(host), "h%d", n);
                for (int k = 0; k <= n % 5; k++)
                    grouped_topk_increment_counter_p(&grouped, host, nullptr, "g", gid);
            }
        }
        realtime_reporter_rows_reqs_setup(&cats, REALTIME_REPORTER_CATS, &one);
        realtime_reporter_rows_reqs_setup(&gc, REALTIME_REPORTER_G_OR_C_CATS, &two);
        realtime_reporter_rows_groupdomains_setup(&gd, &grouped, REALTIME_REPORTER_MAX_RANKS);
    }
};

Fixed *fixed;

// a > b as OID suffixes (unsigned, element by element, a proper prefix first).
bool greater(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return a.size() > b.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    fixed = new Fixed;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fixed == nullptr)
        LLVMFuzzerInitialize(nullptr, nullptr);
    // Several requests per input, so that kept iterators and cursors carry over.
    while (size >= 3) {
        int table = data[0] % 3;
        int mode = (data[0] >> 2) & 1;
        unsigned column = data[1] % 8;
        size_t count = data[2] % 5;
        data += 3;
        size -= 3;
        std::vector<uint64_t> index;
        for (size_t i = 0; i < count && size > 0; i++) {
            // One length byte, then up to 8 bytes of the sub-identifier.
            size_t len = data[0] % 9;
            data++;
            size--;
            if (len > size)
                len = size;
            uint64_t v = 0;
            memcpy(&v, data, len);
            data += len;
            size -= len;
            index.push_back(v);
        }
        size_t oid_len = REALTIME_REPORTER_FULL_OID_LEN + index.size();
        int rc = 0;
        std::vector<uint64_t> row;
        if (table == 2) {
            grouped_topk_set_lock(&fixed->grouped, 1);
            rc = realtime_reporter_rows_groupdomains_find(&fixed->gd, column, index.data(), oid_len, mode);
            if (rc == REALTIME_REPORTER_ROWS_FOUND)
                row.assign(fixed->gd.current_entry.index, fixed->gd.current_entry.index + 2);
            grouped_topk_set_lock(&fixed->grouped, 0);
        } else {
            realtime_reporter_reqs_handler_type *h = table == 0 ? &fixed->cats : &fixed->gc;
            std::lock_guard<std::mutex> guard(*h->tbl->lock);
            rc = realtime_reporter_rows_reqs_find(h, column, index.data(), oid_len, mode);
            if (rc == REALTIME_REPORTER_ROWS_FOUND)
                row.assign(h->current_entry.index, h->current_entry.index + h->current_entry.index_len);
        }
        if (rc != REALTIME_REPORTER_ROWS_FOUND)
            continue;
        if (mode == REALTIME_REPORTER_ROWS_GETNEXT && !greater(row, index))
            abort();
        if (mode == REALTIME_REPORTER_ROWS_GET && row != index)
            abort();
    }
    return 0;
}
