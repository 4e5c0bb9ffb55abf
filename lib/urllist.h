// URL list: the container behind every policy list. Entries are URL, path and query token
// tries, per-scheme IP lists, digest, extension, keyword, regular-expression, policy-event and
// default entries. This header also owns the URL exploder that cuts a URL into hashed tokens.
// A list owns its nodes (one arena per list) and holds its entries' data by reference count.
#pragma once

#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "category.h"
#include "http_method.h"
#include "iplist.h"
#include "qxhash.h"
#include "qxnet.h"
#include "rwlock.h"
#include "urllist_action.h"

struct EXTLIST_TABLE;
struct KEYWORDLIST_TABLE;

// ---- result codes ----------------------------------------------------------------------------

#define URLLIST_SUCCESS 0
#define URLLIST_ERROR_NULL -1
#define URLLIST_ERROR_MEMORY -2
#define URLLIST_ERROR_URLEXPLODE -3
#define URLLIST_ERROR_FILE -4
#define URLLIST_ERROR_REGEXP -5
#define URLLIST_ERROR_TYPE -6
#define URLLIST_ERROR_EXTLIST -7
#define URLLIST_ERROR_KEYWORDLIST -8
#define URLLIST_ERROR_ACTION -9
#define URLLIST_ERROR_EVENTTYPE -9
#define URLLIST_DUPLICATE_ENTRY -10  // adds report it as success

// ---- list flags, entry type flags, character-set flags ---------------------------------------

#define URLLIST_FLAG_NONE 0
#define URLLIST_FLAG_LOCKED 1         // the list has its own lock
#define URLLIST_FLAG_NO_DEF_ACTION 2  // lookups never fall back to the default entry

#define URLLIST_TYPE_NOCASE 1     // modifier "c"
#define URLLIST_TYPE_HASH 2       // modifier "h": tokens written as hash texts
#define URLLIST_TYPE_HOST_HASH 4  // host labels written as hash texts
#define URLLIST_TYPE_ALL_PORTS 8  // modifier "p"

#define URLLIST_IDN_TO_ASCII 1
#define URLLIST_ANY_TO_UTF8 2

// Query item flags.
#define URLLIST_QI_DUPS 1
#define URLLIST_QI_NOCASE 2
#define URLLIST_QI_ANCHOR 4

// Slots of the seven-list loads: which request part a list is matched against.
#define URLLIST_FOR_TYPE 0
#define URLLIST_FOR_URL 1
#define URLLIST_FOR_PROTO 2
#define URLLIST_FOR_AGENT 3
#define URLLIST_FOR_REF 4
#define URLLIST_FOR_SRC 5
#define URLLIST_FOR_DATA 6

// Alternatives a tree walk keeps for backtracking; more are dropped (and counted).
#define WILDCARD_STACK_SIZE 32
// Cutting limits: the last piece keeps the rest of the text.
inline constexpr int max_domain_segments = 1000;
inline constexpr int max_path_segments = 5000;
#define URLLIST_MAX_QUERY_PIECES 4999
// Characters of an address node's text: a host, or a range as written.
#define URLLIST_MAX_IP_TEXT 46
#define URLLIST_MAX_IPRANGE_TEXT 93
// Longest digest entry in bytes.
#define URLLIST_MAX_DIGEST_BYTES 254

// Hashes of the tokens the list treats specially (CityHash64, signed).
#define URLLIST_HASH_STAR static_cast<int64_t>(0x33585596d7f9915bULL)
#define URLLIST_HASH_HTTP static_cast<int64_t>(0x95d6bc6a71fa4d44ULL)
#define URLLIST_HASH_HTTPS static_cast<int64_t>(0x0c3f1153d4a46546ULL)

// ---- records -----------------------------------------------------------------------------------

// A token's CityHash64 value; every comparison is a signed 64-bit comparison of `city`.
typedef struct myhash_t {
    int64_t city;
} myhash_t;

// One byte each: they sit in every trie node.
typedef enum : uint8_t { UP_PROTO = 0, UP_HOST = 1, UP_PORT = 2, UP_PATH = 3, UP_QUERY = 4, UP_NULL = 5 } UrlPart;

typedef enum : uint8_t { ULD_LOW = 0, ULD_NONE = 1, ULD_HIGH = 2 } UL_DISBALANCE;

