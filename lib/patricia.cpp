// Prefix tree: PATRICIA trie of IPv4 or IPv6 prefixes with a caller's data pointer per prefix.
// Owns its nodes and one reference on each stored prefix; never the data (except handing it to
// the owner's free function in patricia_free).

#include "patricia.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxlog.h"

namespace {

// Broken invariants and broken caller duties stop the process: going on would corrupt the tree.
[[noreturn]] void patricia_assert_fail(const char *func, const char *cond)
{
    qxlog_send(QXLOG_ERROR, "patricia: %s: assertion \"%s\" failed\n", func, cond);
    abort();
}

// The do/while wrapper makes the check a single statement, so it can stand in an unbraced if/else
// as in patricia_prefix_new2. __func__ names the function in which the macro is expanded.
#define PATRICIA_ASSERT(cond, text)                  \
    do {                                             \
        if (!(cond))                                 \
            patricia_assert_fail(__func__, text);    \
    } while (0)

// The duties of every caller that hands the tree a prefix.
#define PATRICIA_CHECK_PREFIX(patricia, prefix)                                                         \
    do {                                                                                                \
        PATRICIA_ASSERT((patricia) != nullptr, "patricia");                                             \
        PATRICIA_ASSERT((prefix) != nullptr, "prefix");                                                 \
        PATRICIA_ASSERT((prefix)->bitlen <= (patricia)->maxbits, "prefix->bitlen <= patricia->maxbits"); \
    } while (0)

// Room for the longest text: 45 characters of IPv6 address, "/128" and the terminating zero make
// 50.
constexpr int PREFIX_TEXT_SIZE = 53;
constexpr int PREFIX_TEXT_BUFFERS = 16;

// Bits are numbered from the top bit of the first byte: n = 14 tests mask 0x02 of byte 1. The byte
// is read unchecked, so n must be below the address length in bits.
inline bool bit_is_set(const unsigned char *addr, unsigned int n)
{
    return (addr[n >> 3] & (0x80 >> (n & 0x07))) != 0;
}

// The node takes over the reference the caller already holds on the prefix; a null prefix makes a
// glue node, which only joins two branches. On failure the reference stays with the caller, who
// must release it.
patricia_node_t *node_new(unsigned int bit, prefix_t *prefix)
{
    auto *node = new (std::nothrow) patricia_node_t{};
    if (node == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    node->bit = bit;
    node->prefix = prefix;
    return node;
}

// Puts replacement where node hangs under its parent (or at the head).
void replace_in_parent(patricia_tree_t *patricia, patricia_node_t *node, patricia_node_t *replacement)
{
    patricia_node_t *parent = node->parent;
    // Only the replacement's parent link is set here. The callers repoint node->parent afterwards,
    // because this function still needs its old value.
    replacement->parent = parent;
    if (parent == nullptr) {
        PATRICIA_ASSERT(patricia->head == node, "patricia->head == node");
        patricia->head = replacement;
    } else if (parent->r == node) {
        parent->r = replacement;
    } else {
        PATRICIA_ASSERT(parent->l == node, "parent->l == node");
        parent->l = replacement;
    }
}

// The address is copied byte for byte, so ip must be in network byte order for bit 0 to be the top
// bit of the first octet. The filled prefix has a reference count of 0, which makes the tree store
// its own heap copy.
void prefix_fill_ipv4(prefix_t *prefix, uint32_t ip, int cidr)
{
    patricia_prefix_new2(AF_INET, &ip, cidr, prefix);
}

void prefix_fill_ipv6(prefix_t *prefix, const void *ip6, int cidr)
{
    patricia_prefix_new2(AF_INET6, ip6, cidr, prefix);
}

// Adding a prefix that is already stored replaces its data pointer; the old pointer is neither
// released nor returned. The result is 0 on success and 1 when memory runs out.
int add_with_prefix(patricia_tree_t *patricia, prefix_t *prefix, void *data)
{
    patricia_node_t *node = patricia_lookup(patricia, prefix);
    if (node == nullptr)
        return 1;
    node->data = data;
    return 0;
}

// Null means either that the exact prefix is not stored or that it was stored with null data.
void *delete_with_prefix(patricia_tree_t *patricia, prefix_t *prefix)
{
    patricia_node_t *node = patricia_search_exact(patricia, prefix);
    if (node == nullptr)
        return nullptr;
    // The data pointer is read first because patricia_remove deletes the node or clears its data.
    void *data = node->data;
    patricia_remove(patricia, node);
    return data;
}

void *best_data(patricia_tree_t *patricia, prefix_t *prefix)
{
    patricia_node_t *node = patricia_search_best(patricia, prefix);
    return node != nullptr ? node->data : nullptr;
}

}  // namespace

// Fills the caller's prefix, or allocates one when none is given. The reference count records
// which: 0 marks caller storage that must not be released, 1 a heap prefix owned by the caller. A
// negative bitlen means the full address, 32 or 128 bits; an unknown family gives null.
prefix_t *patricia_prefix_new2(int family, const void *address, int bitlen, prefix_t *prefix)
{
    int size;
    int maxlen;
    if (family == AF_INET) {
        size = 4;
        maxlen = 32;
    } else if (family == AF_INET6) {
        size = 16;
        maxlen = 128;
    } else {
        return nullptr;
    }
    if (bitlen < 0)
        bitlen = maxlen;
    if (family == AF_INET)
        PATRICIA_ASSERT(bitlen <= 32, "prefix->bitlen <= 32");
    else
        PATRICIA_ASSERT(bitlen <= 128, "prefix->bitlen <= 128");

    bool allocated = false;
    if (prefix == nullptr) {
        prefix = new (std::nothrow) prefix_t{};
        if (prefix == nullptr) {
            qxlog_memory_error();
            return nullptr;
        }
        allocated = true;
    }
    // An IPv4 address fills only 4 bytes, so the whole address field is cleared first to leave no
    // stale bytes behind it.
    memset(&prefix->add, 0, sizeof(prefix->add));
    memcpy(&prefix->add, address, size);
    prefix->family = static_cast<uint16_t>(family);
    prefix->bitlen = static_cast<uint16_t>(bitlen);
    prefix->ref_count = allocated ? 1 : 0;
    return prefix;
}

prefix_t *patricia_prefix_new(int family, const void *address, int bitlen)
{
    return patricia_prefix_new2(family, address, bitlen, nullptr);
}

// A counted prefix gains a reference and is shared. One with count 0 lives in caller storage that
// may go away, so the result is a new heap copy with one reference. Callers must therefore keep
// the returned pointer, not the one they passed, and check it for null.
prefix_t *patricia_prefix_ref(prefix_t *prefix)
{
    if (prefix == nullptr)
        return nullptr;
    if (prefix->ref_count == 0)
        return patricia_prefix_new(prefix->family, &prefix->add, prefix->bitlen);
    PATRICIA_ASSERT(prefix->ref_count > 0, "prefix->ref_count > 0");
    prefix->ref_count++;
    return prefix;
}

void patricia_prefix_deref(prefix_t *prefix)
{
    if (prefix == nullptr)
        return;
    // An automatic prefix is never handed to the tree, so it must not be released either.
    PATRICIA_ASSERT(prefix->ref_count > 0, "prefix->ref_count > 0");
    if (--prefix->ref_count <= 0)
        delete prefix;
}

unsigned char *prefix_tochar(prefix_t *prefix)
{
    if (prefix == nullptr)
        return nullptr;
    return reinterpret_cast<unsigned char *>(&prefix->add);
}

// Returns 1 when the first n bits agree. For n = 12 one whole byte is compared, then the next
// under mask 0xf0. With n = 0 nothing is compared and any two addresses match, which is how a
// zero-length prefix covers everything.
int comp_with_mask(const void *a, const void *b, unsigned int n)
{
    const auto *pa = static_cast<const unsigned char *>(a);
    const auto *pb = static_cast<const unsigned char *>(b);
    unsigned int whole = n / 8;
    if (memcmp(pa, pb, whole) != 0)
        return 0;
    unsigned int rest = n % 8;
    // Leaving here for whole bytes also avoids reading past the address: n = 128 would otherwise
    // touch byte 16.
    if (rest == 0)
        return 1;
    unsigned int mask = (0xffu << (8 - rest)) & 0xffu;
    return ((pa[whole] ^ pb[whole]) & mask) == 0 ? 1 : 0;
}

int prefix_match(prefix_t *a, prefix_t *b, unsigned int bitlen)
{
    return comp_with_mask(prefix_tochar(a), prefix_tochar(b), bitlen);
}

// A caller's buffer must hold PREFIX_TEXT_SIZE bytes, as that is the limit given to snprintf.
// Without one, the text goes into a rotating per-thread buffer and is overwritten by the 16th
// later call of that kind on the same thread.
char *prefix_toa2x(prefix_t *prefix, char *buffer, int with_len)
{
    // Per thread, so that two threads formatting at once do not overwrite each other's text.
    thread_local char buffers[PREFIX_TEXT_BUFFERS][PREFIX_TEXT_SIZE];
    thread_local unsigned int next_buffer = 0;

    if (prefix == nullptr)
        return const_cast<char *>("(Null)");
    if (buffer == nullptr) {
        buffer = buffers[next_buffer];
        next_buffer = (next_buffer + 1) % PREFIX_TEXT_BUFFERS;
    }
    if (prefix->family == AF_INET) {
        const unsigned char *a = prefix_tochar(prefix);
        if (with_len)
            snprintf(buffer, PREFIX_TEXT_SIZE, "%d.%d.%d.%d/%d", a[0], a[1], a[2], a[3], prefix->bitlen);
        else
            snprintf(buffer, PREFIX_TEXT_SIZE, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        return buffer;
    }
    if (prefix->family == AF_INET6) {
        if (inet_ntop(AF_INET6, &prefix->add.sin6, buffer, 48) == nullptr)
            return nullptr;
        if (with_len) {
            size_t used = strlen(buffer);
            snprintf(buffer + used, PREFIX_TEXT_SIZE - used, "/%d", prefix->bitlen);
        }
        return buffer;
    }
    return nullptr;
}

char *prefix_toa2(prefix_t *prefix, char *buffer)
{
    return prefix_toa2x(prefix, buffer, 0);
}

char *prefix_toa(prefix_t *prefix)
{
    return prefix_toa2x(prefix, nullptr, 0);
}

// maxbits is the longest prefix the tree accepts. It may not exceed PATRICIA_MAXBITS, because the
// fixed stacks of the searches and walks are sized by that constant. A null match_func lets
// best-match searches accept any covering prefix.
patricia_tree_t *patricia_init(unsigned int maxbits, patricia_match_func_t match_func)
{
    PATRICIA_ASSERT(maxbits <= PATRICIA_MAXBITS, "maxbits <= 128");
    auto *patricia = new (std::nothrow) patricia_tree_t{};
    if (patricia == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    patricia->maxbits = maxbits;
    patricia->match_func = match_func;
    return patricia;
}

// Empties the tree but keeps the tree object, which can be filled again; patricia_terminate
// deletes it as well. With a null func the data pointers are simply dropped.
void patricia_free(patricia_tree_t *patricia, patricia_free_func_t func)
{
    PATRICIA_ASSERT(patricia != nullptr, "patricia");
    patricia_node_t *stack[PATRICIA_MAXBITS + 1];
    int depth = 0;
    patricia_node_t *node = patricia->head;
    while (node != nullptr) {
        // Both children are read before the node is deleted. The left one is followed at once and
        // the right one waits on the stack, so the stack holds at most one entry per level.
        patricia_node_t *l = node->l;
        patricia_node_t *r = node->r;
        if (node->prefix != nullptr) {
            patricia_prefix_deref(node->prefix);
            if (node->data != nullptr && func != nullptr)
                func(node->data);
        } else {
            PATRICIA_ASSERT(node->data == nullptr, "Xrn->data == ((void *)0)");
        }
        delete node;
        patricia->num_active_node--;
        if (l != nullptr) {
            if (r != nullptr)
                stack[depth++] = r;
            node = l;
        } else if (r != nullptr) {
            node = r;
        } else {
            node = depth > 0 ? stack[--depth] : nullptr;
        }
    }
    // Glue nodes are counted like prefix nodes, so a remainder means that some insertion or
    // removal miscounted.
    PATRICIA_ASSERT(patricia->num_active_node == 0, "patricia->num_active_node == 0");
    patricia->head = nullptr;
}

void patricia_terminate(patricia_tree_t *patricia, patricia_free_func_t func)
{
    patricia_free(patricia, func);
    delete patricia;
}

// Finds the node of this exact prefix or creates it, returning null only when memory runs out.
// Along any downward path the bit numbers strictly increase, and a node without a prefix has two
// children. The work is to descend to a comparable prefix, find the first differing bit, climb to
// where that bit belongs, and link the new node below, above or beside what is there.
patricia_node_t *patricia_lookup(patricia_tree_t *patricia, prefix_t *prefix)
{
    PATRICIA_CHECK_PREFIX(patricia, prefix);

    const unsigned int maxbits = patricia->maxbits;
    const unsigned int bitlen = prefix->bitlen;
    const unsigned char *addr = prefix_tochar(prefix);

    if (patricia->head == nullptr) {
        prefix_t *held = patricia_prefix_ref(prefix);
        if (held == nullptr)
            return nullptr;
        patricia_node_t *node = node_new(bitlen, held);
        if (node == nullptr) {
            patricia_prefix_deref(held);
            return nullptr;
        }
        patricia->head = node;
        patricia->num_active_node++;
        return node;
    }

    // Down to a node holding a prefix that shares the longest run of bits with the new one.
    patricia_node_t *node = patricia->head;
    // Glue nodes are passed even at or beyond bitlen, because the comparison below needs a real
    // prefix. As they have both children, the descent cannot end on one.
    while (node->bit < bitlen || node->prefix == nullptr) {
        patricia_node_t *next;
        if (node->bit < maxbits && bit_is_set(addr, node->bit))
            next = node->r;
        else
            next = node->l;
        if (next == nullptr)
            break;
        node = next;
    }
    PATRICIA_ASSERT(node->prefix != nullptr, "node->prefix");

    const unsigned char *test_addr = prefix_tochar(node->prefix);
    // Bits beyond the shorter of the two prefixes carry no meaning, so they must not count as a
    // difference.
    unsigned int check_bit = node->bit < bitlen ? node->bit : bitlen;
    unsigned int differ_bit = 0;
    for (unsigned int i = 0; i * 8 < check_bit; i++) {
        unsigned int diff = addr[i] ^ test_addr[i];
        if (diff == 0) {
            differ_bit = (i + 1) * 8;
            continue;
        }
        unsigned int j = 0;
        while (j < 8 && !(diff & (0x80u >> j)))
            j++;
        PATRICIA_ASSERT(j < 8, "j < 8");
        differ_bit = i * 8 + j;
        break;
    }
    // Equal bytes advance the result in steps of 8: with check_bit 12, two equal bytes give 16,
    // which is cut back to 12.
    if (differ_bit > check_bit)
        differ_bit = check_bit;

    patricia_node_t *parent = node->parent;
    // The descent tested only the branching bits, so it may have gone below the point of
    // difference. Climbing stops at the highest node on the path whose bit is not below
    // differ_bit; the new node is linked directly under or over it.
    while (parent != nullptr && parent->bit >= differ_bit) {
        node = parent;
        parent = node->parent;
    }

    if (differ_bit == bitlen && node->bit == bitlen) {
        if (node->prefix != nullptr)
            return node;
        // A glue node sits exactly where the prefix belongs: it simply takes the prefix.
        prefix_t *held = patricia_prefix_ref(prefix);
        if (held == nullptr)
            return nullptr;
        node->prefix = held;
        PATRICIA_ASSERT(node->data == nullptr, "node->data == ((void *)0)");
        return node;
    }

    // Everything is allocated before the tree is touched, so a failure leaves it unchanged.
    prefix_t *held = patricia_prefix_ref(prefix);
    if (held == nullptr)
        return nullptr;
    patricia_node_t *new_node = node_new(bitlen, held);
    if (new_node == nullptr) {
        patricia_prefix_deref(held);
        return nullptr;
    }
    patricia_node_t *glue = nullptr;
    // A glue node is needed only when the two prefixes part before either one ends, so that
    // neither can be the other's parent.
    if (node->bit != differ_bit && bitlen != differ_bit) {
        glue = node_new(differ_bit, nullptr);
        if (glue == nullptr) {
            delete new_node;
            patricia_prefix_deref(held);
            return nullptr;
        }
    }
    patricia->num_active_node++;

    if (node->bit == differ_bit) {
        new_node->parent = node;
        if (node->bit < maxbits && bit_is_set(addr, node->bit)) {
            PATRICIA_ASSERT(node->r == nullptr, "node->r == ((void *)0)");
            node->r = new_node;
        } else {
            PATRICIA_ASSERT(node->l == nullptr, "node->l == ((void *)0)");
            node->l = new_node;
        }
        return new_node;
    }

    if (bitlen == differ_bit) {
        if (bitlen < maxbits && bit_is_set(test_addr, bitlen))
            new_node->r = node;
        else
            new_node->l = node;
        // This must come before node->parent is changed, since it finds the link to replace
        // through that pointer.
        replace_in_parent(patricia, node, new_node);
        node->parent = new_node;
        return new_node;
    }

    patricia->num_active_node++;
    if (differ_bit < maxbits && bit_is_set(addr, differ_bit)) {
        glue->r = new_node;
        glue->l = node;
    } else {
        glue->r = node;
        glue->l = new_node;
    }
    new_node->parent = glue;
    replace_in_parent(patricia, node, glue);
    node->parent = glue;
    return new_node;
}

// Returns the node whose prefix has the same length and the same leading bits, or null. Address
// bits beyond bitlen are ignored.
patricia_node_t *patricia_search_exact(patricia_tree_t *patricia, prefix_t *prefix)
{
    PATRICIA_CHECK_PREFIX(patricia, prefix);

    const unsigned int bitlen = prefix->bitlen;
    const unsigned char *addr = prefix_tochar(prefix);
    patricia_node_t *node = patricia->head;
    if (node == nullptr)
        return nullptr;
    while (node->bit < bitlen) {
        node = bit_is_set(addr, node->bit) ? node->r : node->l;
        if (node == nullptr)
            return nullptr;
    }
    // A glue node can sit at exactly this length without the prefix being stored.
    if (node->bit != bitlen || node->prefix == nullptr)
        return nullptr;
    PATRICIA_ASSERT(node->bit == node->prefix->bitlen, "node->bit == node->prefix->bitlen");
    if (comp_with_mask(prefix_tochar(node->prefix), addr, bitlen))
        return node;
    return nullptr;
}

patricia_node_t *patricia_search_best2(patricia_tree_t *patricia, prefix_t *prefix, int inclusive)
{
    PATRICIA_CHECK_PREFIX(patricia, prefix);

    const unsigned int bitlen = prefix->bitlen;
    const unsigned char *addr = prefix_tochar(prefix);
    // Bits strictly increase on the way down, so at most 128 nodes lie below bitlen; the extra
    // slot is for the inclusive node.
    patricia_node_t *stack[PATRICIA_MAXBITS + 1];
    int count = 0;

    patricia_node_t *node = patricia->head;
    while (node != nullptr && node->bit < bitlen) {
        if (node->prefix != nullptr)
            stack[count++] = node;
        node = bit_is_set(addr, node->bit) ? node->r : node->l;
    }
    if (inclusive && node != nullptr && node->prefix != nullptr)
        stack[count++] = node;

    // A candidate refused by match_func does not end the search; the next shorter covering prefix
    // is tried.
    while (count > 0) {
        node = stack[--count];
        // A longer stored prefix never covers the searched one, even when the searched address
        // carries bits beyond its own length.
        if (node->prefix->bitlen <= bitlen &&
            comp_with_mask(prefix_tochar(node->prefix), addr, node->prefix->bitlen) &&
            (patricia->match_func == nullptr || patricia->match_func(node)))
            return node;
    }
    return nullptr;
}

patricia_node_t *patricia_search_best(patricia_tree_t *patricia, prefix_t *prefix)
{
    return patricia_search_best2(patricia, prefix, 1);
}

// One descent yields three results, and any output pointer may be null. exact is the node of the
// prefix itself and best the longest strictly shorter prefix that covers it. place is the exact
// node or else the last node passed above that length, possibly a glue node, and null if there was
// none. The return value is 1 when exact or best was found; place alone does not count. match_func
// is not consulted.
int patricia_search_best_exact(patricia_tree_t *patricia, prefix_t *prefix, patricia_node_t **exact,
                               patricia_node_t **best, patricia_node_t **place)
{
    PATRICIA_CHECK_PREFIX(patricia, prefix);

    const unsigned int bitlen = prefix->bitlen;
    const unsigned char *addr = prefix_tochar(prefix);
    patricia_node_t *stack[PATRICIA_MAXBITS + 1];
    int count = 0;
    patricia_node_t *found_exact = nullptr;
    patricia_node_t *found_best = nullptr;
    patricia_node_t *found_place = nullptr;

    patricia_node_t *node = patricia->head;
    while (node != nullptr && node->bit < bitlen) {
        if (node->prefix != nullptr)
            stack[count++] = node;
        found_place = node;
        node = bit_is_set(addr, node->bit) ? node->r : node->l;
    }
    if (node != nullptr && node->bit == bitlen && node->prefix != nullptr &&
        comp_with_mask(prefix_tochar(node->prefix), addr, bitlen)) {
        found_exact = node;
        found_place = node;
    }
    while (count > 0) {
        patricia_node_t *candidate = stack[--count];
        if (comp_with_mask(prefix_tochar(candidate->prefix), addr, candidate->prefix->bitlen)) {
            found_best = candidate;
            break;
        }
    }
    if (exact != nullptr)
        *exact = found_exact;
    if (best != nullptr)
        *best = found_best;
    if (place != nullptr)
        *place = found_place;
    return (found_exact != nullptr || found_best != nullptr) ? 1 : 0;
}

// Takes the prefix out while keeping the rule that a node without a prefix has two children. What
// happens depends on the node's children: with two it stays as glue, with none it is unlinked and
// may take its glue parent along, with one the child moves up. The data is never released here, so
// the caller must fetch it beforehand.
void patricia_remove(patricia_tree_t *patricia, patricia_node_t *node)
{
    PATRICIA_ASSERT(patricia != nullptr, "patricia");
    PATRICIA_ASSERT(node != nullptr, "node");

    if (node->r != nullptr && node->l != nullptr) {
        // Still needed to join its two branches: keep it as a glue node.
        patricia_prefix_deref(node->prefix);
        node->prefix = nullptr;
        node->data = nullptr;
        return;
    }

    if (node->r == nullptr && node->l == nullptr) {
        patricia_node_t *parent = node->parent;
        patricia_prefix_deref(node->prefix);
        if (parent == nullptr) {
            PATRICIA_ASSERT(patricia->head == node, "patricia->head == node");
            delete node;
            patricia->num_active_node--;
            patricia->head = nullptr;
            return;
        }
        patricia_node_t *sibling;
        if (parent->r == node) {
            parent->r = nullptr;
            sibling = parent->l;
        } else {
            PATRICIA_ASSERT(parent->l == node, "parent->l == node");
            parent->l = nullptr;
            sibling = parent->r;
        }
        delete node;
        patricia->num_active_node--;
        // A parent with its own prefix may have one child or none, so it stays.
        if (parent->prefix != nullptr)
            return;
        // A glue node with a single branch left joins nothing: the branch takes its place.
        PATRICIA_ASSERT(sibling != nullptr, "node->l");
        if (parent->parent == nullptr) {
            PATRICIA_ASSERT(patricia->head == parent, "patricia->head == parent");
            patricia->head = sibling;
        } else if (parent->parent->r == parent) {
            parent->parent->r = sibling;
        } else {
            PATRICIA_ASSERT(parent->parent->l == parent, "parent->parent->l == parent");
            parent->parent->l = sibling;
        }
        sibling->parent = parent->parent;
        delete parent;
        patricia->num_active_node--;
        return;
    }

    // The child can move up unchanged, since its bit is larger than the node's and therefore also
    // larger than the parent's.
    patricia_node_t *child = node->r != nullptr ? node->r : node->l;
    patricia_node_t *parent = node->parent;
    child->parent = parent;
    patricia_prefix_deref(node->prefix);
    if (parent == nullptr) {
        PATRICIA_ASSERT(patricia->head == node, "patricia->head == node");
        patricia->head = child;
    } else if (parent->r == node) {
        parent->r = child;
    } else {
        PATRICIA_ASSERT(parent->l == node, "parent->l == node");
        parent->l = child;
    }
    delete node;
    patricia->num_active_node--;
}

int patricia_walk_inorder(patricia_node_t *node, patricia_walk_func_t func, void *arg)
{
    PATRICIA_ASSERT(func != nullptr, "func");
    if (node == nullptr)
        return 0;
    int count = 0;
    if (node->l != nullptr)
        count += patricia_walk_inorder(node->l, func, arg);
    if (node->prefix != nullptr) {
        // The callback must not remove the node it is given, since the right child is read from
        // that node afterwards.
        func(node->prefix, node->data, arg);
        count++;
    }
    if (node->r != nullptr)
        count += patricia_walk_inorder(node->r, func, arg);
    return count;
}

int patricia_walk(patricia_tree_t *patricia, patricia_walk_func_t func, void *arg)
{
    PATRICIA_ASSERT(patricia != nullptr, "patricia");
    PATRICIA_ASSERT(func != nullptr, "func");
    return patricia_walk_inorder(patricia->head, func, arg);
}

// Unlike patricia_walk, this visits a prefix before the longer ones it covers, and uses a fixed
// stack instead of recursion. The child links are read after the callback, so the callback must
// not remove the visited node.
void patricia_process(patricia_tree_t *patricia, patricia_walk_func_t func, void *arg)
{
    PATRICIA_ASSERT(patricia != nullptr, "patricia");
    PATRICIA_ASSERT(func != nullptr, "func");
    patricia_node_t *stack[PATRICIA_MAXBITS + 1];
    int depth = 0;
    patricia_node_t *node = patricia->head;
    while (node != nullptr) {
        if (node->prefix != nullptr)
            func(node->prefix, node->data, arg);
        if (node->l != nullptr) {
            if (node->r != nullptr)
                stack[depth++] = node->r;
            node = node->l;
        } else if (node->r != nullptr) {
            node = node->r;
        } else {
            node = depth > 0 ? stack[--depth] : nullptr;
        }
    }
}

// A negative cidr stores the single address as a /32. The prefix on the stack may end with this
// call because the tree keeps its own copy.
int patricia_add(patricia_tree_t *patricia, uint32_t ip, int cidr, void *data)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, cidr);
    return add_with_prefix(patricia, &prefix, data);
}

int patricia_ipv6_add(patricia_tree_t *patricia, const void *ip6, int cidr, void *data)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, cidr);
    return add_with_prefix(patricia, &prefix, data);
}

