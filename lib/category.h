// Category sets: `cat_t`, an ascending array of distinct category numbers, the reserved
// category numbers, and every operation on sets with their text, one-byte and array forms.
// The operations are forced inline (they sit on the request path); they take no lock and log
// nothing: the thread that owns a set serialises every access to it.
//
// Result conventions (they differ between calls: compare with the names below, not with 0):
// - Match tests answer like the other lookups: CATEGORY_MATCH (0) = the sets match,
//   CATEGORY_NO_MATCH (1) = they do not (category_match, category_match_subset,
//   category_match_exact).
// - Yes/no answers are 1 for yes: category_has_number CATEGORY_PRESENT (1) / CATEGORY_ABSENT (0);
//   category_empty CATEGORY_IS_EMPTY (1) for an empty or missing set; category_intersect and
//   category_intersect_dup CATEGORY_INTERSECTED (1) when the intersection is non-empty,
//   CATEGORY_DISJOINT (0) otherwise.
// - category_search answers a 1-based position, 0 = absent.
// - The adding and writing calls answer a count (see each); -1 = memory ran out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define CATEGORY_INLINE inline __attribute__((always_inline))

#define CATEGORY_MATCH 0
#define CATEGORY_NO_MATCH 1
#define CATEGORY_PRESENT 1
#define CATEGORY_ABSENT 0
#define CATEGORY_IS_EMPTY 1
#define CATEGORY_NOT_EMPTY 0
#define CATEGORY_INTERSECTED 1
#define CATEGORY_DISJOINT 0

// Reserved category numbers.
#define CATEGORY_GENERAL 45
#define CATEGORY_NEWURL 254
#define CATEGORY_NETWORK_UNAVAILABLE 252
#define CATEGORY_NETWORK_TIMEOUT 246
#define CATEGORY_INTRANET 243
#define CATEGORY_HOSTISIP 244
#define CATEGORY_MALFORMED_URL 247
#define CATEGORY_HTTP_PROTOCOL 301
#define CATEGORY_HTTPS_PROTOCOL 302
#define CAT_UNKNOWN_PROTOCOL 303
#define CAT_UNAUTHORIZED_ACCESS 101
#define CAT_FILTER_BYPASS_LIST 102
#define CAT_OVERRIDE 103
#define CAT_LOCAL_LIST 104
#define CAT_GLOBAL_LIST 105
#define CAT_QXLOGGER_ERROR 106
#define CAT_SYSTEM_LIST 107
#define CAT_IWF_LIST 108
#define CAT_DATABASE_ERROR 109
#define CAT_CLEANFEED_LIST 110
#define CAT_CTIRU_LIST 111
#define CAT_QXCLIENT_ALLOW 110
#define CAT_QXCLIENT_DENY 111
#define CAT_SECRET_112 112
#define CAT_SECRET_113 113
#define CAT_AUTH_REDIRECT 119
#define CAT_AUXLIST_FAIL 242

// Initial capacity and growth step of a set.
#define CAT_INCREMENT 10
// Characters per number when a text buffer is sized from a set.
#define MAX_CAT_STR_LENTH 10
// Size of the text buffers callers hand to category_btoa.
#define MAX_CAT_CHAR_BUF 25600
// Largest number the one-byte form can carry.
#define MAX_OLD_BINARY_CAT 254
// Size limit callers pass for a one-byte field.
#define POLICY_MAX_SIZE 256
// Leading byte of a request-log category field held as text; never a category byte.
#define LOGGER_CATSTR_PREFIX 255
// Bound of the per-category statistics arrays.
#define POLICY_STATS_BIGGEST_CAT 256
// Column base of the per-category statistics tables.
#define POLICY_BIGGEST_CAT 256000

// The record and its array are separate heap blocks (malloc), or one block with the array right
// after the record (category_dup_packed, the category cache); whoever creates a set frees it
// with category_free, and a set handed to another owner is copied.
struct cat_t {
    uint32_t num;       // numbers held
    uint32_t size;      // capacity of catnums in slots
    uint32_t *catnums;  // the first num slots, strictly ascending
};

