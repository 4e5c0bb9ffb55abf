// Request-log entries, field names and the category text of a set.
#include "logger_entry.h"

#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

// Spare blocks are poisoned in AddressSanitizer builds (GCC and clang say so differently).
#if defined(__SANITIZE_ADDRESS__)
#define LOGGER_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOGGER_POOL_POISON 1
#endif
#endif

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qxlog.h"

const logger_field_name logger_field_names[LOGGER_FIELD_NAMES_COUNT] = {
    {FIELD_URI, "url"},
    {FIELD_IP, "ip"},
    {FIELD_IP, "clientip"},
    {FIELD_IP, "client_ip"},
    {FIELD_USER, "client"},
    {FIELD_USER, "user"},
    {FIELD_GROUP, "group"},
    {FIELD_POLICY, "policy"},
    {FIELD_CAT, "category"},
    {FIELD_CAT, "cat"},
    {FIELD_CAT, "categories"},
    {FIELD_CAT, "cats"},
    {FIELD_CATS, "deniedcategory"},
    {FIELD_CATS, "deniedcat"},
    {FIELD_CATS, "deniedcategories"},
    {FIELD_CATS, "deniedcats"},
    {FIELD_ALL_CATS, "allcategory"},
    {FIELD_ALL_CATS, "allcat"},
    {FIELD_ALL_CATS, "allcategories"},
    {FIELD_ALL_CATS, "allcats"},
    {FIELD_DENIED_FLAG, "denied"},
    {FIELD_DENIED_FLAG, "deniedflag"},
    {FIELD_DENIED_FLAG, "denied_flag"},
    {FIELD_DST_IP, "dst"},
    {FIELD_DST_IP, "dstip"},
    {FIELD_DST_IP, "dst_ip"},
    {FIELD_DST_IP, "destinationip"},
    {FIELD_DST_IP, "destination_ip"},
    {FIELD_PEER_IP, "peer"},
    {FIELD_PEER_IP, "interceptor"},
    {FIELD_PEER_IP, "peerip"},
    {FIELD_PEER_IP, "peer_ip"},
    {FIELD_PEER_IP, "interceptorip"},
    {FIELD_PEER_IP, "interceptor_ip"},
    {FIELD_LOGGER_ID, "serverid"},
    {FIELD_LOGGER_ID, "server_id"},
    {FIELD_HTTP_METHOD, "method"},
    {FIELD_HTTP_METHOD, "httpmethod"},
    {FIELD_HTTP_METHOD, "http_method"},
    {FIELD_HTTP_AGENT, "agent"},
    {FIELD_HTTP_AGENT, "useragent"},
    {FIELD_HTTP_AGENT, "user_agent"},
    {FIELD_HTTP_REF, "referrer"},
    {FIELD_HTTP_REF, "referer"},
    {FIELD_TYPE, "type"},
    {FIELD_TYPE, "event"},
    {FIELD_TYPE, "event_type"},
    {FIELD_DATA, "data"},
    {FIELD_MODULE, "module"},
    {FIELD_WORKSTATION, "workstation"},
    {FIELD_SCREENSHOT, "screenshot"},
    {FIELD_SCREENSHOT, "image"},
};

