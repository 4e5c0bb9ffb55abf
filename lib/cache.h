// Category cache: the one process-wide memory of URL categorisations answered by a category
// server or the master database (main_cache). A hash index over the exact URL text plus a
// recency order, bounded by a memory charge; the least recently used entries go first. The cache
// file keeps the entries across restarts (cache_dump / cache_load).
//
// Locking: the index is split into CACHE_SHARDS shards by the text's hash, each with its own
// readers-writer lock, which its writers take: remove writes its shard; insert writes its shard
// and the shards of the entries its eviction takes; clear and kill write every shard; dump,
// histogram and the load's reversal read every shard. A search takes no shard lock: it counts
// itself in flight in its thread's slot and reads the index, whose writer changes it with atomic
// stores, and what a writer takes out (entries, replaced tables) waits on its shard until every
// search that was in flight then has ended (a thread beyond the slots read-holds its shard
// instead). Clear and kill, after emptying the index, wait for the searches under way. Several
// shard locks are always taken in ascending shard order, and nothing waits for a shard lock
// while holding a list lock, so no two callers can wait for each other.
//
// The recency order: every shard keeps the list of its own entries under its own list lock, and
// every entry carries the stamp of its last move (or insertion) drawn from the cache's one clock.
// Each list is kept in descending stamp order, so the whole order is the merge of the lists by
// stamp: exactly the list that applying every move one at a time in stamp order gives. A search
// that hits records the move in its thread's hit buffer; a full buffer takes one run of stamps
// for all its moves (in the thread's order) and applies them shard by shard, each list under its
// own lock, a move that arrives after a later one of another thread finding its place behind it.
// Every reader of the whole order (dump, histogram, the load's reversal) freezes it: it holds
// every buffer, applies what they hold and then holds every list. Clear, kill, and an insert
// whose eviction may take an entry that has a move waiting, write-hold the shards concerned
// and apply every buffer (a search still under way may add a move, which then finds its entry
// gone). A hit marks nothing of the entry that other threads' hits write: a drain of every
// buffer opens a new hit epoch, a hit stamps its entry with the epoch it was recorded in, and
// an entry whose mark is older than the last such drain's has no move waiting. An entry taken
// out is freed once no search can reach it and every buffer that held hits then has been
// applied, so a buffer never holds freed memory. Order: shard locks, the buffer registry, the
// buffers, list locks (always ascending), `totals_lock`.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "category.h"
#include "rwlock.h"
#include "striped_counter.h"
#include "url.h"

#define CACHE_DISABLED 0x01
#define CACHE_LOOKUP_EXPIRED 0x02
#define CACHE_DUMP_MASTERED 0x04
#define CACHE_DUMP_EXPIRED 0x08

#define CACHE_MIN_SIZE 1000000
#define CACHE_VERSION_STRING_201 "2.0.1"
#define CACHE_VERSION_STRING_202 "2.0.2"
#define CACHE_CURRENT_VERSION CACHE_VERSION_STRING_202
#define CACHE_VERSION_LEN 16

// Fixed part of an entry's memory charge: size = strlen(url) + CACHE_NODE_CHARGE + category_size.
#define CACHE_NODE_CHARGE 89

// Recency links and use counters of an entry. next/prev, stamp, gone and `hits` change only
// under its shard's list lock. The drains that apply the threads' hit buffers add each buffer's
// count to `hits`, so a hot entry's line is written once per batch, not by every search, and
// never by the search itself; a plain store there, where an atomic add would hold up the drain
// until the stores of its earlier moves, which miss, are done. Hits counted without that lock
// (an expired entry's search, a hit whose list could not be locked) go to `hits_aside`, added
// atomically; a refresh takes the count so far off it. Readers (the histogram,
// cache_entry_hits) drain first and take the sum.
struct cache_node {
    struct cache_data *next;  // towards the tail (less recently used)
    struct cache_data *prev;  // towards the head (more recently used)
    std::atomic<int> hits;
    std::atomic<int> hits_aside;
    uint64_t stamp;  // the recency clock at its last move or insertion
    // Out of the index and the list. It then waits on its shard's retired entries (linked through
    // next) until no search can still hold it and no hit buffer still names it.
    bool gone;
};