// ---- creation, release and copies ---------------------------------------------------------

// True when the set's array lies in the set's own block, right after the record.
CATEGORY_INLINE bool category_slots_packed(const cat_t *set)
{
    return set->catnums == reinterpret_cast<const uint32_t *>(set + 1);
}

// Frees the set's array unless it lies in the set's own block. Out of line: it runs only where
// an array is freed anyway, and inlined it leads the compiler to false bounds warnings.
void category_slots_release(cat_t *set);

// A new empty set of capacity CAT_INCREMENT, or null when memory runs out.
CATEGORY_INLINE cat_t *category_new(void)
{
    cat_t *set = static_cast<cat_t *>(malloc(sizeof(cat_t)));
    if (set == nullptr)
        return nullptr;
    set->catnums = static_cast<uint32_t *>(malloc(CAT_INCREMENT * sizeof(uint32_t)));
    if (set->catnums == nullptr) {
        free(set);
        return nullptr;
    }
    set->num = 0;
    set->size = CAT_INCREMENT;
    return set;
}

CATEGORY_INLINE cat_t *category_alloc(void) { return category_new(); }

CATEGORY_INLINE void category_init(cat_t **set)
{
    if (set != nullptr)
        *set = category_new();
}

CATEGORY_INLINE void category_free(cat_t *set)
{
    if (set == nullptr)
        return;
    category_slots_release(set);
    free(set);
}

// *dest receives a new set with the source's capacity and numbers, or null when the source is
// missing or memory runs out.
CATEGORY_INLINE void category_dup(cat_t **dest, const cat_t *src)
{
    if (dest == nullptr)
        return;
    *dest = nullptr;
    if (src == nullptr)
        return;
    cat_t *set = static_cast<cat_t *>(malloc(sizeof(cat_t)));
    if (set == nullptr)
        return;
    uint32_t slots = src->size > 0 ? src->size : 1;
    set->catnums = static_cast<uint32_t *>(malloc(slots * sizeof(uint32_t)));
    if (set->catnums == nullptr) {
        free(set);
        return;
    }
    if (src->num > 0)
        memcpy(set->catnums, src->catnums, src->num * sizeof(uint32_t));
    set->num = src->num;
    set->size = slots;
    *dest = set;
}

// As category_dup, in one block: the array lies right after the record. Freed, grown and
// cleared like any set (its array then moves to a block of its own).
CATEGORY_INLINE cat_t *category_dup_packed(const cat_t *src)
{
    if (src == nullptr)
        return nullptr;
    uint32_t slots = src->size > 0 ? src->size : 1;
    cat_t *set = static_cast<cat_t *>(malloc(sizeof(cat_t) + slots * sizeof(uint32_t)));
    if (set == nullptr)
        return nullptr;
    set->catnums = reinterpret_cast<uint32_t *>(set + 1);
    if (src->num > 0)
        memcpy(set->catnums, src->catnums, src->num * sizeof(uint32_t));
    set->num = src->num;
    set->size = slots;
    return set;
}

// dest takes src's numbers; its array grows to exactly src->num slots when too small (and
// stays unchanged when that allocation fails).
CATEGORY_INLINE void category_copy(cat_t *dest, const cat_t *src)
{
    if (dest == nullptr || src == nullptr || dest == src)
        return;
    if (dest->size < src->num) {
        uint32_t *slots = static_cast<uint32_t *>(malloc(src->num * sizeof(uint32_t)));
        if (slots == nullptr)
            return;
        category_slots_release(dest);
        dest->catnums = slots;
        dest->size = src->num;
    }
    if (src->num > 0)
        memcpy(dest->catnums, src->catnums, src->num * sizeof(uint32_t));
    dest->num = src->num;
}