// URLLIST_ITEM_DATA (urllist_action.h) is the data of one entry. Tree nodes and query items
// hold it by reference count; the other entry kinds own theirs outright.

struct URLLIST_QUERY_ITEM;

// Query items of the entries that end at one node with a query.
struct URLLIST_QUERY_TREE {
    // element hash -> items containing that element, most elements first, then fewest
    // name-only elements, then order of adding
    std::map<int64_t, std::vector<URLLIST_QUERY_ITEM *>> querytree;
    std::vector<URLLIST_QUERY_ITEM *> querylist;  // every item of the node, in order of adding
};

struct URLLIST_ITEM;

// Nodes live in chunks owned by their list, so that a link between nodes fits in 32 bits: 1 +
// the chunk's number in the list's chunk table (high bits) and the node's place in that chunk
// (low URLLIST_CHUNK_INDEX_BITS bits); 0 is no node. Links are read with urllist_node and written with urllist_link, both with the list.
#define URLLIST_CHUNK_INDEX_BITS 20
struct urllist_node_ref {
    uint32_t at = 0;

    bool operator==(std::nullptr_t) const { return at == 0; }
    bool operator!=(std::nullptr_t) const { return at != 0; }
};

// Node flags.
#define URLLIST_NODE_HAS_QUERY 1  // the node has query heads (kept beside the nodes)
#define URLLIST_NODE_HAS_SIDE 2   // the node has a case-insensitive sibling tree (beside it)
#define URLLIST_NODE_INDEXED 4    // the node's sibling tree is indexed

// What few nodes have, in a record beside the node.
struct urllist_node_side {
    urllist_node_ref nocase_child;
};

// A node's entry data as a 32-bit reference: 1 + the number of a slot in the list's data
// table (see urllist_node_data), 0 for none. Slots never change once filled, so nodes holding
// the same data share one.
struct urllist_data_ref {
    uint32_t at = 0;

    bool operator==(std::nullptr_t) const { return at == 0; }
    bool operator!=(std::nullptr_t) const { return at != 0; }
};

// One trie node; nodes come from the list's arena and are freed with the list. The fields a
// sibling-tree search reads come first, and a node fills half a cache line. Rarely set fields
// live beside the nodes: the text of port and address nodes with the port range (`text`, see
// urllist_node_text), the query heads (urllist_node_queryhead) and the case-insensitive
// sibling tree (urllist_node_nocase_child). Part type, balance, case and flags share one word
// with the text record number. Sibling trees keep no parent links: insertion remembers the
// path it walked.
typedef struct URLLIST_ITEM {
    myhash_t hash;  // zero for address nodes
    urllist_node_ref high, low;
    uint32_t itemtype : 3;    // UrlPart
    uint32_t disbalance : 2;  // UL_DISBALANCE
    uint32_t nocase : 1;
    uint32_t flags : 3;  // URLLIST_NODE_*
    uint32_t text : 23;  // port and address nodes: 1 + the index of their text record (or the
                         // far mark, the index then kept beside the node), else 0
    urllist_node_ref child;
    urllist_node_ref wildcard_child;
    urllist_data_ref data;  // read with urllist_node_data, written with urllist_node_set_data
} URLLIST_ITEM;

typedef struct URLLIST_QUERY_ITEM {
    int flags;  // URLLIST_QI_*
    int names;  // elements without a value
    char **querydata;  // element texts while the item is built, then null
    myhash_t *hash;
    myhash_t *name_hash;
    size_t queryelements;
    URLLIST_ITEM_DATA *data;
    char *queryraw;  // the query text while the item is built, then null
} URLLIST_QUERY_ITEM;

struct URLLIST_RE_ITEM {
    URLLIST_RE_ITEM *next;
    URLLIST_ITEM_DATA *data;
    regex_t exp;
    int nocase;
    char *strexp;
};

struct CHARSET {
    int flags;  // URLLIST_IDN_TO_ASCII, URLLIST_ANY_TO_UTF8
    char *charset;
};

// Whether a path token's lower-cased hash may differ from its hash: unknown until a lookup
// needs to know (it then looks at the text), or set by the exploder for hashed tokens.
#define URLLIST_CASE_UNKNOWN 0
#define URLLIST_CASE_SAME 1  // the text is its own lower-cased form
#define URLLIST_CASE_DIFFERS 2