// One entry, one allocation: the record followed by the URL text that `url` points at.
// Everything but the node, the expiry, the last access and the hit mark is fixed once built: a
// replacement is a new entry.
struct cache_data {
    cache_node node;
    // Of the text, with the cache's key: picks the shard and the index slot. Read only by writers
    // (eviction, erase), so it may share the line that searches write, where it costs no memory.
    uint64_t hash;
    // Many threads' drains write the node; the rest of the entry, which searches read, starts on
    // the next cache line (entries are allocated line-aligned).
    uint8_t block;  // where the allocation came from, for its release
    char node_line[64 - sizeof(cache_node) - sizeof(uint64_t) - 1];
    cat_t *cat;       // own copy
    time_t ttl;       // absolute expiry, seconds since the epoch
    // Set by the first search of each second. Beside the expiry, which every search reads anyway:
    // on the node's line, which other threads' moves keep writing, each search missed on it.
    std::atomic<time_t> lastaccess;
    // The cache's hit epoch at the entry's latest recorded hit (0: never hit). Written when it
    // changes, which is seldom: the epoch moves on only with a drain of every buffer. A hit whose
    // move still waits in a buffer has an epoch no older than the last such drain's.
    std::atomic<uint64_t> hit_epoch;
    int flags;        // the inserted key's flags & URL_CACHE_FLAGS
    int size;         // memory charge
    char *url;        // the text right after the record (cache_data_url)
};

// The entry's expiry as a reader beside a refresh of it sees it (cache_insert of an equal entry
// sets it under no lock): the old or the new value.
inline time_t cache_expiry(const cache_data *e)
{
    return std::atomic_ref<time_t>(const_cast<time_t &>(e->ttl)).load(std::memory_order_relaxed);
}

// The entry's text without loading the record's cache line: it always follows the record.
inline const char *cache_data_url(const cache_data *e) { return reinterpret_cast<const char *>(e + 1); }

// The index of all entries: one per URL text, byte-wise and case-sensitive. Open addressing with
// linear probing over a power-of-two table kept at most three quarters full (entries and the
// marks of taken-out ones together); each slot keeps the text's hash beside the entry, so probing
// and growing never load an entry that does not match. The hash is keyed with a random key per
// index: URLs come from outside, and a known hash would let a client pile them onto one probe
// chain.
// Changed by one writer at a time (its shard's write hold), while searches read it without any
// lock: every slot and the table pointer are written with atomic stores, an entry is published
// with a release store once it is fully built, a taken-out entry leaves a mark that keeps probe
// chains whole (nothing ever moves backwards past a search), and a growing table is built beside
// the old one and swapped in. A replaced table waits on `old_tables` until no search can still
// be reading it.
class cache_index {
public:
    struct slot {
        uint64_t hash;
        cache_data *entry;  // null: free; cache_index::taken_out(): a mark that chains go on past
    };
    // The slots follow the head, which keeps the size so that a search reads one consistent pair.
    struct alignas(64) table {
        size_t mask;
        table *next_old;  // on the index's list of replaced tables
        slot *slots() { return reinterpret_cast<slot *>(this + 1); }
        const slot *slots() const { return reinterpret_cast<const slot *>(this + 1); }
    };
    static cache_data *taken_out() { return reinterpret_cast<cache_data *>(uintptr_t{1}); }
    static bool live(const cache_data *e) { return e != nullptr && e != taken_out(); }

    class iterator {
    public:
        iterator(const slot *at, const slot *end) : at_(at), end_(end) { skip(); }
        cache_data *operator*() const { return at_->entry; }
        iterator &operator++()
        {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const iterator &o) const { return at_ == o.at_; }
        bool operator!=(const iterator &o) const { return at_ != o.at_; }

    private:
        void skip()
        {
            while (at_ != end_ && !live(at_->entry))
                ++at_;
        }
        const slot *at_;
        const slot *end_;
    };

    cache_index() = default;
    ~cache_index();
    cache_index(const cache_index &) = delete;
    cache_index &operator=(const cache_index &) = delete;