// Empties a non-empty set and brings its capacity back to CAT_INCREMENT (kept as it was when
// the fresh array cannot be allocated). An empty set is left exactly as it is.
CATEGORY_INLINE void category_clear(cat_t *set)
{
    if (set == nullptr || set->num == 0)
        return;
    if (set->size != CAT_INCREMENT) {
        uint32_t *slots = static_cast<uint32_t *>(malloc(CAT_INCREMENT * sizeof(uint32_t)));
        if (slots == nullptr)
            return;
        category_slots_release(set);
        set->catnums = slots;
        set->size = CAT_INCREMENT;
    }
    set->num = 0;
}

// Bytes charged for the set (the category cache counts memory with it); 0 for a missing set.
CATEGORY_INLINE int category_size(const cat_t *set)
{
    if (set == nullptr)
        return 0;
    return static_cast<int>(4 * (set->size + 4));
}

// ---- membership and comparison ------------------------------------------------------------

// 1-based position of `number`, 0 when absent or the set is missing or empty.
CATEGORY_INLINE uint32_t category_search(const cat_t *set, uint32_t number)
{
    if (set == nullptr || set->num == 0)
        return 0;
    uint32_t imin = 0;
    uint32_t imax = set->num - 1;
    while (imin <= imax) {
        uint32_t imid = (imin + imax) >> 1;
        uint32_t here = set->catnums[imid];
        if (number < here) {
            if (imid == 0)
                return 0;
            imax = imid - 1;
        } else if (number > here) {
            imin = imid + 1;
        } else {
            return imid + 1;
        }
    }
    return 0;
}

// 1 when present, else 0 (also for a missing set).
CATEGORY_INLINE int category_has_number(const cat_t *set, uint32_t number)
{
    return category_search(set, number) != 0 ? CATEGORY_PRESENT : CATEGORY_ABSENT;
}

// 1 for a missing or empty set, else 0.
CATEGORY_INLINE int category_empty(const cat_t *set)
{
    return (set == nullptr || set->num == 0) ? CATEGORY_IS_EMPTY : CATEGORY_NOT_EMPTY;
}

// The number at a 0-based index, or null when the index is not below num or the set is missing.
CATEGORY_INLINE const uint32_t *category_get(const cat_t *set, uint32_t index)
{
    if (set == nullptr || index >= set->num)
        return nullptr;
    return &set->catnums[index];
}

// 0 when some number of `one` is in `two`, and also when either set is missing; 1 when both
// exist and share no number (so also when `one` is empty).
CATEGORY_INLINE int category_match(const cat_t *one, const cat_t *two)
{
    if (one == nullptr || two == nullptr)
        return CATEGORY_MATCH;
    for (uint32_t i = 0; i < one->num; i++) {
        if (category_search(two, one->catnums[i]) != 0)
            return CATEGORY_MATCH;
    }
    return CATEGORY_NO_MATCH;
}

// 0 when `one` is non-empty and every number of it is in `two`; 1 otherwise, also when either
// set is missing.
CATEGORY_INLINE int category_match_subset(const cat_t *one, const cat_t *two)
{
    if (one == nullptr || two == nullptr || one->num == 0 || one->num > two->num)
        return CATEGORY_NO_MATCH;
    for (uint32_t i = 0; i < one->num; i++) {
        if (category_search(two, one->catnums[i]) == 0)
            return CATEGORY_NO_MATCH;
    }
    return CATEGORY_MATCH;
}

// 0 when both hold the same numbers, and also when either set is missing; 1 otherwise.
CATEGORY_INLINE int category_match_exact(const cat_t *one, const cat_t *two)
{
    if (one == nullptr || two == nullptr)
        return CATEGORY_MATCH;
    if (one->num != two->num)
        return CATEGORY_NO_MATCH;
    for (uint32_t i = 0; i < one->num; i++) {
        if (one->catnums[i] != two->catnums[i])
            return CATEGORY_NO_MATCH;
    }
    return CATEGORY_MATCH;
}

// ---- changes --------------------------------------------------------------------------------

