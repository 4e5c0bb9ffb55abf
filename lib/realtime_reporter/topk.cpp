// Top-k counters: the counter set with its lowering offset, its count-ordered list and read
// cursor, and the grouped sets keyed by group id. Owns the counters' blocks and the group records.
#include "topk.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qxlog.h"

namespace {

// Estimates the most frequent strings of a stream with a fixed number of counters. A hash map
// finds a string's counter, and a list keeps the counters from the lowest count at the head to the
// highest at the tail, with runs of equal counts that can be stepped over at once. When the set is
// full, a new string lowers all effective counts by one through a shared offset, until the head
// stands at zero and gives up its place. Counting resets the read cursor, so readers hold the lock
// for a whole walk. Grouped sets map an id to such a set, behind their own lock and cursor.
void *topk_default_realloc(void *block, size_t size) { return realloc(block, size); }

// The string's bytes follow the record in the same allocation, so one free releases both, and
// moving the block moves the string.
char *topk_counter_str(topk_counter_type *c) { return reinterpret_cast<char *>(c + 1); }

// The extra byte is for the closing NUL.
size_t topk_counter_block_size(size_t len) { return sizeof(topk_counter_type) + len + 1; }

// Stored count that gives an effective count of 1.
uint64_t topk_entry_count(int64_t offset) { return 1u + static_cast<uint64_t>(-offset); }

// Does not touch the runs: topk_run_leave must come first, since it reads the neighbour links that
// are cleared here.
void topk_list_unlink(topk_sorted_list_type *list, topk_counter_type *c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        list->head = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        list->tail = c->prev;
    c->next = c->prev = nullptr;
    list->count--;
}

void topk_list_push_head(topk_sorted_list_type *list, topk_counter_type *c)
{
    c->prev = nullptr;
    c->next = list->head;
    if (list->head != nullptr)
        list->head->prev = c;
    else
        list->tail = c;
    list->head = c;
    list->count++;
}

// Takes a run from the free list without a null check. That holds because a run has at least one
// counter and topk_init provides one run more than there can be counters.
topk_run_type *topk_run_new(topk_sorted_list_type *list, uint64_t count, topk_counter_type *c)
{
    topk_run_type *run = list->free_runs;
    list->free_runs = run->next_free;
    run->count = count;
    run->lo = run->hi = c;
    c->run = run;
    return run;
}

// The counter leaves its run (before it leaves its place in the list).
void topk_run_leave(topk_sorted_list_type *list, topk_counter_type *c)
{
    topk_run_type *run = c->run;
    c->run = nullptr;
    if (run == nullptr)
        return;
    // A sole member gives the run back to the free list. At either end the run shrinks by one
    // through the neighbour link; a counter in the middle leaves lo and hi as they are.
    if (run->lo == c && run->hi == c) {
        run->next_free = list->free_runs;
        list->free_runs = run;
    } else if (run->lo == c) {
        run->lo = c->next;
    } else if (run->hi == c) {
        run->hi = c->prev;
    }
}

void topk_list_insert_after(topk_sorted_list_type *list, topk_counter_type *after, topk_counter_type *c)
{
    c->prev = after;
    c->next = after->next;
    if (after->next != nullptr)
        after->next->prev = c;
    else
        list->tail = c;
    after->next = c;
    list->count++;
}

// The counter, placed just before the first counter of an equal or higher count, joins that
// run when it is of its count.
void topk_run_join(topk_sorted_list_type *list, topk_counter_type *c)
{
    // Only the next counter can share the count, because those before are strictly lower. Joining
    // at the low end keeps the run contiguous.
    topk_run_type *next = c->next != nullptr ? c->next->run : nullptr;
    if (next != nullptr && next->count == c->counter) {
        next->lo = c;
        c->run = next;
    } else {
        topk_run_new(list, c->counter, c);
    }
}

// Repositions a counter whose stored count has just risen by one: past every counter of a
// strictly lower count (the rest of its old run), just before the first of an equal or higher
// count; among equal counts the one that reached the count first stays nearer the tail.
void topk_list_reorder(topk_sorted_list_type *list, topk_counter_type *c)
{
    // Read before the counter leaves: its run still stands for the old count, and hi is the last
    // counter to pass. With A2 B2 C2 D3 from the head, A rising to 3 moves behind C and joins D's
    // run: B2 C2 A3 D3. When the counter is itself hi, its place is already right and only its run
    // changes.
    topk_counter_type *after = c->run->hi;
    topk_run_leave(list, c);
    if (after != c) {
        topk_list_unlink(list, c);
        topk_list_insert_after(list, after, c);
    }
    topk_run_join(list, c);
}

// Places a new counter (in no run, not in the list): past every counter of a strictly lower
// count, from the head.
void topk_list_place_new(topk_sorted_list_type *list, topk_counter_type *c)
{
    topk_counter_type *after = nullptr;
    // Steps from run to run, so the cost grows with the number of distinct lower counts and not
    // with the number of counters.
    for (topk_counter_type *p = list->head; p != nullptr && p->counter < c->counter; p = p->run->hi->next)
        after = p->run->hi;
    if (after == nullptr)
        topk_list_push_head(list, c);
    else
        topk_list_insert_after(list, after, c);
    topk_run_join(list, c);
}

// The block's string set to key, and the block entered into the hash map: false (block
// untouched by the map) when the map cannot grow.
bool topk_hash_add(topk_sorted_list_type *list, topk_counter_type *c, const char *start, size_t len, uint64_t hash)
{
    char *str = topk_counter_str(c);
    if (len > 0)
        memcpy(str, start, len);
    str[len] = '\0';
    // The map key built below is a view of these bytes, so the block must neither move nor be
    // freed while its entry is in the map.
    c->mystring.start = str;
    c->mystring.end = str + len;
    try {
        c->hash = hash;
        return list->hash->emplace(topk_hash_key{std::string_view(str, len), hash}, c).second;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Position 0 is the tail, the highest count. The cursor stays where the last read left it, so
// reading positions 0, 1, 2 in turn costs one step each.
topk_counter_type *topk_list_get_counter(topk_sorted_list_type *list, size_t pos)
{
    if (pos >= list->count)
        return nullptr;
    if (list->iterator == nullptr) {
        list->iterator = list->tail;
        list->iterator_pos = 0;
    }
    while (list->iterator_pos < pos) {
        list->iterator = list->iterator->prev;
        list->iterator_pos++;
    }
    while (list->iterator_pos > pos) {
        list->iterator = list->iterator->next;
        list->iterator_pos--;
    }
    return list->iterator;
}

// Counts one occurrence; the caller holds the set's lock. Returns 0 also when the string gets no
// counter and only the offset moves, and -1 when memory runs out.
int topk_count_locked(topk_type *topk, const char *start, size_t len)
{
    topk_sorted_list_type *list = &topk->counters;
    // The list may change below, and the counter under the cursor may be freed; the next read
    // starts again from the tail.
    list->iterator = nullptr;
    uint64_t hash = topk_mystring_hash(start, start + len);
    auto found = list->hash->find(topk_hash_key{std::string_view(start, len), hash});
    if (found != list->hash->end()) {
        // The reorder relies on a rise of exactly one: no other count can lie between the old run
        // and the new place.
        found->second->counter++;
        topk_list_reorder(list, found->second);
        return 0;
    }
    if (list->count < list->max_len) {
        auto *c = static_cast<topk_counter_type *>(topk_block_realloc(nullptr, topk_counter_block_size(len)));
        if (c == nullptr) {
            qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
            return -1;
        }
        if (!topk_hash_add(list, c, start, len, hash)) {
            free(c);
            qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
            return -1;
        }
        c->counter = topk_entry_count(list->offset);
        c->run = nullptr;
        topk_list_place_new(list, c);
        return 0;
    }
    topk_counter_type *head = list->head;
    // An effective count is the stored count plus the offset, so the head is at zero when its
    // stored count equals -offset. Capacity 2 with a=3, b=1 and offset 0: a first c only moves the
    // offset to -1; a second c finds b at 1 + (-1) = 0 and replaces it.
    if (head == nullptr || head->counter != static_cast<uint64_t>(-list->offset)) {
        list->offset--;
        return 0;
    }
    // The head leaves its run, the list and the map before its block is reused: the run needs the
    // list links, and the map key views the old string.
    topk_run_leave(list, head);
    topk_list_unlink(list, head);
    // The map's node is reused for the new string: an eviction allocates nothing but the resize.
    auto node = list->hash->extract(
        topk_hash_key{std::string_view(head->mystring.start, head->mystring.end - head->mystring.start), head->hash});
    // The block may move, which is harmless only because nothing points at it any more.
    auto *c = static_cast<topk_counter_type *>(topk_block_realloc(head, topk_counter_block_size(len)));
    if (c == nullptr) {
        // A failed realloc leaves the old block allocated, and the list no longer reaches it. The
        // set is now one counter short, so a later new string takes the allocation path above.
        free(head);
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    char *str = topk_counter_str(c);
    if (len > 0)
        memcpy(str, start, len);
    str[len] = '\0';
    c->mystring.start = str;
    c->mystring.end = str + len;
    c->hash = hash;
    bool added = false;
    try {
        if (!node.empty()) {
            // Extracting the node allows its key to be changed; it must view the new bytes and
            // carry the new hash before the insert.
            node.key() = topk_hash_key{std::string_view(str, len), hash};
            node.mapped() = c;
            added = list->hash->insert(std::move(node)).inserted;
        } else {
            added = list->hash->emplace(topk_hash_key{std::string_view(str, len), hash}, c).second;
        }
    } catch (const std::bad_alloc &) {
        added = false;
    }
    if (!added) {
        free(c);
        qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
        return -1;
    }
    // Enters with an effective count of 1: at offset -1 the stored count is 2. It goes in front of
    // others with that count, so among equals the newest is the first to be evicted.
    c->counter = topk_entry_count(list->offset);
    c->run = nullptr;
    topk_list_place_new(list, c);
    return 0;
}

}  // namespace

// A replacement must behave like realloc: its blocks are released with free, and a failed resize
// must leave the old block in place.
void *(*topk_block_realloc)(void *block, size_t size) = topk_default_realloc;

// Arithmetic wraps at 64 bits. Bytes are widened as signed values whatever the platform's char is,
// so 0xff adds -1. An empty string gives 1, a null start 0, and "a" gives 1000000001 + 97 =
// 1000000098.
uint64_t topk_mystring_hash(const char *start, const char *end)
{
    if (start == nullptr)
        return 0;
    uint64_t hash = 1;
    for (const char *p = start; p < end; p++)
        hash = hash * 1000000001u + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*p)));
    return hash;
}