    // Allocates the first table of `slots` (a power of two) and takes the key, or draws one when
    // `key` is null; false when memory runs out.
    bool init(size_t slots = 1024, const uint64_t *key = nullptr);
    uint64_t hash(const char *url, size_t len) const;
    // The entry of this text, or null; `h` is the text's hash. Safe beside the writer: the entry
    // found stays readable while the caller's search is counted in flight (or it holds the lock).
    cache_data *lookup(const char *url) const;
    cache_data *lookup(const char *url, uint64_t h) const;
    iterator find(const char *url) const;
    // Indexes e under e->hash, replacing in place the entry of the same text, which *replaced
    // receives (null when the text is new). False when the table is full and cannot grow.
    bool put(cache_data *e, cache_data **replaced);
    // Grows the table now if one more entry would take it past three quarters, so that the next
    // put does not (a growth is best done outside the list lock). False when it cannot grow.
    bool reserve_one();
    // Takes out this very entry; false when the index does not hold it.
    bool erase(const cache_data *e);
    void clear();
    // The replaced tables, handed to the caller, which frees them (free_tables) once no search
    // can still read them.
    bool has_old_tables() const { return old_tables_ != nullptr; }
    table *take_old_tables()
    {
        table *t = old_tables_;
        old_tables_ = nullptr;
        return t;
    }
    static void free_tables(table *t);
    // The hash key, for indexes that must hash alike.
    void key(uint64_t out[2]) const
    {
        out[0] = key_[0];
        out[1] = key_[1];
    }
    size_t size() const { return count_; }
    // Bytes of the table itself (the entries are counted by the cache).
    size_t bytes() const { return table_ != nullptr ? (table_->mask + 1) * sizeof(slot) : 0; }
    iterator begin() const
    {
        const slot *s = table_ != nullptr ? table_->slots() : nullptr;
        return iterator(s, s + (table_ != nullptr ? table_->mask + 1 : 0));
    }
    iterator end() const
    {
        const slot *e = table_ != nullptr ? table_->slots() + table_->mask + 1 : nullptr;
        return iterator(e, e);
    }

private:
    // Where the text lives, or the free slot that ends its probe chain; *reuse receives the first
    // mark passed on the way (SIZE_MAX when none). The writer's own view of its table.
    size_t probe(uint64_t h, const char *url, size_t *reuse) const;
    // A new table for the live entries, twice the size when they fill half of this one, else the
    // same size without the marks, swapped in; false when memory runs out.
    bool rebuild();
    bool full_after_one() const { return (count_ + marks_ + 1) * 4 > (table_->mask + 1) * 3; }

    // What searches read sits on a line of its own: the shard's lock before it and the counts
    // after it are written by every writer, and a search would otherwise miss on it each time.
    alignas(64) table *table_ = nullptr;  // read by searches with acquire loads
    uint64_t key_[2] = {0, 0};
    alignas(64) table *old_tables_ = nullptr;
    size_t count_ = 0;
    size_t marks_ = 0;  // slots holding the taken-out mark
};
// Shards of the index: the top bits of a text's hash pick its shard, the low bits its slot there.
#define CACHE_SHARD_BITS 4
#define CACHE_SHARDS (1 << CACHE_SHARD_BITS)
// A bit set of shards, bit i for shard i.
typedef uint32_t cache_shard_mask;
#define CACHE_ALL_SHARDS (static_cast<cache_shard_mask>((1ull << CACHE_SHARDS) - 1))

// One shard's part of the recency order: its entries, most recently used first (descending
// stamps). Written by every batch of moves, so it sits apart from what searches read.
#define CACHE_LIST_MARKS 4
struct alignas(64) cache_list {
    pthread_mutex_t lock;
    cache_data *head;  // most recently used of the shard
    cache_data *tail;  // least recently used of the shard
    // Writers of the shard waiting for the lock: a batch of moves that holds it lets it go.
    std::atomic<int> wanted;
    // Entries of the list with their stamps (null and 0: none), where a batch's first move into the
    // list may start to look for its place: the deepest entry of each of the latest batches
    // (the rest of that batch lies above it). A batch whose run of stamps began before other
    // threads' later batches went in belongs behind all of them; from the head it would walk
    // through every one, a cache miss per entry on lines those threads have just written. An
    // entry taken out of the list hands its mark to the entry above it.
    alignas(64) cache_data *marks[CACHE_LIST_MARKS];
    uint64_t mark_stamps[CACHE_LIST_MARKS];
};

