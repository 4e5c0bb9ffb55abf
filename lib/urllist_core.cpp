// URL list core: list life cycle, the per-list node arena, hash texts, entry data holds and
// shared category data, node creation and cloning, the sibling-tree order with its AVL
// insertion and the index beside the trees, and the per-scheme IP lists. Adding, lookups and the exploder live in the other urllist_*.cpp files.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <iterator>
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

// Nodes come in chunks so that freeing the list can visit every node without walking the
// tries; texts and query items share a byte arena. Nothing is freed before the list goes.
namespace {
constexpr size_t NODES_PER_CHUNK = 1024;
// A list past this many small chunks takes its nodes in huge-page chunks: large lists are
// walked at random, and huge pages spare both page faults while filling and TLB misses.
constexpr size_t SMALL_NODE_CHUNKS = 16;
constexpr size_t HUGE_CHUNK_BYTES = size_t{1} << 21;
constexpr size_t BYTE_CHUNK = 64 * 1024;
static_assert(sizeof(URLLIST_ITEM) % 32 == 0 && offsetof(URLLIST_ITEM, data) == 32,
              "a node's search fields must not straddle a cache line");
}  // namespace

// Open-addressing table of the sibling-tree index. A slot's key is the token hash XOR the owner
// slot's address with the part type in its low bits (owner slots are 8-byte aligned); given
// that the node's own hash and type match, an equal key means an equal owner, so a probe that
// checks the node is exact.
struct urllist_set_index {
    struct Slot {
        uint64_t key;  // 0: empty
        URLLIST_ITEM *node;
    };
    Slot *slots = nullptr;
    size_t mask = 0;  // capacity - 1
    size_t used = 0;
    size_t bytes = 0;
    bool mapped = false;
    std::unordered_set<const void *> mixed;  // owner slots of mixed trees

    ~urllist_set_index() { release(slots, bytes, mapped); }

    static void release(Slot *block, size_t size, bool was_mapped)
    {
        if (block == nullptr)
            return;
        if (was_mapped)
            munmap(block, size);
        else
            free(block);
    }
};

struct urllist_arena {
    struct NodeChunk {
        URLLIST_ITEM *nodes;
        size_t capacity;
        size_t mapped_bytes;  // 0: from aligned_alloc
    };
    std::vector<NodeChunk> node_chunks;
    size_t nodes_used = 0;  // in the last chunk
    std::vector<char *> byte_chunks;
    size_t bytes_used = 0;
    size_t bytes_cap = 0;
    urllist_set_index index;
    char *port_texts[4] = {};  // recent port node texts, shared by later port nodes
    size_t port_text_next = 0;
    // Category data shared by the entries that carry the same categories and expiry; the
    // records hold no extra hold, so a record is forgotten here before its last hold goes.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, URLLIST_ITEM_DATA *, KeyHash, std::equal_to<>> shared_data;

    ~urllist_arena()
    {
        for (const NodeChunk &chunk : node_chunks) {
            if (chunk.mapped_bytes != 0)
                munmap(chunk.nodes, chunk.mapped_bytes);
            else
                free(chunk.nodes);
        }
        for (char *chunk : byte_chunks)
            free(chunk);
    }
};

// ---- sibling-tree index -----------------------------------------------------------------------

namespace {

constexpr size_t INDEX_FIRST_CAPACITY = 64;
// Tables this large get their own mapping with huge pages: a lookup probes at random.
constexpr size_t INDEX_MAP_BYTES = 1 << 21;

inline uint64_t index_key(URLLIST_ITEM *const *owner, UrlPart type, int64_t hash)
{
    uint64_t key = static_cast<uint64_t>(hash) ^ (reinterpret_cast<uintptr_t>(owner) | static_cast<uint64_t>(type));
    return key != 0 ? key : 1;
}

inline size_t index_bucket(uint64_t key, size_t mask)
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
}

