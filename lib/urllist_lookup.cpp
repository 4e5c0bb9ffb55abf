// URL list lookups: the fixed order of entry kinds, the walk through the token tries with
// wildcards, case-insensitive branches, ports, address lists and query items, the digest of a
// URL, and the text of the entry that matched. Lookups change nothing in the list; they fill
// the exploded URL's caches, which belong to the calling request.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extlist.h"
#include "keywordlist.h"
#include "qxlog.h"
#include "qxstring.h"
#include "qxtime.h"
#include "urllist.h"

struct urllist_query_multiset {
    std::vector<int64_t> hashes;  // sorted, with repeats
};

void urllist_query_multiset_free(urllist_query_multiset *multiset)
{
    delete multiset;
}

namespace {

bool data_live(const URLLIST_ITEM_DATA *data)
{
    return data != nullptr && (data->ttl < 1 || current_time.load(std::memory_order_relaxed) < data->ttl);
}

size_t multiset_count(const urllist_query_multiset *multiset, int64_t hash)
{
    auto range = std::equal_range(multiset->hashes.begin(), multiset->hashes.end(), hash);
    return static_cast<size_t>(range.second - range.first);
}

bool item_matches(const URLLIST_QUERY_ITEM *item, const urllist_query_multiset *multiset)
{
    for (size_t i = 0; i < item->queryelements; i++) {
        int64_t hash = item->hash[i].city;
        size_t have = multiset_count(multiset, hash);
        if (have == 0)
            return false;
        if (item->flags & URLLIST_QI_DUPS) {
            // Each repeat of an element needs an occurrence of its own.
            size_t need = 0;
            for (size_t j = 0; j < item->queryelements; j++)
                if (item->hash[j].city == hash)
                    need++;
            if (need > have)
                return false;
        }
    }
    return true;
}

URLLIST_QUERY_ITEM *try_items(const std::vector<URLLIST_QUERY_ITEM *> &items, const urllist_query_multiset *multiset,
                              int exact)
{
    for (URLLIST_QUERY_ITEM *item : items) {
        if (!exact && !data_live(item->data))
            continue;
        if (item_matches(item, multiset))
            return item;
    }
    return nullptr;
}

const std::vector<URLLIST_QUERY_ITEM *> *items_of(const URLLIST_QUERY_TREE *head, int64_t hash)
{
    auto found = head->querytree.find(hash);
    return found == head->querytree.end() ? nullptr : &found->second;
}

}  // namespace

URLLIST_QUERY_ITEM *urllist_query_lookup(const URLLIST_QUERY_TREE *head, const myhash_t *hashes,
                                         const myhash_t *name_hashes, size_t count, int exact,
                                         urllist_query_multiset **multiset)
{
    if (head == nullptr || hashes == nullptr || multiset == nullptr)
        return nullptr;
    bool name_mode = false;
    for (size_t i = 0; i < count; i++) {
        const std::vector<URLLIST_QUERY_ITEM *> *items = items_of(head, hashes[i].city);
        if (items == nullptr) {
            if (exact)
                continue;
            items = items_of(head, name_hashes[i].city);
            name_mode = true;
            if (items == nullptr)
                continue;
        }
        if (*multiset == nullptr) {
            try {
                auto *made = new urllist_query_multiset;
                made->hashes.reserve(exact ? count : 2 * count);
                for (size_t j = 0; j < count; j++) {
                    made->hashes.push_back(hashes[j].city);
                    // An element without a value is one occurrence, not two.
                    if (!exact && name_hashes[j].city != hashes[j].city)
                        made->hashes.push_back(name_hashes[j].city);
                }
                std::sort(made->hashes.begin(), made->hashes.end());
                *multiset = made;
            } catch (...) {
                return nullptr;
            }
        }
        URLLIST_QUERY_ITEM *found = try_items(*items, *multiset, exact);
        if (found != nullptr)
            return found;
        if (!name_mode && !exact) {
            const std::vector<URLLIST_QUERY_ITEM *> *by_name = items_of(head, name_hashes[i].city);
            if (by_name != nullptr && by_name != items) {
                found = try_items(*by_name, *multiset, exact);
                if (found != nullptr)
                    return found;
            }
        }
    }
    return nullptr;
}