// Searches do not take their shard's lock: each thread that searches takes one of these slots
// and counts itself in flight in it (odd: in a search), written only by that thread on its own
// line. A writer that has taken entries or a table out waits for the searches that were in
// flight (a snapshot) to have moved on before it frees them. A thread beyond the slots takes its
// shard's read hold instead.
#define CACHE_READER_SLOTS 128
struct cache_search_snapshot {
    unsigned n;  // searches in flight when it was taken
    struct {
        uint32_t slot;
        uint32_t seq;  // the slot's count then (its low half: a change is all that counts)
    } busy[CACHE_READER_SLOTS];
};
// Records the searches in flight now; anything taken out of the index before the call is
// unreachable for every later search.
void cache_searches_snapshot(cache_search_snapshot *s);
// Whether every search of the snapshot has ended.
bool cache_searches_passed(const cache_search_snapshot *s);
// Waits until every search in flight now has ended (briefly: searches hold nothing but their
// own hit buffer).
void cache_searches_wait();
// Slots held by threads now, for tests and diagnostics.
size_t cache_search_slots_in_use();

// Entries a shard's writers take out before they look at the searches' slots again.
#define CACHE_RETIRE_BATCH 64
// A hit buffer as it stood when a writer looked: entries it named then are applied once its
// turn has moved on.
struct cache_buffer_turn {
    uint64_t buffer;  // the buffer's serial number
    uint64_t turn;    // its applies so far
};
// What a shard's writers have taken out, kept from searches and hit buffers that may still read
// it. Under the shard's write hold. The entries of `open` go to `sealed` with a snapshot of the
// searches then in flight. Once those have ended, no search can find the sealed ones, but a
// buffer may still name them: they go on to `waiting` with the turns of the buffers that held
// hits then, and are freed once each of those has been applied. A buffer that has not moved on
// by the time the next sealed entries come is applied by that writer.
struct cache_retired {
    cache_data *open = nullptr;  // linked through node.next
    size_t open_count = 0;
    size_t next_try = CACHE_RETIRE_BATCH;  // open_count at which the sealed ones are looked at again
    cache_data *sealed = nullptr;
    cache_index::table *sealed_tables = nullptr;
    bool sealed_any = false;
    cache_search_snapshot snapshot{};
    cache_data *waiting = nullptr;
    std::vector<cache_buffer_turn> waiting_for;
};

// One shard: its lock (spread reader count: searches beyond the reader slots and the tests of the
// lock's ceiling take it), its part of the index and its part of the recency order.
struct alignas(64) cache_shard {
    rwlock_t lock;
    cache_index index;
    cache_retired retired;
    cache_list list;
};

// The whole index: the shards with one hash key, so a text is hashed once for shard and slot.
// It reads as one index (find, iteration, size) for callers that hold every shard or no other
// thread. The record's field keeps its historical name `tree`.
class cache_shard_set {
public:
    class iterator {
    public:
        iterator(const cache_shard_set *set, size_t shard, cache_index::iterator at)
            : set_(set), shard_(shard), at_(at)
        {
            skip();
        }
        cache_data *operator*() const { return *at_; }
        iterator &operator++()
        {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const iterator &o) const { return shard_ == o.shard_ && at_ == o.at_; }
        bool operator!=(const iterator &o) const { return !(*this == o); }

    private:
        void skip()
        {
            while (shard_ + 1 < CACHE_SHARDS && at_ == set_->shards[shard_].index.end()) {
                shard_++;
                at_ = set_->shards[shard_].index.begin();
            }
        }
        const cache_shard_set *set_;
        size_t shard_;
        cache_index::iterator at_;
    };

    cache_shard_set() = default;
    ~cache_shard_set();
    cache_shard_set(const cache_shard_set &) = delete;
    cache_shard_set &operator=(const cache_shard_set &) = delete;