// Inserts `number` at its ordered place, growing a full set by CAT_INCREMENT slots.
// 1 when added; 0 when it was present or the set is missing; -1 when memory ran out (the set
// is unchanged).
CATEGORY_INLINE int category_add_number(cat_t *set, uint32_t number)
{
    if (set == nullptr || category_search(set, number) != 0)
        return 0;
    if (set->num < set->size) {
        uint32_t pos = set->num;
        while (pos > 0 && set->catnums[pos - 1] > number) {
            set->catnums[pos] = set->catnums[pos - 1];
            pos--;
        }
        set->catnums[pos] = number;
        set->num++;
        return 1;
    }
    uint32_t grown = set->size + CAT_INCREMENT;
    uint32_t *slots = static_cast<uint32_t *>(malloc(grown * sizeof(uint32_t)));
    if (slots == nullptr)
        return -1;
    uint32_t below = 0;
    while (below < set->num && set->catnums[below] < number)
        below++;
    if (below > 0)
        memcpy(slots, set->catnums, below * sizeof(uint32_t));
    slots[below] = number;
    if (set->num > below)
        memcpy(slots + below + 1, set->catnums + below, (set->num - below) * sizeof(uint32_t));
    category_slots_release(set);
    set->catnums = slots;
    set->size = grown;
    set->num++;
    return 1;
}

// The set holds exactly `number` afterwards. 1, 0 for a missing set, -1 when memory ran out.
CATEGORY_INLINE int category_set_number(cat_t *set, uint32_t number)
{
    if (set == nullptr)
        return 0;
    category_clear(set);
    // When the clear could not shrink the array the numbers still go.
    set->num = 0;
    return category_add_number(set, number);
}

// Removes `number` when present; capacity unchanged.
CATEGORY_INLINE void category_reset_number(cat_t *set, uint32_t number)
{
    uint32_t pos = category_search(set, number);
    if (pos == 0)
        return;
    uint32_t idx = pos - 1;
    if (idx + 1 < set->num)
        memmove(set->catnums + idx, set->catnums + idx + 1,
                (set->num - idx - 1) * sizeof(uint32_t));
    set->num--;
}

// Adds every number of cats2 to cats1.
CATEGORY_INLINE void category_combine(cat_t *cats1, const cat_t *cats2)
{
    if (cats1 == nullptr || cats2 == nullptr || cats1 == cats2)
        return;
    for (uint32_t i = 0; i < cats2->num; i++)
        category_add_number(cats1, cats2->catnums[i]);
}

// Moves the array, count and capacity of `from` into `to` and frees the rest of `from`. An
// array inside `from`'s block is copied instead (`to` keeps its capacity when it suffices).
CATEGORY_INLINE void category_move_into(cat_t *to, cat_t *from)
{
    if (category_slots_packed(from)) {
        category_copy(to, from);
        free(from);
        return;
    }
    category_slots_release(to);
    to->catnums = from->catnums;
    to->num = from->num;
    to->size = from->size;
    free(from);
}

// Builds a fresh set of the numbers of cats1 that are (keep) or are not (!keep) in cats2;
// null when memory runs out.
CATEGORY_INLINE cat_t *category_build_filtered(const cat_t *cats1, const cat_t *cats2, bool keep)
{
    cat_t *result = category_new();
    if (result == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < cats1->num; i++) {
        if ((category_has_number(cats2, cats1->catnums[i]) == CATEGORY_PRESENT) == keep &&
            category_add_number(result, cats1->catnums[i]) < 0) {
            category_free(result);
            return nullptr;
        }
    }
    return result;
}

// Removes from cats1 every number cats2 holds; cats1 takes the capacity of a freshly built set.
// Unchanged when memory runs out; a missing cats2 removes nothing.
CATEGORY_INLINE void category_reset(cat_t *cats1, const cat_t *cats2)
{
    if (cats1 == nullptr || cats2 == nullptr)
        return;
    cat_t *result = category_build_filtered(cats1, cats2, false);
    if (result != nullptr)
        category_move_into(cats1, result);
}

