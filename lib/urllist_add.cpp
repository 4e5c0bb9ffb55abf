// Adding entries to a URL list: the entry kind from its type letters or its text, the entry's
// data from an action, and filing in the token tries, the IP lists, the query items or the
// tables of the other kinds.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "extlist.h"
#include "keywordlist.h"
#include "qxlog.h"
#include "qxstring.h"
#include "urllist.h"

namespace {

// The entry kind: the type letter, or the letter the untyped rules choose ('R' for a
// regular expression, 'E', 'U', 'K').
struct EntryType {
    // Case matters: 'K' and 'k' are different kinds. The flags come from the modifiers of a given
    // type only, so an entry classified by its text has none.
    char letter;
    int flags;
};

EntryType classify(const char *item, const char *type)
{
    EntryType result{0, 0};
    if (type != nullptr && *type != '\0') {
        result.letter = type[0];
        for (const char *p = type + 1; *p != '\0'; p++) {
            if (*p == 'c')
                result.flags |= URLLIST_TYPE_NOCASE;
            else if (*p == 'h')
                result.flags |= URLLIST_TYPE_HASH;
            else if (*p == 'p')
                result.flags |= URLLIST_TYPE_ALL_PORTS;
        }
        return result;
    }
    size_t length = strlen(item);
    // This test comes first, so a delimited pattern that contains "://" stays a regular expression
    // instead of turning into a URL.
    if (length > 0 && strchr("|/'", item[0]) != nullptr && item[length - 1] == item[0])
        result.letter = 'R';
    else if (strstr(item, "://") != nullptr)
        result.letter = 'U';
    else if (item[0] == '.')
        result.letter = 'E';
    else
        result.letter = 'K';
    return result;
}

// Holds a slot's data: an empty slot takes it; a full one is merged or replaced with overwrite.
// The data the slot is to hold comes back through *slot.
void attach_data(URLLIST *list, URLLIST_ITEM_DATA **slot, URLLIST_ITEM_DATA *data, bool overwrite, bool cloned)
{
    if (*slot == nullptr) {
        *slot = data;
        // The count goes up only when a slot really takes the record. urllist_add_internal relies
        // on this: a count still at 0 after filing tells it that no node or query item holds the
        // data.
        data->refcount++;
        return;
    }
    // The same record can come back to a slot, for instance when equal category data is shared.
    // Going on would release it first and could free the record that is about to be stored.
    if (!overwrite || *slot == data)
        return;
    // A merge moves the new rules into the held record, so the new record keeps its count of 0 and
    // the caller frees it. A cloned node is excluded because what it holds came from the enclosing
    // entry, whose rules must not grow by rules meant for one address. Only UA_REGREPLACE data
    // merges, so shared category records are not changed here.
    if (!cloned && urllist_action_append_action_data(*slot, data)) {
        (*slot)->ttl = data->ttl;
        return;
    }
    urllist_release_data(list, *slot);
    *slot = data;
    data->refcount++;
}

// attach_data for a node, whose data sits in the list's data table; a table that cannot grow
// leaves the node as it was.
int attach_node_data(URLLIST *list, URLLIST_ITEM *node, URLLIST_ITEM_DATA *data, bool overwrite, bool cloned)
{
    URLLIST_ITEM_DATA *held = urllist_node_data(list, node);
    if (held != nullptr) {
        if (!overwrite || held == data)
            return 0;
        if (!cloned && urllist_action_append_action_data(held, data)) {
            held->ttl = data->ttl;
            return 0;
        }
    }
    // The new data is set before any count changes and the old data is released last. A table that
    // cannot grow therefore returns with both records and their counts as they were.
    if (!urllist_node_set_data(list, node, data))
        return URLLIST_ERROR_MEMORY;
    data->refcount++;
    if (held != nullptr)
        urllist_release_data(list, held);
    return 0;
}

// Expects a token whose item is not null. The text is compared as well as the hash, so a "*" token
// counts as a wildcard whichever hash it carries; a port token also does when the URL's port
// number is -1.
bool is_wildcard_token(const URLLIST_EXPLODED_URL *eu, const URLLIST_TOKEN *tok)
{
    if (tok->hash.city == URLLIST_HASH_STAR || strcmp(tok->item, "*") == 0)
        return true;
    return tok->type == UP_PORT && eu->num_port == -1;
}

// Declared ahead because add_to_tree hands the query token to it, while its definition follows
// with the other query code.
int query_add(URLLIST *list, bool anchor, const char *query, URLLIST_ITEM *node, int flags,
              URLLIST_QUERY_ITEM **out);

// Inserts the tokens from `index` below `start` and attaches the data where they end.
int add_to_tree(URLLIST *list, URLLIST_ITEM *start, URLLIST_EXPLODED_URL *eu, int index, URLLIST_ITEM_DATA *data,
                int flags, bool overwrite, bool cloned)
{
    URLLIST_TOKEN *tok = eu->tokens + index;
    // A URL without any token is refused, but with a higher index an immediate end is normal: a
    // plain address entry has nothing after its host, so its data goes onto the start node itself.
    if (index == 0 && tok->item == nullptr)
        return URLLIST_ERROR_URLEXPLODE;
    URLLIST_ITEM *node = start;
    for (; tok->item != nullptr && tok->type != UP_QUERY; tok++) {
        if (is_wildcard_token(eu, tok)) {
            // A node has a single wildcard child outside the ordered sibling tree, so later
            // entries with "*" at this place go through the same node and need no search.
            if (node->wildcard_child == nullptr) {
                URLLIST_ITEM *wildcard = urllist_new_urllist_item(list, tok->item, tok->type, flags);
                if (wildcard == nullptr)
                    return URLLIST_ERROR_MEMORY;
                urllist_link(list, &node->wildcard_child, wildcard);
            }
            node = urllist_node(list, node->wildcard_child);
            continue;
        }
        // Case-insensitive path tokens never share a sibling tree with case-sensitive ones: a
        // lookup compares them by another hash, so a mixed tree has no order a search can
        // follow. Below a case-insensitive path node only case-insensitive entries arrive, so
        // its own tree serves; wildcard nodes are shared by both kinds.
        bool nocase_branch = (flags & URLLIST_TYPE_NOCASE) && tok->type == UP_PATH &&
                             !(node->itemtype == UP_PATH && node->nocase && node->hash.city != URLLIST_HASH_STAR);
        urllist_node_ref *slot = &node->child;
        if (nocase_branch) {
            urllist_node_side *side = urllist_node_make_side(list, node);
            if (side == nullptr)
                return URLLIST_ERROR_MEMORY;
            slot = &side->nocase_child;
        }
        // The port number is passed for port tokens alone; the other token types get 0.
        int port = tok->type == UP_PORT ? eu->num_port : 0;
        node = urllist_tree_insert(list, slot, tok->item, tok->hash.city, tok->type, port, flags);
        if (node == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    // A query ends the walk and becomes a query item attached to the node reached so far. When it
    // has no usable piece, as in "?&", query_add succeeds without an item and the data goes onto
    // the node, as if the entry had no query.
    if (tok->item != nullptr && tok->type == UP_QUERY) {
        URLLIST_QUERY_ITEM *item = nullptr;
        int rc = query_add(list, eu->anchor != nullptr, tok->item, node, flags, &item);
        if (rc != 0)
            return rc;
        if (item != nullptr) {
            attach_data(list, &item->data, data, overwrite, cloned);
            return 0;
        }
    }
    return attach_node_data(list, node, data, overwrite, cloned);
}

// ---- query items ------------------------------------------------------------------------------

// Splits in place at "?", "&" and "#"; empty pieces dropped. The array is malloc'ed.
int query_split(char *query, char ***elements, size_t *count)
{
    *elements = nullptr;
    *count = 0;
    // One slot more than there are separators is enough even if no piece is empty. "a=1&&b=2#c"
    // has three separators, so four slots are reserved, and three are filled: "a=1", "b=2" and
    // "c".
    size_t slots = 1;
    for (const char *p = query; *p != '\0'; p++)
        if (*p == '?' || *p == '&' || *p == '#')
            slots++;
    if (slots > URLLIST_MAX_QUERY_PIECES)
        slots = URLLIST_MAX_QUERY_PIECES;
    char **array = static_cast<char **>(malloc(slots * sizeof(char *)));
    if (array == nullptr)
        return -1;
    size_t pieces = 0;
    size_t n = 0;
    char *piece = query;
    for (char *p = query;; p++) {
        char c = *p;
        // Empty pieces count towards the limit too, which keeps n within the slots reserved above.
        // Once the limit is reached, separators no longer cut and the last piece keeps the whole
        // rest of the text, separators included.
        if ((c == '?' || c == '&' || c == '#') && pieces + 1 < URLLIST_MAX_QUERY_PIECES) {
            *p = '\0';
            if (*piece != '\0')
                array[n++] = piece;
            pieces++;
            piece = p + 1;
            continue;
        }
        if (c == '\0') {
            if (*piece != '\0')
                array[n++] = piece;
            break;
        }
    }
    *elements = array;
    *count = n;
    return 0;
}

// Builds the item for one query and files it below the node, or hands back the item already there
// for the same query. Success with *out null means the query held no piece. The data of the item
// is left to the caller.
int query_add(URLLIST *list, bool anchor, const char *query, URLLIST_ITEM *node, int flags, URLLIST_QUERY_ITEM **out)
{
    *out = nullptr;
    const bool hashed = (flags & URLLIST_TYPE_HASH) != 0;
    const bool nocase = (flags & URLLIST_TYPE_NOCASE) != 0;
    // query_split writes into its text, so it works on a private copy. The pieces point into this
    // copy, which has to live until the hashing and the duplicate check are done.
    std::unique_ptr<char, decltype(&free)> raw(strdup(query), &free);
    if (!raw)
        return URLLIST_ERROR_MEMORY;
    // Folding happens before the pieces are hashed, so that "ID=A" and "id=a" give equal hashes in
    // a no-case entry. Pieces that are hashes already are left as given.
    if (nocase && !hashed)
        for (char *p = raw.get(); *p != '\0'; p++)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    char **elements = nullptr;
    size_t count = 0;
    if (query_split(raw.get(), &elements, &count) != 0)
        return URLLIST_ERROR_MEMORY;
    std::unique_ptr<char *, decltype(&free)> holder(elements, &free);
    if (count == 0)
        return 0;

    auto *item = static_cast<URLLIST_QUERY_ITEM *>(urllist_arena_alloc(list, sizeof(URLLIST_QUERY_ITEM)));
    // One block holds both arrays: the first count entries are the hashes of whole pieces, the
    // next count those of the names. Item and block come from the list's arena, so no path below
    // frees them singly.
    auto *hashes = static_cast<myhash_t *>(urllist_arena_alloc(list, 2 * count * sizeof(myhash_t)));
    if (item == nullptr || hashes == nullptr)
        return URLLIST_ERROR_MEMORY;
    memset(item, 0, sizeof(*item));
    item->hash = hashes;
    item->name_hash = hashes + count;
    item->queryelements = count;
    for (size_t i = 0; i < count; i++) {
        const char *element = elements[i];
        size_t length = strlen(element);
        if (hashed) {
            // A piece given as a hash cannot be divided into name and value, so the same hash
            // serves for both.
            urllist_hash_token(element, length, 1, &item->hash[i]);
            item->name_hash[i] = item->hash[i];
            continue;
        }
        const char *equals = strchr(element, '=');
        size_t name_length = equals != nullptr ? static_cast<size_t>(equals - element) : length;
        // True only when something follows the "=". For "id=7" the name length is 2 and the length
        // 4, so piece and name get separate hashes. "id=" (3 < 3) and "id" (3 < 2) fail the test;
        // both are hashed as "id" and counted in names as pieces without a value.
        if (name_length + 1 < length) {
            urllist_hash(element, length, &item->hash[i]);
            urllist_hash(element, name_length, &item->name_hash[i]);
        } else {
            urllist_hash(element, name_length, &item->hash[i]);
            item->name_hash[i] = item->hash[i];
            item->names++;
        }
    }
    // Sorting pointers to the pieces puts equal texts next to each other, so "a=1&b=2&a=1" is
    // flagged as holding duplicates. The elements array itself keeps its order, as the hashes do.
    if (count > 1) {
        std::vector<const char *> sorted;
        try {
            sorted.assign(elements, elements + count);
        } catch (...) {
            return URLLIST_ERROR_MEMORY;
        }
        std::sort(sorted.begin(), sorted.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
        for (size_t i = 1; i < count; i++)
            if (strcmp(sorted[i - 1], sorted[i]) == 0)
                item->flags |= URLLIST_QI_DUPS;
    }
    if (anchor)
        item->flags |= URLLIST_QI_ANCHOR;
    if (nocase)
        item->flags |= URLLIST_QI_NOCASE;

    // A node has one query head for case-sensitive items and another for no-case ones, because the
    // latter were hashed from folded text.
    URLLIST_QUERY_TREE **head_slot = urllist_node_queryhead_slot(list, node, nocase ? 1 : 0);
    if (head_slot == nullptr)
        return URLLIST_ERROR_MEMORY;
    if (*head_slot == nullptr) {
        *head_slot = new (std::nothrow) URLLIST_QUERY_TREE;
        if (*head_slot == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    URLLIST_QUERY_TREE *head = *head_slot;

    urllist_query_multiset *multiset = nullptr;
    URLLIST_QUERY_ITEM *equal = urllist_query_lookup(head, item->hash, item->hash, count, 1, &multiset);
    urllist_query_multiset_free(multiset);
    // The lookup may return an item with fewer pieces: when "a=1&b=2" is added, a stored "a=1"
    // matches but is another entry. Only an equal number of pieces makes it the same query, whose
    // item then receives the new data.
    if (equal != nullptr && equal->queryelements == count) {
        *out = equal;
        return 0;
    }

    try {
        head->querylist.push_back(item);
        for (size_t i = 0; i < count; i++) {
            // An item is filed once under each distinct hash. Without this check "a=1&a=1" would
            // stand twice in the same bucket.
            bool seen = false;
            for (size_t j = 0; j < i && !seen; j++)
                seen = item->hash[j].city == item->hash[i].city;
            if (seen)
                continue;
            std::vector<URLLIST_QUERY_ITEM *> &items = head->querytree[item->hash[i].city];
            // Buckets run from specific to general: more pieces first and, with equal numbers,
            // fewer pieces without a value first. A new item with 2 pieces and names 0 goes before
            // one with 2 pieces and names 1, but after one with 3 pieces. Items equal in both stay
            // in the order they were added.
            auto place = std::find_if(items.begin(), items.end(), [item](const URLLIST_QUERY_ITEM *other) {
                return other->queryelements < item->queryelements ||
                       (other->queryelements == item->queryelements && other->names > item->names);
            });
            items.insert(place, item);
        }
    } catch (...) {
        return URLLIST_ERROR_MEMORY;
    }
    *out = item;
    return 0;
}

// ---- addresses --------------------------------------------------------------------------------

bool is_star_scheme(const URLLIST_EXPLODED_URL *eu)
{
    const URLLIST_TOKEN *scheme = eu->tokens;
    return scheme->item != nullptr && scheme->type == UP_PROTO &&
           (scheme->hash.city == URLLIST_HASH_STAR || strcmp(scheme->item, "*") == 0);
}

// A new address node for `text`, or a clone of the enclosing entry's node when the entry goes
// below the address (a path or query), so the enclosing entry's paths still apply there.
URLLIST_ITEM *make_address_node(URLLIST *list, URLLIST_EXPLODED_URL *eu, const char *text, URLLIST_ITEM *best,
                                int flags, bool *cloned)
{
    URLLIST_ITEM *node = nullptr;
    *cloned = false;
    // Cloning matters only for an entry with a path or query inside an enclosing range. An entry
    // for the bare address sets the data of the address node itself, and without an enclosing
    // entry there is nothing to carry over; both get an empty node.
    if ((eu->paths_num > 0 || eu->query != nullptr) && best != nullptr) {
        if (urllist_clone_urllist_ip_item(list, best, &node, text, UP_HOST) != 0)
            return nullptr;
        *cloned = true;
    } else {
        node = urllist_new_urllist_nohashed_item(list, text, UP_HOST, flags & URLLIST_TYPE_NOCASE);
        if (node == nullptr)
            return nullptr;
    }
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return nullptr;
    // Address nodes hang in the IP lists instead of a sibling tree, so their low link is used to
    // chain them. The old head must be linked before the new node becomes the head, or the rest of
    // the chain would be lost.
    urllist_link(list, &node->low, extra->ipitems);
    extra->ipitems = node;
    return node;
}

int register_address_node(iphead *iplist, const qx_ipaddr *ip, int cidr, URLLIST_ITEM *node)
{
    // The call takes a pointer it may write through, so it gets a copy and the caller's address
    // stays as it was.
    qx_ipaddr masked = *ip;
    if (iplist_add_cidr(iplist, &masked, cidr, node) == IPLIST_ERR_TREE) {
        qxlog_send(QXLOG_ERROR, "urllist_add: iplist internal error\n");
        return IPLIST_ERR_TREE;
    }
    return 0;
}

// Files an entry whose host is an address or an address range. *handled is false when the host
// turns out to be no range after all (the caller then files it as a host name).
int add_address(URLLIST *list, URLLIST_EXPLODED_URL *eu, URLLIST_ITEM_DATA *data, int flags, bool *handled)
{
    *handled = false;
    qx_ipaddr low{};
    qx_ipaddr high{};
    bool range = false;
    if (eu->isIP) {
        static const uint8_t zero6[16] = {};
        if (eu->ip.family == AF_INET && eu->ip.addr.ip == 0) {
            range = true;
            low = eu->ip;
            high.family = AF_INET;
            high.addr.ip = 0xffffffffu;
        } else if (eu->ip.family == AF_INET6 && memcmp(eu->ip.addr.ip6, zero6, 16) == 0) {
            range = true;
            low = eu->ip;
            high.family = AF_INET6;
            memset(high.addr.ip6, 0xff, 16);
        }
    } else {
        if (!iplist_hostname_is_ip_range(eu->host, eu->host_length, eu->hostHasBrackets))
            return 0;
        std::string host;
        try {
            // The host is given by pointer and length, while the range parser needs a terminated
            // string.
            host.assign(eu->host, static_cast<size_t>(eu->host_length));
        } catch (...) {
            *handled = true;
            return URLLIST_ERROR_MEMORY;
        }
        // A host that looked like a range but does not parse leaves *handled false, so add_url
        // still files it as a name.
        if (iplist_rangestring_to_ips(host.c_str(), &low, &high) != 0)
            return 0;
        range = true;
        if (low.family == AF_INET && high.family == AF_INET && ntohl(low.addr.ip) > ntohl(high.addr.ip))
            std::swap(low, high);
    }
    *handled = true;

    iphead *iplist = nullptr;
    // Each scheme has its own IP list, found by the text of its hash, and "*" has one in the extra
    // data. The scheme is thereby settled before the address is searched and is not stored again
    // below the address node.
    if (is_star_scheme(eu)) {
        urllist_extra *extra = urllist_extra_make(list);
        if (extra == nullptr)
            return URLLIST_ERROR_MEMORY;
        if (extra->wildcard_iplist == nullptr)
            extra->wildcard_iplist = iplist_init(nullptr, nullptr);
        iplist = extra->wildcard_iplist;
    } else {
        char text[17];
        urllist_hash2str(&eu->scheme_hash, text, sizeof(text));
        iplist = urllist_find_iplist_for_scheme(list, text);
        if (iplist == nullptr)
            iplist = urllist_add_iplist_for_scheme(list, text);
    }
    if (iplist == nullptr) {
        qxlog_send(QXLOG_ERROR, "urllist_add: couldn't allocate an iplist\n");
        return URLLIST_ERROR_MEMORY;
    }
    // Skips the scheme token and the domain tokens, which the IP list and the address node stand
    // for. The walk below the address starts with what comes after the host.
    int index = 1 + eu->domains_num;

    if (!range) {
        int cidr = eu->ip.family == AF_INET ? 32 : 128;
        void *exact = nullptr;
        void *best = nullptr;
        qx_ipaddr ip = eu->ip;
        // A single address is a block of full prefix length. exact is the node of this very
        // address; best is the enclosing block, which matters when a new node has to be cloned.
        iplist_get_overlapped(iplist, &ip, cidr, &exact, &best);
        if (exact != nullptr)
            return add_to_tree(list, static_cast<URLLIST_ITEM *>(exact), eu, index, data, flags, true, false);
        // The precision limits the copied host, so that it fits with its brackets and the
        // terminating NUL, and it also serves because the host is given with a length.
        char text[URLLIST_MAX_IP_TEXT + 3];
        if (eu->ip.family == AF_INET6)
            snprintf(text, sizeof(text), "[%.*s]", std::min(URLLIST_MAX_IP_TEXT - 2, eu->host_length), eu->host);
        else
            snprintf(text, sizeof(text), "%.*s", std::min(URLLIST_MAX_IP_TEXT, eu->host_length), eu->host);
        bool cloned = false;
        URLLIST_ITEM *node = make_address_node(list, eu, text, static_cast<URLLIST_ITEM *>(best), flags, &cloned);
        if (node == nullptr)
            return URLLIST_ERROR_MEMORY;
        if (register_address_node(iplist, &eu->ip, cidr, node) != 0)
            return IPLIST_ERR_TREE;
        return add_to_tree(list, node, eu, index, data, flags, true, cloned);
    }

    ip_cidr blocks[MAX_SUBNETS_IN_RANGE];
    int count = iplist_iprange_to_subnets(&low, &high, blocks, MAX_SUBNETS_IN_RANGE);
    if (count < 0) {
        // The split works in a fixed array: it fails on the range as written, never for
        // memory, and a list file reader stops only for memory.
        qxlog_send(QXLOG_ERROR, "urllist_add: divide range to subnets\n");
        return URLLIST_ERROR_URLEXPLODE;
    }
    char text[URLLIST_MAX_IPRANGE_TEXT + 3];
    if (eu->hostHasBrackets)
        snprintf(text, sizeof(text), "[%.*s]", std::min(URLLIST_MAX_IPRANGE_TEXT - 2, eu->host_length), eu->host);
    else
        snprintf(text, sizeof(text), "%.*s", std::min(URLLIST_MAX_IPRANGE_TEXT, eu->host_length), eu->host);
    for (int b = 0; b < count; b++) {
        qx_ipaddr ip = blocks[b].ip;
        int cidr = blocks[b].cidr;
        void *exact = nullptr;
        void *best = nullptr;
        patricia_node_t *start = iplist_get_overlapped(iplist, &ip, cidr, &exact, &best);
        void **inside = nullptr;
        int found = iplist_get_smaller_subnets(start, &ip, cidr, &inside);
        if (found < 0)
            return URLLIST_ERROR_MEMORY;
        int rc = 0;
        for (int i = 0; i < found && rc == 0; i++) {
            auto *node = static_cast<URLLIST_ITEM *>(inside[i]);
            // Nodes with data of their own keep it, being the more specific entries. Overwrite is
            // off for the same reason: below the other nodes, data already present at the end of
            // the path stays.
            if (node != nullptr && node->data == nullptr)
                rc = add_to_tree(list, node, eu, index, data, flags, false, false);
        }
        // Released before the result is looked at, so that a failure inside the loop frees the
        // array as well.
        free(inside);
        if (rc != 0)
            return rc;
        URLLIST_ITEM *node = static_cast<URLLIST_ITEM *>(exact);
        bool cloned = false;
        if (node == nullptr) {
            node = make_address_node(list, eu, text, static_cast<URLLIST_ITEM *>(best), flags, &cloned);
            if (node == nullptr)
                return URLLIST_ERROR_MEMORY;
            if (register_address_node(iplist, &ip, cidr, node) != 0)
                return IPLIST_ERR_TREE;
        }
        // The block's own node is filled with overwrite on, so adding the same range again
        // replaces or extends its data, whereas the smaller blocks above were only filled where
        // empty.
        rc = add_to_tree(list, node, eu, index, data, flags, true, cloned);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- entry kinds ------------------------------------------------------------------------------

// The root node of the path or query entries, made on the first one; null when out of memory.
URLLIST_ITEM *entry_root(URLLIST *list, urllist_node_ref *slot)
{
    if (*slot == nullptr) {
        URLLIST_ITEM *node = urllist_arena_node(list);
        if (node == nullptr)
            return nullptr;
        urllist_link(list, slot, node);
    }
    return urllist_node(list, *slot);
}

// The total is raised before the URL is parsed and the loaded count only after filing, so the
// difference between them is the number of refused entries. 'S' entries go the same way as 'U'
// entries; only their counters differ.
int add_url(URLLIST *list, const char *item, EntryType type, URLLIST_ITEM_DATA *data)
{
    int *total = &list->total_url_count;
    int *loaded = &list->loaded_url_count;
    if (type.letter == 'Q') {
        total = &list->total_query_count;
        loaded = &list->loaded_query_count;
    } else if (type.letter == 'S') {
        total = &list->total_scheme_count;
        loaded = &list->loaded_scheme_count;
    } else if (type.letter == 'P') {
        total = &list->total_path_count;
        loaded = &list->loaded_path_count;
    }
    (*total)++;
    uint32_t numbers[CAT_INCREMENT];
    // A small category set on the stack serves only to learn why parsing failed: with the
    // malformed-URL number in it the text was bad, without it memory ran out. Callers treat the
    // two differently.
    cat_t result{0, CAT_INCREMENT, numbers};
    URLLIST_EXPLODED_URL *eu = urllist_explode_charset(item, &result, 0, type.flags, urllist_extra_of(list).charset_data);
    if (eu == nullptr)
        return category_has_number(&result, CATEGORY_MALFORMED_URL) ? URLLIST_ERROR_URLEXPLODE : URLLIST_ERROR_MEMORY;
    int rc;
    if (type.letter == 'P' || type.letter == 'Q') {
        // Path and query entries have no scheme or host, so they start at roots of their own and
        // do not mix with the tokens below list->root.
        URLLIST_ITEM *root = entry_root(list, type.letter == 'P' ? &list->path_root : &list->query_root);
        rc = root != nullptr ? add_to_tree(list, root, eu, 0, data, type.flags, true, false) : URLLIST_ERROR_MEMORY;
    } else {
        bool handled = false;
        rc = add_address(list, eu, data, type.flags, &handled);
        if (!handled) {
            // The callback hears of host-name entries only: addresses have been handled by now,
            // and entries given as hashes are left out. It runs before the entry is filed.
            if (urllist_extra_of(list).addcallback != nullptr && !(type.flags & URLLIST_TYPE_HASH))
                urllist_extra_of(list).addcallback(urllist_extra_of(list).addcallback_data, eu);
            rc = add_to_tree(list, &list->root, eu, 0, data, type.flags, true, false);
        }
    }
    if (rc == 0) {
        (*loaded)++;
        list->loaded_count++;
    }
    urllist_free_urllist_exploded_url(eu);
    return rc;
}

// Ownership of data passes to the expression only at the end. Each failure path frees the
// expression but leaves data alone, because urllist_add_internal destroys it when an error comes
// back.
int add_regexp(URLLIST *list, const char *item, int flags, URLLIST_ITEM_DATA *data)
{
    list->total_regexp_count++;
    size_t length = strlen(item);
    std::string pattern;
    try {
        // Delimiters come off only when more than three characters are there: "/ads/" becomes
        // "ads", while shorter texts are compiled as they stand.
        if (length > 3 && strchr("|/'", item[0]) != nullptr && item[length - 1] == item[0])
            pattern.assign(item + 1, length - 2);
        else
            pattern.assign(item, length);
    } catch (...) {
        return URLLIST_ERROR_MEMORY;
    }
    int nocase = (flags & URLLIST_TYPE_NOCASE) ? 1 : 0;
    if (nocase)
        for (char &c : pattern)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto *re = static_cast<URLLIST_RE_ITEM *>(calloc(1, sizeof(URLLIST_RE_ITEM)));
    if (re == nullptr)
        return URLLIST_ERROR_MEMORY;
    re->strexp = strdup(pattern.c_str());
    if (re->strexp == nullptr) {
        free(re);
        return URLLIST_ERROR_MEMORY;
    }
    // REG_NOSUB is enough because a match only has to be a yes or no. For no-case entries the
    // pattern was folded above and REG_ICASE is not used, so re->nocase records that the folding
    // took place.
    int rc = regcomp(&re->exp, re->strexp, REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        free(re->strexp);
        free(re);
        return rc == REG_ESPACE ? URLLIST_ERROR_MEMORY : URLLIST_ERROR_REGEXP;
    }
    re->nocase = nocase;
    re->data = data;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr) {
        // From here on the pattern is compiled and needs regfree; the failed regcomp above left
        // nothing to free but the text and the item.
        regfree(&re->exp);
        free(re->strexp);
        free(re);
        return URLLIST_ERROR_MEMORY;
    }
    // Appending at the tail keeps the expressions in the order they were added, and the stored
    // tail saves a walk along the chain for each new one.
    if (extra->regexp_tail != nullptr)
        extra->regexp_tail->next = re;
    else
        extra->regexp = re;
    extra->regexp_tail = re;
    list->loaded_regexp_count++;
    list->loaded_count++;
    return 0;
}

// The list is made on the first extension and given the function that destroys item data, so it
// owns the records it takes, without counting them.
int add_ext(URLLIST *list, const char *item, URLLIST_ITEM_DATA *data)
{
    list->total_ext_count++;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return URLLIST_ERROR_MEMORY;
    if (extra->ext_list == nullptr) {
        extra->ext_list = extlist_initialize(50, urllist_destroy_item_data_void);
        if (extra->ext_list == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    // One leading dot is dropped, so ".exe" and "exe" are stored under the same key.
    const char *extension = item[0] == '.' ? item + 1 : item;
    if (extlist_add_item(extra->ext_list, extension, data) != 0)
        return URLLIST_ERROR_EXTLIST;
    list->loaded_ext_count++;
    list->loaded_count++;
    return 0;
}

// The four letters combine two switches: 'K' sets neither, 'W' is restricted, 'k' is multi and 'w'
// is both. Each has its own pair of counters, while the entries share one keyword list.
int add_keyword(URLLIST *list, const char *item, char letter, URLLIST_ITEM_DATA *data)
{
    int restricted = (letter == 'W' || letter == 'w') ? 1 : 0;
    int multi = (letter == 'k' || letter == 'w') ? 1 : 0;
    int *total = &list->total_keyword_count;
    int *loaded = &list->loaded_keyword_count;
    if (letter == 'W') {
        total = &list->total_word_count;
        loaded = &list->loaded_word_count;
    } else if (letter == 'k') {
        total = &list->total_multi_keyword_count;
        loaded = &list->loaded_multi_keyword_count;
    } else if (letter == 'w') {
        total = &list->total_multi_word_count;
        loaded = &list->loaded_multi_word_count;
    }
    (*total)++;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return URLLIST_ERROR_MEMORY;
    if (extra->keyword_list == nullptr) {
        extra->keyword_list = keywordlist_initialize(nullptr, nullptr, urllist_destroy_item_data_void);
        if (extra->keyword_list == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    switch (keywordlist_add_keyword(extra->keyword_list, item, data, restricted, multi)) {
    case KEYWORDLIST_SUCCESS:
        (*loaded)++;
        list->loaded_count++;
        return 0;
    case KEYWORDLIST_DUPLICATE_ENTRY:
        qxlog_send(QXLOG_ERROR, "urllist_add: Duplicate keyword entry '%s'\n", item);
        // The entry already present stays in force. urllist_add_internal destroys the new data and
        // reports success to its caller, so a repeated keyword does not stop a load.
        return URLLIST_DUPLICATE_ENTRY;
    case KEYWORDLIST_MEMORY_ERROR:
        return URLLIST_ERROR_MEMORY;
    default:
        return URLLIST_ERROR_KEYWORDLIST;
    }
}

// The table has one place for each event number, and null means no entry. As with keywords, the
// first entry for an event wins and a second one is dropped without an error to the caller.
int add_eventtype(URLLIST *list, const char *item, URLLIST_ITEM_DATA *data)
{
    list->total_eventtype_count++;
    int number = policyevent_aton(item);
    if (number < 0)
        return URLLIST_ERROR_EVENTTYPE;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return URLLIST_ERROR_MEMORY;
    if (extra->event_types_data == nullptr) {
        extra->event_types_data = static_cast<URLLIST_ITEM_DATA **>(calloc(PREQ_NUM, sizeof(URLLIST_ITEM_DATA *)));
        if (extra->event_types_data == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    if (extra->event_types_data[number] != nullptr)
        return URLLIST_DUPLICATE_ENTRY;
    extra->event_types_data[number] = data;
    list->loaded_eventtype_count++;
    list->loaded_count++;
    return 0;
}

int add_digest(URLLIST *list, const char *item, URLLIST_ITEM_DATA *data)
{
    list->total_digest_count++;
    size_t bytes = strlen(item) / 2;
    if (bytes > URLLIST_MAX_DIGEST_BYTES)
        bytes = URLLIST_MAX_DIGEST_BYTES;
    unsigned char key[1 + URLLIST_MAX_DIGEST_BYTES];
    // The key starts with the number of digest bytes, followed by the digest in binary: 32 hex
    // digits give a 16 and then 16 bytes. The text is first limited to the largest digest, so the
    // key fits its array.
    key[0] = static_cast<unsigned char>(bytes);
    if (string_hex_to_bin(item, key + 1, bytes) != 0)
        return URLLIST_ERROR_URLEXPLODE;
    urllist_extra *extra = urllist_extra_make(list);
    if (extra == nullptr)
        return URLLIST_ERROR_MEMORY;
    if (extra->digest_list == nullptr) {
        extra->digest_list = new (std::nothrow) urllist_digest_map;
        if (extra->digest_list == nullptr)
            return URLLIST_ERROR_MEMORY;
    }
    try {
        // The string is built with an explicit length because a digest may contain zero bytes, at
        // which a plain C string would end.
        auto [place, added] =
            extra->digest_list->emplace(std::string(reinterpret_cast<const char *>(key), bytes + 1), data);
        if (!added) {
            // Here the last entry wins, unlike with event types. The old record belongs to the map
            // alone, so it is destroyed directly instead of being released by count.
            urllist_destroy_item_data(place->second);
            place->second = data;
        }
    } catch (...) {
        return URLLIST_ERROR_MEMORY;
    }
    list->loaded_digest_count++;
    list->loaded_count++;
    return 0;
}

}  // namespace

// The pieces point into query, which is cut in place and must outlive the array; the caller frees
// the array alone.
int urllist_query_parse(char *query, char ***elements, size_t *count)
{
    if (query == nullptr || elements == nullptr || count == nullptr)
        return -1;
    return query_split(query, elements, count);
}

// Null stands both for a failure and for a query without pieces, as the error code is not passed
// on. An item that was there before may come back, so the caller has to expect it to hold data
// already.
URLLIST_QUERY_ITEM *urllist_query_add(URLLIST *list, const URLLIST_EXPLODED_URL *url, const char *query,
                                      URLLIST_ITEM *node, int type_flags)
{
    if (list == nullptr || query == nullptr || node == nullptr)
        return nullptr;
    URLLIST_QUERY_ITEM *item = nullptr;
    query_add(list, url != nullptr && url->anchor != nullptr, query, node, type_flags, &item);
    return item;
}

int urllist_add_internal(URLLIST *list, const char *item, const char *type, UrlAction action, void *action_data,
                         time_t ttl)
{
    if (list == nullptr)
        return URLLIST_ERROR_NULL;
    list->total_count++;
    if (item == nullptr)
        return URLLIST_ERROR_NULL;
    // Before anything is filed: a reader that sees the list filled takes its lock and waits.
    list->filled.store(1, std::memory_order_release);
    EntryType kind = classify(item, type);
    bool counted = true;  // the tree kinds count holds; the others own their data
    // Tree entries hold their data by count, so equal category data can be one record; an
    // add-action callback is told of each entry's own record, so such lists keep them apart.
    bool shareable = action == UA_CATEGORY && urllist_extra_of(list).add_action_callback == nullptr &&
                     (kind.letter == 'U' || kind.letter == 'P' || kind.letter == 'Q' || kind.letter == 'S');
    URLLIST_ITEM_DATA *data = nullptr;
    if (shareable) {
        // The probe lives on the stack and serves only for the comparison. When an equal record is
        // found, the new category data is surplus and is freed at once, and the entry uses the
        // existing record.
        URLLIST_ITEM_DATA probe{0, action, ttl, action_data};
        data = urllist_shared_data_find(list, &probe);
        if (data != nullptr) {
            urllist_action_data_free(&probe);
            shareable = false;  // kept already
        }
    }
    if (data == nullptr)
        data = urllist_new_urllist_item_data(ttl, action, action_data);
    if (data == nullptr) {
        qxlog_memory_error();
        // Without a record there is no owner for the action data, so a temporary one is put round
        // it to have it freed according to its action.
        URLLIST_ITEM_DATA orphan{0, action, ttl, action_data};
        urllist_action_data_free(&orphan);
        return URLLIST_ERROR_MEMORY;
    }
    int rc;
    switch (kind.letter) {
    case 'U':
    case 'P':
    case 'Q':
        counted = false;
        rc = add_url(list, item, kind, data);
        break;
    case 'S':
        counted = false;
        if (strstr(item, "://") == nullptr) {
            std::string with_separator;
            try {
                with_separator = std::string(item) + "://";
            } catch (...) {
                rc = URLLIST_ERROR_MEMORY;
                break;
            }
            rc = add_url(list, with_separator.c_str(), kind, data);
        } else {
            rc = add_url(list, item, kind, data);
        }
        break;
    case 'D':
        rc = add_digest(list, item, data);
        break;
    case 'E':
        rc = add_ext(list, item, data);
        break;
    case 'K':
    case 'W':
    case 'k':
    case 'w':
        rc = add_keyword(list, item, kind.letter, data);
        break;
    case 'R':
        rc = add_regexp(list, item, kind.flags, data);
        break;
    case 'T':
        rc = add_eventtype(list, item, data);
        break;
    // There is one default record for the whole list, so a later 'N' entry replaces the earlier
    // one. The item text is not used.
    case 'N':
        urllist_destroy_item_data(list->default_data);
        list->default_data = data;
        list->loaded_count++;
        rc = 0;
        break;
    default:
        rc = URLLIST_ERROR_TYPE;
        break;
    }
    if (rc != 0) {
        // Part of an address range may already hold the data; it then stays with those nodes.
        if (data->refcount == 0)
            urllist_destroy_item_data(data);
        if (rc == URLLIST_ERROR_MEMORY)
            qxlog_memory_error();
        return rc == URLLIST_DUPLICATE_ENTRY ? 0 : rc;
    }
    // The counted test is essential: regular expressions, extensions and the other owning kinds
    // leave the count at 0 although they hold the record, and freeing it here would leave them
    // with a dangling pointer.
    if (!counted && data->refcount == 0) {
        // Merged into an entry that was there already.
        urllist_destroy_item_data(data);
        return 0;
    }
    // Done only after filing succeeded, so a record destroyed on the error path above cannot be
    // found by later entries.
    if (shareable)
        urllist_shared_data_keep(list, data);
    // A negative answer is reported as a memory error, but the entry stays filed and counted.
    // Merged and duplicate entries have returned before this point and are not announced.
    if (urllist_extra_of(list).add_action_callback != nullptr &&
        urllist_extra_of(list).add_action_callback(urllist_extra_of(list).add_action_callback_data, data) < 0)
        return URLLIST_ERROR_MEMORY;
    return 0;
}

namespace {

// Holds the write lock of a list for one add, so that each return path gives it back. Lists
// without the locked flag are used without locking.
class WriteGuard {
public:
    explicit WriteGuard(URLLIST *list) : list_(list)
    {
        locked_ = (list->flags & URLLIST_FLAG_LOCKED) && rwl_writelock(list->lock) == 0;
    }
    ~WriteGuard()
    {
        if (locked_)
            rwl_writeunlock(list_->lock);
    }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

private:
    URLLIST *list_;
    // Remembers whether the lock was really obtained, so the destructor does not unlock what this
    // guard does not hold.
    bool locked_;
};

}  // namespace

int urllist_add(URLLIST *list, const char *item, const char *type, const char *action, const char *args, time_t ttl)
{
    if (list == nullptr || item == nullptr || action == nullptr)
        return URLLIST_ERROR_NULL;
    // Taken before the action is parsed because the refusals below change list->total_count too.
    WriteGuard guard(list);
    void *action_data = nullptr;
    UrlAction parsed = urllist_action_parse_action(action, args, &action_data);
    if (parsed == UA_UNKNOWN) {
        qxlog_send(QXLOG_ERROR, "urllist_add: failed to add url '%s' unknown action '%s'\n", item, action);
        list->total_count++;
        return URLLIST_ERROR_ACTION;
    }
    if (parsed == UA_ERROR) {
        qxlog_send(QXLOG_ERROR, "urllist_add: failed to add url '%s' bad action argument '%s' for action '%s'\n", item,
                   args != nullptr ? args : "", action);
        // Entries refused for their action do not reach urllist_add_internal, so they are counted
        // here to keep the total complete.
        list->total_count++;
        return URLLIST_ERROR_ACTION;
    }
    int rc = urllist_add_internal(list, item, type, parsed, action_data, ttl);
    if (rc < 0)
        qxlog_send(QXLOG_ERROR, "urllist_add: failed to add url '%s'\n", item);
    return rc;
}

// The pointer is stored as raw data under UA_NONE: it is neither copied nor freed with the entry,
// so it has to stay valid as long as the list may hand it out.
int urllist_add_data(URLLIST *list, const char *item, const char *type, void *data, time_t ttl)
{
    if (list == nullptr)
        return URLLIST_ERROR_NULL;
    WriteGuard guard(list);
    int rc = urllist_add_internal(list, item, type, UA_NONE, data, ttl);
    if (rc < 0)
        qxlog_send(QXLOG_ERROR, "urllist_add: failed to add url '%s'\n", item != nullptr ? item : "");
    return rc;
}

int urllist_add_category(URLLIST *list, const char *item, const char *type, const cat_t *cats, time_t ttl,
                         void * /*unused*/)
{
    if (list == nullptr)
        return URLLIST_ERROR_NULL;
    cat_t *copy = nullptr;
    // The entry gets its own copy and the caller keeps cats. Copying before the guard is made
    // keeps the allocation outside the lock.
    category_dup(&copy, cats);
    if (copy == nullptr)
        return -1;
    WriteGuard guard(list);
    return urllist_add_internal(list, item, type, UA_CATEGORY, copy, ttl);
}

int urllist_add_category_string(URLLIST *list, const char *item, const char *type, const char *cats, time_t ttl)
{
    if (list == nullptr)
        return URLLIST_ERROR_NULL;
    void *action_data = nullptr;
    // A category text that gives no set is refused like a bad action argument: a list file
    // reader passes over the line and stops only when memory runs out.
    UrlAction parsed = urllist_action_parse_action("C", cats, &action_data);
    if (parsed != UA_CATEGORY || action_data == nullptr)
        return URLLIST_ERROR_ACTION;
    // The text was parsed without the lock, as parsing does not touch the list. From here the set
    // belongs to the entry, or is freed when an equal record is shared.
    WriteGuard guard(list);
    return urllist_add_internal(list, item, type, UA_CATEGORY, action_data, ttl);
}
