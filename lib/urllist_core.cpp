// URL list core: list life cycle, the per-list node arena, hash texts, entry data holds and
// shared category data, node creation and cloning, the sibling-tree order with its AVL
// insertion and the index beside the trees, and the per-scheme IP lists. Adding, lookups and the exploder live in the other urllist_*.cpp files.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cityhash.h"
#include "extlist.h"
#include "keywordlist.h"
#include "qxlog.h"
#include "qxstring.h"
#include "urllist.h"

// ---- arena ----------------------------------------------------------------------------------------

// Nodes come in chunks owned by the list: freeing the list visits every node without walking
// the tries. A list's next chunk is a fixed share of what it holds, so a list takes memory in
// steps that follow its size and never holds much it does not use. Texts, query items and the
// list's own tables share a byte arena that grows the same way. Nothing is freed before the
// list goes. Thousands of lists hold a handful of entries each, so what every list carries is
// kept small and the rarely used tables are made on first use.
namespace {
constexpr size_t FIRST_CHUNK_NODES = 8;
// Lists smaller than this index no sibling tree: all their nodes fit in a few pages.
constexpr size_t INDEX_MIN_LIST_NODES = 128;
// Linking is deferred only in lists this large (in node slots): smaller lists' trees stay in the
// cache anyway, and the chains' bookkeeping would cost them memory.
constexpr size_t DEFER_MIN_LIST_NODES = size_t{1} << 16;
// A node's text field holds record numbers below this; the mark says the number is kept beside.
constexpr uint32_t FAR_TEXT = (uint32_t{1} << 23) - 1;
constexpr size_t MAX_CHUNK_NODES = size_t{1} << URLLIST_CHUNK_INDEX_BITS;
// A chunk number keeps the top bit of a link free (also after the link's + 1): the sibling-tree
// index numbers owner slots outside the chunks from there.
constexpr size_t MAX_CHUNKS = (size_t{1} << (31 - URLLIST_CHUNK_INDEX_BITS)) - 1;
// Chunks this large get their own mapping with huge pages: large lists are walked at random,
// and huge pages spare both page faults while filling and TLB misses.
constexpr size_t MAP_CHUNK_BYTES = size_t{2} << 20;
// A list of a few dozen nodes has up to eight chunks: their table sits in the arena record and
// their places follow from their numbers, so such a list needs no table of chunk addresses.
constexpr uint32_t INLINE_CHUNKS = 8;
// Small lists keep little in the byte arena: the port text records and a text or two.
constexpr size_t FIRST_BYTE_CHUNK = 80;
constexpr size_t MAX_BYTE_CHUNK = 64 * 1024;
// Distinct port texts whose records are shared; lists repeat a few ("80", "0-65535").
constexpr size_t SHARED_PORT_TEXTS = 8;
constexpr size_t DATA_RECENT = 2;
static_assert(sizeof(URLLIST_ITEM) == 32, "large lists hold millions of nodes, two to a cache line");
static_assert(offsetof(URLLIST_ITEM, child) <= 20, "a node's search fields come first");
// Chunks this large start on a cache line, so that no node straddles two.
constexpr size_t ALIGNED_CHUNK_BYTES = 4096;

constexpr bool chunk_is_mapped(size_t bytes)
{
    return bytes >= MAP_CHUNK_BYTES;
}

// A mapping of `bytes` (a multiple of the huge page size) that starts on a huge page boundary,
// so that all of it can be backed by huge pages; null when out of memory.
void *map_huge(size_t bytes)
{
    size_t span = bytes + MAP_CHUNK_BYTES;
    void *block = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t aligned = (start + MAP_CHUNK_BYTES - 1) & ~(uintptr_t{MAP_CHUNK_BYTES} - 1);
    if (aligned > start)
        munmap(block, aligned - start);
    size_t tail = start + span - (aligned + bytes);
    if (tail > 0)
        munmap(reinterpret_cast<void *>(aligned + bytes), tail);
    madvise(reinterpret_cast<void *>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

// Bytes a chunk asked for `bytes` really takes: mapped chunks are whole huge pages.
constexpr size_t chunk_size(size_t bytes)
{
    if (!chunk_is_mapped(bytes))
        return bytes;
    return (bytes + MAP_CHUNK_BYTES - 1) & ~(MAP_CHUNK_BYTES - 1);
}

// Nodes of the chunk made when the list's chunks hold `nodes_total`: a fixed share of the
// list's size, so a list takes memory in steps that follow its size. The sizes follow from the
// chunk numbers alone.
constexpr size_t next_chunk_capacity(size_t nodes_total)
{
    size_t capacity = nodes_total / 4;
    capacity = capacity < FIRST_CHUNK_NODES ? FIRST_CHUNK_NODES : capacity;
    capacity = capacity > MAX_CHUNK_NODES ? MAX_CHUNK_NODES : capacity;
    // A mapped chunk fills its huge pages.
    capacity = chunk_size(capacity * sizeof(URLLIST_ITEM)) / sizeof(URLLIST_ITEM);
    return capacity > MAX_CHUNK_NODES ? MAX_CHUNK_NODES : capacity;
}

void *chunk_allocate(size_t bytes)
{
    if (bytes >= ALIGNED_CHUNK_BYTES && !chunk_is_mapped(bytes))
        return aligned_alloc(64, (bytes + 63) & ~size_t{63});
    if (!chunk_is_mapped(bytes))
        return malloc(bytes);
    return map_huge(chunk_size(bytes));
}

void chunk_release(void *block, size_t bytes)
{
    if (chunk_is_mapped(bytes))
        munmap(block, chunk_size(bytes));
    else
        free(block);
}
}  // namespace

// Open-addressing table of the sibling-tree index. A slot holds the node's link and the number
// of the owner slot its tree hangs from: owner slots inside the node range are numbered by
// their place there, the few outside it (list roots, a clone's destination) from the top bit
// on. A probe that finds the owner number and the node's own hash and type is exact.
struct urllist_set_index {
    struct Slot {
        urllist_node_ref node;  // no node: empty
        uint32_t owner;
    };
    Slot *slots = nullptr;
    size_t mask = 0;  // capacity - 1
    size_t used = 0;

    size_t bytes() const { return (mask + 1) * sizeof(Slot); }
    ~urllist_set_index() { release(slots, bytes()); }

    static void release(Slot *block, size_t size)
    {
        if (block != nullptr)
            chunk_release(block, size);
    }
};

// What few lists need: made on first use.
struct urllist_arena_rare {
    std::vector<const void *> foreign;  // owner slots outside the node range, by number
    std::unordered_set<const void *> mixed;  // owner slots of mixed trees
    // Text record numbers too large for a node's field.
    std::unordered_map<const URLLIST_ITEM *, uint32_t> far_texts;
    // Query heads of the nodes that have them.
    struct QueryHeads {
        URLLIST_QUERY_TREE *plain = nullptr, *nocase = nullptr;
    };
    std::unordered_map<const URLLIST_ITEM *, QueryHeads> query_heads;
    // Side records of the nodes that have them; the records sit in node slots, so that the
    // slots of their trees are inside the node range.
    std::unordered_map<const URLLIST_ITEM *, urllist_node_side *> sides;
    std::string name;
    // Nodes added to indexed trees that are filed in the index but not yet linked into their
    // tree's AVL order, by the tree's owner slot: the first and last of a chain through the
    // nodes' `high` links, in the order they were added. Searches of such trees go through the
    // index, so the links are made only when something walks the tree (see
    // urllist_settle_links); linking one tree's nodes together keeps that tree in the cache,
    // where linking each at its add walks a cold tree.
    struct PendingChain {
        urllist_node_ref first, last;
    };
    std::unordered_map<urllist_node_ref *, PendingChain> pending;
};

// Numbers arenas as they are made, so that no two arenas of the process share one.
static std::atomic<uint64_t> urllist_arena_serials{0};

struct urllist_arena {
    // This arena's number (see known_owner_number).
    const uint64_t serial = urllist_arena_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    // The node chunks by address, for the link of a node known by its address; the newest
    // chunk is also kept apart, since nodes being linked are mostly there. Lists of up to
    // INLINE_CHUNKS chunks find them through their table without this.
    struct ChunkSpan {
        uintptr_t start;
        uint32_t number;
        uint32_t capacity;
    };
    ChunkSpan *spans = nullptr;  // sorted by start; made with the chunk past INLINE_CHUNKS
    uint32_t chunk_count = 0;
    uint32_t spans_capacity = 0;
    uint32_t table_capacity = INLINE_CHUNKS;  // slots of URLLIST::node_chunks
    uint32_t nodes_used = 0;  // in the newest chunk
    ChunkSpan newest{0, 0, 0};
    size_t nodes_total = 0;  // capacity of all chunks
    // The first chunk table; a grown one lives in the byte arena. Chunk 0 is part of the
    // list's own allocation and is never released alone.
    URLLIST_ITEM *chunk_table[INLINE_CHUNKS] = {};
    // The data table's first chunk and directory (see data_slot_add).
    URLLIST_ITEM_DATA *first_data[URLLIST_DATA_FIRST] = {};
    URLLIST_ITEM_DATA **data_directory_inline[1] = {};
    // Byte chunks, each linked to the one made before it through its first word.
    char *byte_chunks = nullptr;
    uint32_t bytes_used = 0;
    uint32_t bytes_cap = 0;  // at most MAX_BYTE_CHUNK
    urllist_set_index *index = nullptr;  // made with the first indexed tree
    // Texts of port and address nodes, with the port range; equal port texts share a record.
    // Made on the first such node: most lists have none.
    struct NodeText {
        char *text;
        uint16_t port_lower, port_upper;
    };
    // The record bookkeeping sits in the byte arena; the records are one growing array that
    // starts with the one record most such lists have.
    struct NodeTexts {
        NodeText *records;
        uint32_t count;
        uint32_t capacity;
        uint32_t port_records[SHARED_PORT_TEXTS];
        uint32_t port_record_count;
        NodeText first_record;
    };
    NodeTexts *texts = nullptr;
    // Data table slots in use and directory size (URLLIST::data_chunks); the slots last
    // handed out, by the data's address, so that the nodes of one data share its slot.
    uint32_t data_used = 0;
    uint32_t data_directory = 1;
    uint32_t data_recent[DATA_RECENT] = {};
    // Category data shared by the entries that carry the same categories and expiry; the
    // records hold no extra hold, so a record is forgotten here before its last hold goes.
    // Most lists carry one category set: the first record needs no map.
    URLLIST_ITEM_DATA *shared_first = nullptr;
    std::map<std::string, URLLIST_ITEM_DATA *, std::less<>> *shared_data = nullptr;
    urllist_arena_rare *rare = nullptr;

    // Calls `visit` with every chunk's span, in no particular order.
    template <typename Visit>
    void for_each_chunk(Visit visit) const
    {
        if (spans != nullptr) {
            for (uint32_t i = 0; i < chunk_count; i++)
                visit(spans[i]);
            return;
        }
        size_t total = 0;
        for (uint32_t i = 0; i < chunk_count; i++) {
            size_t capacity = next_chunk_capacity(total);
            visit(ChunkSpan{reinterpret_cast<uintptr_t>(chunk_table[i]), i, static_cast<uint32_t>(capacity)});
            total += capacity;
        }
    }

    ~urllist_arena()
    {
        for_each_chunk([](const ChunkSpan &span) {
            if (span.number != 0)
                chunk_release(reinterpret_cast<void *>(span.start), span.capacity * sizeof(URLLIST_ITEM));
        });
        free(spans);
        // The text bookkeeping is in the byte chunks.
        if (texts != nullptr && texts->records != &texts->first_record)
            free(texts->records);
        while (byte_chunks != nullptr) {
            char *before;
            memcpy(&before, byte_chunks, sizeof(before));
            free(byte_chunks);
            byte_chunks = before;
        }
        delete rare;
        delete index;
        delete shared_data;
    }
};

// The rarely used tables, made when first needed; null when out of memory.
static urllist_arena_rare *arena_rare(URLLIST *list)
{
    if (list->arena->rare == nullptr)
        list->arena->rare = new (std::nothrow) urllist_arena_rare;
    return list->arena->rare;
}

// ---- sibling-tree index -----------------------------------------------------------------------

namespace {

constexpr size_t INDEX_FIRST_CAPACITY = 8;
// Tables this large get their own mapping with huge pages: a lookup probes at random.
constexpr size_t INDEX_MAP_BYTES = 1 << 21;

static_assert(INDEX_MAP_BYTES == MAP_CHUNK_BYTES, "index tables are mapped like node chunks");
constexpr uint32_t FOREIGN_OWNER = uint32_t{1} << 31;
constexpr uint32_t NO_OWNER = UINT32_MAX;
// The list root's child slot has a fixed number past FOREIGN_OWNER; others follow it.
constexpr uint32_t ROOT_OWNERS = 1;

inline urllist_node_ref span_ref(const urllist_arena::ChunkSpan &span, uintptr_t at)
{
    urllist_node_ref ref;
    if (at < span.start)
        return ref;
    size_t place = (at - span.start) / sizeof(URLLIST_ITEM);
    if (place >= span.capacity)
        return ref;
    ref.at = ((span.number << URLLIST_CHUNK_INDEX_BITS) | static_cast<uint32_t>(place)) + 1;
    return ref;
}

// The link of the node slot at or around `at` (a node, or a field inside one), or no node when
// the address is in none of the list's chunks.
urllist_node_ref slot_ref(const URLLIST *list, uintptr_t at)
{
    const urllist_arena *arena = list->arena;
    urllist_node_ref ref = span_ref(arena->newest, at);
    if (ref.at != 0 || arena->chunk_count <= 1)
        return ref;
    if (arena->spans == nullptr) {
        size_t total = 0;
        for (uint32_t i = 0; i + 1 < arena->chunk_count; i++) {
            size_t capacity = next_chunk_capacity(total);
            urllist_arena::ChunkSpan span{reinterpret_cast<uintptr_t>(list->node_chunks[i]), i,
                                          static_cast<uint32_t>(capacity)};
            ref = span_ref(span, at);
            if (ref.at != 0)
                return ref;
            total += capacity;
        }
        return ref;
    }
    const urllist_arena::ChunkSpan *begin = arena->spans;
    const urllist_arena::ChunkSpan *end = begin + arena->chunk_count;
    const urllist_arena::ChunkSpan *after =
        std::upper_bound(begin, end, at, [](uintptr_t a, const urllist_arena::ChunkSpan &s) { return a < s.start; });
    if (after == begin)
        return ref;
    return span_ref(*(after - 1), at);
}

uint32_t root_owner_number(const URLLIST *list, const void *owner)
{
    if (owner == &list->root.child)
        return FOREIGN_OWNER;
    return NO_OWNER;
}

// The last owner slot a thread numbered by its node slot's link. Every index search asks for
// its tree's number, and a lookup's searches ask again and again for the same tree (the labels
// below a big list's top-level domain), whose link the search over the chunks would find each
// time. A node slot keeps its link while its arena lives, and the arena's number tells this
// arena from any other made later at the same place.
struct urllist_owner_memo {
    uint64_t arena = 0;
    const void *owner = nullptr;
    uint32_t number = 0;
};
constinit thread_local urllist_owner_memo owner_memo;

// The owner slot's number, or NO_OWNER when it has none. An owner slot in a node slot (a
// node's `child`, a side record's `nocase_child`) is numbered by the slot's link.
uint32_t known_owner_number(const URLLIST *list, const void *owner)
{
    uint32_t root = root_owner_number(list, owner);
    if (root != NO_OWNER)
        return root;
    const uint64_t arena = list->arena->serial;
    if (owner_memo.owner == owner && owner_memo.arena == arena)
        return owner_memo.number;
    urllist_node_ref ref = slot_ref(list, reinterpret_cast<uintptr_t>(owner));
    if (ref.at != 0) {
        owner_memo = urllist_owner_memo{arena, owner, ref.at};
        return ref.at;
    }
    const urllist_arena_rare *rare = list->arena->rare;
    if (rare == nullptr)
        return NO_OWNER;
    for (size_t i = 0; i < rare->foreign.size(); i++)
        if (rare->foreign[i] == owner)
            return FOREIGN_OWNER | static_cast<uint32_t>(ROOT_OWNERS + i);
    return NO_OWNER;
}

// The owner slot's number, given one if needed; NO_OWNER when out of memory.
uint32_t owner_number(URLLIST *list, const void *owner)
{
    uint32_t number = known_owner_number(list, owner);
    if (number != NO_OWNER)
        return number;
    urllist_arena_rare *rare = arena_rare(list);
    if (rare == nullptr || rare->foreign.size() >= FOREIGN_OWNER - ROOT_OWNERS - 1)
        return NO_OWNER;
    try {
        rare->foreign.push_back(owner);
    } catch (...) {
        return NO_OWNER;
    }
    return FOREIGN_OWNER | static_cast<uint32_t>(ROOT_OWNERS + rare->foreign.size() - 1);
}

inline uint64_t index_key(uint32_t owner, UrlPart type, int64_t hash)
{
    return static_cast<uint64_t>(hash) ^ ((uint64_t{owner} << 3) | static_cast<uint64_t>(type));
}

inline size_t index_bucket(uint64_t key, size_t mask)
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
}

urllist_set_index::Slot *index_allocate(size_t capacity)
{
    size_t size = capacity * sizeof(urllist_set_index::Slot);
    if (size >= INDEX_MAP_BYTES)
        return static_cast<urllist_set_index::Slot *>(map_huge(chunk_size(size)));
    return static_cast<urllist_set_index::Slot *>(calloc(capacity, sizeof(urllist_set_index::Slot)));
}

void index_place(const URLLIST *list, urllist_set_index::Slot *slots, size_t mask, uint32_t owner,
                 urllist_node_ref ref)
{
    const URLLIST_ITEM *node = urllist_node(list, ref);
    size_t at = index_bucket(index_key(owner, static_cast<UrlPart>(node->itemtype), node->hash.city), mask);
    while (slots[at].node.at != 0)
        at = (at + 1) & mask;
    slots[at].node = ref;
    slots[at].owner = owner;
}

// Makes room for `extra` more nodes; false when the table cannot grow.
bool index_reserve(URLLIST *list, size_t extra)
{
    if (list->arena->index == nullptr) {
        list->arena->index = new (std::nothrow) urllist_set_index;
        if (list->arena->index == nullptr)
            return false;
    }
    urllist_set_index *index = list->arena->index;
    size_t capacity = index->mask + 1;
    if (index->slots != nullptr && (index->used + extra) * 4 <= capacity * 3)
        return true;
    size_t grown = index->slots == nullptr ? INDEX_FIRST_CAPACITY : capacity * 2;
    while ((index->used + extra) * 4 > grown * 3)
        grown *= 2;
    urllist_set_index::Slot *slots = index_allocate(grown);
    if (slots == nullptr)
        return false;
    for (size_t i = 0; index->slots != nullptr && i < capacity; i++)
        if (index->slots[i].node.at != 0)
            index_place(list, slots, grown - 1, index->slots[i].owner, index->slots[i].node);
    urllist_set_index::release(index->slots, index->bytes());
    index->slots = slots;
    index->mask = grown - 1;
    return true;
}

// Files a node of the tree whose owner slot has number `owner`; room was reserved.
void index_put(URLLIST *list, uint32_t owner, urllist_node_ref ref)
{
    URLLIST_ITEM *node = urllist_node(list, ref);
    node->flags |= URLLIST_NODE_INDEXED;
    if (node->itemtype == UP_PORT)
        return;
    urllist_set_index *index = list->arena->index;
    index_place(list, index->slots, index->mask, owner, ref);
    index->used++;
}

// The token's node in the indexed tree whose owner slot has number `owner`; without one, *empty
// is the slot where the token's node is to be filed.
URLLIST_ITEM *index_probe(const URLLIST *list, uint32_t owner, UrlPart type, int64_t hash, size_t *empty)
{
    const urllist_set_index &index = *list->arena->index;
    for (size_t at = index_bucket(index_key(owner, type, hash), index.mask);; at = (at + 1) & index.mask) {
        const urllist_set_index::Slot &slot = index.slots[at];
        if (slot.node.at == 0) {
            *empty = at;
            return nullptr;
        }
        if (slot.owner == owner) {
            URLLIST_ITEM *node = urllist_node(list, slot.node);
            if (node->hash.city == hash && node->itemtype == type)
                return node;
        }
    }
}

// Files every node of the tree below `ref` (a tree that has just grown tall enough).
void index_put_tree(URLLIST *list, uint32_t owner, urllist_node_ref ref)
{
    for (; ref != nullptr; ref = urllist_node(list, ref)->high) {
        index_put(list, owner, ref);
        index_put_tree(list, owner, urllist_node(list, ref)->low);
    }
}

size_t tree_size(const URLLIST *list, const URLLIST_ITEM *node)
{
    size_t size = 0;
    for (; node != nullptr; node = urllist_node(list, node->high))
        size += 1 + tree_size(list, urllist_node(list, node->low));
    return size;
}

// 1 when the tree holds case-sensitive nodes, 2 case-insensitive ones, 3 both.
int tree_nocase_flags(const URLLIST *list, const URLLIST_ITEM *node)
{
    int seen = 0;
    for (; node != nullptr && seen != 3; node = urllist_node(list, node->high))
        seen |= (node->nocase ? 2 : 1) | tree_nocase_flags(list, urllist_node(list, node->low));
    return seen;
}

}  // namespace

static bool urllist_tree_is_indexed(const URLLIST_ITEM *root)
{
    return root != nullptr && (root->flags & URLLIST_NODE_INDEXED);
}

static bool urllist_tree_is_tall(const URLLIST *list, const URLLIST_ITEM *root)
{
    // An AVL tree's height follows its deeper side; insertions never lower it, so a tree
    // stays indexed once it is.
    int height = 0;
    for (const URLLIST_ITEM *node = root; node != nullptr && height < URLLIST_INDEX_MIN_HEIGHT; height++)
        node = urllist_node(list, node->disbalance == ULD_HIGH ? node->high : node->low);
    return height >= URLLIST_INDEX_MIN_HEIGHT;
}

URLLIST_ITEM *urllist_index_find(const URLLIST *list, const void *owner, UrlPart type, int64_t hash)
{
    if (list->arena->index == nullptr || list->arena->index->slots == nullptr)
        return nullptr;
    uint32_t number = known_owner_number(list, owner);
    if (number == NO_OWNER)
        return nullptr;
    size_t empty = 0;
    return index_probe(list, number, type, hash, &empty);
}

bool urllist_index_is_mixed(const URLLIST *list, const void *owner)
{
    const urllist_arena_rare *rare = list->arena->rare;
    return rare != nullptr && !rare->mixed.empty() && rare->mixed.count(owner) != 0;
}

// Notes the tree at `owner` as mixed; false when out of memory.
static bool note_mixed(URLLIST *list, const void *owner)
{
    urllist_arena_rare *rare = arena_rare(list);
    if (rare == nullptr)
        return false;
    try {
        rare->mixed.insert(owner);
    } catch (...) {
        return false;
    }
    return true;
}

urllist_node_ref urllist_node_ref_of(const URLLIST *list, const URLLIST_ITEM *node)
{
    if (node == nullptr)
        return urllist_node_ref{};
    return slot_ref(list, reinterpret_cast<uintptr_t>(node));
}

// Files a chunk in the address table of a list past INLINE_CHUNKS chunks, the table made from
// the chunk table when the list first goes past; false when out of memory.
static bool file_chunk_span(urllist_arena *arena, const urllist_arena::ChunkSpan &span)
{
    uint32_t number = span.number;
    if (number < INLINE_CHUNKS)
        return true;
    if (number >= arena->spans_capacity) {
        uint32_t grown = arena->spans_capacity == 0 ? 2 * INLINE_CHUNKS : arena->spans_capacity * 2;
        auto *spans = static_cast<urllist_arena::ChunkSpan *>(
            realloc(arena->spans, grown * sizeof(urllist_arena::ChunkSpan)));
        if (spans == nullptr)
            return false;
        if (arena->spans == nullptr) {
            // The chunks so far, found until now through their numbers.
            uint32_t count = 0;
            arena->for_each_chunk([spans, &count](const urllist_arena::ChunkSpan &known) { spans[count++] = known; });
            std::sort(spans, spans + count, [](const urllist_arena::ChunkSpan &a, const urllist_arena::ChunkSpan &b) {
                return a.start < b.start;
            });
        }
        arena->spans = spans;
        arena->spans_capacity = grown;
    }
    urllist_arena::ChunkSpan *end = arena->spans + number;
    urllist_arena::ChunkSpan *place = std::upper_bound(
        arena->spans, end, span.start, [](uintptr_t a, const urllist_arena::ChunkSpan &s) { return a < s.start; });
    memmove(place + 1, place, static_cast<size_t>(end - place) * sizeof(*place));
    *place = span;
    return true;
}

// Adds a chunk a fixed share of the list's size; false when memory or chunk numbers run out.
static bool add_node_chunk(URLLIST *list)
{
    urllist_arena *arena = list->arena;
    size_t number = arena->chunk_count;
    if (number >= MAX_CHUNKS)
        return false;
    size_t capacity = next_chunk_capacity(arena->nodes_total);
    // Room in the bookkeeping first, so that a chunk is never half registered.
    if (number == arena->table_capacity) {
        // Readers may still hold the old table: it stays in place until the list goes.
        uint32_t grown = arena->table_capacity * 2;
        auto **table = static_cast<URLLIST_ITEM **>(urllist_arena_alloc(list, grown * sizeof(URLLIST_ITEM *)));
        if (table == nullptr)
            return false;
        memcpy(table, list->node_chunks, number * sizeof(URLLIST_ITEM *));
        list->node_chunks = table;
        arena->table_capacity = grown;
    }
    auto *nodes = static_cast<URLLIST_ITEM *>(chunk_allocate(capacity * sizeof(URLLIST_ITEM)));
    if (nodes == nullptr)
        return false;
    urllist_arena::ChunkSpan span{reinterpret_cast<uintptr_t>(nodes), static_cast<uint32_t>(number),
                                  static_cast<uint32_t>(capacity)};
    if (!file_chunk_span(arena, span)) {
        chunk_release(nodes, capacity * sizeof(URLLIST_ITEM));
        return false;
    }
    list->node_chunks[number] = nodes;
    arena->chunk_count++;
    arena->newest = span;
    arena->nodes_total += capacity;
    arena->nodes_used = 0;
    return true;
}

URLLIST_ITEM *urllist_arena_node(URLLIST *list)
{
    urllist_arena *arena = list->arena;
    if (arena->nodes_used == arena->newest.capacity && !add_node_chunk(list))
        return nullptr;
    URLLIST_ITEM *node = reinterpret_cast<URLLIST_ITEM *>(arena->newest.start) + arena->nodes_used++;
    memset(static_cast<void *>(node), 0, sizeof(*node));
    return node;
}

// A byte chunk of `bytes` usable bytes after its link word, linked in behind the current chunk
// (or as the current one when `current`).
static char *add_byte_chunk(urllist_arena *arena, size_t bytes, bool current)
{
    char *chunk = static_cast<char *>(malloc(sizeof(char *) + bytes));
    if (chunk == nullptr)
        return nullptr;
    char **link = &arena->byte_chunks;
    if (!current && *link != nullptr)
        link = reinterpret_cast<char **>(*link);  // the current chunk's link word
    char *before = *link;
    memcpy(chunk, &before, sizeof(before));
    *link = chunk;
    return chunk + sizeof(char *);
}

void *urllist_arena_alloc(URLLIST *list, size_t size)
{
    urllist_arena *arena = list->arena;
    size = (size + 7) & ~static_cast<size_t>(7);
    if (size > MAX_BYTE_CHUNK / 4) {
        // Large blocks get a chunk of their own so the current chunk keeps its free room.
        return add_byte_chunk(arena, size, false);
    }
    if (arena->bytes_cap - arena->bytes_used < size) {
        // Chunks double up to their largest size, so small lists stay small.
        size_t bytes = arena->bytes_cap == 0 ? FIRST_BYTE_CHUNK : arena->bytes_cap * 2;
        bytes = bytes > MAX_BYTE_CHUNK ? MAX_BYTE_CHUNK : bytes;
        while (bytes < size)
            bytes *= 2;
        if (add_byte_chunk(arena, bytes, true) == nullptr)
            return nullptr;
        arena->bytes_used = 0;
        arena->bytes_cap = static_cast<uint32_t>(bytes);
    }
    void *block = arena->byte_chunks + sizeof(char *) + arena->bytes_used;
    arena->bytes_used += static_cast<uint32_t>(size);
    return block;
}

char *urllist_arena_strdup(URLLIST *list, const char *text, size_t length)
{
    char *copy = static_cast<char *>(urllist_arena_alloc(list, length + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// ---- data table -------------------------------------------------------------------------------

namespace {

// Chunks of the data table holding `used` slots.
uint32_t data_chunk_count(uint32_t used)
{
    if (used == 0)
        return 0;
    uint32_t last = used - 1 + URLLIST_DATA_FIRST;
    return static_cast<uint32_t>(31 - __builtin_clz(last) - URLLIST_DATA_FIRST_BITS) + 1;
}

size_t data_recent_at(const URLLIST_ITEM_DATA *data)
{
    return (reinterpret_cast<uintptr_t>(data) >> 4) % DATA_RECENT;
}

// A new slot holding `data`: 1 + its number, or 0 when out of memory.
uint32_t data_slot_add(URLLIST *list, URLLIST_ITEM_DATA *data)
{
    urllist_arena *arena = list->arena;
    uint32_t number = arena->data_used;
    if (number >= UINT32_MAX - URLLIST_DATA_FIRST)
        return 0;
    uint32_t place = number + URLLIST_DATA_FIRST;
    uint32_t chunk = static_cast<uint32_t>(31 - __builtin_clz(place) - URLLIST_DATA_FIRST_BITS);
    uint32_t offset = place - (URLLIST_DATA_FIRST << chunk);
    if (offset == 0) {
        if (chunk == arena->data_directory) {
            // Readers may still hold the old directory: it stays in place.
            uint32_t grown = arena->data_directory * 2;
            auto ***directory =
                static_cast<URLLIST_ITEM_DATA ***>(urllist_arena_alloc(list, grown * sizeof(URLLIST_ITEM_DATA **)));
            if (directory == nullptr)
                return 0;
            if (chunk > 0)
                memcpy(directory, list->data_chunks, chunk * sizeof(URLLIST_ITEM_DATA **));
            list->data_chunks = directory;
            arena->data_directory = grown;
        }
        auto **slots = chunk == 0 ? arena->first_data
                                  : static_cast<URLLIST_ITEM_DATA **>(
                                        malloc((URLLIST_DATA_FIRST << chunk) * sizeof(URLLIST_ITEM_DATA *)));
        if (slots == nullptr)
            return 0;
        list->data_chunks[chunk] = slots;
    }
    list->data_chunks[chunk][offset] = data;
    arena->data_used++;
    return number + 1;
}

void data_chunks_release(URLLIST *list)
{
    uint32_t chunks = data_chunk_count(list->arena->data_used);
    for (uint32_t k = 1; k < chunks; k++)
        free(list->data_chunks[k]);
}

}  // namespace

bool urllist_node_set_data(URLLIST *list, URLLIST_ITEM *node, URLLIST_ITEM_DATA *data)
{
    if (data == nullptr) {
        node->data.at = 0;
        return true;
    }
    // A slot maps to an address for good, so one found again is right whatever was freed
    // since.
    uint32_t &recent = list->arena->data_recent[data_recent_at(data)];
    URLLIST_ITEM probe{};
    probe.data.at = recent;
    if (recent == 0 || recent > list->arena->data_used || urllist_node_data(list, &probe) != data) {
        uint32_t at = data_slot_add(list, data);
        if (at == 0)
            return false;
        recent = at;
    }
    node->data.at = recent;
    return true;
}

// ---- hashes -------------------------------------------------------------------------------------

int urllist_hash(const char *text, size_t length, myhash_t *hash)
{
    hash->city = static_cast<int64_t>(CityHash64(text, length));
    return 0;
}

int urllist_hash2str(const myhash_t *hash, char *buffer, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    if (hash == nullptr || buffer == nullptr || length < 16)
        return -1;
    uint64_t value = static_cast<uint64_t>(hash->city);
    for (int i = 0; i < 8; i++) {
        unsigned byte = static_cast<unsigned>((value >> (8 * i)) & 0xff);
        buffer[2 * i] = digits[byte >> 4];
        buffer[2 * i + 1] = digits[byte & 0xf];
    }
    // A buffer of exactly 16 bytes gets the digits without a terminator.
    if (length > 16)
        buffer[16] = '\0';
    return 0;
}

int urllist_str2hash(const char *text, size_t length, myhash_t *hash)
{
    if (hash == nullptr)
        return -1;
    hash->city = 0;
    if (text == nullptr || length != 16)
        return -1;
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
        int high = string_hex_value(text[2 * i]);
        int low = string_hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            hash->city = 0;
            return -1;
        }
        value |= static_cast<uint64_t>(high * 16 + low) << (8 * i);
    }
    hash->city = static_cast<int64_t>(value);
    return 0;
}

// Hash of a token of a hashed entry: its hash text, or CityHash64 when it is not one.
void urllist_hash_token(const char *text, size_t length, int hashed, myhash_t *hash)
{
    if (hashed && urllist_str2hash(text, length, hash) == 0)
        return;
    urllist_hash(text, length, hash);
}

// ---- entry data -------------------------------------------------------------------------------

URLLIST_ITEM_DATA *urllist_new_urllist_item_data(time_t ttl, UrlAction action, void *action_data)
{
    auto *data = static_cast<URLLIST_ITEM_DATA *>(malloc(sizeof(URLLIST_ITEM_DATA)));
    if (data == nullptr)
        return nullptr;
    data->refcount = 0;
    data->ttl = ttl;
    data->action = action;
    data->action_data = action_data;
    return data;
}

void urllist_destroy_item_data(URLLIST_ITEM_DATA *data)
{
    if (data == nullptr)
        return;
    urllist_action_data_free(data);
    free(data);
}

void urllist_destroy_url_item_data(URLLIST_ITEM_DATA *data)
{
    if (data == nullptr)
        return;
    if (data->refcount > 1) {
        data->refcount--;
        return;
    }
    data->refcount = 0;
    urllist_destroy_item_data(data);
}

// Table free functions take the data as an untyped pointer.
void urllist_destroy_item_data_void(void *data)
{
    urllist_destroy_item_data(static_cast<URLLIST_ITEM_DATA *>(data));
}

namespace {

// Distinct category records a list keeps for sharing; past this, new ones are not shared.
constexpr size_t SHARED_DATA_MAX = 4096;

// The sharing key of category data: its expiry and its numbers, in `buffer` when they fit
// (the common case), else in `spill`.
bool shared_data_key(const URLLIST_ITEM_DATA *data, char (&buffer)[64], std::string *spill, std::string_view *key)
{
    if (data->action != UA_CATEGORY || data->action_data == nullptr)
        return false;
    const auto *cats = static_cast<const cat_t *>(data->action_data);
    size_t numbers = cats->num * sizeof(uint32_t);
    size_t size = sizeof(data->ttl) + numbers;
    char *out = buffer;
    if (size > sizeof(buffer)) {
        try {
            spill->resize(size);
        } catch (...) {
            return false;
        }
        out = spill->data();
    }
    memcpy(out, &data->ttl, sizeof(data->ttl));
    if (numbers > 0)
        memcpy(out + sizeof(data->ttl), cats->catnums, numbers);
    *key = std::string_view(out, size);
    return true;
}

}  // namespace

URLLIST_ITEM_DATA *urllist_shared_data_find(URLLIST *list, const URLLIST_ITEM_DATA *data)
{
    const urllist_arena *arena = list->arena;
    char buffer[64];
    std::string spill;
    std::string_view key;
    if ((arena->shared_first == nullptr && arena->shared_data == nullptr) ||
        !shared_data_key(data, buffer, &spill, &key))
        return nullptr;
    char first_buffer[64];
    std::string first_spill;
    std::string_view first_key;
    if (arena->shared_first != nullptr &&
        shared_data_key(arena->shared_first, first_buffer, &first_spill, &first_key) && first_key == key)
        return arena->shared_first;
    if (arena->shared_data == nullptr)
        return nullptr;
    auto found = arena->shared_data->find(key);
    return found != arena->shared_data->end() ? found->second : nullptr;
}

void urllist_shared_data_keep(URLLIST *list, URLLIST_ITEM_DATA *data)
{
    urllist_arena *arena = list->arena;
    char buffer[64];
    std::string spill;
    std::string_view key;
    if (!shared_data_key(data, buffer, &spill, &key))
        return;
    // A shared record stays as it is while the list lives: its numbers need no spare room.
    auto *cats = static_cast<cat_t *>(data->action_data);
    if (cats->num > 0 && cats->size > cats->num && !category_slots_packed(cats)) {
        auto *fitted = static_cast<uint32_t *>(realloc(cats->catnums, cats->num * sizeof(uint32_t)));
        if (fitted != nullptr) {
            cats->catnums = fitted;
            cats->size = cats->num;
        }
    }
    if (arena->shared_first == nullptr) {
        arena->shared_first = data;
        return;
    }
    try {
        if (arena->shared_data == nullptr)
            arena->shared_data = new std::map<std::string, URLLIST_ITEM_DATA *, std::less<>>;
        if (arena->shared_data->size() < SHARED_DATA_MAX)
            arena->shared_data->emplace(std::string(key), data);
    } catch (...) {
        // Not shared then; nothing else depends on it.
    }
}

void urllist_release_data(URLLIST *list, URLLIST_ITEM_DATA *data)
{
    if (data == nullptr)
        return;
    urllist_arena *arena = list->arena;
    if (data->refcount <= 1 && arena->shared_first == data) {
        arena->shared_first = nullptr;
    } else if (data->refcount <= 1 && arena->shared_data != nullptr && !arena->shared_data->empty()) {
        char buffer[64];
        std::string spill;
        std::string_view key;
        if (shared_data_key(data, buffer, &spill, &key)) {
            auto found = arena->shared_data->find(key);
            if (found != arena->shared_data->end() && found->second == data)
                arena->shared_data->erase(found);
        }
    }
    urllist_destroy_url_item_data(data);
}

// ---- nodes --------------------------------------------------------------------------------------

static void parse_port_range(const char *text, uint16_t *lower, uint16_t *upper)
{
    auto read_port = [](const char *p) -> uint16_t {
        unsigned long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            if (value > 65535)
                value = 65535;
            p++;
        }
        return static_cast<uint16_t>(value);
    };
    *lower = read_port(text);
    const char *dash = strchr(text, '-');
    *upper = dash != nullptr ? read_port(dash + 1) : *lower;
}

// Gives a port or address node its text record (a lower-cased copy when `lower`). Lists repeat
// a few port texts ("80", "0-65535") for many nodes, and records are never changed or freed
// one by one, so equal port texts share one record. False when out of memory.
static bool set_node_text(URLLIST *list, URLLIST_ITEM *node, const char *text, size_t length, bool lower)
{
    urllist_arena *arena = list->arena;
    if (arena->texts == nullptr) {
        void *room = urllist_arena_alloc(list, sizeof(urllist_arena::NodeTexts));
        if (room == nullptr)
            return false;
        arena->texts = new (room) urllist_arena::NodeTexts{};
        arena->texts->records = &arena->texts->first_record;
        arena->texts->capacity = 1;
    }
    urllist_arena::NodeTexts *texts = arena->texts;
    bool port = node->itemtype == UP_PORT;
    if (port && !lower) {
        for (uint32_t i = 0; i < texts->port_record_count; i++) {
            uint32_t known = texts->port_records[i];
            const char *known_text = texts->records[known].text;
            if (strncmp(known_text, text, length) == 0 && known_text[length] == '\0') {
                node->text = known + 1;
                return true;
            }
        }
    }
    char *copy = urllist_arena_strdup(list, text, length);
    if (copy == nullptr)
        return false;
    if (lower)
        for (char *p = copy; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    urllist_arena::NodeText record{copy, 0, 0};
    if (port)
        parse_port_range(copy, &record.port_lower, &record.port_upper);
    if (texts->count >= UINT32_MAX / 2 - 1)
        return false;
    uint32_t at = texts->count;
    if (at == texts->capacity) {
        uint32_t grown = texts->capacity * 2;
        bool first = texts->records == &texts->first_record;
        auto *records = static_cast<urllist_arena::NodeText *>(
            realloc(first ? nullptr : texts->records, grown * sizeof(urllist_arena::NodeText)));
        if (records == nullptr)
            return false;
        if (first)
            records[0] = texts->first_record;
        texts->records = records;
        texts->capacity = grown;
    }
    try {
        texts->records[at] = record;
        texts->count++;
        // Record numbers past the node's field are kept beside the node.
        if (at + 1 >= FAR_TEXT) {
            urllist_arena_rare *rare = arena_rare(list);
            if (rare == nullptr)
                return false;
            rare->far_texts[node] = at;
        }
    } catch (...) {
        return false;
    }
    if (port && !lower && at + 1 < FAR_TEXT && texts->port_record_count < SHARED_PORT_TEXTS)
        texts->port_records[texts->port_record_count++] = at;
    node->text = at + 1 >= FAR_TEXT ? FAR_TEXT : at + 1;
    return true;
}

static const urllist_arena::NodeText *node_text_record(const URLLIST *list, const URLLIST_ITEM *node)
{
    if (node->text == 0)
        return nullptr;
    if (node->text != FAR_TEXT)
        return &list->arena->texts->records[node->text - 1];
    const urllist_arena_rare *rare = list->arena->rare;
    if (rare == nullptr)
        return nullptr;
    auto found = rare->far_texts.find(node);
    return found != rare->far_texts.end() ? &list->arena->texts->records[found->second] : nullptr;
}

const char *urllist_node_text(const URLLIST *list, const URLLIST_ITEM *node)
{
    const urllist_arena::NodeText *record = node_text_record(list, node);
    return record != nullptr ? record->text : nullptr;
}

uint16_t urllist_node_port_lower(const URLLIST *list, const URLLIST_ITEM *node)
{
    const urllist_arena::NodeText *record = node_text_record(list, node);
    return record != nullptr ? record->port_lower : 0;
}

uint16_t urllist_node_port_upper(const URLLIST *list, const URLLIST_ITEM *node)
{
    const urllist_arena::NodeText *record = node_text_record(list, node);
    return record != nullptr ? record->port_upper : 0;
}

const char *urllist_node_port_range(const URLLIST *list, const URLLIST_ITEM *node, uint16_t *lower, uint16_t *upper)
{
    const urllist_arena::NodeText *record = node_text_record(list, node);
    *lower = record != nullptr ? record->port_lower : 0;
    *upper = record != nullptr ? record->port_upper : 0;
    return record != nullptr ? record->text : nullptr;
}

urllist_node_side *urllist_node_find_side(const URLLIST *list, const URLLIST_ITEM *node)
{
    if (!(node->flags & URLLIST_NODE_HAS_SIDE) || list->arena->rare == nullptr)
        return nullptr;
    const auto &sides = list->arena->rare->sides;
    auto found = sides.find(node);
    return found != sides.end() ? found->second : nullptr;
}

urllist_node_side *urllist_node_make_side(URLLIST *list, URLLIST_ITEM *node)
{
    urllist_node_side *side = urllist_node_find_side(list, node);
    if (side != nullptr)
        return side;
    static_assert(sizeof(urllist_node_side) <= offsetof(URLLIST_ITEM, data),
                  "a side record in a node slot must leave the slot's data field null");
    urllist_arena_rare *rare = arena_rare(list);
    if (rare == nullptr)
        return nullptr;
    // The slot is zeroed: freeing the list sees a node without data there.
    URLLIST_ITEM *slot = urllist_arena_node(list);
    if (slot == nullptr)
        return nullptr;
    side = new (static_cast<void *>(slot)) urllist_node_side{};
    try {
        rare->sides.emplace(node, side);
    } catch (...) {
        return nullptr;
    }
    node->flags |= URLLIST_NODE_HAS_SIDE;
    return side;
}

URLLIST_ITEM *urllist_node_nocase_child(const URLLIST *list, const URLLIST_ITEM *node)
{
    const urllist_node_side *side = urllist_node_find_side(list, node);
    return side != nullptr ? urllist_node(list, side->nocase_child) : nullptr;
}

URLLIST_QUERY_TREE *urllist_node_queryhead(const URLLIST *list, const URLLIST_ITEM *node, int nocase)
{
    if (!(node->flags & URLLIST_NODE_HAS_QUERY) || list->arena->rare == nullptr)
        return nullptr;
    const auto &query_heads = list->arena->rare->query_heads;
    auto found = query_heads.find(node);
    if (found == query_heads.end())
        return nullptr;
    return nocase ? found->second.nocase : found->second.plain;
}

URLLIST_QUERY_TREE **urllist_node_queryhead_slot(URLLIST *list, URLLIST_ITEM *node, int nocase)
{
    urllist_arena_rare *rare = arena_rare(list);
    if (rare == nullptr)
        return nullptr;
    try {
        urllist_arena_rare::QueryHeads &heads = rare->query_heads[node];
        node->flags |= URLLIST_NODE_HAS_QUERY;
        return nocase ? &heads.nocase : &heads.plain;
    } catch (...) {
        return nullptr;
    }
}

// A new node without its hash (the caller sets it).
static URLLIST_ITEM *new_unhashed_node(URLLIST *list, const char *text, size_t length, UrlPart type, int type_flags)
{
    URLLIST_ITEM *node = urllist_arena_node(list);
    if (node == nullptr)
        return nullptr;
    node->disbalance = ULD_NONE;
    node->itemtype = type;
    node->nocase = (type_flags & URLLIST_TYPE_NOCASE) ? 1 : 0;
    if (type == UP_PORT && !set_node_text(list, node, text, length, false))
        return nullptr;
    return node;
}

URLLIST_ITEM *urllist_new_urllist_item(URLLIST *list, const char *text, UrlPart type, int type_flags)
{
    if (list == nullptr || text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    URLLIST_ITEM *node = new_unhashed_node(list, text, length, type, type_flags);
    if (node == nullptr)
        return nullptr;
    if ((type_flags & URLLIST_TYPE_HASH) && urllist_str2hash(text, length, &node->hash) == 0)
        return node;
    if (type_flags & URLLIST_TYPE_NOCASE) {
        char small[256];
        char *lower = length < sizeof(small) ? small : static_cast<char *>(malloc(length + 1));
        if (lower == nullptr)
            return nullptr;
        for (size_t i = 0; i < length; i++)
            lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
        urllist_hash(lower, length, &node->hash);
        if (lower != small)
            free(lower);
        return node;
    }
    urllist_hash(text, length, &node->hash);
    return node;
}

URLLIST_ITEM *urllist_new_urllist_nohashed_item(URLLIST *list, const char *text, UrlPart type, int type_flags)
{
    if (list == nullptr || text == nullptr)
        return nullptr;
    URLLIST_ITEM *node = urllist_arena_node(list);
    if (node == nullptr)
        return nullptr;
    node->disbalance = ULD_NONE;
    node->itemtype = type;
    bool lower = (type_flags & URLLIST_TYPE_NOCASE) != 0;
    node->nocase = lower ? 1 : 0;
    if (!set_node_text(list, node, text, strlen(text), lower))
        return nullptr;
    return node;
}

URLLIST_ITEM *urllist_new_urllist_hash_item(URLLIST *list, const URLLIST_ITEM *from)
{
    if (list == nullptr || from == nullptr)
        return nullptr;
    URLLIST_ITEM *node = urllist_arena_node(list);
    if (node == nullptr)
        return nullptr;
    node->hash = from->hash;
    node->disbalance = ULD_NONE;
    node->itemtype = from->itemtype;
    node->nocase = from->nocase;
    // Text records never change, so the copy (of a node of the same list) shares its record.
    if (from->itemtype == UP_PORT) {
        node->text = from->text;
        if (from->text == FAR_TEXT) {
            try {
                urllist_arena_rare *rare = list->arena->rare;
                if (rare == nullptr)
                    return nullptr;
                rare->far_texts[node] = rare->far_texts.at(from);
            } catch (...) {
                return nullptr;
            }
        }
    }
    return node;
}

// ---- sibling order and AVL insertion -----------------------------------------------------------

int urllist_compare_add(const URLLIST *list, const URLLIST_ITEM *node, int64_t hash, UrlPart type, int port)
{
    if (type == UP_PORT) {
        if (node->itemtype != UP_PORT)
            return -1;
        if (node->hash.city == hash)
            return 0;
        return port < urllist_node_port_lower(list, node) ? -1 : 1;
    }
    if (node->itemtype == UP_PORT)
        return 1;
    if (node->hash.city == hash && node->itemtype == type)
        return 0;
    if (node->hash.city < hash || (node->hash.city == hash && node->itemtype < type))
        return -1;
    return 1;
}

namespace {
// Link reading and writing inside one list, kept short for the rotations.
struct Links {
    URLLIST *list;
    URLLIST_ITEM *operator()(urllist_node_ref ref) const { return urllist_node(list, ref); }
    void set(urllist_node_ref &slot, const URLLIST_ITEM *node) const { urllist_link(list, &slot, node); }
};
}  // namespace

// The path an insertion walked: the nodes from the root down and the side taken at each.
// An AVL tree of 2^32 nodes is less than 48 high.
struct InsertPath {
    static constexpr int MAX = 64;
    URLLIST_ITEM *node[MAX];
    bool low[MAX];
    int depth = 0;
};

// Hangs `new_node` where path step `at_step` hung.
static void replace_on_path(const Links &at, urllist_node_ref *slot, const InsertPath &path, int at_step,
                            URLLIST_ITEM *new_node)
{
    if (at_step == 0)
        at.set(*slot, new_node);
    else if (path.low[at_step - 1])
        at.set(path.node[at_step - 1]->low, new_node);
    else
        at.set(path.node[at_step - 1]->high, new_node);
}

// Rebalances after `node` (already linked below the path's last node) made its side of the
// tree one deeper.
static void avl_rebalance(URLLIST *list, urllist_node_ref *slot, const InsertPath &path, URLLIST_ITEM *node)
{
    const Links at{list};
    for (int step = path.depth - 1; step >= 0; step--) {
        URLLIST_ITEM *parent = path.node[step];
        bool on_low = path.low[step];
        UL_DISBALANCE same = on_low ? ULD_LOW : ULD_HIGH;
        UL_DISBALANCE other = on_low ? ULD_HIGH : ULD_LOW;
        if (parent->disbalance == other) {
            parent->disbalance = ULD_NONE;
            return;
        }
        if (parent->disbalance == ULD_NONE) {
            parent->disbalance = same;
            node = parent;
            continue;
        }
        // The parent leaned this way already: rotate.
        if (node->disbalance == same) {
            // Single rotation: node takes the parent's place.
            URLLIST_ITEM *inner = at(on_low ? node->high : node->low);
            replace_on_path(at, slot, path, step, node);
            if (on_low) {
                at.set(parent->low, inner);
                at.set(node->high, parent);
            } else {
                at.set(parent->high, inner);
                at.set(node->low, parent);
            }
            parent->disbalance = ULD_NONE;
            node->disbalance = ULD_NONE;
        } else {
            // Double rotation: the node's inner child takes the parent's place.
            URLLIST_ITEM *mid = at(on_low ? node->high : node->low);
            replace_on_path(at, slot, path, step, mid);
            URLLIST_ITEM *mid_low = at(mid->low);
            URLLIST_ITEM *mid_high = at(mid->high);
            if (on_low) {
                at.set(node->high, mid_low);
                at.set(parent->low, mid_high);
                at.set(mid->low, node);
                at.set(mid->high, parent);
            } else {
                at.set(node->low, mid_high);
                at.set(parent->high, mid_low);
                at.set(mid->high, node);
                at.set(mid->low, parent);
            }
            if (mid->disbalance == same) {
                node->disbalance = ULD_NONE;
                parent->disbalance = other;
            } else if (mid->disbalance == other) {
                node->disbalance = same;
                parent->disbalance = ULD_NONE;
            } else {
                node->disbalance = ULD_NONE;
                parent->disbalance = ULD_NONE;
            }
            mid->disbalance = ULD_NONE;
        }
        return;
    }
}

// Walks the tree at *slot to where a node of (hash, type, port) belongs: the node itself when
// the tree has it, else null with the path filled and *side the side of its last node to link on.
// False when the tree is deeper than a path can record.
static bool walk_to_leaf(URLLIST *list, urllist_node_ref *slot, int64_t hash, UrlPart type, int port,
                         InsertPath *path, int *side, URLLIST_ITEM **found)
{
    const Links at{list};
    *found = nullptr;
    *side = 0;
    for (URLLIST_ITEM *node = at(*slot); node != nullptr;) {
        *side = urllist_compare_add(list, node, hash, type, port);
        if (*side == 0) {
            *found = node;
            return true;
        }
        if (path->depth == InsertPath::MAX)
            return false;
        path->node[path->depth] = node;
        path->low[path->depth++] = *side < 0;
        node = at(*side < 0 ? node->low : node->high);
    }
    return true;
}

// Links `fresh` (its links empty) where walk_to_leaf found its place, and rebalances.
static void link_at_leaf(URLLIST *list, urllist_node_ref *slot, const InsertPath &path, int side,
                         URLLIST_ITEM *fresh)
{
    const Links at{list};
    if (path.depth == 0) {
        at.set(*slot, fresh);
        return;
    }
    URLLIST_ITEM *parent = path.node[path.depth - 1];
    if (side < 0)
        at.set(parent->low, fresh);
    else
        at.set(parent->high, fresh);
    avl_rebalance(list, slot, path, fresh);
}

// Links the tree's deferred nodes in the order they were added, so that the tree takes the
// shape that linking each at its add would have given.
static void settle_chain(URLLIST *list, urllist_node_ref *slot, urllist_arena_rare::PendingChain chain)
{
    const Links at{list};
    for (URLLIST_ITEM *node = at(chain.first); node != nullptr;) {
        URLLIST_ITEM *next = at(node->high);
        node->high = urllist_node_ref{};
        InsertPath path;
        int side = 0;
        URLLIST_ITEM *found = nullptr;
        // A deferred node is new to its tree and the tree is no deeper than an AVL tree of
        // 2^32 nodes; should either fail, the node stays reachable through the index.
        if (walk_to_leaf(list, slot, node->hash.city, static_cast<UrlPart>(node->itemtype), 0, &path, &side,
                         &found) &&
            found == nullptr)
            link_at_leaf(list, slot, path, side, node);
        node = next;
    }
}

static void settle_tree(URLLIST *list, urllist_node_ref *slot)
{
    urllist_arena_rare *rare = list->arena->rare;
    if (rare == nullptr || rare->pending.empty())
        return;
    auto it = rare->pending.find(slot);
    if (it == rare->pending.end())
        return;
    urllist_arena_rare::PendingChain chain = it->second;
    rare->pending.erase(it);
    settle_chain(list, slot, chain);
}

void urllist_settle_links(URLLIST *list)
{
    urllist_arena_rare *rare = list->arena->rare;
    if (rare == nullptr || rare->pending.empty())
        return;
    for (auto &entry : rare->pending)
        settle_chain(list, entry.first, entry.second);
    // The table goes with its chains: a list that is walked is mostly done growing.
    std::unordered_map<urllist_node_ref *, urllist_arena_rare::PendingChain>().swap(rare->pending);
}

// Puts `fresh` at the end of its tree's deferred chain; false when out of memory.
static bool defer_link(URLLIST *list, urllist_node_ref *slot, URLLIST_ITEM *fresh)
{
    urllist_arena_rare *rare = arena_rare(list);
    if (rare == nullptr)
        return false;
    const Links at{list};
    auto it = rare->pending.find(slot);
    if (it != rare->pending.end()) {
        at.set(at(it->second.last)->high, fresh);
        at.set(it->second.last, fresh);
        return true;
    }
    urllist_arena_rare::PendingChain chain;
    at.set(chain.first, fresh);
    chain.last = chain.first;
    try {
        rare->pending.emplace(slot, chain);
    } catch (...) {
        return false;
    }
    return true;
}

URLLIST_ITEM *urllist_tree_insert(URLLIST *list, urllist_node_ref *slot, const char *text, int64_t hash, UrlPart type,
                                  int port, int type_flags)
{
    const Links at{list};
    URLLIST_ITEM *root = at(*slot);
    bool was_indexed = urllist_tree_is_indexed(root);
    bool nocase = (type_flags & URLLIST_TYPE_NOCASE) != 0;
    uint32_t owner = NO_OWNER;
    size_t index_slot = 0;
    bool defer = false;
    if (was_indexed) {
        // Room first, so that a node is never linked without being indexed; then one probe
        // tells whether the token has its node, and if not where it is to be filed.
        owner = owner_number(list, slot);
        if (owner == NO_OWNER || !index_reserve(list, 1))
            return nullptr;
        if (type != UP_PORT) {
            URLLIST_ITEM *known = index_probe(list, owner, type, hash, &index_slot);
            if (known != nullptr)
                return known;
            // Searches find the new node through the index alone unless they walk the tree:
            // port tokens (not indexed) and trees mixing case kinds do.
            defer = list->arena->nodes_total >= DEFER_MIN_LIST_NODES && nocase == static_cast<bool>(root->nocase) &&
                    !urllist_index_is_mixed(list, slot);
        }
        if (!defer)
            settle_tree(list, slot);
    }
    InsertPath path;
    int side = 0;
    if (!defer) {
        URLLIST_ITEM *found = nullptr;
        if (!walk_to_leaf(list, slot, hash, type, port, &path, &side, &found))
            return nullptr;
        if (found != nullptr)
            return found;
        if (root != nullptr && nocase != static_cast<bool>(root->nocase)) {
            // The root shares the nocase flag of every node while the tree is not mixed.
            if (!note_mixed(list, slot))
                return nullptr;
        }
    }
    URLLIST_ITEM *fresh = new_unhashed_node(list, text, strlen(text), type, type_flags);
    if (fresh == nullptr)
        return nullptr;
    // The node's hash is the token's (also where the entry text would hash differently: a
    // hash-mode token that fell back to CityHash keeps the exploder's value).
    fresh->hash.city = hash;
    if (defer && !defer_link(list, slot, fresh)) {
        // Without room for the chain, link it now. The tree had no chain (adding to one needs
        // no memory), so the order of its links is kept.
        defer = false;
        URLLIST_ITEM *found = nullptr;
        if (!walk_to_leaf(list, slot, hash, type, port, &path, &side, &found) || found != nullptr)
            return nullptr;
    }
    if (!defer)
        link_at_leaf(list, slot, path, side, fresh);
    if (was_indexed) {
        // Nothing was filed since the probe: the slot it found is still the place.
        fresh->flags |= URLLIST_NODE_INDEXED;
        if (type != UP_PORT) {
            urllist_set_index *index = list->arena->index;
            index->slots[index_slot].node = urllist_node_ref_of(list, fresh);
            index->slots[index_slot].owner = owner;
            index->used++;
        }
    } else if (list->arena->nodes_total >= INDEX_MIN_LIST_NODES && urllist_tree_is_tall(list, at(*slot))) {
        // A tree that has just grown tall is indexed whole; without the room it stays
        // unindexed (searches walk it) and the next insertion tries again.
        owner = owner_number(list, slot);
        if (owner == NO_OWNER || !index_reserve(list, tree_size(list, at(*slot))))
            return nullptr;
        index_put_tree(list, owner, *slot);
    }
    return fresh;
}

// ---- query heads -------------------------------------------------------------------------------

void urllist_terminate_query_item(URLLIST_QUERY_ITEM *item)
{
    // The item and its arrays are in the list's arena; only the hold on the data goes.
    if (item == nullptr)
        return;
    if (item->data != nullptr) {
        urllist_destroy_url_item_data(item->data);
        item->data = nullptr;
    }
}

static void free_query_head(URLLIST_QUERY_TREE *head)
{
    if (head == nullptr)
        return;
    for (URLLIST_QUERY_ITEM *item : head->querylist)
        urllist_terminate_query_item(item);
    delete head;
}

static void release_node(URLLIST *list, URLLIST_ITEM *node)
{
    if (node->data != nullptr) {
        urllist_destroy_url_item_data(urllist_node_data(list, node));
        node->data.at = 0;
    }
}

// Frees the query heads of every node of the list.
static void release_query_heads(URLLIST *list)
{
    if (list->arena->rare == nullptr)
        return;
    for (auto &entry : list->arena->rare->query_heads) {
        free_query_head(entry.second.plain);
        free_query_head(entry.second.nocase);
    }
    list->arena->rare->query_heads.clear();
}

char *urllist_make_query_string(const URLLIST_QUERY_ITEM *item)
{
    if (item == nullptr || item->queryelements == 0)
        return nullptr;
    size_t size = item->queryelements * 17;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr)
        return nullptr;
    for (size_t i = 0; i < item->queryelements; i++) {
        urllist_hash2str(&item->hash[i], text + i * 17, 17);
        text[i * 17 + 16] = i + 1 < item->queryelements ? '&' : '\0';
    }
    return text;
}

int urllist_clone_urllist_item_query(URLLIST *list, const URLLIST_ITEM *from, URLLIST_ITEM *to)
{
    if (!(from->flags & URLLIST_NODE_HAS_QUERY))
        return 0;
    const URLLIST_QUERY_TREE *heads[2] = {urllist_node_queryhead(list, from, 0), urllist_node_queryhead(list, from, 1)};
    for (int h = 0; h < 2; h++) {
        if (heads[h] == nullptr)
            continue;
        int flags = URLLIST_TYPE_HASH | (h == 1 ? URLLIST_TYPE_NOCASE : 0);
        for (const URLLIST_QUERY_ITEM *item : heads[h]->querylist) {
            char *text = urllist_make_query_string(item);
            if (text == nullptr)
                return -1;
            URLLIST_QUERY_ITEM *copy = urllist_query_add(list, nullptr, text, to, flags);
            free(text);
            if (copy == nullptr)
                return -1;
            if (copy->data == nullptr && item->data != nullptr) {
                copy->data = item->data;
                item->data->refcount++;
            }
        }
    }
    return 0;
}

// ---- cloning -----------------------------------------------------------------------------------

static URLLIST_ITEM *clone_subtree(URLLIST *list, const URLLIST_ITEM *from, int *failed);

// Indexes a copied tree hanging from `owner` when it is tall enough, and notes it as mixed when
// its nodes disagree on case.
static void clone_note_tree(URLLIST *list, const void *owner, URLLIST_ITEM *root, int *failed)
{
    if (root == nullptr || *failed)
        return;
    if (urllist_tree_is_tall(list, root)) {
        uint32_t number = owner_number(list, owner);
        if (number == NO_OWNER || !index_reserve(list, tree_size(list, root))) {
            *failed = 1;
            return;
        }
        index_put_tree(list, number, urllist_node_ref_of(list, root));
    }
    if (tree_nocase_flags(list, root) == 3) {
        if (!note_mixed(list, owner))
            *failed = 1;
    }
}

// Copies a node with the siblings below it in its tree, and their subtrees.
static URLLIST_ITEM *clone_subtree(URLLIST *list, const URLLIST_ITEM *from, int *failed)
{
    if (from == nullptr || *failed)
        return nullptr;
    URLLIST_ITEM *copy = urllist_new_urllist_hash_item(list, from);
    if (copy == nullptr) {
        *failed = 1;
        return nullptr;
    }
    const Links at{list};
    copy->disbalance = from->disbalance;
    if (from->data != nullptr) {
        // A node of the same list: the copy shares the slot.
        copy->data = from->data;
        urllist_node_data(list, from)->refcount++;
    }
    if (urllist_clone_urllist_item_query(list, from, copy) != 0) {
        *failed = 1;
        return copy;
    }
    at.set(copy->low, clone_subtree(list, at(from->low), failed));
    at.set(copy->high, clone_subtree(list, at(from->high), failed));
    at.set(copy->child, clone_subtree(list, at(from->child), failed));
    clone_note_tree(list, &copy->child, at(copy->child), failed);
    at.set(copy->wildcard_child, clone_subtree(list, at(from->wildcard_child), failed));
    // Below a path node the case-insensitive tokens that follow sit in their own tree; they
    // are part of the path's entries and go with the copy.
    if (from->itemtype == UP_PATH && !*failed) {
        URLLIST_ITEM *nocase = urllist_node_nocase_child(list, from);
        if (nocase != nullptr) {
            urllist_node_side *side = urllist_node_make_side(list, copy);
            if (side == nullptr) {
                *failed = 1;
                return copy;
            }
            at.set(side->nocase_child, clone_subtree(list, nocase, failed));
            clone_note_tree(list, &side->nocase_child, at(side->nocase_child), failed);
        }
    }
    return copy;
}

int urllist_clone_urllist_item(URLLIST *list, const URLLIST_ITEM *node, URLLIST_ITEM **out)
{
    if (list == nullptr || node == nullptr || out == nullptr)
        return -1;
    // A copy takes the links of the nodes it copies.
    urllist_settle_links(list);
    int failed = 0;
    *out = clone_subtree(list, node, &failed);
    // The copy is indexed under the caller's slot, where it will hang.
    clone_note_tree(list, out, *out, &failed);
    // A failed clone stays in the arena (released with the list); its holds are counted there.
    return failed ? -1 : 0;
}

int urllist_clone_urllist_ip_item(URLLIST *list, const URLLIST_ITEM *node, URLLIST_ITEM **out, const char *text,
                                  UrlPart type)
{
    if (list == nullptr || node == nullptr || out == nullptr || text == nullptr)
        return -1;
    *out = nullptr;
    urllist_settle_links(list);
    URLLIST_ITEM *copy = urllist_new_urllist_nohashed_item(list, text, type, 0);
    if (copy == nullptr)
        return -1;
    *out = copy;
    if (node->data != nullptr) {
        copy->data = node->data;
        urllist_node_data(list, node)->refcount++;
    }
    if (urllist_clone_urllist_item_query(list, node, copy) != 0)
        return -1;
    int failed = 0;
    const Links at{list};
    at.set(copy->child, clone_subtree(list, at(node->child), &failed));
    clone_note_tree(list, &copy->child, at(copy->child), &failed);
    at.set(copy->wildcard_child, clone_subtree(list, at(node->wildcard_child), &failed));
    return failed ? -1 : 0;
}

// ---- IP lists per scheme -------------------------------------------------------------------------

void urllist_iplist_terminate(iphead *head)
{
    iplist_terminate(head);
}

iphead *urllist_find_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text)
{
    if (list == nullptr || scheme_hash_text == nullptr || urllist_extra_of(list).iplists == nullptr)
        return nullptr;
    auto found = urllist_extra_of(list).iplists->find(std::string_view(scheme_hash_text));
    return found == urllist_extra_of(list).iplists->end() ? nullptr : found->second;
}

iphead *urllist_add_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text)
{
    if (list == nullptr || scheme_hash_text == nullptr)
        return nullptr;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return nullptr;
    if (extra->iplists == nullptr) {
        extra->iplists = new (std::nothrow) urllist_iplist_map;
        if (extra->iplists == nullptr)
            return nullptr;
    }
    iphead *head = iplist_init(nullptr, nullptr);
    if (head == nullptr)
        return nullptr;
    try {
        auto [place, added] = extra->iplists->emplace(scheme_hash_text, head);
        if (!added) {
            iplist_terminate(head);
            return place->second;
        }
    } catch (...) {
        iplist_terminate(head);
        return nullptr;
    }
    // Only a text that a hash writes back as it is can be found by the hash.
    myhash_t hash;
    char written[17];
    if (extra->scheme_iplists_count < static_cast<int>(std::size(extra->scheme_iplists)) &&
        urllist_str2hash(scheme_hash_text, strlen(scheme_hash_text), &hash) == 0 &&
        urllist_hash2str(&hash, written, sizeof(written)) == 0 && strcmp(written, scheme_hash_text) == 0) {
        extra->scheme_iplists[extra->scheme_iplists_count].hash = hash.city;
        extra->scheme_iplists[extra->scheme_iplists_count].head = head;
        extra->scheme_iplists_count++;
    }
    return head;
}