namespace {

// ---- caches of the exploded URL ---------------------------------------------------------------

void hash_query_elements(char **elements, size_t count, myhash_t *hashes, myhash_t *names)
{
    for (size_t i = 0; i < count; i++) {
        const char *element = elements[i];
        size_t length = strlen(element);
        urllist_hash(element, length, &hashes[i]);
        const char *equals = strchr(element, '=');
        if (equals != nullptr)
            urllist_hash(element, static_cast<size_t>(equals - element), &names[i]);
        else
            names[i] = hashes[i];
    }
}

void ensure_query_parsed(URLLIST_EXPLODED_URL *eu)
{
    if (eu->query_parsed)
        return;
    eu->query_parsed = 1;
    if (eu->query == nullptr || eu->query->item == nullptr)
        return;
    if (urllist_query_parse(eu->query->item, &eu->query_list, &eu->queryelements) != 0) {
        eu->query_list = nullptr;
        eu->queryelements = 0;
    }
}

bool ensure_query_hashes(URLLIST_EXPLODED_URL *eu)
{
    if (!eu->query_hashed) {
        eu->query_hashed = 1;
        ensure_query_parsed(eu);
        if (eu->queryelements > 0) {
            eu->query_hash_list = static_cast<myhash_t *>(malloc(eu->queryelements * sizeof(myhash_t)));
            eu->query_name_hash_list = static_cast<myhash_t *>(malloc(eu->queryelements * sizeof(myhash_t)));
            if (eu->query_hash_list != nullptr && eu->query_name_hash_list != nullptr)
                hash_query_elements(eu->query_list, eu->queryelements, eu->query_hash_list,
                                    eu->query_name_hash_list);
        }
    }
    return eu->queryelements > 0 && eu->query_hash_list != nullptr && eu->query_name_hash_list != nullptr;
}

char *nocase_buffer(URLLIST_EXPLODED_URL *eu)
{
    if (eu->nocaseMangledURL == nullptr && eu->length >= 0)
        eu->nocaseMangledURL = static_cast<char *>(calloc(static_cast<size_t>(eu->length) + 1, 1));
    return eu->nocaseMangledURL;
}

// Lower-cased copy of a text of the working copy, at the same place in the nocase buffer.
char *lower_at_same_place(URLLIST_EXPLODED_URL *eu, char *buffer, const char *text)
{
    size_t offset = static_cast<size_t>(text - eu->mangledURL);
    size_t length = strlen(text);
    char *target = buffer + offset;
    for (size_t i = 0; i < length; i++)
        target[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    target[length] = '\0';
    return target;
}

bool in_working_copy(const URLLIST_EXPLODED_URL *eu, const char *text)
{
    return text >= eu->mangledURL && text < eu->mangledURL + eu->length;
}

bool ensure_nocase_query(URLLIST_EXPLODED_URL *eu)
{
    if (!eu->query_nocase_done) {
        eu->query_nocase_done = 1;
        ensure_query_parsed(eu);
        size_t count = eu->queryelements;
        char *buffer = count > 0 ? nocase_buffer(eu) : nullptr;
        if (buffer != nullptr) {
            eu->query_list_nocase = static_cast<char **>(malloc(count * sizeof(char *)));
            eu->query_hash_list_nocase = static_cast<myhash_t *>(malloc(count * sizeof(myhash_t)));
            eu->query_name_hash_list_nocase = static_cast<myhash_t *>(malloc(count * sizeof(myhash_t)));
            if (eu->query_list_nocase != nullptr && eu->query_hash_list_nocase != nullptr &&
                eu->query_name_hash_list_nocase != nullptr) {
                for (size_t i = 0; i < count; i++)
                    eu->query_list_nocase[i] = lower_at_same_place(eu, buffer, eu->query_list[i]);
                hash_query_elements(eu->query_list_nocase, count, eu->query_hash_list_nocase,
                                    eu->query_name_hash_list_nocase);
            } else {
                free(eu->query_list_nocase);
                eu->query_list_nocase = nullptr;
            }
        }
    }
    return eu->queryelements > 0 && eu->query_list_nocase != nullptr;
}

void ensure_nocase_tokens(URLLIST_EXPLODED_URL *eu)
{
    if (eu->nocase_tokens_done)
        return;
    eu->nocase_tokens_done = 1;
    char *buffer = nullptr;
    for (URLLIST_TOKEN *t = eu->tokens; t->item != nullptr; t++) {
        t->nocase_hash = t->hash;
        if (t->type == UP_QUERY || !in_working_copy(eu, t->item) ||
            t->item - eu->mangledURL < eu->host_url_length)
            continue;
        if (buffer == nullptr && (buffer = nocase_buffer(eu)) == nullptr)
            return;
        char *lower = lower_at_same_place(eu, buffer, t->item);
        urllist_hash(lower, strlen(lower), &t->nocase_hash);
    }
}

const char *nocase_text(URLLIST_EXPLODED_URL *eu, const URLLIST_TOKEN *t)
{
    if (eu->nocaseMangledURL == nullptr || !in_working_copy(eu, t->item) ||
        t->item - eu->mangledURL < eu->host_url_length)
        return t->item;
    return eu->nocaseMangledURL + (t->item - eu->mangledURL);
}

const char *ensure_nocase_url(URLLIST_EXPLODED_URL *eu)
{
    if (!eu->nocase_url_done) {
        eu->nocase_url_done = 1;
        if (eu->url != nullptr) {
            eu->nocaseURL = strdup(eu->url);
            if (eu->nocaseURL != nullptr)
                string_lowercase_url(eu->nocaseURL);
        }
    }
    return eu->nocaseURL;
}

URLLIST_QUERY_ITEM *check_url_query(const URLLIST *list, URLLIST_EXPLODED_URL *eu, const URLLIST_ITEM *node)
{
    if (eu->query == nullptr)
        return nullptr;
    const URLLIST_QUERY_TREE *head = urllist_node_queryhead(list, node, 0);
    const URLLIST_QUERY_TREE *head_nocase = urllist_node_queryhead(list, node, 1);
    if (head != nullptr) {
        if (!ensure_query_hashes(eu))
            return nullptr;
        URLLIST_QUERY_ITEM *found = urllist_query_lookup(head, eu->query_hash_list,
                                                         eu->query_name_hash_list, eu->queryelements, 0,
                                                         &eu->query_tree);
        if (found != nullptr)
            return found;
    }
    if (head_nocase != nullptr) {
        if (!ensure_nocase_query(eu))
            return nullptr;
        return urllist_query_lookup(head_nocase, eu->query_hash_list_nocase,
                                    eu->query_name_hash_list_nocase, eu->queryelements, 0, &eu->query_tree_nocase);
    }
    return nullptr;
}

// ---- the walk -----------------------------------------------------------------------------------

// A backtracking alternative: a single wildcard node to try on the token, or a sibling tree
// (given by the slot it hangs from) to search.
struct Alternative {
    URLLIST_ITEM *single;
    urllist_node_ref *tree;
    int token;
    int rpos;
};

struct RenderPart {
    const char *text;
    UrlPart type;
};

struct WalkResult {
    URLLIST_ITEM_DATA *found = nullptr;
    int found_rpos = 0;
    URLLIST_QUERY_ITEM *query_item = nullptr;
};

bool has_children(const URLLIST *list, const URLLIST_ITEM *node)
{
    if (node->child != nullptr)
        return true;
    if (node->wildcard_child != nullptr)
        return true;
    if (!(node->flags & URLLIST_NODE_HAS_SIDE))
        return false;
    const urllist_node_side *side = urllist_node_find_side(list, node);
    return side != nullptr && side->nocase_child != nullptr;
}

// Whether the token's lower-cased hash may differ from its hash (asked of path tokens only;
// the others keep their hash as their lower-cased hash).
bool token_case_differs(URLLIST_TOKEN *t)
{
    if (t->case_state == URLLIST_CASE_UNKNOWN) {
        t->case_state = URLLIST_CASE_SAME;
        for (const char *p = t->item; *p != '\0'; p++)
            if (tolower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*p)) {
                t->case_state = URLLIST_CASE_DIFFERS;
                break;
            }
    }
    return t->case_state == URLLIST_CASE_DIFFERS;
}

class Walk {
public:
    Walk(URLLIST *list, URLLIST_EXPLODED_URL *eu, RenderPart *parts) : list_(list), eu_(eu), parts_(parts) {}