typedef struct URLLIST_TOKEN {
    myhash_t hash;
    myhash_t nocase_hash;  // filled by lookups on first need
    UrlPart type;
    uint8_t case_state;  // URLLIST_CASE_*
    char *item;  // null ends the token array
} URLLIST_TOKEN;

struct urllist_query_multiset;

// A URL cut into tokens. Owned by one request and used by one thread at a time: lookups fill
// its caches without a lock.
typedef struct URLLIST_EXPLODED_URL {
    uint8_t isIP;
    uint8_t isPrivateIP;
    uint8_t isRootURL;
    uint8_t hostHasBrackets;
    qx_ipaddr ip;
    char *fileExtension;
    char *topLevelDomain;
    char *anchor;
    char *scheme;
    myhash_t scheme_hash;
    char *userinfo;
    int num_port;  // -1 all ports, 0 none applies
    const char *url;  // the caller's text, not copied
    int length;
    char *host;
    int host_length;
    int host_url_length;
    int domains_num;
    int paths_num;
    URLLIST_TOKEN *tokens;
    URLLIST_TOKEN *query;
    URLLIST_TOKEN *path;
    // Query matching caches of lookups.
    urllist_query_multiset *query_tree;
    urllist_query_multiset *query_tree_nocase;
    char **query_list;
    char **query_list_nocase;
    myhash_t *query_hash_list;
    myhash_t *query_hash_list_nocase;
    myhash_t *query_name_hash_list;
    myhash_t *query_name_hash_list_nocase;
    size_t queryelements;
    char portstr[8];
    char *nocaseURL;
    char *nocaseMangledURL;
    unsigned char digest[1 + SHA1HashSize];  // count byte (0 until made), then the bytes
    char *asciihost;
    char *mangled_asciihost;
    int tokens_num;  // tokens before the terminator
    // Which caches have been made (each is made once, even when making it failed). A cache is
    // made only after its flag is set: the free looks at the caches only when one is.
    uint8_t query_parsed;
    uint8_t query_hashed;
    uint8_t query_nocase_done;
    uint8_t nocase_tokens_done;
    uint8_t nocase_url_done;
    uint8_t digest_done;
    uint8_t pooled;  // the block is one of the exploder's reusable blocks
    char *mangledURL;  // working copy the tokens point into (same block as the record)
} URLLIST_EXPLODED_URL;

typedef int (*urllist_addcallback_fn)(void *data, URLLIST_EXPLODED_URL *url);
typedef int (*urllist_add_action_callback_fn)(void *data, URLLIST_ITEM_DATA *itemdata);
typedef void (*urllist_delete_data_fn)(void *data);

struct urllist_arena;
// Digest key (count byte, then the bytes) -> entry data; std::string orders by count, then bytes.
typedef std::map<std::string, URLLIST_ITEM_DATA *, std::less<>> urllist_digest_map;
// Hash text of a scheme -> that scheme's IP list; found by the text as it is, with no string
// made for the search (every address URL of every request searches it).
typedef std::map<std::string, iphead *, std::less<>> urllist_iplist_map;

// What few lists have: entry kinds beside the tries, a character set, callbacks. Made on the
// first entry or setting that needs it (see urllist_extra_of).
struct urllist_extra {
    URLLIST_RE_ITEM *regexp, *regexp_tail;
    EXTLIST_TABLE *ext_list;
    KEYWORDLIST_TABLE *keyword_list;
    urllist_digest_map *digest_list;  // made on the first digest entry
    URLLIST_ITEM_DATA **event_types_data;  // PREQ_NUM slots, made on the first "T" entry
    CHARSET *charset_data;
    urllist_iplist_map *iplists;  // made on first use
    // The first schemes' lists of `iplists` again, by the scheme's hash, so that a lookup finds
    // its list without writing the hash text; the map holds more when their count is smaller.
    struct {
        int64_t hash;
        iphead *head;
    } scheme_iplists[4];
    int scheme_iplists_count;
    iphead *wildcard_iplist;
    URLLIST_ITEM *ipitems;  // every address node, linked through `low`; owns them
    urllist_addcallback_fn addcallback;
    void *addcallback_data;
    urllist_add_action_callback_fn add_action_callback;
    void *add_action_callback_data;
};