iphead *urllist_find_iplist_for_scheme_hash(const URLLIST *list, int64_t scheme_hash)
{
    const urllist_extra &extra = urllist_extra_of(list);
    if (extra.iplists == nullptr)
        return nullptr;
    for (int i = 0; i < extra.scheme_iplists_count; i++)
        if (extra.scheme_iplists[i].hash == scheme_hash)
            return extra.scheme_iplists[i].head;
    if (extra.iplists->size() == static_cast<size_t>(extra.scheme_iplists_count))
        return nullptr;
    char text[17];
    myhash_t hash{scheme_hash};
    urllist_hash2str(&hash, text, sizeof(text));
    auto found = extra.iplists->find(std::string_view(text));
    return found == extra.iplists->end() ? nullptr : found->second;
}

// ---- life cycle -----------------------------------------------------------------------------------

const urllist_extra urllist_no_extra{};

urllist_extra *urllist_extra_make(URLLIST *list)
{
    if (list->extra == nullptr)
        list->extra = new (std::nothrow) urllist_extra{};
    return list->extra;
}

// Ends the list's arena and frees the list's block.
static void list_block_free(URLLIST *list)
{
    list->arena->~urllist_arena();
    list->~URLLIST();
    ::operator delete(static_cast<void *>(list));
}