namespace {

struct logger_field_bit {
    int code;
    int bit;
};

const logger_field_bit logger_field_bits[] = {
    {FIELD_URI, LOGGER_ENTRY_URL},
    {FIELD_IP, LOGGER_ENTRY_IP},
    {FIELD_USER, LOGGER_ENTRY_USER},
    {FIELD_GROUP, LOGGER_ENTRY_GROUP},
    {FIELD_POLICY, LOGGER_ENTRY_POLICY},
    {FIELD_CATS, LOGGER_ENTRY_CATS},
    {FIELD_ALL_CATS, LOGGER_ENTRY_ALL_CATS},
    {FIELD_DENIED_FLAG, LOGGER_ENTRY_STATUS},
    {FIELD_DST_IP, LOGGER_ENTRY_DST_IP},
    {FIELD_PEER_IP, LOGGER_ENTRY_PEER_IP},
    {FIELD_LOGGER_ID, LOGGER_ENTRY_LOGGER_ID},
    {FIELD_HTTP_METHOD, LOGGER_ENTRY_HTTP_METHOD},
    {FIELD_HTTP_AGENT, LOGGER_ENTRY_HTTP_AGENT},
    {FIELD_HTTP_REF, LOGGER_ENTRY_HTTP_REF},
    {FIELD_TYPE, LOGGER_ENTRY_EVENT_TYPE},
    {FIELD_DATA, LOGGER_ENTRY_EVENT_DATA},
    {FIELD_MODULE, LOGGER_ENTRY_MODULE},
    {FIELD_WORKSTATION, LOGGER_ENTRY_WORKSTATION},
    {FIELD_SCREENSHOT, LOGGER_ENTRY_SCREENSHOT},
    {FIELD_DATE, LOGGER_ENTRY_TIME},
    {FIELD_LOGFILE_TAG, LOGGER_ENTRY_LOGFILE_TAG},
};

const logger_field_name *logger_field_by_name(const char *name)
{
    for (const logger_field_name &row : logger_field_names) {
        if (strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

const char *logger_field_name_of(int code)
{
    for (const logger_field_name &row : logger_field_names) {
        if (row.number == code)
            return row.name;
    }
    return nullptr;
}

}  // namespace

logger_entry *logger_logger_entry_new(void)
{
    logger_entry *entry = static_cast<logger_entry *>(calloc(1, sizeof(logger_entry)));
    if (entry == nullptr)
        qxlog_memory_error();
    return entry;
}

namespace {

// Every text field of an entry, in one place for the copy and the release.
constexpr char *logger_entry::*logger_entry_text_fields[] = {
    &logger_entry::user,       &logger_entry::group,    &logger_entry::policy,
    &logger_entry::tag,        &logger_entry::catstr,   &logger_entry::all_catstr,
    &logger_entry::url,        &logger_entry::logger_identifier, &logger_entry::user_agent,
    &logger_entry::referrer,   &logger_entry::data,     &logger_entry::module,
    &logger_entry::workstation, &logger_entry::screenshot};
constexpr size_t LOGGER_ENTRY_TEXT_FIELDS = sizeof logger_entry_text_fields / sizeof logger_entry_text_fields[0];

// Visits every text field with its place in the list. Unrolled: each field is then a fixed
// offset, and a decision's entry is copied field by field.
template <typename Entry, typename Visit, size_t... I>
void logger_entry_texts_at(Entry *entry, Visit &visit, std::index_sequence<I...>)
{
    (visit(entry->*logger_entry_text_fields[I], I), ...);
}

template <typename Entry, typename Visit>
void logger_entry_texts(Entry *entry, Visit visit)
{
    logger_entry_texts_at(entry, visit, std::make_index_sequence<LOGGER_ENTRY_TEXT_FIELDS>());
}

}  // namespace

namespace {

constexpr int LOGGER_POOL_BUNDLE = 128;       // blocks handed back and taken at once
// Bundles waiting for reuse at most: about a full queue (the default hard limit) of blocks.
constexpr int LOGGER_POOL_BUNDLES_KEPT = 80;

struct logger_spare {
    logger_spare *next;         // the next block of its bundle
    logger_spare *next_bundle;  // in a bundle's first block: the next bundle
    cat_t *cats;                // the category set its entry had in one block of its own, or none
};
static_assert(sizeof(logger_spare) <= sizeof(logger_entry), "a spare block holds its links");

std::mutex logger_pool_lock;
logger_spare *logger_pool_bundles = nullptr;
// Changed only under the lock; read without it to pass by an empty pool (a stale count only
// means one malloc more, or one lock taken for nothing).
std::atomic<int> logger_pool_kept{0};

void logger_spare_unpoison(logger_spare *block)
{
    ASAN_UNPOISON_MEMORY_REGION(block, LOGGER_ENTRY_POOL_BLOCK);
}

void logger_spares_free(logger_spare *block)
{
    while (block != nullptr) {
        logger_spare *next = block->next;
        logger_spare_unpoison(block);
        category_free(block->cats);
        free(block);
        block = next;
    }
}

// A thread's own spares: the rest of the bundle it took last, and the category set that came
// with the block it took last.
// Plain data, so that every entry reaches it without a call; what it holds is freed at the
// thread's end by logger_own_release, set up when the thread first takes a bundle.
struct logger_own_spares {
    logger_spare *head;
    cat_t *cats;
};
thread_local logger_own_spares logger_own = {nullptr, nullptr};

struct logger_own_release {
    bool armed = false;
    ~logger_own_release()
    {
        logger_spares_free(logger_own.head);
        logger_own.head = nullptr;
        category_free(logger_own.cats);
        logger_own.cats = nullptr;
    }
};
thread_local logger_own_release logger_own_releaser;

// A set that holds its numbers in its own block, with room for at least `slots` of them: the
// block is at least that large, whatever made the set.
bool logger_cats_reusable(const cat_t *set, uint32_t slots)
{
    return set != nullptr && category_slots_packed(set) && set->size >= slots;
}

}  // namespace

void *logger_entry_pool_take(size_t room, size_t *size)
{
    if (room > LOGGER_ENTRY_POOL_BLOCK) {
        *size = room;
        return malloc(room);
    }
    logger_own_spares &own = logger_own;
    if (own.head == nullptr && logger_pool_kept.load(std::memory_order_relaxed) > 0) {
        // Spares come to a thread only here: from now on its end frees what it keeps.
        logger_own_releaser.armed = true;
        std::lock_guard<std::mutex> guard(logger_pool_lock);
        if (logger_pool_bundles != nullptr) {
            own.head = logger_pool_bundles;
            logger_pool_bundles = logger_pool_bundles->next_bundle;
            logger_pool_kept.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    *size = LOGGER_ENTRY_POOL_BLOCK;
    logger_spare *block = own.head;
    if (block == nullptr)
        return malloc(LOGGER_ENTRY_POOL_BLOCK);
    own.head = block->next;
    logger_spare_unpoison(block);
    if (block->cats != nullptr) {
        // The set of the block taken before has mostly gone into that block's entry.
        if (own.cats != nullptr)
            category_free(own.cats);
        own.cats = block->cats;
    }
    return block;
}

cat_t *logger_entry_pool_cats(const cat_t *src)
{
    if (src == nullptr)
        return nullptr;
    const uint32_t slots = src->size > 0 ? src->size : 1;
    logger_own_spares &own = logger_own;
    cat_t *set = own.cats;
    if (!logger_cats_reusable(set, slots))
        return category_dup_packed(src);
    own.cats = nullptr;
    // A decision has a few categories: copied one by one, they cost less than a copy call.
    const uint32_t count = src->num;
    uint32_t *to = set->catnums;
    const uint32_t *from = src->catnums;
    switch (count) {
    case 0:
        break;
    case 3:
        to[2] = from[2];
        [[fallthrough]];
    case 2:
        to[1] = from[1];
        [[fallthrough]];
    case 1:
        to[0] = from[0];
        break;
    default:
        memcpy(to, from, count * sizeof(uint32_t));
        break;
    }
    set->num = src->num;
    set->size = slots;
    return set;
}

logger_entry *logger_logger_entry_block(const logger_entry *shape)
{
    // Each length is measured once: a decision's entry has a dozen texts.
    size_t lengths[LOGGER_ENTRY_TEXT_FIELDS];
    size_t room = sizeof(logger_entry);
    logger_entry_texts(shape, [&](char *const &text, size_t i) {
        lengths[i] = text != nullptr ? strlen(text) + 1 : 0;
        room += lengths[i];
    });
    size_t size = 0;
    logger_entry *entry = static_cast<logger_entry *>(logger_entry_pool_take(room, &size));
    if (entry == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    *entry = *shape;
    entry->next = nullptr;
    entry->block_size = size;
    char *end = reinterpret_cast<char *>(entry + 1);
    logger_entry_texts(entry, [&](char *&text, size_t i) {
        if (text == nullptr)
            return;
        memcpy(end, text, lengths[i]);
        text = end;
        end += lengths[i];
    });
    return entry;
}

namespace {

// A text of the entry's own block, freed with it, never on its own.
bool logger_entry_in_block(const logger_entry *entry, const char *text)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(entry);
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    return at >= start && at < start + entry->block_size;
}

// Frees what the entry owns outside its own block.
void logger_entry_release_contents(logger_entry *entry)
{
    logger_entry_texts(entry, [entry](char *text, size_t) {
        if (!logger_entry_in_block(entry, text))
            free(text);
    });
    category_free(entry->cats);
}

}  // namespace

void logger_entry_replace_text(logger_entry *entry, char **field, char *text)
{
    if (!logger_entry_in_block(entry, *field))
        free(*field);
    *field = text;
}

void logger_logger_entry_free(logger_entry *entry)
{
    if (entry == nullptr)
        return;
    // Texts inside the entry's block go with it; any other (a field replaced later) on its own.
    logger_entry_release_contents(entry);
    free(entry);
}

void logger_entry_pool_release(logger_entry *list)
{
    logger_spare *bundles = nullptr;
    logger_spare *open = nullptr;  // the bundle being filled
    int filled = 0;
    for (logger_entry *entry = list; entry != nullptr;) {
        logger_entry *next = entry->next;
        if (entry->block_size != LOGGER_ENTRY_POOL_BLOCK) {
            logger_logger_entry_free(entry);
        } else {
            // A set in a block of its own goes round with the entry's block: the next entry made
            // from it copies its categories into that set instead of allocating one.
            cat_t *cats = entry->cats;
            if (cats != nullptr && category_slots_packed(cats))
                entry->cats = nullptr;
            else
                cats = nullptr;
            logger_entry_release_contents(entry);
            logger_spare *block = reinterpret_cast<logger_spare *>(entry);
            block->cats = cats;
            block->next = open;
            open = block;
            if (++filled == LOGGER_POOL_BUNDLE) {
                open->next_bundle = bundles;
                bundles = open;
                open = nullptr;
                filled = 0;
            }
        }
        entry = next;
    }
    if (open != nullptr) {
        open->next_bundle = bundles;
        bundles = open;
    }
    if (bundles == nullptr)
        return;
#if defined(LOGGER_POOL_POISON)
    // A spare block stays poisoned but for its links, so a use after its release is still caught;
    // poisoned only now, as the links of a bundle's first block are set last.
    for (logger_spare *bundle = bundles; bundle != nullptr; bundle = bundle->next_bundle)
        for (logger_spare *block = bundle; block != nullptr; block = block->next)
            ASAN_POISON_MEMORY_REGION(block + 1, LOGGER_ENTRY_POOL_BLOCK - sizeof(logger_spare));
#endif
    {
        std::lock_guard<std::mutex> guard(logger_pool_lock);
        while (bundles != nullptr && logger_pool_kept.load(std::memory_order_relaxed) < LOGGER_POOL_BUNDLES_KEPT) {
            logger_spare *next = bundles->next_bundle;
            bundles->next_bundle = logger_pool_bundles;
            logger_pool_bundles = bundles;
            logger_pool_kept.fetch_add(1, std::memory_order_relaxed);
            bundles = next;
        }
    }
    while (bundles != nullptr) {
        logger_spare *next = bundles->next_bundle;
        logger_spares_free(bundles);
        bundles = next;
    }
}

char *logger_category_text(const cat_t *set)
{
    uint32_t num = set != nullptr ? set->num : 0;
    uint32_t room = num * MAX_CAT_STR_LENTH + 1;
    char *text = static_cast<char *>(malloc(room));
    if (text == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    category_btoa_internal(set, text, room);
    return text;
}

int logger_parse_fields(char *fields, char **field_numbers)
{
    if (fields == nullptr || field_numbers == nullptr)
        return 0;
    std::vector<std::string> words;
    std::string copy(fields);
    size_t start = 0;
    while (start <= copy.size()) {
        size_t end = copy.find(' ', start);
        if (end == std::string::npos)
            end = copy.size();
        if (end > start)
            words.push_back(copy.substr(start, end - start));
        start = end + 1;
    }
    // A category name may add two codes; the start code and the zero byte take the rest.
    char *codes = static_cast<char *>(malloc(2 * words.size() + 3));
    if (codes == nullptr) {
        qxlog_memory_error();
        return 0;
    }
    int count = 0;
    codes[count++] = FIELD_DATE;
    auto has = [&](int code) { return memchr(codes, code, static_cast<size_t>(count)) != nullptr; };
    for (const std::string &word : words) {
        const logger_field_name *row = logger_field_by_name(word.c_str());
        if (row == nullptr) {
            qxlog_send(QXLOG_ERROR, "logger_fields: unknown field name '%s'\n", word.c_str());
            continue;
        }
        if (row->number == FIELD_CAT) {
            bool added = false;
            for (int code : {FIELD_CATS, FIELD_ALL_CATS}) {
                if (!has(code)) {
                    codes[count++] = static_cast<char>(code);
                    added = true;
                }
            }
            if (!added)
                qxlog_send(QXLOG_ERROR, "logger_fields: ignore duplicated field '%s'\n", word.c_str());
            continue;
        }
        if (has(row->number)) {
            qxlog_send(QXLOG_ERROR, "logger_fields: ignore duplicated field '%s'\n", word.c_str());
            continue;
        }
        codes[count++] = static_cast<char>(row->number);
    }
    codes[count] = '\0';
    *field_numbers = codes;
    return count;
}

char *logger_dump_fields(char *codes)
{
    if (codes == nullptr || codes[0] == '\0')
        return nullptr;
    std::string text;
    for (const char *c = codes; *c != '\0'; c++) {
        const char *name = logger_field_name_of(static_cast<unsigned char>(*c));
        if (name == nullptr)
            continue;
        if (!text.empty())
            text += ' ';
        text += name;
    }
    if (text.empty())
        return nullptr;
    char *out = strdup(text.c_str());
    if (out == nullptr)
        qxlog_memory_error();
    return out;
}

int logger_protocol_fields_mask(char *codes)
{
    if (codes == nullptr || codes[0] == '\0')
        return 0;
    int mask = LOGGER_ENTRY_RECORD;
    for (const char *c = codes; *c != '\0'; c++) {
        for (const logger_field_bit &row : logger_field_bits) {
            if (row.code == static_cast<unsigned char>(*c))
                mask &= ~row.bit;
        }
    }
    return mask;
}