bool index_allocate(size_t capacity, urllist_set_index::Slot **slots, size_t *bytes, bool *mapped)
{
    size_t size = capacity * sizeof(urllist_set_index::Slot);
    if (size >= INDEX_MAP_BYTES) {
        void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return false;
        madvise(block, size, MADV_HUGEPAGE);
        *slots = static_cast<urllist_set_index::Slot *>(block);
        *mapped = true;
    } else {
        *slots = static_cast<urllist_set_index::Slot *>(calloc(capacity, sizeof(urllist_set_index::Slot)));
        if (*slots == nullptr)
            return false;
        *mapped = false;
    }
    *bytes = size;
    return true;
}

void index_place(urllist_set_index::Slot *slots, size_t mask, uint64_t key, URLLIST_ITEM *node)
{
    size_t at = index_bucket(key, mask);
    while (slots[at].key != 0)
        at = (at + 1) & mask;
    slots[at].key = key;
    slots[at].node = node;
}

// Makes room for `extra` more nodes; false when the table cannot grow.
bool index_reserve(urllist_set_index *index, size_t extra)
{
    size_t capacity = index->mask + 1;
    if (index->slots != nullptr && (index->used + extra) * 10 <= capacity * 7)
        return true;
    size_t grown = index->slots == nullptr ? INDEX_FIRST_CAPACITY : capacity * 2;
    while ((index->used + extra) * 10 > grown * 7)
        grown *= 2;
    urllist_set_index::Slot *slots = nullptr;
    size_t bytes = 0;
    bool mapped = false;
    if (!index_allocate(grown, &slots, &bytes, &mapped))
        return false;
    for (size_t i = 0; index->slots != nullptr && i < capacity; i++)
        if (index->slots[i].key != 0)
            index_place(slots, grown - 1, index->slots[i].key, index->slots[i].node);
    urllist_set_index::release(index->slots, index->bytes, index->mapped);
    index->slots = slots;
    index->mask = grown - 1;
    index->bytes = bytes;
    index->mapped = mapped;
    return true;
}

// Files a node of the tree at `owner`; room was reserved.
void index_put(urllist_set_index *index, URLLIST_ITEM *const *owner, URLLIST_ITEM *node)
{
    if (node->itemtype == UP_PORT)
        return;
    index_place(index->slots, index->mask, index_key(owner, node->itemtype, node->hash.city), node);
    index->used++;
}

// Files every node of the tree below `node` (a tree that has just grown tall enough).
void index_put_tree(urllist_set_index *index, URLLIST_ITEM *const *owner, URLLIST_ITEM *node)
{
    for (; node != nullptr; node = node->high) {
        index_put(index, owner, node);
        index_put_tree(index, owner, node->low);
    }
}

size_t tree_size(const URLLIST_ITEM *node)
{
    size_t size = 0;
    for (; node != nullptr; node = node->high)
        size += 1 + tree_size(node->low);
    return size;
}

// 1 when the tree holds case-sensitive nodes, 2 case-insensitive ones, 3 both.
int tree_nocase_flags(const URLLIST_ITEM *node)
{
    int seen = 0;
    for (; node != nullptr && seen != 3; node = node->high)
        seen |= (node->nocase ? 2 : 1) | tree_nocase_flags(node->low);
    return seen;
}

}  // namespace

static bool urllist_tree_is_indexed(const URLLIST_ITEM *root)
{
    // An AVL tree's height follows its deeper side; insertions never lower it, so a tree
    // stays indexed once it is.
    int height = 0;
    for (const URLLIST_ITEM *node = root; node != nullptr && height < URLLIST_INDEX_MIN_HEIGHT; height++)
        node = node->disbalance == ULD_HIGH ? node->high : node->low;
    return height >= URLLIST_INDEX_MIN_HEIGHT;
}