void *patricia_delete(patricia_tree_t *patricia, uint32_t ip, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, cidr);
    return delete_with_prefix(patricia, &prefix);
}

void *patricia_ipv6_delete(patricia_tree_t *patricia, const void *ip6, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, cidr);
    return delete_with_prefix(patricia, &prefix);
}

// The result is 0 when the prefix is stored and 1 when it is not, so it must not be read as a
// truth value.
int patricia_find_exact(patricia_tree_t *patricia, uint32_t ip, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, cidr);
    return patricia_search_exact(patricia, &prefix) != nullptr ? 0 : 1;
}

int patricia_ipv6_find_exact(patricia_tree_t *patricia, const void *ip6, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, cidr);
    return patricia_search_exact(patricia, &prefix) != nullptr ? 0 : 1;
}

void *patricia_find_exact_data(patricia_tree_t *patricia, uint32_t ip, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, cidr);
    patricia_node_t *node = patricia_search_exact(patricia, &prefix);
    return node != nullptr ? node->data : nullptr;
}

void *patricia_ipv6_find_exact_data(patricia_tree_t *patricia, const void *ip6, int cidr)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, cidr);
    patricia_node_t *node = patricia_search_exact(patricia, &prefix);
    return node != nullptr ? node->data : nullptr;
}

// The address is searched as a /32, so any stored prefix covering it counts, subject to the tree's
// match_func. As in the exact searches, 0 means found.
int patricia_find(patricia_tree_t *patricia, uint32_t ip)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, -1);
    return patricia_search_best(patricia, &prefix) != nullptr ? 0 : 1;
}

int patricia_ipv6_find(patricia_tree_t *patricia, const void *ip6)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, -1);
    return patricia_search_best(patricia, &prefix) != nullptr ? 0 : 1;
}

// Gives the data of the longest accepted prefix covering the address. Null may also mean that this
// prefix was stored with null data; patricia_find tells the two apart.
void *patricia_find_data(patricia_tree_t *patricia, uint32_t ip)
{
    prefix_t prefix;
    prefix_fill_ipv4(&prefix, ip, -1);
    return best_data(patricia, &prefix);
}

void *patricia_ipv6_find_data(patricia_tree_t *patricia, const void *ip6)
{
    prefix_t prefix;
    prefix_fill_ipv6(&prefix, ip6, -1);
    return best_data(patricia, &prefix);
}