CHARSET *urllist_init_charset(const char *name)
{
    if (name == nullptr)
        return nullptr;
    auto *charset = static_cast<CHARSET *>(malloc(sizeof(CHARSET)));
    if (charset == nullptr)
        return nullptr;
    charset->charset = strdup(name);
    if (charset->charset == nullptr) {
        free(charset);
        return nullptr;
    }
    charset->flags = URLLIST_IDN_TO_ASCII;
    if (strncmp(name, "UTF-8", 5) != 0)
        charset->flags |= URLLIST_ANY_TO_UTF8;
    return charset;
}

void urllist_free_charset(CHARSET *charset)
{
    if (charset == nullptr)
        return;
    free(charset->charset);
    free(charset);
}

namespace {
// A list, its arena record and its first node chunk are one allocation: thousands of lists
// hold a handful of entries each.
constexpr size_t align_up(size_t size, size_t alignment)
{
    return (size + alignment - 1) / alignment * alignment;
}
constexpr size_t BLOCK_ARENA_AT = align_up(sizeof(URLLIST), alignof(urllist_arena));
constexpr size_t BLOCK_NODES_AT = align_up(BLOCK_ARENA_AT + sizeof(urllist_arena), alignof(URLLIST_ITEM));
constexpr size_t BLOCK_BYTES = BLOCK_NODES_AT + FIRST_CHUNK_NODES * sizeof(URLLIST_ITEM);
static_assert(next_chunk_capacity(0) == FIRST_CHUNK_NODES, "the first chunk is the one in the list's block");
}  // namespace