// Keeps in cats1 only the numbers cats2 holds; cats1 takes the capacity of a freshly built
// set, even when the result is empty. 1 when the result is non-empty; 0 when it is empty, a
// set is missing or memory ran out (cats1 unchanged in the last two cases).
CATEGORY_INLINE int category_intersect(cat_t *cats1, const cat_t *cats2)
{
    if (cats1 == nullptr || cats2 == nullptr)
        return CATEGORY_DISJOINT;
    cat_t *result = category_build_filtered(cats1, cats2, true);
    if (result == nullptr)
        return CATEGORY_DISJOINT;
    category_move_into(cats1, result);
    return cats1->num > 0 ? CATEGORY_INTERSECTED : CATEGORY_DISJOINT;
}

// 1 with a new set of the numbers of cats1 that cats2 holds stored in *dest when that set is
// non-empty; otherwise 0 and *dest untouched.
CATEGORY_INLINE int category_intersect_dup(cat_t **dest, const cat_t *cats1, const cat_t *cats2)
{
    if (dest == nullptr || cats1 == nullptr || cats2 == nullptr)
        return CATEGORY_DISJOINT;
    cat_t *result = category_build_filtered(cats1, cats2, true);
    if (result == nullptr)
        return CATEGORY_DISJOINT;
    if (result->num == 0) {
        category_free(result);
        return CATEGORY_DISJOINT;
    }
    *dest = result;
    return CATEGORY_INTERSECTED;
}

// ---- text and compact forms -----------------------------------------------------------------

// Writes the numbers as "5,12,301" into `to`, at most toSize bytes with the terminating NUL.
// A number that does not fit with its separator is left out with all that follow, so the
// text never ends in a comma or a cut-off number. Nothing happens when `to` is missing or
// toSize is 0. Returns the length of the text.
CATEGORY_INLINE int category_btoa_internal(const cat_t *set, char *to, uint32_t toSize)
{
    if (to == nullptr || toSize == 0)
        return 0;
    to[0] = '\0';
    if (set == nullptr)
        return 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < set->num; i++) {
        // Digits written backwards by hand: a printf call per number cost more than the rest.
        char item[16];
        char *start = item + sizeof item;
        *--start = ',';
        uint32_t number = set->catnums[i];
        do {
            *--start = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        const uint32_t len = static_cast<uint32_t>(item + sizeof item - start);
        // The comma of the last number becomes the NUL, so the item needs no extra byte.
        if (len > toSize - used)
            break;
        memcpy(to + used, start, len);
        used += len;
    }
    if (used > 0) {
        used--;
        to[used] = '\0';
    }
    return static_cast<int>(used);
}

CATEGORY_INLINE int category_btoa(const cat_t *set, char *to, uint32_t toSize)
{
    return category_btoa_internal(set, to, toSize);
}

// Allocates a text block for the set (the caller frees it) and writes the text form into it.
// The block holds every number at full length. Returns the text length; *to is null and -1
// is returned when memory runs out.
CATEGORY_INLINE int category_btoa_new(const cat_t *set, char **to)
{
    if (to == nullptr)
        return 0;
    uint32_t num = set != nullptr ? set->num : 0;
    // Room for the longest number (10 digits) and its separator each.
    size_t bytes = static_cast<size_t>(num) * (MAX_CAT_STR_LENTH + 1) + 1;
    *to = static_cast<char *>(malloc(bytes));
    if (*to == nullptr)
        return -1;
    return category_btoa_internal(set, *to, static_cast<uint32_t>(bytes));
}

// Adds the numbers of a text such as "5,12,301" to the set: each number is read as strtol reads
// it (leading blanks and a sign accepted) and its low 32 bits kept; reading goes on only after
// a ",". Returns the count of numbers read.
CATEGORY_INLINE int category_atob(cat_t *set, const char *catstr)
{
    if (set == nullptr || catstr == nullptr)
        return 0;
    int count = 0;
    const char *pos = catstr;
    for (;;) {
        char *end = nullptr;
        long value = strtol(pos, &end, 10);
        if (end != pos) {
            category_add_number(set, static_cast<uint32_t>(static_cast<unsigned long>(value)));
            count++;
            pos = end;
        }
        if (*pos != ',')
            break;
        pos++;
    }
    return count;
}