    WalkResult run(URLLIST_ITEM *given_root, int start_token);

    URLLIST_ITEM *descend(URLLIST_ITEM *node, URLLIST_TOKEN *t, const char **rtext, int steps,
                          URLLIST_ITEM **stopped);
    URLLIST_ITEM *search_tree(urllist_node_ref *tree, URLLIST_TOKEN *t, const char **rtext);

private:
    void push_single(URLLIST_ITEM *node, int token, int rpos)
    {
        if (node != nullptr)
            push(Alternative{node, nullptr, token, rpos});
    }
    void push_tree(urllist_node_ref *tree, int token, int rpos)
    {
        if (*tree != nullptr)
            push(Alternative{nullptr, tree, token, rpos});
    }
    void push(const Alternative &alternative)
    {
        if (depth_ == WILDCARD_STACK_SIZE) {
            // The bound keeps a walk's cost fixed; say once per list that entries may be missed.
            // A walk counts once, however many it drops: the count is the one shared write.
            if (dropped_)
                return;
            dropped_ = true;
            if (list_->wildcard_stack_overflows.fetch_add(1, std::memory_order_relaxed) == 0)
                qxlog_send(QXLOG_WARNING,
                           "URL list %s: a lookup had more than %d alternatives open and dropped some; "
                           "entries may be missed\n",
                           urllist_name(list_), WILDCARD_STACK_SIZE);
            return;
        }
        stack_[depth_++] = alternative;
    }
    void render(int rpos, const char *text, UrlPart type)
    {
        if (parts_ != nullptr)
            parts_[rpos] = RenderPart{text, type};
    }
    const char *match_text(const URLLIST_ITEM *node, const URLLIST_TOKEN *t)
    {
        if (parts_ == nullptr)
            return t->item;
        if (node->nocase && t->type == UP_PATH) {
            ensure_nocase_tokens(eu_);
            return nocase_text(eu_, t);
        }
        return t->item;
    }
    URLLIST_ITEM *at(urllist_node_ref ref) const { return urllist_node(list_, ref); }