URLLIST *urllist_with_extra_initialize(int flags, urllist_delete_data_fn delete_data, const char *charset)
{
    auto *block = static_cast<char *>(::operator new(BLOCK_BYTES, std::nothrow));
    if (block == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    URLLIST *list = new (block) URLLIST();
    list->arena = new (block + BLOCK_ARENA_AT) urllist_arena;
    // Chunk 0 is the one in the block.
    urllist_arena *arena = list->arena;
    arena->chunk_table[0] = reinterpret_cast<URLLIST_ITEM *>(block + BLOCK_NODES_AT);
    arena->chunk_count = 1;
    arena->newest = urllist_arena::ChunkSpan{reinterpret_cast<uintptr_t>(arena->chunk_table[0]), 0,
                                             static_cast<uint32_t>(FIRST_CHUNK_NODES)};
    arena->nodes_total = FIRST_CHUNK_NODES;
    list->node_chunks = arena->chunk_table;
    list->data_chunks = list->arena->data_directory_inline;
    list->flags = flags;
    list->delete_data = delete_data;
    if (charset != nullptr && urllist_extra_make(list) == nullptr) {
        list_block_free(list);
        qxlog_memory_error();
        return nullptr;
    }
    if (flags & URLLIST_FLAG_LOCKED) {
        list->lock = new (std::nothrow) rwlock_t;
        if (list->lock == nullptr || rwl_init(list->lock) != 0) {
            delete list->lock;
            delete list->extra;
            list_block_free(list);
            return nullptr;
        }
    }
    if (charset != nullptr)
        list->extra->charset_data = urllist_init_charset(charset);
    return list;
}

URLLIST *urllist_initialize(int flags)
{
    return urllist_with_extra_initialize(flags, nullptr, nullptr);
}

URLLIST *urllist_with_charset_initialize(int flags, const char *charset)
{
    return urllist_with_extra_initialize(flags, nullptr, charset);
}

URLLIST *urllist_with_data_initialize(int flags, urllist_delete_data_fn delete_data)
{
    return urllist_with_extra_initialize(flags, delete_data, nullptr);
}

void urllist_terminate(URLLIST *list)
{
    if (list == nullptr)
        return;
    release_node(list, &list->root);
    release_query_heads(list);
    // Every node of every trie, address nodes and clones included, is in the node chunks.
    urllist_arena *arena = list->arena;
    arena->for_each_chunk([list, arena](const urllist_arena::ChunkSpan &span) {
        size_t count = span.number + 1 == arena->chunk_count ? arena->nodes_used : span.capacity;
        auto *nodes = reinterpret_cast<URLLIST_ITEM *>(span.start);
        for (size_t i = 0; i < count; i++)
            release_node(list, &nodes[i]);
    });
    data_chunks_release(list);
    for (URLLIST_RE_ITEM *re = urllist_extra_of(list).regexp; re != nullptr;) {
        URLLIST_RE_ITEM *next = re->next;
        regfree(&re->exp);
        free(re->strexp);
        urllist_destroy_item_data(re->data);
        free(re);
        re = next;
    }
    extlist_terminate(urllist_extra_of(list).ext_list);
    keywordlist_terminate(urllist_extra_of(list).keyword_list);
    if (urllist_extra_of(list).iplists != nullptr) {
        for (auto &entry : *urllist_extra_of(list).iplists)
            urllist_iplist_terminate(entry.second);
        delete urllist_extra_of(list).iplists;
    }
    iplist_terminate(urllist_extra_of(list).wildcard_iplist);
    if (urllist_extra_of(list).digest_list != nullptr) {
        for (auto &entry : *urllist_extra_of(list).digest_list)
            urllist_destroy_item_data(entry.second);
        delete urllist_extra_of(list).digest_list;
    }
    urllist_destroy_item_data(list->default_data);
    if (urllist_extra_of(list).event_types_data != nullptr) {
        for (int i = 0; i < PREQ_NUM; i++)
            urllist_destroy_item_data(urllist_extra_of(list).event_types_data[i]);
        free(urllist_extra_of(list).event_types_data);
    }
    if (list->lock != nullptr) {
        rwl_destroy(list->lock);
        delete list->lock;
    }
    urllist_free_charset(urllist_extra_of(list).charset_data);
    delete list->extra;
    list_block_free(list);
}

void urllist_set_addcallback(URLLIST *list, urllist_addcallback_fn callback, void *data)
{
    if (list == nullptr || (callback == nullptr && list->extra == nullptr))
        return;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr) {
        qxlog_memory_error();
        return;
    }
    extra->addcallback = callback;
    extra->addcallback_data = data;
}

void urllist_set_add_action_callback(URLLIST *list, urllist_add_action_callback_fn callback, void *data)
{
    if (list == nullptr || (callback == nullptr && list->extra == nullptr))
        return;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr) {
        qxlog_memory_error();
        return;
    }
    extra->add_action_callback = callback;
    extra->add_action_callback_data = data;
}

URLLIST_ITEM_DATA *urllist_get_default_data(URLLIST *list)
{
    return list != nullptr ? list->default_data : nullptr;
}

void urllist_set_name(URLLIST *list, const char *name)
{
    if (list == nullptr || name == nullptr)
        return;
    try {
        urllist_arena_rare *rare = arena_rare(list);
        if (rare != nullptr)
            rare->name = name;
    } catch (...) {
    }
}

const char *urllist_name(const URLLIST *list)
{
    if (list == nullptr || list->arena->rare == nullptr || list->arena->rare->name.empty())
        return "(unnamed)";
    return list->arena->rare->name.c_str();
}