// Writes the numbers up to MAX_OLD_BINARY_CAT as one byte each, ascending, at most toSize of
// them, then a zero byte (the field needs toSize + 1 bytes). A set with numbers but none up to
// 254 is written as CATEGORY_GENERAL; an empty or missing set as the empty string. A negative
// toSize writes nothing. Returns the bytes written before the zero byte.
CATEGORY_INLINE int category_btooldbinary(const cat_t *set, unsigned char *to, int toSize)
{
    if (to == nullptr || toSize < 0)
        return 0;
    int written = 0;
    if (set != nullptr) {
        for (uint32_t i = 0; i < set->num && written < toSize; i++) {
            if (set->catnums[i] <= MAX_OLD_BINARY_CAT)
                to[written++] = static_cast<unsigned char>(set->catnums[i]);
        }
        if (written == 0 && set->num > 0 && toSize > 0)
            to[written++] = CATEGORY_GENERAL;
    }
    to[written] = 0;
    return written;
}

// Adds every byte of a zero-terminated one-byte string as a number. Returns the count of bytes.
CATEGORY_INLINE int category_oldbinarytonew(cat_t *set, const unsigned char *str)
{
    if (set == nullptr || str == nullptr)
        return 0;
    int count = 0;
    for (const unsigned char *p = str; *p != 0; p++) {
        category_add_number(set, *p);
        count++;
    }
    return count;
}

// Writes the bytes of a one-byte string as decimal numbers separated by "," into `buf`. The
// first number that does not fit completely ends the text (the digits that fit stay); the
// text is always terminated inside the buffer. Returns the text length.
CATEGORY_INLINE int category_oldbinarytoa_internal(const unsigned char *str, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return 0;
    buf[0] = '\0';
    if (str == nullptr)
        return 0;
    size_t used = 0;
    for (const unsigned char *p = str; *p != 0; p++) {
        int len = snprintf(buf + used, size - used, p == str ? "%u" : ",%u", *p);
        if (len < 0)
            break;
        if (static_cast<size_t>(len) >= size - used) {
            used = size - 1;
            break;
        }
        used += static_cast<size_t>(len);
    }
    return static_cast<int>(used);
}

// Allocates a text block (the caller frees it) of at least 3 * MAX_OLD_BINARY_CAT + 1 bytes,
// enough for every byte of the string, and writes the text form into it. Returns the text
// length; *to is null and -1 is returned when memory runs out.
CATEGORY_INLINE int category_oldbinarytoa(const unsigned char *str, char **to)
{
    if (to == nullptr)
        return 0;
    size_t bytes = 3 * MAX_OLD_BINARY_CAT + 1;
    if (str != nullptr) {
        // Three digits and a separator per byte.
        size_t needed = 4 * strlen(reinterpret_cast<const char *>(str)) + 1;
        if (needed > bytes)
            bytes = needed;
    }
    *to = static_cast<char *>(malloc(bytes));
    if (*to == nullptr)
        return -1;
    return category_oldbinarytoa_internal(str, *to, bytes);
}

// Copies up to toSize numbers in order into `to` followed by a 0 entry (the array needs
// toSize + 1 entries); a missing set gives a lone 0. Returns the count copied.
CATEGORY_INLINE int category_btoolduint32(const cat_t *set, uint32_t *to, uint32_t toSize)
{
    if (to == nullptr)
        return 0;
    uint32_t copied = 0;
    if (set != nullptr) {
        for (; copied < set->num && copied < toSize; copied++)
            to[copied] = set->catnums[copied];
    }
    to[copied] = 0;
    return static_cast<int>(copied);
}

// Adds 1 to the counter of every number below biggest_cat in array1 and, when given, array2.
CATEGORY_INLINE void category_bhitcount(const cat_t *set, unsigned long *array1,
                                        unsigned long *array2, uint32_t biggest_cat)
{
    if (set == nullptr || array1 == nullptr)
        return;
    for (uint32_t i = 0; i < set->num; i++) {
        uint32_t n = set->catnums[i];
        if (n >= biggest_cat)
            continue;
        array1[n]++;
        if (array2 != nullptr)
            array2[n]++;
    }
}