// A capacity of zero or less becomes 1. On failure it releases what it allocated, so the caller
// has nothing to destroy.
int topk_init(topk_type *topk, int32_t capacity)
{
    topk->skip_factor = 0;
    topk->counter = 0;
    topk->lock = new (std::nothrow) std::mutex;
    if (topk->lock == nullptr)
        return -1;
    topk_sorted_list_type *list = &topk->counters;
    list->head = list->tail = nullptr;
    list->count = 0;
    list->max_len = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    list->offset = 0;
    list->iterator = nullptr;
    list->iterator_pos = 0;
    list->hash = new (std::nothrow) topk_hash_map;
    // Every counter may have a count of its own, so there can be as many runs as counters; one is
    // spare.
    list->runs = new (std::nothrow) topk_run_type[list->max_len + 1];
    if (list->hash == nullptr || list->runs == nullptr) {
        delete list->hash;
        delete[] list->runs;
        list->hash = nullptr;
        list->runs = nullptr;
        delete topk->lock;
        topk->lock = nullptr;
        return -1;
    }
    list->free_runs = nullptr;
    for (size_t i = 0; i <= list->max_len; i++) {
        list->runs[i].next_free = list->free_runs;
        list->free_runs = &list->runs[i];
    }
    try {
        list->hash->reserve(2 * list->max_len);
    } catch (const std::bad_alloc &) {
        // A smaller map still works; it grows as counters come.
    }
    return 0;
}