typedef struct URLLIST {
    URLLIST_ITEM root;
    URLLIST_ITEM_DATA *default_data;
    int flags;
    // Set once the first entry is being filed (under the write lock of a locked list), never
    // cleared: a lookup that reads it clear finds the list empty without taking the lock, as
    // if it had run before that add.
    std::atomic<uint8_t> filled;
    // Roots of the path and query entries, nodes made on the first such entry.
    urllist_node_ref path_root, query_root;
    urllist_arena *arena;
    urllist_extra *extra;  // null until needed
    rwlock_t *lock;  // made with the list when it has URLLIST_FLAG_LOCKED
    // The list's node chunks by number (see urllist_node_ref); a grown table leaves the old
    // one in place until the list goes, so a reader never sees a freed table.
    URLLIST_ITEM **node_chunks;
    // The list's data table in chunks: chunk k holds URLLIST_DATA_FIRST << k slots. Grown
    // directories stay in place like the chunk table.
    URLLIST_ITEM_DATA ***data_chunks;
    // Fields only adds and reports touch; the counter in their middle is the one field a
    // lookup writes, so it shares no cache line with what lookups read.
    int loaded_count, total_count;
    int loaded_url_count, total_url_count;
    int loaded_scheme_count, total_scheme_count;
    int loaded_path_count, total_path_count;
    int loaded_query_count, total_query_count;
    int loaded_regexp_count, total_regexp_count;
    int loaded_ext_count, total_ext_count;
    // Walks that dropped alternatives because their backtracking stack was full (a miss may
    // follow).
    std::atomic<uint64_t> wildcard_stack_overflows;
    int loaded_keyword_count, total_keyword_count;
    int loaded_multi_keyword_count, total_multi_keyword_count;
    int loaded_word_count, total_word_count;
    int loaded_multi_word_count, total_multi_word_count;
    int loaded_digest_count, total_digest_count;
    int loaded_eventtype_count, total_eventtype_count;
    urllist_delete_data_fn delete_data;  // kept with the list; no list operation calls it
} URLLIST;

// The list's rare fields for reading: all null when it has none.
extern const urllist_extra urllist_no_extra;
inline const urllist_extra &urllist_extra_of(const URLLIST *list)
{
    return list->extra != nullptr ? *list->extra : urllist_no_extra;
}
// The list's rare fields for writing, made on first need; null when out of memory.
urllist_extra *urllist_extra_make(URLLIST *list);

// The node a link names, or null.
inline URLLIST_ITEM *urllist_node(const URLLIST *list, urllist_node_ref ref)
{
    if (ref.at == 0)
        return nullptr;
    uint32_t at = ref.at - 1;
    return list->node_chunks[at >> URLLIST_CHUNK_INDEX_BITS] + (at & ((1u << URLLIST_CHUNK_INDEX_BITS) - 1));
}
// The entry data a node holds, or null.
#define URLLIST_DATA_FIRST_BITS 1
#define URLLIST_DATA_FIRST (1u << URLLIST_DATA_FIRST_BITS)
inline URLLIST_ITEM_DATA *urllist_node_data(const URLLIST *list, const URLLIST_ITEM *node)
{
    uint32_t at = node->data.at;
    if (at == 0)
        return nullptr;
    uint32_t place = at - 1 + URLLIST_DATA_FIRST;
    int chunk = 31 - __builtin_clz(place) - URLLIST_DATA_FIRST_BITS;
    return list->data_chunks[chunk][place - (URLLIST_DATA_FIRST << chunk)];
}
// Makes the node refer to `data` (null: to none); the caller keeps the holds. False when the
// data table cannot grow.
bool urllist_node_set_data(URLLIST *list, URLLIST_ITEM *node, URLLIST_ITEM_DATA *data);

// The link naming a node of the list (any slot of its chunks), or no node for null.
urllist_node_ref urllist_node_ref_of(const URLLIST *list, const URLLIST_ITEM *node);
inline void urllist_link(const URLLIST *list, urllist_node_ref *slot, const URLLIST_ITEM *node)
{
    *slot = urllist_node_ref_of(list, node);
}