URLLIST_ITEM *urllist_index_find(const URLLIST *list, URLLIST_ITEM *const *owner, UrlPart type, int64_t hash)
{
    const urllist_set_index &index = list->arena->index;
    if (index.slots == nullptr)
        return nullptr;
    uint64_t key = index_key(owner, type, hash);
    for (size_t at = index_bucket(key, index.mask);; at = (at + 1) & index.mask) {
        const urllist_set_index::Slot &slot = index.slots[at];
        if (slot.key == 0)
            return nullptr;
        if (slot.key == key && slot.node->hash.city == hash && slot.node->itemtype == type)
            return slot.node;
    }
}

bool urllist_index_is_mixed(const URLLIST *list, URLLIST_ITEM *const *owner)
{
    const urllist_set_index &index = list->arena->index;
    return !index.mixed.empty() && index.mixed.count(owner) != 0;
}

namespace {

// A 2 MiB-aligned mapping of 2 MiB for huge pages, or null.
void *map_huge_chunk()
{
    size_t size = HUGE_CHUNK_BYTES;
    void *block = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
    if (aligned > start)
        munmap(block, aligned - start);
    if (aligned + size < start + 2 * size)
        munmap(reinterpret_cast<void *>(aligned + size), start + 2 * size - (aligned + size));
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void *>(aligned);
}

}  // namespace

URLLIST_ITEM *urllist_arena_node(URLLIST *list)
{
    urllist_arena *arena = list->arena;
    if (arena->node_chunks.empty() || arena->nodes_used == arena->node_chunks.back().capacity) {
        urllist_arena::NodeChunk chunk{nullptr, NODES_PER_CHUNK, 0};
        if (arena->node_chunks.size() >= SMALL_NODE_CHUNKS) {
            chunk.nodes = static_cast<URLLIST_ITEM *>(map_huge_chunk());
            if (chunk.nodes != nullptr) {
                chunk.capacity = HUGE_CHUNK_BYTES / sizeof(URLLIST_ITEM);
                chunk.mapped_bytes = HUGE_CHUNK_BYTES;
            }
        }
        if (chunk.nodes == nullptr) {
            // Cache-line aligned, so that the leading search fields of a node share one line.
            chunk.nodes = static_cast<URLLIST_ITEM *>(aligned_alloc(64, NODES_PER_CHUNK * sizeof(URLLIST_ITEM)));
            chunk.capacity = NODES_PER_CHUNK;
            chunk.mapped_bytes = 0;
        }
        if (chunk.nodes == nullptr)
            return nullptr;
        try {
            arena->node_chunks.push_back(chunk);
        } catch (...) {
            if (chunk.mapped_bytes != 0)
                munmap(chunk.nodes, chunk.mapped_bytes);
            else
                free(chunk.nodes);
            return nullptr;
        }
        arena->nodes_used = 0;
    }
    URLLIST_ITEM *node = arena->node_chunks.back().nodes + arena->nodes_used++;
    memset(node, 0, sizeof(*node));
    return node;
}

void *urllist_arena_alloc(URLLIST *list, size_t size)
{
    urllist_arena *arena = list->arena;
    size = (size + 7) & ~static_cast<size_t>(7);
    if (size > BYTE_CHUNK / 4) {
        // Large blocks get a chunk of their own so the current chunk keeps its free room.
        char *block = static_cast<char *>(malloc(size));
        if (block == nullptr)
            return nullptr;
        try {
            arena->byte_chunks.insert(arena->byte_chunks.begin(), block);
        } catch (...) {
            free(block);
            return nullptr;
        }
        return block;
    }
    if (arena->bytes_cap - arena->bytes_used < size) {
        char *chunk = static_cast<char *>(malloc(BYTE_CHUNK));
        if (chunk == nullptr)
            return nullptr;
        try {
            arena->byte_chunks.push_back(chunk);
        } catch (...) {
            free(chunk);
            return nullptr;
        }
        arena->bytes_used = 0;
        arena->bytes_cap = BYTE_CHUNK;
    }
    void *block = arena->byte_chunks.back() + arena->bytes_used;
    arena->bytes_used += size;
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
    char buffer[64];
    std::string spill;
    std::string_view key;
    if (list->arena->shared_data.empty() || !shared_data_key(data, buffer, &spill, &key))
        return nullptr;
    auto found = list->arena->shared_data.find(key);
    return found != list->arena->shared_data.end() ? found->second : nullptr;
}