    URLLIST *list_;
    URLLIST_EXPLODED_URL *eu_;
    RenderPart *parts_;
    Alternative stack_[WILDCARD_STACK_SIZE];
    int depth_ = 0;
    bool dropped_ = false;
};

// Lookups read the list record from every thread; the overflow counter is the one field they
// write, so it sits among fields only adds touch, a cache line away from the rest.
static_assert(offsetof(URLLIST, wildcard_stack_overflows) - offsetof(URLLIST, loaded_count) >= 56 &&
                  offsetof(URLLIST, delete_data) + sizeof(urllist_delete_data_fn) -
                          (offsetof(URLLIST, wildcard_stack_overflows) + sizeof(std::atomic<uint64_t>)) >=
                      56,
              "the overflow counter must not share a cache line with fields lookups read");

// The port node whose range holds `port` (-1: the all-ports node), searched from `node` as
// Walk::descend() searches for a port token.
__attribute__((always_inline)) inline URLLIST_ITEM *descend_port(const URLLIST *list, int port, URLLIST_ITEM *node,
                                                                 const char **rtext, int steps, URLLIST_ITEM **stopped)
{
    for (; node != nullptr && steps > 0; steps--) {
        if (node->itemtype != UP_PORT) {
            node = urllist_node(list, node->low);
            continue;
        }
        uint16_t lower_bound, upper_bound;
        const char *text = urllist_node_port_range(list, node, &lower_bound, &upper_bound);
        int lower = lower_bound;
        int upper = upper_bound;
        if ((port >= lower && port <= upper) || (port == -1 && lower == 0 && upper == 65535)) {
            *rtext = text;
            return node;
        }
        node = urllist_node(list, port < lower ? node->low : node->high);
    }
    if (stopped != nullptr)
        *stopped = node;
    return nullptr;
}

// The sibling-order search from `node` down its low and high sides, at most `steps` nodes deep;
// a search cut short leaves the next node to visit in *stopped. Every token of every walk takes
// one, so it is made part of its callers rather than a call of its own.
__attribute__((always_inline)) inline URLLIST_ITEM *Walk::descend(URLLIST_ITEM *node, URLLIST_TOKEN *t,
                                                                  const char **rtext, int steps,
                                                                  URLLIST_ITEM **stopped)
{
    if (t->type == UP_PORT)
        return descend_port(list_, eu_->num_port, node, rtext, steps, stopped);
    for (; node != nullptr && steps > 0; steps--) {
        if (node->itemtype == UP_PORT) {
            node = at(node->high);
            continue;
        }
        int64_t hash = t->hash.city;
        if (node->nocase) {
            ensure_nocase_tokens(eu_);
            hash = t->nocase_hash.city;
        }
        if (node->hash.city == hash && node->itemtype == t->type) {
            *rtext = match_text(node, t);
            return node;
        }
        node = at((node->hash.city < hash || (node->hash.city == hash && node->itemtype < t->type)) ? node->low
                                                                                                     : node->high);
    }
    if (stopped != nullptr)
        *stopped = node;
    return nullptr;
}

// The token's node in the sibling tree at `tree`. Past the top levels the tree is indexed, and
// the index gives the node the ordered search would reach whenever every node of the tree
// compares with the same hash: always for tokens whose text is already lower case, and for any
// token in a tree that is not mixed.
URLLIST_ITEM *Walk::search_tree(urllist_node_ref *tree, URLLIST_TOKEN *t, const char **rtext)
{
    URLLIST_ITEM *root = at(*tree);
    if (t->type == UP_PORT)
        return descend(root, t, rtext, INT32_MAX, nullptr);
    if (!(root->flags & URLLIST_NODE_INDEXED))
        return descend(root, t, rtext, INT32_MAX, nullptr);
    URLLIST_ITEM *deep = nullptr;
    URLLIST_ITEM *node = descend(root, t, rtext, 1, &deep);
    if (node != nullptr || deep == nullptr)
        return node;
    int64_t hash = t->hash.city;
    if (t->type == UP_PATH && token_case_differs(t)) {
        if (urllist_index_is_mixed(list_, tree))
            return descend(deep, t, rtext, INT32_MAX, nullptr);
        if (root->nocase) {
            ensure_nocase_tokens(eu_);
            hash = t->nocase_hash.city;
        }
    }
    node = urllist_index_find(list_, tree, t->type, hash);
    if (node != nullptr)
        *rtext = match_text(node, t);
    return node;
}

URLLIST_ITEM *find_address_node(URLLIST *list, URLLIST_EXPLODED_URL *eu)
{
    iphead *head = urllist_find_iplist_for_scheme_hash(list, eu->scheme_hash.city);
    if (head == nullptr)
        return nullptr;
    return static_cast<URLLIST_ITEM *>(iplist_find_data(head, &eu->ip));
}

WalkResult Walk::run(URLLIST_ITEM *given_root, int start_token)
{
    WalkResult result;
    URLLIST_TOKEN *tokens = eu_->tokens;
    URLLIST_ITEM *address = nullptr;
    bool address_from_wildcard = false;
    bool wildcard_tried = false;
    if (eu_->isIP && start_token < 0 && urllist_extra_of(list_).iplists != nullptr)
        address = find_address_node(list_, eu_);
    int first_token = start_token >= 0 ? start_token : 0;

    for (;;) {
        int tok = first_token;
        int rpos = 0;
        URLLIST_ITEM *node;
        depth_ = 0;
        if (address != nullptr) {
            render(0, address_from_wildcard ? "*" : eu_->scheme, UP_PROTO);
            render(1, urllist_node_text(list_, address), UP_HOST);
            rpos = 2;
            if (URLLIST_ITEM_DATA *held = urllist_node_data(list_, address); data_live(held)) {
                result.found = held;
                result.found_rpos = rpos;
                result.query_item = nullptr;
            }
            tok = 0;
            if (tokens[tok].item != nullptr && tokens[tok].type == UP_PROTO)
                tok++;
            while (tokens[tok].item != nullptr && tokens[tok].type == UP_HOST)
                tok++;
            node = address;
        } else {
            node = given_root != nullptr ? given_root : &list_->root;
        }

        if (node->flags & URLLIST_NODE_HAS_QUERY) {
            URLLIST_QUERY_ITEM *item = check_url_query(list_, eu_, node);
            if (item != nullptr) {
                result.found = item->data;
                result.found_rpos = rpos;
                result.query_item = item;
            }
        }
        push_single(at(node->wildcard_child), tok, rpos);
        if (node->flags & URLLIST_NODE_HAS_SIDE)
            if (urllist_node_side *side = urllist_node_find_side(list_, node))
                push_tree(&side->nocase_child, tok, rpos);
        // The sibling tree to search next; null once the node is cleared (the search pops).
        urllist_node_ref *tree = nullptr;
        if (!(tokens[tok].item != nullptr && tokens[tok].type == UP_QUERY) && node->child != nullptr)
            tree = &node->child;

        while (tokens[tok].item != nullptr) {
            if (tokens[tok].type == UP_QUERY) {
                if (result.found != nullptr || depth_ == 0)
                    break;
                tree = nullptr;
            }
            const char *rtext = nullptr;
            UrlPart rtype = UP_NULL;
            node = nullptr;
            for (;;) {
                if (tree == nullptr) {
                    if (depth_ == 0)
                        break;
                    const Alternative &alt = stack_[--depth_];
                    tok = alt.token;
                    rpos = alt.rpos;
                    if (alt.single != nullptr) {
                        if (alt.single->hash.city == URLLIST_HASH_STAR) {
                            node = alt.single;
                            rtext = "*";
                            rtype = static_cast<UrlPart>(node->itemtype);
                            break;
                        }
                        node = descend(alt.single, &tokens[tok], &rtext, INT32_MAX, nullptr);
                        if (node != nullptr) {
                            rtype = tokens[tok].type;
                            break;
                        }
                        continue;
                    }
                    tree = alt.tree;
                }
                node = search_tree(tree, &tokens[tok], &rtext);
                tree = nullptr;
                if (node != nullptr) {
                    rtype = tokens[tok].type;
                    break;
                }
            }
            if (node == nullptr)
                break;

            render(rpos, rtext, rtype);
            rpos++;
            if (URLLIST_ITEM_DATA *held = urllist_node_data(list_, node); data_live(held)) {
                result.found = held;
                result.found_rpos = rpos;
                result.query_item = nullptr;
                depth_ = 0;
            }
            if (node->flags & URLLIST_NODE_HAS_QUERY) {
                URLLIST_QUERY_ITEM *item = check_url_query(list_, eu_, node);
                if (item != nullptr) {
                    result.found = item->data;
                    result.found_rpos = rpos;
                    result.query_item = item;
                }
            }
            if (tokens[tok + 1].item != nullptr) {
                push_single(at(node->wildcard_child), tok + 1, rpos);
                if (node->flags & URLLIST_NODE_HAS_SIDE)
                    if (urllist_node_side *side = urllist_node_find_side(list_, node))
                        push_tree(&side->nocase_child, tok + 1, rpos);
            }
            if (has_children(list_, node)) {
                tree = node->child != nullptr ? &node->child : nullptr;
                tok++;
                if (tokens[tok].item == nullptr && depth_ > 0) {
                    tok--;
                    tree = nullptr;
                }
            } else {
                if (result.found != nullptr || depth_ == 0)
                    break;
                tree = nullptr;
            }
        }

        if (result.found == nullptr && eu_->isIP && urllist_extra_of(list_).wildcard_iplist != nullptr && !wildcard_tried) {
            wildcard_tried = true;
            address = static_cast<URLLIST_ITEM *>(iplist_find_data(urllist_extra_of(list_).wildcard_iplist, &eu_->ip));
            if (address != nullptr) {
                address_from_wildcard = true;
                first_token = 0;
                continue;
            }
        }
        return result;
    }
}

// ---- the direct walk -------------------------------------------------------------------------------

// Most requests meet plain nodes only: one sibling tree per token, no wildcard, no
// case-insensitive tree beside a node, no query items. The walk is then one line through the
// trie that stops at the first token without a node, and its answer is the deepest live entry
// on that line, as Walk::run() finds it. The direct walk takes that line without the
// backtracking state and hands anything else to the searches and the walk that know it.

// Search of a tree, or of the rest of one from `node`, as Walk::search_tree() and
// Walk::descend() make it for a walk that renders nothing.
__attribute__((noinline)) URLLIST_ITEM *direct_search_tree(URLLIST *list, URLLIST_EXPLODED_URL *eu,
                                                           urllist_node_ref *tree, URLLIST_TOKEN *t)
{
    const char *rtext = nullptr;
    return Walk(list, eu, nullptr).search_tree(tree, t, &rtext);
}

__attribute__((noinline)) URLLIST_ITEM *direct_descend(URLLIST *list, URLLIST_EXPLODED_URL *eu, URLLIST_ITEM *node,
                                                       URLLIST_TOKEN *t)
{
    const char *rtext = nullptr;
    return Walk(list, eu, nullptr).descend(node, t, &rtext, INT32_MAX, nullptr);
}

__attribute__((noinline)) URLLIST_ITEM_DATA *full_walk(URLLIST *list, URLLIST_EXPLODED_URL *eu,
                                                       URLLIST_ITEM *given_root, int start_token)
{
    return Walk(list, eu, nullptr).run(given_root, start_token).found;
}

// The token's node in the sibling tree at `tree`: a port token, or an unindexed tree of
// case-sensitive host and path nodes, is searched here; an indexed tree, or a port or
// case-insensitive node on the way, goes to the search that knows them, from where the search
// stands.
inline URLLIST_ITEM *direct_search(URLLIST *list, URLLIST_EXPLODED_URL *eu, urllist_node_ref *tree,
                                   URLLIST_TOKEN *t)
{
    URLLIST_ITEM *node = urllist_node(list, *tree);
    const unsigned type = t->type;
    if (type == UP_PORT) {
        // Port nodes are never indexed: search_tree() walks them from the root as here.
        const char *rtext = nullptr;
        return descend_port(list, eu->num_port, node, &rtext, INT32_MAX, nullptr);
    }
    if (node->flags & URLLIST_NODE_INDEXED)
        return direct_search_tree(list, eu, tree, t);
    const int64_t hash = t->hash.city;
    do {
        const unsigned node_type = node->itemtype;
        if (node_type == UP_PORT || node->nocase)
            return direct_descend(list, eu, node, t);
        const int64_t node_hash = node->hash.city;
        if (node_hash == hash && node_type == type)
            return node;
        node = urllist_node(list, (node_hash < hash || (node_hash == hash && node_type < type)) ? node->low
                                                                                               : node->high);
    } while (node != nullptr);
    return nullptr;
}

constexpr uint32_t direct_special = URLLIST_NODE_HAS_QUERY | URLLIST_NODE_HAS_SIDE;

// What a direct line answers when a node on it offers an alternative or a query.
URLLIST_ITEM_DATA direct_refused{};

// The deepest live entry (null for none) on the line below `node` (a node the walk has matched,
// or its root) from token `t`, `best` when the line holds none; &direct_refused when a node on
// it offers an alternative or a query.
inline URLLIST_ITEM_DATA *direct_line(URLLIST *list, URLLIST_EXPLODED_URL *eu, URLLIST_ITEM *node, URLLIST_TOKEN *t,
                                      URLLIST_ITEM_DATA *best)
{
    if (t->item == nullptr || t->type == UP_QUERY || node->child == nullptr)
        return best;
    urllist_node_ref *tree = &node->child;
    for (;;) {
        node = direct_search(list, eu, tree, t);
        // `node` is matched to `t`; a wildcard below it that is the only way on (no sibling
        // tree to search first, so no alternative left open behind it) is matched to the next
        // token as Walk::run() pops it: a "*" takes any token, any other wildcard (an all-ports
        // node) is searched for the token. Entries typed for every port end in such a line.
        for (;;) {
            if (node == nullptr)
                return best;
            if (URLLIST_ITEM_DATA *held = urllist_node_data(list, node); data_live(held))
                best = held;
            if ((node->flags & direct_special) != 0)
                return &direct_refused;
            t++;
            if (t->item == nullptr)
                return best;
            if (node->wildcard_child == nullptr)
                break;
            if (node->child != nullptr || t->type == UP_QUERY)
                return &direct_refused;
            URLLIST_ITEM *wildcard = urllist_node(list, node->wildcard_child);
            node = wildcard->hash.city == URLLIST_HASH_STAR ? wildcard : direct_descend(list, eu, wildcard, t);
        }
        if (node->child == nullptr || t->type == UP_QUERY)
            return best;
        tree = &node->child;
    }
}

// The line below the "*" under `root` (the schemeless entries), the "*" matched to token `t`:
// Walk::run() tries it only when the line of the URL's own scheme holds no live entry. Kept out
// of the walk of lists without schemeless entries.
__attribute__((noinline)) URLLIST_ITEM_DATA *direct_star_line(URLLIST *list, URLLIST_EXPLODED_URL *eu,
                                                              URLLIST_ITEM *root, URLLIST_TOKEN *t)
{
    URLLIST_ITEM *star = urllist_node(list, root->wildcard_child);
    if (star->hash.city != URLLIST_HASH_STAR || (star->flags & direct_special) != 0 || star->wildcard_child != nullptr)
        return &direct_refused;
    URLLIST_ITEM_DATA *held = urllist_node_data(list, star);
    return direct_line(list, eu, star, t + 1, data_live(held) ? held : nullptr);
}

// The walk's answer (null for none), or &direct_refused as soon as a node offers an alternative
// or a query, or an address walk could follow (Walk::run() then answers). A "*" below the root
// is the one alternative taken here.
inline URLLIST_ITEM_DATA *direct_walk(URLLIST *list, URLLIST_EXPLODED_URL *eu, URLLIST_ITEM *given_root,
                                      int start_token)
{
    URLLIST_ITEM *root = given_root != nullptr ? given_root : &list->root;
    if ((root->flags & direct_special) != 0)
        return &direct_refused;
    if (eu->isIP) {
        // An address node starts its own walk, and a miss may be retried from the schemeless
        // address list.
        const urllist_extra &extra = urllist_extra_of(list);
        if (extra.wildcard_iplist != nullptr ||
            (start_token < 0 && extra.iplists != nullptr && find_address_node(list, eu) != nullptr))
            return &direct_refused;
    }
    URLLIST_TOKEN *t = eu->tokens + (start_token >= 0 ? start_token : 0);
    URLLIST_ITEM_DATA *found = direct_line(list, eu, root, t, nullptr);
    if (found == nullptr && root->wildcard_child != nullptr && t->item != nullptr)
        return direct_star_line(list, eu, root, t);
    return found;
}

// ---- the matched entry as text --------------------------------------------------------------------

void render_query(URLLIST_EXPLODED_URL *eu, const URLLIST_QUERY_ITEM *item, std::string &out)
{
    bool nocase = (item->flags & URLLIST_QI_NOCASE) != 0;
    char **elements = nocase ? eu->query_list_nocase : eu->query_list;
    const myhash_t *hashes = nocase ? eu->query_hash_list_nocase : eu->query_hash_list;
    const myhash_t *names = nocase ? eu->query_name_hash_list_nocase : eu->query_name_hash_list;
    for (size_t k = 0; k < item->queryelements; k++) {
        bool anchor = (item->flags & URLLIST_QI_ANCHOR) && k + 1 == item->queryelements;
        out += anchor ? "#" : (k == 0 ? "?" : "&");
        int64_t hash = item->hash[k].city;
        if (hash == URLLIST_HASH_STAR) {
            out += "*";
            continue;
        }
        if (elements == nullptr || hashes == nullptr || names == nullptr)
            continue;
        bool done = false;
        for (size_t i = 0; i < eu->queryelements && !done; i++)
            if (hashes[i].city == hash) {
                out += elements[i];
                done = true;
            }
        for (size_t i = 0; i < eu->queryelements && !done; i++)
            if (names[i].city == item->name_hash[k].city) {
                const char *equals = strchr(elements[i], '=');
                out.append(elements[i], equals != nullptr ? static_cast<size_t>(equals - elements[i])
                                                          : strlen(elements[i]));
                out += "=";
                done = true;
            }
    }
}

std::string render_entry(URLLIST_EXPLODED_URL *eu, const RenderPart *parts, const WalkResult &result)
{
    std::string out;
    int n = result.found_rpos;
    int i = 0;
    const char *scheme = nullptr;
    if (n > 0 && parts[0].type == UP_PROTO) {
        scheme = parts[0].text;
        if (scheme[0] != '*') {
            out += scheme;
            out += "://";
        }
        i = 1;
    }
    while (i < n) {
        const RenderPart &part = parts[i];
        if (part.type == UP_HOST) {
            int j = i;
            while (j < n && parts[j].type == UP_HOST)
                j++;
            // A host part in the very first place stands for no written host.
            int first = i == 0 ? 1 : i;
            for (int k = j - 1; k >= first; k--) {
                out += parts[k].text;
                if (k > first)
                    out += ".";
            }
            i = j;
            continue;
        }
        if (part.type == UP_PORT) {
            bool silent = false;
            if (scheme != nullptr) {
                silent = (strcmp(scheme, "http") == 0 && strcmp(part.text, "80") == 0) ||
                         (strcmp(scheme, "https") == 0 && strcmp(part.text, "443") == 0) ||
                         (strcmp(scheme, "*") == 0 && strcmp(part.text, "0-65535") == 0);
            }
            if (!silent) {
                out += ":";
                out += part.text;
            }
        } else if (part.type == UP_PATH) {
            out += "/";
            out += part.text;
        }
        i++;
    }
    if (result.query_item != nullptr)
        render_query(eu, result.query_item, out);
    return out;
}

// A walk that renders the entry's text into `text`; kept apart so that the plain walk of every
// request carries none of its making.
__attribute__((noinline)) URLLIST_ITEM_DATA *url_lookup_rendered(URLLIST *list, URLLIST_ITEM *given_root,
                                                                 URLLIST_EXPLODED_URL *eu, int start_token,
                                                                 std::string *text)
{
    if (eu->tokens[0].item == nullptr)
        return nullptr;
    std::vector<RenderPart> parts(static_cast<size_t>(eu->tokens_num) + 3, RenderPart{"", UP_NULL});
    Walk walk(list, eu, parts.data());
    WalkResult result = walk.run(given_root, start_token);
    if (result.found != nullptr)
        *text = render_entry(eu, parts.data(), result);
    return result.found;
}

// One tree walk; with `text`, the entry's text is rendered into it.
URLLIST_ITEM_DATA *url_lookup(URLLIST *list, URLLIST_ITEM *given_root, URLLIST_EXPLODED_URL *eu, int start_token,
                              std::string *text)
{
    if (given_root == nullptr && !has_children(list, &list->root) && urllist_extra_of(list).iplists == nullptr &&
        urllist_extra_of(list).wildcard_iplist == nullptr)
        return nullptr;
    if (text == nullptr) {
        URLLIST_ITEM_DATA *found = direct_walk(list, eu, given_root, start_token);
        if (found != &direct_refused)
            return found;
        return full_walk(list, eu, given_root, start_token);
    }
    return url_lookup_rendered(list, given_root, eu, start_token, text);
}

// ---- the other kinds ------------------------------------------------------------------------------

const KEYWORDLIST_RESULT *keyword_hit(URLLIST *list, const char *lower)
{
    const KEYWORDLIST_RESULT *hit = keywordlist_lookup(urllist_extra_of(list).keyword_list, lower, nullptr, nullptr);
    if (hit == nullptr || hit->data == nullptr ||
        urllist_action_expired(static_cast<const URLLIST_ITEM_DATA *>(hit->data)))
        return nullptr;
    return hit;
}

std::string keyword_text(const char *item)
{
    std::string text(item);
    std::replace(text.begin(), text.end(), ' ', '+');
    return text;
}

const URLLIST_RE_ITEM *regexp_hit(URLLIST *list, const char *text, const char *lower)
{
    for (const URLLIST_RE_ITEM *re = urllist_extra_of(list).regexp; re != nullptr; re = re->next) {
        if (!data_live(re->data))
            continue;
        const char *subject = re->nocase ? lower : text;
        if (subject != nullptr && regexec(&re->exp, subject, 0, nullptr, 0) == 0)
            return re;
    }
    return nullptr;
}

bool has_nocase_regexp(const URLLIST *list)
{
    for (const URLLIST_RE_ITEM *re = urllist_extra_of(list).regexp; re != nullptr; re = re->next)
        if (re->nocase)
            return true;
    return false;
}

std::string hex_text(const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// Steps 6 to 8 of a lookup over a text and its lower-cased form.
int lookup_text_kinds(URLLIST *list, const char *text, const char *lower, URLLIST_ITEM_DATA **data,
                      std::string *matched)
{
    if (urllist_extra_of(list).keyword_list != nullptr && lower != nullptr) {
        const KEYWORDLIST_RESULT *hit = keyword_hit(list, lower);
        if (hit != nullptr) {
            if (data != nullptr)
                *data = static_cast<URLLIST_ITEM_DATA *>(hit->data);
            if (matched != nullptr)
                *matched = keyword_text(hit->item);
            return 0;
        }
    }
    const URLLIST_RE_ITEM *re = regexp_hit(list, text, lower);
    if (re != nullptr) {
        if (data != nullptr)
            *data = re->data;
        if (matched != nullptr)
            *matched = std::string("/") + re->strexp + "/";
        return 0;
    }
    if (!(list->flags & URLLIST_FLAG_NO_DEF_ACTION) && list->default_data != nullptr) {
        if (data != nullptr)
            *data = list->default_data;
        if (matched != nullptr)
            *matched = "*";
        return 0;
    }
    return 1;
}

int lookup_url(URLLIST *list, URLLIST_EXPLODED_URL *eu, URLLIST_ITEM_DATA **data, std::string *matched, bool urlonly)
{
    URLLIST_ITEM_DATA *found = nullptr;
    URLLIST_ITEM *path_root = urllist_node(list, list->path_root);
    if (!urlonly && eu->path != nullptr && path_root != nullptr && has_children(list, path_root))
        found = url_lookup(list, path_root, eu, static_cast<int>(eu->path - eu->tokens), matched);
    URLLIST_ITEM *query_root = urllist_node(list, list->query_root);
    if (found == nullptr && !urlonly && eu->query != nullptr && query_root != nullptr &&
        (urllist_node_queryhead(list, query_root, 0) != nullptr ||
         urllist_node_queryhead(list, query_root, 1) != nullptr))
        found = url_lookup(list, query_root, eu, static_cast<int>(eu->query - eu->tokens), matched);
    if (found == nullptr && eu->tokens != nullptr && eu->tokens[0].item != nullptr)
        found = url_lookup(list, nullptr, eu, -1, matched);
    if (found != nullptr) {
        if (data != nullptr)
            *data = found;
        return 0;
    }
    if (urlonly)
        return 1;

    if (urllist_extra_of(list).digest_list != nullptr) {
        const unsigned char *digest = urllist_make_digest(eu);
        if (digest != nullptr) {
            auto hit = urllist_extra_of(list).digest_list->find(
                std::string_view(reinterpret_cast<const char *>(digest), static_cast<size_t>(digest[0]) + 1));
            if (hit != urllist_extra_of(list).digest_list->end() && !urllist_action_expired(hit->second)) {
                if (data != nullptr)
                    *data = hit->second;
                if (matched != nullptr)
                    *matched = hex_text(digest + 1, digest[0]);
                return 0;
            }
        }
    }
    if (urllist_extra_of(list).ext_list != nullptr && eu->fileExtension != nullptr) {
        char *stored = nullptr;
        auto *hit = static_cast<URLLIST_ITEM_DATA *>(
            matched != nullptr ? extlist_lookup_diag(urllist_extra_of(list).ext_list, eu->fileExtension, &stored)
                               : extlist_lookup(urllist_extra_of(list).ext_list, eu->fileExtension));
        if (hit != nullptr && !urllist_action_expired(hit)) {
            if (data != nullptr)
                *data = hit;
            if (matched != nullptr)
                *matched = stored != nullptr ? stored : "";
            free(stored);
            return 0;
        }
        free(stored);
    }
    // Without keywords or expressions only the default entry is left to answer.
    if (urllist_extra_of(list).keyword_list == nullptr && urllist_extra_of(list).regexp == nullptr) {
        if ((list->flags & URLLIST_FLAG_NO_DEF_ACTION) || list->default_data == nullptr)
            return 1;
        if (data != nullptr)
            *data = list->default_data;
        if (matched != nullptr)
            *matched = "*";
        return 0;
    }
    const char *lower = nullptr;
    if (urllist_extra_of(list).keyword_list != nullptr || has_nocase_regexp(list)) {
        lower = ensure_nocase_url(eu);
        // Only the keyword step ends the lookup without a text; expressions without a text
        // to match are passed over and the default still answers.
        if (lower == nullptr && urllist_extra_of(list).keyword_list != nullptr)
            return 1;
    }
    return lookup_text_kinds(list, eu->url, lower, data, matched);
}

class ReadGuard {
public:
    explicit ReadGuard(URLLIST *list) : list_(list)
    {
        locked_ = (list->flags & URLLIST_FLAG_LOCKED) && rwl_readlock(list->lock) == 0;
    }
    ~ReadGuard()
    {
        if (locked_)
            rwl_readunlock(list_->lock);
    }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

private:
    URLLIST *list_;
    bool locked_;
};

// Hands a rendered text to the caller as a heap string; false when it cannot be made.
bool hand_out(const std::string &matched, char **text)
{
    *text = strdup(matched.c_str());
    return *text != nullptr;
}


int lookup_url_guarded(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data, char **text, bool urlonly,
                       bool lock)
{
    if (text != nullptr)
        *text = nullptr;
    if (list == nullptr || url == nullptr || !urllist_ever_filled(list))
        return 1;
    try {
        if (!lock) {
            if (text == nullptr)
                return lookup_url(list, url, data, nullptr, urlonly);
            std::string matched;
            int rc = lookup_url(list, url, data, &matched, urlonly);
            return rc == 0 && hand_out(matched, text) ? 0 : 1;
        }
        ReadGuard guard(list);
        if (text == nullptr)
            return lookup_url(list, url, data, nullptr, urlonly);
        std::string matched;
        int rc = lookup_url(list, url, data, &matched, urlonly);
        return rc == 0 && hand_out(matched, text) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

int lookup_string(URLLIST *list, const char *text, char **nocase_text, URLLIST_ITEM_DATA **data, char **matched_out)
{
    if (matched_out != nullptr)
        *matched_out = nullptr;
    if (list == nullptr || text == nullptr || !urllist_ever_filled(list))
        return 1;
    char *lower = nocase_text != nullptr ? *nocase_text : nullptr;
    bool made = false;
    if (lower == nullptr) {
        lower = strdup(text);
        if (lower == nullptr)
            return 1;
        string_lowercase_url(lower);
        made = true;
    }
    int rc = 1;
    try {
        ReadGuard guard(list);
        std::string matched;
        rc = lookup_text_kinds(list, text, lower, data, matched_out != nullptr ? &matched : nullptr);
        if (rc == 0 && matched_out != nullptr && !hand_out(matched, matched_out))
            rc = 1;
    } catch (...) {
        rc = 1;
    }
    if (made) {
        if (nocase_text != nullptr)
            *nocase_text = lower;
        else
            free(lower);
    }
    return rc;
}

int lookup_num(URLLIST *list, int number, URLLIST_ITEM_DATA **data, char **text)
{
    if (text != nullptr)
        *text = nullptr;
    if (list == nullptr || number < 0 || number >= PREQ_NUM || !urllist_ever_filled(list))
        return 1;
    ReadGuard guard(list);
    if (urllist_extra_of(list).event_types_data == nullptr || urllist_extra_of(list).event_types_data[number] == nullptr)
        return 1;
    if (text != nullptr) {
        *text = strdup(policyevent_ntoa(number));
        if (*text == nullptr)
            return 1;
    }
    if (data != nullptr)
        *data = urllist_extra_of(list).event_types_data[number];
    return 0;
}

}  // namespace

const unsigned char *urllist_make_digest(URLLIST_EXPLODED_URL *url)
{
    if (url == nullptr)
        return nullptr;
    if (!url->digest_done) {
        url->digest_done = 1;
        if (url->url == nullptr)
            return nullptr;
        size_t length = strlen(url->url);
        size_t head = std::min(length, static_cast<size_t>(std::max(url->host_url_length, 0)));
        SHA1Context context;
        SHA1Reset(&context);
        unsigned char chunk[256];
        for (size_t done = 0; done < head;) {
            size_t n = std::min(sizeof(chunk), head - done);
            for (size_t i = 0; i < n; i++)
                chunk[i] = static_cast<unsigned char>(tolower(static_cast<unsigned char>(url->url[done + i])));
            SHA1Input(&context, chunk, static_cast<unsigned int>(n));
            done += n;
        }
        if (length > head)
            SHA1Input(&context, reinterpret_cast<const uint8_t *>(url->url + head),
                      static_cast<unsigned int>(length - head));
        if (SHA1Result(&context, url->digest + 1) == shaSuccess)
            url->digest[0] = SHA1HashSize;
    }
    return url->digest[0] != 0 ? url->digest : nullptr;
}

int urllist_lookup_data(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data)
{
    return lookup_url_guarded(list, url, data, nullptr, false, true);
}

int urllist_lookup_data_unlocked(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data)
{
    return lookup_url_guarded(list, url, data, nullptr, false, false);
}

int urllist_lookup_data_urlonly(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data)
{
    return lookup_url_guarded(list, url, data, nullptr, true, true);
}

int urllist_lookup_diag(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data, char **text)
{
    char *ignored = nullptr;
    int rc = lookup_url_guarded(list, url, data, text != nullptr ? text : &ignored, false, true);
    free(ignored);
    return rc;
}

int urllist_lookup_diag_urlonly(URLLIST *list, URLLIST_EXPLODED_URL *url, URLLIST_ITEM_DATA **data, char **text)
{
    char *ignored = nullptr;
    int rc = lookup_url_guarded(list, url, data, text != nullptr ? text : &ignored, true, true);
    free(ignored);
    return rc;
}

int urllist_lookup_category(URLLIST *list, URLLIST_EXPLODED_URL *url, cat_t *cats)
{
    URLLIST_ITEM_DATA *data = nullptr;
    if (urllist_lookup_data(list, url, &data) != 0 || data == nullptr || data->action != UA_CATEGORY)
        return 1;
    return urllist_action_get_category(data, cats) ? 0 : 1;
}

int urllist_lookup_string_data(URLLIST *list, const char *text, char **nocase_text, URLLIST_ITEM_DATA **data)
{
    return lookup_string(list, text, nocase_text, data, nullptr);
}

int urllist_lookup_string_diag(URLLIST *list, const char *text, char **nocase_text, URLLIST_ITEM_DATA **data,
                               char **matched)
{
    char *ignored = nullptr;
    int rc = lookup_string(list, text, nocase_text, data, matched != nullptr ? matched : &ignored);
    free(ignored);
    return rc;
}

int urllist_lookup_num_data(URLLIST *list, int number, URLLIST_ITEM_DATA **data)
{
    return lookup_num(list, number, data, nullptr);
}

int urllist_lookup_num_diag(URLLIST *list, int number, URLLIST_ITEM_DATA **data, char **text)
{
    return lookup_num(list, number, data, text);
}

int urllist_parent_url_path_offset_number(const URLLIST_EXPLODED_URL *url, int *offset, int *count)
{
    if (url == nullptr)
        return 1;
    if (offset != nullptr)
        *offset = url->domains_num + 2;
    if (count != nullptr)
        *count = url->paths_num;
    return url->paths_num > 0 ? 0 : 1;
}