// ---- life cycle ----------------------------------------------------------------------------------

URLLIST *urllist_initialize(int flags);
// Whether an entry was ever filed in the list. Most lists of a policy never get one, and a
// lookup in such a list finds nothing (no default entry either) without its lock or a walk.
inline bool urllist_ever_filled(const URLLIST *list)
{
    return list->filled.load(std::memory_order_acquire) != 0;
}
URLLIST *urllist_with_charset_initialize(int flags, const char *charset);
URLLIST *urllist_with_data_initialize(int flags, urllist_delete_data_fn delete_data);
URLLIST *urllist_with_extra_initialize(int flags, urllist_delete_data_fn delete_data, const char *charset);
void urllist_terminate(URLLIST *list);

CHARSET *urllist_init_charset(const char *name);
void urllist_free_charset(CHARSET *charset);

void urllist_set_addcallback(URLLIST *list, urllist_addcallback_fn callback, void *data);
void urllist_set_add_action_callback(URLLIST *list, urllist_add_action_callback_fn callback, void *data);
URLLIST_ITEM_DATA *urllist_get_default_data(URLLIST *list);
// The name the list's warnings carry (the list file's name when it came from one); a list
// without one is named "(unnamed)". A name that cannot be copied leaves the old one.
void urllist_set_name(URLLIST *list, const char *name);
const char *urllist_name(const URLLIST *list);

// ---- hashes --------------------------------------------------------------------------------------

int urllist_hash(const char *text, size_t length, myhash_t *hash);
// 16 lower-case hex digits, least significant byte first, and a terminator when it fits.
// -1 when length is below 16.
int urllist_hash2str(const myhash_t *hash, char *buffer, size_t length);
int urllist_str2hash(const char *text, size_t length, myhash_t *hash);

// ---- entry data and nodes ------------------------------------------------------------------------

URLLIST_ITEM_DATA *urllist_new_urllist_item_data(time_t ttl, UrlAction action, void *action_data);
// Releases one hold; the last hold frees the action data and the record.
void urllist_destroy_url_item_data(URLLIST_ITEM_DATA *data);
// Frees action data and record at once (entries that own their data outright).
void urllist_destroy_item_data(URLLIST_ITEM_DATA *data);

// Nodes live in the list's chunks, so the node operations take the list.
URLLIST_ITEM *urllist_new_urllist_item(URLLIST *list, const char *text, UrlPart type, int type_flags);
URLLIST_ITEM *urllist_new_urllist_nohashed_item(URLLIST *list, const char *text, UrlPart type, int type_flags);
// The copies and clones take a node of the same list.
URLLIST_ITEM *urllist_new_urllist_hash_item(URLLIST *list, const URLLIST_ITEM *node);
// The copy's sibling tree is indexed under `out`: that is the slot it must hang from.
int urllist_clone_urllist_item(URLLIST *list, const URLLIST_ITEM *node, URLLIST_ITEM **out);
int urllist_clone_urllist_ip_item(URLLIST *list, const URLLIST_ITEM *node, URLLIST_ITEM **out, const char *text,
                                  UrlPart type);
int urllist_clone_urllist_item_query(URLLIST *list, const URLLIST_ITEM *from, URLLIST_ITEM *to);
// Element hashes as hash texts joined by "&"; a new heap text, or null.
char *urllist_make_query_string(const URLLIST_QUERY_ITEM *item);
void urllist_terminate_query_item(URLLIST_QUERY_ITEM *item);

iphead *urllist_find_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text);
iphead *urllist_add_iplist_for_scheme(URLLIST *list, const char *scheme_hash_text);
// The IP list of the scheme with this hash, or null.
iphead *urllist_find_iplist_for_scheme_hash(const URLLIST *list, int64_t scheme_hash);
void urllist_iplist_terminate(iphead *head);