    // Draws the key and allocates every shard's first table; false when memory runs out.
    bool init();
    // Sets up the shards' locks; false on failure (none left set up).
    bool init_locks();
    uint64_t hash(const char *url) const { return shards[0].index.hash(url, strlen(url)); }
    static size_t shard_of(uint64_t h) { return static_cast<size_t>(h >> (64 - CACHE_SHARD_BITS)); }
    cache_index &index_of(uint64_t h) { return shards[shard_of(h)].index; }
    iterator find(const char *url) const;
    size_t size() const;
    // Bytes of the tables (the entries are counted by the cache).
    size_t bytes() const;
    iterator begin() const { return iterator(this, 0, shards[0].index.begin()); }
    iterator end() const { return iterator(this, CACHE_SHARDS - 1, shards[CACHE_SHARDS - 1].index.end()); }

    cache_shard shards[CACHE_SHARDS];

private:
    bool ready_ = false;
};
typedef cache_shard_set cache_tree;

// Allocated line-aligned: what every search reads (tree, settings) sits on a line of its own,
// apart from the totals that every insert writes and the clock that every batch of moves takes.
struct cache {
    cache_tree *tree;          // the index, its shard locks and the recency lists
    unsigned long settings;    // CACHE_* bits; fixed while the cache exists
    alignas(64) char *file;    // cache file path, in the record's allocation; null when unnamed
    char version[CACHE_VERSION_LEN];
    size_t length;             // entries
    size_t mem_size;           // sum of the entries' charges
    size_t max_size;           // bound on mem_size, at least CACHE_MIN_SIZE
    pthread_mutex_t totals_lock;  // length and mem_size
    alignas(64) std::atomic<uint64_t> clock;  // the recency stamps: taken in runs, never reused
    // The epoch of hit marks (cache_data::hit_epoch): raised as a drain of every buffer begins,
    // and `epoch_done` set to it once that drain has ended. On a line of its own, written seldom,
    // read by every recorded hit.
    alignas(64) std::atomic<uint64_t> hit_epoch;
    std::atomic<uint64_t> epoch_done;
};

// The nine statistics, zeroed when cache_init registers them. Every search bumps up to four of
// them and every insert two or three more: those are striped (each thread adds into a row of its
// own, a reader sums the rows). The memory total sits on its own line.
enum { CACHE_STAT_LOOKUPS, CACHE_STAT_HITS, CACHE_STAT_HITS_EXPIRED, CACHE_STAT_HITS_VALID, CACHE_STAT_ADDS,
       CACHE_STAT_INSERT, CACHE_STAT_UPDATE, CACHE_STAT_DELETE, CACHE_STAT_STRIPED };
struct cache_stats_t {
    striped_counters<CACHE_STAT_STRIPED> striped;
    striped_counter cacheLookups{&striped, CACHE_STAT_LOOKUPS};
    striped_counter cacheHits{&striped, CACHE_STAT_HITS};
    striped_counter cacheHitsExpired{&striped, CACHE_STAT_HITS_EXPIRED};
    striped_counter cacheHitsValid{&striped, CACHE_STAT_HITS_VALID};
    striped_counter cacheAdds{&striped, CACHE_STAT_ADDS};
    striped_counter cacheInsert{&striped, CACHE_STAT_INSERT};
    striped_counter cacheUpdate{&striped, CACHE_STAT_UPDATE};
    striped_counter cacheDelete{&striped, CACHE_STAT_DELETE};
    alignas(64) std::atomic<int32_t> cacheMemSize;
};
extern cache_stats_t cache_stats;

// The process-wide cache, null while there is none. Set by cache_init and cleared by cache_kill;
// the operations below may run on other threads meanwhile (a late upstream answer at shutdown):
// they then find no cache, and the old one is freed only after the last of them has let it go.
extern cache *main_cache;

// Every operation finds "no cache" when main_cache is null or CACHE_DISABLED is set.
// Results: 0 success or hit, 1 failure or miss.