void urllist_shared_data_keep(URLLIST *list, URLLIST_ITEM_DATA *data)
{
    char buffer[64];
    std::string spill;
    std::string_view key;
    auto &shared = list->arena->shared_data;
    if (shared.size() >= SHARED_DATA_MAX || !shared_data_key(data, buffer, &spill, &key))
        return;
    try {
        shared.emplace(std::string(key), data);
    } catch (...) {
        // Not shared then; nothing else depends on it.
    }
}

void urllist_release_data(URLLIST *list, URLLIST_ITEM_DATA *data)
{
    if (data == nullptr)
        return;
    if (data->refcount <= 1 && !list->arena->shared_data.empty()) {
        char buffer[64];
        std::string spill;
        std::string_view key;
        if (shared_data_key(data, buffer, &spill, &key)) {
            auto found = list->arena->shared_data.find(key);
            if (found != list->arena->shared_data.end() && found->second == data)
                list->arena->shared_data.erase(found);
        }
    }
    urllist_destroy_url_item_data(data);
}

// ---- nodes --------------------------------------------------------------------------------------

static void parse_port_range(URLLIST_ITEM *node, const char *text)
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
    node->port_lower = read_port(text);
    const char *dash = strchr(text, '-');
    node->port_upper = dash != nullptr ? read_port(dash + 1) : node->port_lower;
}