// Nobody may hold or wait for the lock at this point, since the mutex itself is deleted.
void topk_destroy(topk_type *topk)
{
    topk_sorted_list_type *list = &topk->counters;
    for (topk_counter_type *c = list->head; c != nullptr;) {
        topk_counter_type *next = c->next;
        free(c);
        c = next;
    }
    list->head = list->tail = list->iterator = nullptr;
    list->count = 0;
    delete list->hash;
    list->hash = nullptr;
    delete[] list->runs;
    list->runs = nullptr;
    list->free_runs = nullptr;
    delete topk->lock;
    topk->lock = nullptr;
}

// The range ends before end, or at the NUL when end is null. A null start is refused before
// anything is counted.
int topk_increment_counter_p(topk_type *topk, const char *start, const char *end)
{
    if (start == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(*topk->lock);
    topk->counter++;
    // With a skip factor of 9 only calls 10, 20, 30 and so on reach the counters, while
    // topk->counter still counts each one.
    if (topk->skip_factor != 0 && topk->counter % (static_cast<int64_t>(topk->skip_factor) + 1) != 0)
        return 0;
    size_t len = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
    return topk_count_locked(topk, start, len);
}

// The mutex is not recursive: a thread that holds it here must not call topk_increment_counter_p
// on the same set.
void topk_set_lock(topk_type *topk, int flag)
{
    if (flag)
        topk->lock->lock();
    else
        topk->lock->unlock();
}

size_t topk_num_counters(topk_type *topk) { return topk->counters.count; }

// Takes no lock. The returned string lies inside the counter's block, so it must be used or copied
// before the lock is released.
const char *topk_get_counter_len(topk_type *topk, size_t pos, uint64_t *count, size_t *len)
{
    topk_counter_type *c = topk_list_get_counter(&topk->counters, pos);
    if (c == nullptr)
        return nullptr;
    // This is the stored count; adding topk_offset gives the effective one.
    if (count != nullptr)
        *count = c->counter;
    if (len != nullptr)
        *len = static_cast<size_t>(c->mystring.end - c->mystring.start);
    return c->mystring.start;
}

const char *topk_get_counter(topk_type *topk, size_t pos, uint64_t *count)
{
    return topk_get_counter_len(topk, pos, count, nullptr);
}

int64_t topk_offset(topk_type *topk) { return topk->counters.offset; }

// Shifts the effective counts all by the same amount, so the list order and the runs stay as they
// are. Takes no lock.
void topk_set_offset(topk_type *topk, int64_t offset) { topk->counters.offset = offset; }

// ---- Grouped sets ----

namespace {

void grouped_topk_free_group(grouped_topk_internal_type *group)
{
    topk_destroy(&group->topk);
    free(group->group_name);
    delete group;
}

// Every lookup passes through here and replaces the set's one cursor. The accessors refuse any
// other pointer, so a new lookup ends an earlier walk.
grouped_topk_internal_type *grouped_topk_cursor(grouped_topk_type *grouped,
                                                std::map<int32_t, grouped_topk_internal_type *>::iterator it)
{
    grouped->iterator = it == grouped->groups->end() ? nullptr : it->second;
    return grouped->iterator;
}

// The first group at or after the sub-identifier in sub-identifier order.
std::map<int32_t, grouped_topk_internal_type *>::iterator grouped_topk_oid_bound(grouped_topk_type *grouped,
                                                                                uint64_t subid, bool inclusive)
{
    auto &groups = *grouped->groups;
    // Nothing follows the highest 32-bit sub-identifier. Without this test, 4294967295 plus one
    // would be cut to 0 and the walk would start over.
    if (subid > 0xffffffffu || (!inclusive && subid == 0xffffffffu))
        return groups.end();
    uint64_t first = inclusive ? subid : subid + 1;
    int32_t key = static_cast<int32_t>(static_cast<uint32_t>(first));
    auto it = groups.lower_bound(key);
    // The map sorts signed, so the negative ids that come last in this order stand at its
    // beginning. With groups -5 and 3, the search after 3 finds no id from 4 up and goes on to -5.
    if (key >= 0) {
        if (it == groups.end()) {
            it = groups.begin();
            if (it != groups.end() && it->first >= 0)
                it = groups.end();
        }
        return it;
    }
    // Among the negative ids, reaching a non-negative one means the end. After -5, sub-identifier
    // 4294967291, the key is -4 and lower_bound gives 3, which was already served.
    return it != groups.end() && it->first < 0 ? it : groups.end();
}

}  // namespace

int grouped_topk_init(grouped_topk_type *grouped, int32_t capacity)
{
    grouped->lock = new (std::nothrow) std::mutex;
    if (grouped->lock == nullptr)
        return -1;
    grouped->groups = new (std::nothrow) std::map<int32_t, grouped_topk_internal_type *>;
    if (grouped->groups == nullptr) {
        delete grouped->lock;
        grouped->lock = nullptr;
        return -1;
    }
    grouped->max_counters = capacity > 0 ? static_cast<size_t>(capacity) : 1;
    grouped->iterator = nullptr;
    return 0;
}

void grouped_topk_destroy(grouped_topk_type *grouped)
{
    if (grouped->groups != nullptr) {
        for (auto &entry : *grouped->groups)
            grouped_topk_free_group(entry.second);
        delete grouped->groups;
        grouped->groups = nullptr;
    }
    grouped->iterator = nullptr;
    delete grouped->lock;
    grouped->lock = nullptr;
}

// Finds or creates the group, brings its name up to date and counts the string in its set. The
// grouped lock is held throughout and the set's own lock is taken inside it, so the two must not
// be taken in the opposite order.
int grouped_topk_increment_counter_p(grouped_topk_type *grouped, const char *start, const char *end,
                                     const char *group_name, int32_t group_id)
{
    if (group_name == nullptr)
        return -1;
    size_t name_len = strlen(group_name);
    std::lock_guard<std::mutex> guard(*grouped->lock);
    auto it = grouped->groups->find(group_id);
    if (it == grouped->groups->end()) {
        auto *group = new (std::nothrow) grouped_topk_internal_type;
        char *name = static_cast<char *>(malloc(name_len + 1));
        if (group == nullptr || name == nullptr ||
            topk_init(&group->topk, static_cast<int32_t>(grouped->max_counters)) != 0) {
            // Only the bare record is deleted: topk_init either did not run or has already
            // released its own allocations.
            delete group;
            free(name);
            qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
            return -1;
        }
        memcpy(name, group_name, name_len + 1);
        group->group_id = group_id;
        group->group_name = name;
        try {
            it = grouped->groups->emplace(group_id, group).first;
        } catch (const std::bad_alloc &) {
            // The set and the name now belong to the group, so the full release is needed.
            grouped_topk_free_group(group);
            qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
            return -1;
        }
        // Lets grouped_topk_get_next step on without a search; map iterators stay valid while
        // other groups are added.
        group->node = it;
        grouped->iterator = nullptr;
    } else if (strcmp(it->second->group_name, group_name) != 0) {
        char *name = static_cast<char *>(malloc(name_len + 1));
        if (name == nullptr) {
            // Without memory for the new name the whole group goes, counters included. The cursor
            // is cleared with it, as it may point at the freed record.
            grouped_topk_free_group(it->second);
            grouped->groups->erase(it);
            grouped->iterator = nullptr;
            qxlog_send(QXLOG_ERROR, "%s:%d memory allocation failed\n", __FILE__, __LINE__);
            return -1;
        }
        memcpy(name, group_name, name_len + 1);
        free(it->second->group_name);
        it->second->group_name = name;
    }
    return topk_increment_counter_p(&it->second->topk, start, end);
}

void grouped_topk_set_lock(grouped_topk_type *grouped, int flag)
{
    if (flag)
        grouped->lock->lock();
    else
        grouped->lock->unlock();
}

size_t grouped_topk_num_groups(grouped_topk_type *grouped) { return grouped->groups->size(); }

grouped_topk_internal_type *grouped_topk_find(grouped_topk_type *grouped, int32_t group_id)
{
    return grouped_topk_cursor(grouped, grouped->groups->find(group_id));
}

grouped_topk_internal_type *grouped_topk_get_first(grouped_topk_type *grouped)
{
    return grouped_topk_cursor(grouped, grouped->groups->begin());
}

// At the end it returns 0 with a null cursor; -1 means the pointer passed in is not the set's
// current cursor.
int grouped_topk_get_next(grouped_topk_type *grouped, grouped_topk_internal_type **cursor)
{
    if (cursor == nullptr || *cursor == nullptr || *cursor != grouped->iterator)
        return -1;
    auto it = (*cursor)->node;
    *cursor = grouped_topk_cursor(grouped, ++it);
    return 0;
}

grouped_topk_internal_type *grouped_topk_find_next_oid(grouped_topk_type *grouped, uint64_t subid, int inclusive)
{
    return grouped_topk_cursor(grouped, grouped_topk_oid_bound(grouped, subid, inclusive != 0));
}

int grouped_topk_get_next_oid(grouped_topk_type *grouped, grouped_topk_internal_type **cursor)
{
    // The id below is cast to 32 bits unsigned before it is widened: -5 must become 4294967291,
    // whereas sign extension to 64 bits would exceed the range and end the walk.
    if (cursor == nullptr || *cursor == nullptr || *cursor != grouped->iterator)
        return -1;
    *cursor = grouped_topk_find_next_oid(grouped, static_cast<uint32_t>((*cursor)->group_id), 0);
    return 0;
}

// The group's name doubles as the success result; null means a stale or null cursor, and the
// outputs are then left unset.
const char *grouped_topk_access(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t *group_id,
                                size_t *num_counters)
{
    if (cursor == nullptr || cursor != grouped->iterator)
        return nullptr;
    if (group_id != nullptr)
        *group_id = cursor->group_id;
    if (num_counters != nullptr)
        *num_counters = topk_num_counters(&cursor->topk);
    return cursor->group_name;
}

const char *grouped_topk_get_counter_len(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t pos,
                                         uint64_t *count, size_t *len)
{
    if (cursor == nullptr || cursor != grouped->iterator || pos < 0)
        return nullptr;
    return topk_get_counter_len(&cursor->topk, static_cast<size_t>(pos), count, len);
}

const char *grouped_topk_get_counter(grouped_topk_type *grouped, grouped_topk_internal_type *cursor, int32_t pos,
                                     uint64_t *count)
{
    return grouped_topk_get_counter_len(grouped, cursor, pos, count, nullptr);
}