// Fields kept beside the nodes. A port node's range, and the text of port and address nodes
// (null for other nodes).
const char *urllist_node_text(const URLLIST *list, const URLLIST_ITEM *node);
uint16_t urllist_node_port_lower(const URLLIST *list, const URLLIST_ITEM *node);
uint16_t urllist_node_port_upper(const URLLIST *list, const URLLIST_ITEM *node);
// All three at once: the text (null for other nodes) and the range through lower and upper.
const char *urllist_node_port_range(const URLLIST *list, const URLLIST_ITEM *node, uint16_t *lower, uint16_t *upper);
// The root of a node's case-insensitive sibling tree, or null; the node's side record (null
// when it has none; made on first need by urllist_node_make_side, null when out of memory).
URLLIST_ITEM *urllist_node_nocase_child(const URLLIST *list, const URLLIST_ITEM *node);
urllist_node_side *urllist_node_find_side(const URLLIST *list, const URLLIST_ITEM *node);
urllist_node_side *urllist_node_make_side(URLLIST *list, URLLIST_ITEM *node);
// A node's query head (case-insensitive one when `nocase`), or null.
URLLIST_QUERY_TREE *urllist_node_queryhead(const URLLIST *list, const URLLIST_ITEM *node, int nocase);
// The place of a node's query head, made on first need; null when it cannot be made.
URLLIST_QUERY_TREE **urllist_node_queryhead_slot(URLLIST *list, URLLIST_ITEM *node, int nocase);

// ---- exploder ------------------------------------------------------------------------------------

// For a caller that knows the text's length: `length` must be strlen(url).
URLLIST_EXPLODED_URL *urllist_explode_charset_length(const char *url, size_t length, cat_t *cats, int not_list_url,
                                                     int type_flags, const CHARSET *charset);
// Inline, so that the length is taken where the text is.
inline URLLIST_EXPLODED_URL *urllist_explode_charset(const char *url, cat_t *cats, int not_list_url, int type_flags,
                                                     const CHARSET *charset)
{
    return urllist_explode_charset_length(url, url != nullptr ? strlen(url) : 0, cats, not_list_url, type_flags,
                                          charset);
}
URLLIST_EXPLODED_URL *urllist_explode(const char *url, cat_t *cats, int not_list_url);
URLLIST_EXPLODED_URL *urllist_explode_hash(const char *url, cat_t *cats, int not_list_url, int type_flags);
URLLIST_EXPLODED_URL *urllist_ip_to_exploded_url(const qx_ipaddr *ip, const char *scheme);
void urllist_free_urllist_exploded_url(URLLIST_EXPLODED_URL *url);
URLLIST_EXPLODED_URL *urllist_new_urllist_exploded_url(const char *url);
void urllist_idntoascii(const char *host, URLLIST_EXPLODED_URL *url, const CHARSET *charset);
int urllist_isPrivateIP(const qx_ipaddr *ip);
// Decodes the percent-escapes of a request host in place, as a browser does before it resolves
// the host; an escape of NUL stays as written. True when the host changed.
bool urllist_decode_host(char *host, size_t *length);
// A port text read as the exploder reads it: atoi's value.
int urllist_port_number(const char *text);
// 1 when the IPv6 address carries an IPv4 address in every network (mapped ::ffff:a.b.c.d or the
// deprecated compatible ::a.b.c.d), which is then written to ipv4 (may be null); else 0.
int urllist_ipv6_embedded_ipv4(const qx_ipaddr *ip, qx_ipaddr *ipv4);

// ---- adding ----------------------------------------------------------------------------------------

// All return 0 (also for a duplicate entry) or a negative URLLIST_ERROR_* code. The first four
// take the list's write lock when it has URLLIST_FLAG_LOCKED; urllist_add_internal takes none.
int urllist_add(URLLIST *list, const char *item, const char *type, const char *action, const char *args, time_t ttl);
int urllist_add_data(URLLIST *list, const char *item, const char *type, void *data, time_t ttl);
int urllist_add_category(URLLIST *list, const char *item, const char *type, const cat_t *cats, time_t ttl,
                         void *unused);
int urllist_add_category_string(URLLIST *list, const char *item, const char *type, const char *cats, time_t ttl);
int urllist_add_internal(URLLIST *list, const char *item, const char *type, UrlAction action, void *action_data,
                         time_t ttl);

// Query items: parse a query text into element pointers (in place), and add one query item.
int urllist_query_parse(char *query, char ***elements, size_t *count);
URLLIST_QUERY_ITEM *urllist_query_add(URLLIST *list, const URLLIST_EXPLODED_URL *url, const char *query,
                                      URLLIST_ITEM *node, int type_flags);

// ---- lookups ---------------------------------------------------------------------------------------