// Creates the cache (size raised to CACHE_MIN_SIZE). 0 also when CACHE_DISABLED leaves it
// uncreated; 1 on failure.
int cache_init(size_t cache_size, const char *filename, unsigned long settings);
// Adds or replaces the key's entry. 0 without doing anything when URLF_CACHE_ACTION is clear.
// A key whose text holds a blank, CR or LF is refused (1): it would forge lines of the file.
int cache_insert(URL *url);
// On a hit the key takes the entry's categories, remaining lifetime and cached flags, and
// *listitem (when given) a heap copy of the entry's URL the caller frees. On a miss of an
// expired entry the key's ttl is set to its non-positive remaining lifetime.
int cache_search(URL *url, char **listitem);
// 0 also when the URL is absent; 1 for no cache, no key or failure.
int cache_remove(URL *url);
// Empties the cache and writes the empty file. 0 for no cache.
int cache_clear(void);
// Writes the file, frees everything and leaves no cache.
void cache_kill(void);
// Three 20-bucket histograms (hits, last access, expiry) to the message log.
int cache_histogram(void);

// The cache file: four bytes FF FF FF FF, "2.0.2", LF, then "%s %s %ld\n" per entry from the
// most to the least recently used. cache_dump writes a temporary file beside the target and
// renames it into place; 0 when written. cache_load: 0 when loaded or the file does not exist.
int cache_dump(void);
int cache_load(void);

// ---- Shared by the cache's own sources (cache*.cpp); not for other modules ----

// Moves a thread's buffer holds before it is applied (a repeat takes a new place): the larger,
// the fewer list locks per hit (a buffer visits every shard's list) and the fewer writes to a hot
// entry's line, which every thread's batch names.
#define CACHE_HIT_BATCH 1024

// A hold on main_cache for one operation: get() is the cache, or null when there is none or it
// is disabled. cache_kill frees a cache only once every hold that found it has ended.
class cache_use {
public:
    cache_use();
    ~cache_use();
    cache_use(const cache_use &) = delete;
    cache_use &operator=(const cache_use &) = delete;
    cache *get() const { return c_; }

private:
    cache *c_;
    unsigned stripe_;
};
// Writes the file of `c`, which the caller holds.
int cache_dump_of(cache *c);
// False for a text holding a blank, CR or LF.
bool cache_url_storable(const char *url);
// An unlinked entry (hits 0, lastaccess now); null when cat is null or memory runs out.
cache_data *cache_alloc(const char *url, const cat_t *cat, time_t ttl, int flags);
// Frees an entry that is in neither the index nor the list.
void cache_free_v2(cache_data *e);
// Bytes of the huge-page chunks that entries are cut from (the heap does not count them).
size_t cache_block_bytes();
// Unlinks from its shard's recency list only (that list's lock held).
void cache_list_remove(cache *c, cache_data *e);
// Unlinks from the list, lowers the totals, counts cacheDelete and retires the entry to its
// shard, which frees it once no search or hit buffer can still reach it. The caller has taken
// the entry out of the index and holds its shard's write lock and list lock.
void cache_free(cache *c, cache_data *e);
// Applies every thread's buffered hits to the lists. The caller holds no list lock.
void cache_hits_drain(cache *c);
// The hit buffers that name the entry now (moves not yet applied), for tests and diagnostics.
size_t cache_hits_naming(const cache_data *e);
// The hits counted on the entry so far (those applied from the buffers and those counted aside).
int cache_entry_hits(const cache_data *e);
// Holds the whole recency order still for a reader: every buffer applied and held, every list
// held. The caller read-holds every shard. 0, or non-zero with nothing left held.
int cache_order_freeze(cache *c);
void cache_order_thaw(cache *c);
// The list locks of `shards`, in ascending order; the unlock form releases them.
int cache_lists_lock(cache *c, cache_shard_mask shards);
void cache_lists_unlock(cache *c, cache_shard_mask shards);
// The whole recency order while the lists are held: the shard lists merged by stamp, from the
// most recently used (or, from_tail, the least recently used) on. next() is null at the end.
class cache_order_walk {
public:
    cache_order_walk(const cache *c, bool from_tail);
    cache_data *next();

private:
    cache_data *at_[CACHE_SHARDS];
    bool from_tail_;
};
// Read or write holds on the shards of `shards`, taken in ascending order; on failure nothing is
// left held. The unlock forms release them.
int cache_shards_readlock(cache *c, cache_shard_mask shards);
void cache_shards_readunlock(cache *c, cache_shard_mask shards);
int cache_shards_writelock(cache *c, cache_shard_mask shards);
void cache_shards_writeunlock(cache *c, cache_shard_mask shards);