// A port node's text: lists repeat a few port texts ("80", "0-65535") for many nodes, and the
// texts are never changed or freed one by one, so equal texts share one arena copy.
static char *port_text(URLLIST *list, const char *text, size_t length)
{
    urllist_arena *arena = list->arena;
    for (char *known : arena->port_texts)
        if (known != nullptr && strncmp(known, text, length) == 0 && known[length] == '\0')
            return known;
    char *copy = urllist_arena_strdup(list, text, length);
    if (copy != nullptr) {
        arena->port_texts[arena->port_text_next] = copy;
        arena->port_text_next = (arena->port_text_next + 1) % std::size(arena->port_texts);
    }
    return copy;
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
    if (type == UP_PORT) {
        node->item = port_text(list, text, length);
        if (node->item == nullptr)
            return nullptr;
        parse_port_range(node, text);
    }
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
    node->item = urllist_arena_strdup(list, text, strlen(text));
    if (node->item == nullptr)
        return nullptr;
    if (type_flags & URLLIST_TYPE_NOCASE) {
        node->nocase = 1;
        for (char *p = node->item; *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    if (type == UP_PORT)
        parse_port_range(node, node->item);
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
    node->port_lower = from->port_lower;
    node->port_upper = from->port_upper;
    if (from->itemtype == UP_PORT && from->item != nullptr) {
        node->item = port_text(list, from->item, strlen(from->item));
        if (node->item == nullptr)
            return nullptr;
    }
    return node;
}

// ---- sibling order and AVL insertion -----------------------------------------------------------

int urllist_compare_add(const URLLIST_ITEM *node, int64_t hash, UrlPart type, int port)
{
    if (type == UP_PORT) {
        if (node->itemtype != UP_PORT)
            return -1;
        if (node->hash.city == hash)
            return 0;
        return port < node->port_lower ? -1 : 1;
    }
    if (node->itemtype == UP_PORT)
        return 1;
    if (node->hash.city == hash && node->itemtype == type)
        return 0;
    if (node->hash.city < hash || (node->hash.city == hash && node->itemtype < type))
        return -1;
    return 1;
}

static void replace_in_parent(URLLIST_ITEM **slot, URLLIST_ITEM *old_node, URLLIST_ITEM *new_node)
{
    URLLIST_ITEM *parent = old_node->parent;
    new_node->parent = parent;
    if (parent == nullptr)
        *slot = new_node;
    else if (parent->low == old_node)
        parent->low = new_node;
    else
        parent->high = new_node;
}

// Rebalances after `node` (already linked) made its side of the tree one deeper.
static void avl_rebalance(URLLIST_ITEM **slot, URLLIST_ITEM *node)
{
    URLLIST_ITEM *parent;
    while ((parent = node->parent) != nullptr) {
        bool on_low = parent->low == node;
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
            URLLIST_ITEM *inner = on_low ? node->high : node->low;
            replace_in_parent(slot, parent, node);
            if (on_low) {
                parent->low = inner;
                node->high = parent;
            } else {
                parent->high = inner;
                node->low = parent;
            }
            if (inner != nullptr)
                inner->parent = parent;
            parent->parent = node;
            parent->disbalance = ULD_NONE;
            node->disbalance = ULD_NONE;
        } else {
            // Double rotation: the node's inner child takes the parent's place.
            URLLIST_ITEM *mid = on_low ? node->high : node->low;
            replace_in_parent(slot, parent, mid);
            URLLIST_ITEM *mid_low = mid->low;
            URLLIST_ITEM *mid_high = mid->high;
            if (on_low) {
                node->high = mid_low;
                if (mid_low != nullptr)
                    mid_low->parent = node;
                parent->low = mid_high;
                if (mid_high != nullptr)
                    mid_high->parent = parent;
                mid->low = node;
                mid->high = parent;
            } else {
                node->low = mid_high;
                if (mid_high != nullptr)
                    mid_high->parent = node;
                parent->high = mid_low;
                if (mid_low != nullptr)
                    mid_low->parent = parent;
                mid->high = node;
                mid->low = parent;
            }
            node->parent = mid;
            parent->parent = mid;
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

URLLIST_ITEM *urllist_tree_insert(URLLIST *list, URLLIST_ITEM **slot, const char *text, int64_t hash, UrlPart type,
                                  int port, int type_flags)
{
    URLLIST_ITEM *node = *slot;
    URLLIST_ITEM *parent = nullptr;
    int side = 0;
    int depth = 0;
    while (node != nullptr) {
        if (depth == URLLIST_INDEX_MIN_HEIGHT - 1 && type != UP_PORT) {
            // A node this deep means the tree is indexed: one probe tells whether the token
            // has its node; if not, the walk goes on to the leaf where it is to be linked.
            URLLIST_ITEM *known = urllist_index_find(list, slot, type, hash);
            if (known != nullptr)
                return known;
        }
        side = urllist_compare_add(node, hash, type, port);
        if (side == 0)
            return node;
        parent = node;
        node = side < 0 ? node->low : node->high;
        depth++;
    }
    urllist_set_index *index = &list->arena->index;
    bool was_indexed = urllist_tree_is_indexed(*slot);
    // Room first, so that a node is never linked without being indexed. A tree that grows tall
    // enough has at most twice the nodes of the tallest tree below that height.
    if (!index_reserve(index, was_indexed ? 1 : (size_t{2} << URLLIST_INDEX_MIN_HEIGHT)))
        return nullptr;
    if (*slot != nullptr && ((type_flags & URLLIST_TYPE_NOCASE) ? 1 : 0) != (*slot)->nocase) {
        // The root shares the nocase flag of every node while the tree is not mixed.
        try {
            index->mixed.insert(slot);
        } catch (...) {
            return nullptr;
        }
    }
    URLLIST_ITEM *fresh = new_unhashed_node(list, text, strlen(text), type, type_flags);
    if (fresh == nullptr)
        return nullptr;
    // The node's hash is the token's (also where the entry text would hash differently: a
    // hash-mode token that fell back to CityHash keeps the exploder's value).
    fresh->hash.city = hash;
    fresh->parent = parent;
    if (parent == nullptr) {
        *slot = fresh;
    } else {
        if (side < 0)
            parent->low = fresh;
        else
            parent->high = fresh;
        avl_rebalance(slot, fresh);
    }
    if (was_indexed)
        index_put(index, slot, fresh);
    else if (urllist_tree_is_indexed(*slot))
        index_put_tree(index, slot, *slot);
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

static void release_node(URLLIST_ITEM *node)
{
    if (node->data != nullptr) {
        urllist_destroy_url_item_data(node->data);
        node->data = nullptr;
    }
    free_query_head(node->queryhead);
    free_query_head(node->queryhead_nocase);
    node->queryhead = nullptr;
    node->queryhead_nocase = nullptr;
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
    const URLLIST_QUERY_TREE *heads[2] = {from->queryhead, from->queryhead_nocase};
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

static URLLIST_ITEM *clone_subtree(URLLIST *list, const URLLIST_ITEM *from, URLLIST_ITEM *parent, int *failed);

// Indexes a copied tree hanging from `owner` when it is tall enough, and notes it as mixed when
// its nodes disagree on case.
static void clone_note_tree(URLLIST *list, URLLIST_ITEM *const *owner, URLLIST_ITEM *root, int *failed)
{
    if (root == nullptr || *failed)
        return;
    urllist_set_index *index = &list->arena->index;
    if (urllist_tree_is_indexed(root)) {
        if (!index_reserve(index, tree_size(root))) {
            *failed = 1;
            return;
        }
        index_put_tree(index, owner, root);
    }
    if (tree_nocase_flags(root) == 3) {
        try {
            index->mixed.insert(owner);
        } catch (...) {
            *failed = 1;
        }
    }
}

// Copies a node with the siblings below it in its tree, and their subtrees.
static URLLIST_ITEM *clone_subtree(URLLIST *list, const URLLIST_ITEM *from, URLLIST_ITEM *parent, int *failed)
{
    if (from == nullptr || *failed)
        return nullptr;
    URLLIST_ITEM *copy = urllist_new_urllist_hash_item(list, from);
    if (copy == nullptr) {
        *failed = 1;
        return nullptr;
    }
    copy->parent = parent;
    copy->disbalance = from->disbalance;
    if (from->data != nullptr) {
        copy->data = from->data;
        from->data->refcount++;
    }
    if (urllist_clone_urllist_item_query(list, from, copy) != 0) {
        *failed = 1;
        return copy;
    }
    copy->low = clone_subtree(list, from->low, copy, failed);
    copy->high = clone_subtree(list, from->high, copy, failed);
    copy->child = clone_subtree(list, from->child, nullptr, failed);
    clone_note_tree(list, &copy->child, copy->child, failed);
    copy->wildcard_child = clone_subtree(list, from->wildcard_child, nullptr, failed);
    return copy;
}

int urllist_clone_urllist_item(URLLIST *list, const URLLIST_ITEM *node, URLLIST_ITEM **out)
{
    if (list == nullptr || node == nullptr || out == nullptr)
        return -1;
    int failed = 0;
    *out = clone_subtree(list, node, nullptr, &failed);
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
    URLLIST_ITEM *copy = urllist_new_urllist_nohashed_item(list, text, type, 0);
    if (copy == nullptr)
        return -1;
    *out = copy;
    if (node->data != nullptr) {
        copy->data = node->data;
        node->data->refcount++;
    }
    if (urllist_clone_urllist_item_query(list, node, copy) != 0)
        return -1;
    int failed = 0;
    copy->child = clone_subtree(list, node->child, nullptr, &failed);
    clone_note_tree(list, &copy->child, copy->child, &failed);
    copy->wildcard_child = clone_subtree(list, node->wildcard_child, nullptr, &failed);
    return failed ? -1 : 0;
}

// ---- IP lists per scheme -------------------------------------------------------------------------

void urllist_iplist_terminate(iphead *head)
{
    iplist_terminate(head);
}

iphead *urllist_find_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text)
{
    if (list == nullptr || scheme_hash_text == nullptr || list->iplists == nullptr)
        return nullptr;
    auto found = list->iplists->find(scheme_hash_text);
    return found == list->iplists->end() ? nullptr : found->second;
}

iphead *urllist_add_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text)
{
    if (list == nullptr || scheme_hash_text == nullptr)
        return nullptr;
    if (list->iplists == nullptr) {
        list->iplists = new (std::nothrow) urllist_iplist_map;
        if (list->iplists == nullptr)
            return nullptr;
    }
    iphead *head = iplist_init(nullptr, nullptr);
    if (head == nullptr)
        return nullptr;
    try {
        auto [place, added] = list->iplists->emplace(scheme_hash_text, head);
        if (!added) {
            iplist_terminate(head);
            return place->second;
        }
    } catch (...) {
        iplist_terminate(head);
        return nullptr;
    }
    return head;
}

// ---- life cycle -----------------------------------------------------------------------------------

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

URLLIST *urllist_with_extra_initialize(int flags, urllist_delete_data_fn delete_data, const char *charset)
{
    URLLIST *list = new (std::nothrow) URLLIST();
    if (list == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    list->arena = new (std::nothrow) urllist_arena;
    if (list->arena == nullptr) {
        delete list;
        qxlog_memory_error();
        return nullptr;
    }
    list->flags = flags;
    list->delete_data = delete_data;
    if (flags & URLLIST_FLAG_LOCKED) {
        if (rwl_init(&list->lock) != 0) {
            delete list->arena;
            delete list;
            return nullptr;
        }
    }
    if (charset != nullptr)
        list->charset_data = urllist_init_charset(charset);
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
    release_node(&list->root);
    release_node(&list->path_root);
    release_node(&list->query_root);
    // Every node of every trie, address nodes and clones included, is in the node chunks.
    urllist_arena *arena = list->arena;
    for (size_t c = 0; c < arena->node_chunks.size(); c++) {
        size_t count = c + 1 == arena->node_chunks.size() ? arena->nodes_used : arena->node_chunks[c].capacity;
        for (size_t i = 0; i < count; i++)
            release_node(&arena->node_chunks[c].nodes[i]);
    }
    for (URLLIST_RE_ITEM *re = list->regexp; re != nullptr;) {
        URLLIST_RE_ITEM *next = re->next;
        regfree(&re->exp);
        free(re->strexp);
        urllist_destroy_item_data(re->data);
        free(re);
        re = next;
    }
    extlist_terminate(list->ext_list);
    keywordlist_terminate(list->keyword_list);
    if (list->iplists != nullptr) {
        for (auto &entry : *list->iplists)
            urllist_iplist_terminate(entry.second);
        delete list->iplists;
    }
    iplist_terminate(list->wildcard_iplist);
    if (list->digest_list != nullptr) {
        for (auto &entry : *list->digest_list)
            urllist_destroy_item_data(entry.second);
        delete list->digest_list;
    }
    urllist_destroy_item_data(list->default_data);
    if (list->event_types_data != nullptr) {
        for (int i = 0; i < PREQ_NUM; i++)
            urllist_destroy_item_data(list->event_types_data[i]);
        free(list->event_types_data);
    }
    if (list->flags & URLLIST_FLAG_LOCKED)
        rwl_destroy(&list->lock);
    urllist_free_charset(list->charset_data);
    delete arena;
    delete list;
}

void urllist_set_addcallback(URLLIST *list, urllist_addcallback_fn callback, void *data)
{
    if (list == nullptr)
        return;
    list->addcallback = callback;
    list->addcallback_data = data;
}

void urllist_set_add_action_callback(URLLIST *list, urllist_add_action_callback_fn callback, void *data)
{
    if (list == nullptr)
        return;
    list->add_action_callback = callback;
    list->add_action_callback_data = data;
}

URLLIST_ITEM_DATA *urllist_get_default_data(URLLIST *list)
{
    return list != nullptr ? list->default_data : nullptr;
}