// 0 when an entry decides (its data through `data`, which may be null), else 1.
int urllist_lookup_data(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data);
int urllist_lookup_data_unlocked(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data);
int urllist_lookup_data_urlonly(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data);
int urllist_lookup_string_data(URLLIST *list, const char *text, char **nocase_text, URLLIST_ITEM_DATA **data);
int urllist_lookup_num_data(URLLIST *list, int number, URLLIST_ITEM_DATA **data);
int urllist_lookup_category(URLLIST *list, URLLIST_EXPLODED_URL *url, cat_t *cats);
// Diagnostic forms: *text receives a heap copy of the matched entry's text (caller frees).
int urllist_lookup_diag(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data, char **text);
int urllist_lookup_diag_urlonly(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data, char **text);
int urllist_lookup_string_diag(URLLIST *list, const char *text, char **nocase_text, URLLIST_ITEM_DATA **data,
                               char **matched);
int urllist_lookup_num_diag(URLLIST *list, int number, URLLIST_ITEM_DATA **data, char **text);
int urllist_parent_url_path_offset_number(const URLLIST_EXPLODED_URL *url, int *offset, int *count);

// Digest of a URL as the digest entries are keyed (count byte 20, then SHA-1); made once.
const unsigned char *urllist_make_digest(URLLIST_EXPLODED_URL *url);

// ---- shared by the URL list's own source files ----------------------------------------------------

URLLIST_ITEM *urllist_arena_node(URLLIST *list);
void *urllist_arena_alloc(URLLIST *list, size_t size);
char *urllist_arena_strdup(URLLIST *list, const char *text, size_t length);
void urllist_hash_token(const char *text, size_t length, int hashed, myhash_t *hash);
void urllist_destroy_item_data_void(void *data);
// Tree entries with equal category data share one record (lists without an add-action
// callback). A shared record must lose its holds through urllist_release_data, which forgets
// it before the last hold goes; urllist_terminate releases the rest.
URLLIST_ITEM_DATA *urllist_shared_data_find(URLLIST *list, const URLLIST_ITEM_DATA *data);
void urllist_shared_data_keep(URLLIST *list, URLLIST_ITEM_DATA *data);
void urllist_release_data(URLLIST *list, URLLIST_ITEM_DATA *data);
// Sibling order for adding: 0 the node is the token's, <0 go low, >0 go high.
int urllist_compare_add(const URLLIST *list, const URLLIST_ITEM *node, int64_t hash, UrlPart type, int port);
// Finds the token's node in the sibling tree at *slot, or links a new one and rebalances.
URLLIST_ITEM *urllist_tree_insert(URLLIST *list, urllist_node_ref *slot, const char *text, int64_t hash, UrlPart type,
                                  int port, int type_flags);
// Sibling trees have an index beside them: (owner slot, part type, hash) -> node, so that a
// search finds a token's node in one probe instead of one cache miss per AVL level. The owner
// slot is the `child` or `nocase_child` field the tree hangs from. Port nodes match by range
// and are not indexed. Only trees at least URLLIST_INDEX_MIN_HEIGHT high are indexed (a search
// walks smaller ones), and every node of such a tree carries URLLIST_NODE_INDEXED: a search
// compares the root, then probes the index. A tree is "mixed" when it holds case-sensitive and case-insensitive nodes: a path token whose
// lower-cased form differs must walk such a tree in sibling order.
#define URLLIST_INDEX_MIN_HEIGHT 3
URLLIST_ITEM *urllist_index_find(const URLLIST *list, const void *owner, UrlPart type, int64_t hash);
bool urllist_index_is_mixed(const URLLIST *list, const void *owner);
// Links into their trees the nodes whose linking was deferred (see urllist_tree_insert), so that
// the trees can be walked in sibling order. Changes the list: only where adds may run.
void urllist_settle_links(URLLIST *list);
// Query matching over one head (see the lookups); exact mode compares whole elements only.
URLLIST_QUERY_ITEM *urllist_query_lookup(const URLLIST_QUERY_TREE *head, const myhash_t *hashes,
                                         const myhash_t *name_hashes, size_t count, int exact,
                                         urllist_query_multiset **multiset);
void urllist_query_multiset_free(urllist_query_multiset *multiset);
