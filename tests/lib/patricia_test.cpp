// Prefix tree: shape after inserts and removals, exact / best / best-exact searches, the match
// filter, walks, prefix values and text forms, and a randomised check of the tree invariants.

#include "patricia.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The result stays in network byte order, as inet_pton stores it, so the first octet is the first
// byte in memory and its top bit is bit 0 for the tree. Text that does not parse fails the test
// without stopping it.
uint32_t v4(const char *text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// The array sits in a struct so that a function can return it by value. In a call such as
// f(v6(text).b) the temporary lives until the call has ended.
struct V6 {
    unsigned char b[16];
};

V6 v6(const char *text)
{
    V6 a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    return a;
}

// The text is built in a local buffer and copied into the returned string before the buffer goes.
// A family without a text form yields a marker instead of a null pointer, which std::string could
// not take.
std::string prefix_text(prefix_t *prefix)
{
    char buffer[53];
    const char *text = prefix_toa2x(prefix, buffer, 1);
    return text != nullptr ? text : "(family?)";
}

// Callback for both patricia_walk and patricia_process: arg must be the vector of strings that
// receives the texts, in the order of the visits.
void collect(prefix_t *prefix, void *, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(prefix_text(prefix));
}

// The optional count receives the walk's own return value, not the size of the vector, so a test
// can check the two against each other.
std::vector<std::string> walk_texts(patricia_tree_t *tree, int *count = nullptr)
{
    std::vector<std::string> out;
    int n = patricia_walk(tree, collect, &out);
    if (count != nullptr)
        *count = n;
    return out;
}

// Checks every structural invariant of the tree; returns the number of nodes.
int check_node(patricia_tree_t *tree, patricia_node_t *node, patricia_node_t *parent,
               std::vector<std::pair<unsigned, int>> &path, std::set<std::string> &seen)
{
    if (node == nullptr)
        return 0;
    // Removal relinks children to a new parent, so a stale back pointer would show here. The head
    // is checked against a null parent.
    EXPECT_EQ(node->parent, parent);
    EXPECT_LE(node->bit, tree->maxbits);
    if (parent != nullptr) {
        // Bits must grow strictly on the way down. This keeps a path finite and means that no bit
        // is tested twice on it.
        EXPECT_GT(node->bit, parent->bit);
    }
    // A node without a prefix exists just to fork two branches. With fewer than two children it
    // should have been spliced out, and it must not keep the data of a prefix it once held.
    if (node->prefix == nullptr) {
        EXPECT_NE(node->l, nullptr) << "glue node without two children";
        EXPECT_NE(node->r, nullptr) << "glue node without two children";
        EXPECT_EQ(node->data, nullptr);
    } else {
        // A prefix node branches on the bit right after its prefix, so a /8 tests bit 8, the first
        // bit of the second octet.
        EXPECT_EQ(node->bit, node->prefix->bitlen);
        EXPECT_GT(node->prefix->ref_count, 0);
        EXPECT_TRUE(seen.insert(prefix_text(node->prefix)).second) << "duplicate " << prefix_text(node->prefix);
        const unsigned char *addr = prefix_tochar(node->prefix);
        // The path holds one pair for each ancestor: the bit it tests and the side taken, 0 for
        // left and 1 for right. A prefix has to agree with all of them, or a search would turn
        // away before reaching it.
        for (auto [bit, value] : path) {
            // Bits are numbered from the top of the first byte. Bit 12 is in byte 12 >> 3 = 1,
            // under the mask 0x80 >> 4 = 0x08.
            int actual = (addr[bit >> 3] & (0x80 >> (bit & 7))) ? 1 : 0;
            EXPECT_EQ(actual, value) << prefix_text(node->prefix) << " on the wrong side of bit " << bit;
        }
    }
    int count = 1;
    // A node at maxbits has no further bit to branch on, and reading one would go past the end of
    // the address. Such a node must be a leaf.
    if (node->bit < tree->maxbits) {
        path.emplace_back(node->bit, 0);
        count += check_node(tree, node->l, node, path, seen);
        // The same path entry is reused for the right side, then popped, so the caller gets its
        // path back unchanged.
        path.back().second = 1;
        count += check_node(tree, node->r, node, path, seen);
        path.pop_back();
    } else {
        EXPECT_EQ(node->l, nullptr);
        EXPECT_EQ(node->r, nullptr);
    }
    return count;
}

// The number of nodes reached from the head, glue nodes included, must equal the tree's own
// counter. A difference means a node was lost or the counter missed an insert or a removal.
void check_tree(patricia_tree_t *tree)
{
    std::vector<std::pair<unsigned, int>> path;
    std::set<std::string> seen;
    int count = check_node(tree, tree->head, nullptr, path, seen);
    EXPECT_EQ(count, tree->num_active_node);
}

// Rejects nodes whose data is the address of `rejected`.
int rejected;
// A non-zero result accepts the node. The address of the marker is compared, not its value, so one
// variable can mark several nodes.
int reject_marked(patricia_node_t *node)
{
    return node->data != &rejected;
}

// No free function is passed, because the data pointers in these tests address variables, or the
// nodes themselves in the random check, and not separate heap blocks.
struct TreeDeleter {
    void operator()(patricia_tree_t *tree) const { patricia_terminate(tree, nullptr); }
};
using Tree = std::unique_ptr<patricia_tree_t, TreeDeleter>;

// A null match function leaves the best-match search unfiltered. The check is an EXPECT because
// the fatal ASSERT form cannot be used in a function that returns a value.
Tree make_tree(unsigned maxbits, patricia_match_func_t match = nullptr)
{
    Tree tree(patricia_init(maxbits, match));
    EXPECT_NE(tree, nullptr);
    return tree;
}

TEST(PatriciaTree, SiblingPrefixesShareAGlueNodeThatGoesWithThem)
{
    Tree tree = make_tree(32);
    int a = 1, b = 2;
    ASSERT_EQ(patricia_add(tree.get(), v4("10.0.0.0"), 8, &a), 0);
    ASSERT_EQ(patricia_add(tree.get(), v4("11.0.0.0"), 8, &b), 0);
    patricia_node_t *head = tree->head;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->prefix, nullptr);
    // The first octets are 00001010 and 00001011. They first differ in their last bit, which is
    // bit 7 counted from the top, so the fork is there although both prefixes are 8 bits long.
    EXPECT_EQ(head->bit, 7u);
    ASSERT_NE(head->l, nullptr);
    EXPECT_EQ(prefix_text(head->l->prefix), "10.0.0.0/8");
    EXPECT_EQ(prefix_text(head->r->prefix), "11.0.0.0/8");
    // Two prefix nodes and the glue node: the counter includes nodes without a prefix.
    EXPECT_EQ(tree->num_active_node, 3);
    check_tree(tree.get());

    // Deleting returns the data pointer that was stored. The glue node is left with one child, so
    // it goes too and the sibling moves up to the head: three nodes become one, not two.
    EXPECT_EQ(patricia_delete(tree.get(), v4("10.0.0.0"), 8), &a);
    ASSERT_NE(tree->head, nullptr);
    EXPECT_EQ(prefix_text(tree->head->prefix), "11.0.0.0/8");
    EXPECT_EQ(tree->head->parent, nullptr);
    EXPECT_EQ(tree->num_active_node, 1);
    check_tree(tree.get());

    EXPECT_EQ(patricia_delete(tree.get(), v4("11.0.0.0"), 8), &b);
    EXPECT_EQ(tree->head, nullptr);
    EXPECT_EQ(tree->num_active_node, 0);
}

TEST(PatriciaTree, GlueNodeTakesAPrefixAddedAtItsBit)
{
    Tree tree = make_tree(32);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.0.0.0"), 16, nullptr), 0);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.128.0.0"), 16, nullptr), 0);
    ASSERT_EQ(tree->num_active_node, 3);
    patricia_node_t *glue = tree->head;
    ASSERT_EQ(glue->prefix, nullptr);
    // The second octets are 0 and 128, which differ in their top bit, so the fork is at bit 8.
    // That is also the bit of any /8 node, which lets a /8 take this place.
    ASSERT_EQ(glue->bit, 8u);

    int data = 7;
    ASSERT_EQ(patricia_add(tree.get(), v4("10.0.0.0"), 8, &data), 0);
    EXPECT_EQ(tree->head, glue) << "the glue node itself holds the new prefix";
    EXPECT_EQ(prefix_text(glue->prefix), "10.0.0.0/8");
    EXPECT_EQ(glue->data, &data);
    // The count stays at 3 because no node is allocated for the new prefix.
    EXPECT_EQ(tree->num_active_node, 3);
    check_tree(tree.get());

    // With two children it turns back into a glue node; the shape stays.
    EXPECT_EQ(patricia_delete(tree.get(), v4("10.0.0.0"), 8), &data);
    EXPECT_EQ(tree->head, glue);
    EXPECT_EQ(glue->prefix, nullptr);
    EXPECT_EQ(glue->data, nullptr);
    EXPECT_EQ(tree->num_active_node, 3);
    check_tree(tree.get());
}

TEST(PatriciaTree, RemovalOfNodesWithOneChildOrNone)
{
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, int>> stored;
        std::pair<const char *, int> removed;
        std::vector<std::string> left;
        int nodes_left;
    };
    const Case cases[] = {
        {"leaf under a prefix node", {{"10.0.0.0", 8}, {"10.1.0.0", 16}}, {"10.1.0.0", 16}, {"10.0.0.0/8"}, 1},
        {"node with one child", {{"10.0.0.0", 8}, {"10.1.0.0", 16}}, {"10.0.0.0", 8}, {"10.1.0.0/16"}, 1},
        {"middle node with one child",
         {{"10.0.0.0", 8}, {"10.1.0.0", 16}, {"10.1.2.0", 24}},
         {"10.1.0.0", 16},
         {"10.1.2.0/24", "10.0.0.0/8"},
         2},
        {"leaf whose glue parent hangs under a prefix",
         {{"10.0.0.0", 8}, {"10.1.0.0", 16}, {"10.2.0.0", 16}},
         {"10.2.0.0", 16},
         {"10.1.0.0/16", "10.0.0.0/8"},
         2},
        {"only node", {{"0.0.0.0", 0}}, {"0.0.0.0", 0}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree = make_tree(32);
        for (auto [ip, len] : c.stored)
            ASSERT_EQ(patricia_add(tree.get(), v4(ip), len, nullptr), 0);
        patricia_node_t *node = nullptr;
        prefix_t prefix;
        uint32_t ip = v4(c.removed.first);
        // This fills the prefix on the stack, without an allocation, so nothing has to be released
        // after the search.
        patricia_prefix_new2(AF_INET, &ip, c.removed.second, &prefix);
        node = patricia_search_exact(tree.get(), &prefix);
        ASSERT_NE(node, nullptr);
        // patricia_remove takes the node itself, where patricia_delete looks it up by address and
        // length. The node may be freed here, so the pointer is not used again.
        patricia_remove(tree.get(), node);
        EXPECT_EQ(walk_texts(tree.get()), c.left);
        EXPECT_EQ(tree->num_active_node, c.nodes_left);
        check_tree(tree.get());
    }
}

TEST(PatriciaTree, SamePrefixTwiceGivesTheSameNodeAndAddReplacesData)
{
    Tree tree = make_tree(32);
    prefix_t prefix;
    uint32_t ip = v4("192.168.1.0");
    patricia_prefix_new2(AF_INET, &ip, 24, &prefix);
    // A lookup inserts the prefix when it is absent and otherwise returns the node already there,
    // so the second call must leave the node count at 1. A new node starts without data.
    patricia_node_t *first = patricia_lookup(tree.get(), &prefix);
    patricia_node_t *second = patricia_lookup(tree.get(), &prefix);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->data, nullptr);
    EXPECT_EQ(tree->num_active_node, 1);

    int a = 1, b = 2;
    EXPECT_EQ(patricia_add(tree.get(), ip, 24, &a), 0);
    EXPECT_EQ(patricia_add(tree.get(), ip, 24, &b), 0);
    // The second add is no error: it succeeds and its pointer takes the place of the first.
    EXPECT_EQ(patricia_find_exact_data(tree.get(), ip, 24), &b);
    EXPECT_EQ(tree->num_active_node, 1);
}

TEST(PatriciaTree, BestMatchHonoursTheMatchFunction)
{
    Tree plain = make_tree(32);
    Tree filtered = make_tree(32, reject_marked);
    int wide = 8;
    for (patricia_tree_t *tree : {plain.get(), filtered.get()}) {
        ASSERT_EQ(patricia_add(tree, v4("10.0.0.0"), 8, &wide), 0);
        ASSERT_EQ(patricia_add(tree, v4("10.1.0.0"), 16, &rejected), 0);
    }
    struct Case {
        const char *address;
        void *plain;
        void *filtered;
    };
    const Case cases[] = {
        {"10.1.2.3", &rejected, &wide},
        {"10.1.0.0", &rejected, &wide},
        {"10.2.0.1", &wide, &wide},
        {"10.255.255.255", &wide, &wide},
        {"11.1.2.3", nullptr, nullptr},
        {"9.255.255.255", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(patricia_find_data(plain.get(), v4(c.address)), c.plain);
        EXPECT_EQ(patricia_find_data(filtered.get(), v4(c.address)), c.filtered);
        // patricia_find returns 0 when a prefix covers the address and 1 when none does, so its
        // result must not be read as a boolean.
        EXPECT_EQ(patricia_find(plain.get(), v4(c.address)), c.plain != nullptr ? 0 : 1);
    }

    // A filter that refuses every covering prefix leaves no answer.
    Tree only_rejected = make_tree(32, reject_marked);
    ASSERT_EQ(patricia_add(only_rejected.get(), v4("10.1.0.0"), 16, &rejected), 0);
    EXPECT_EQ(patricia_find(only_rejected.get(), v4("10.1.2.3")), 1);
    EXPECT_EQ(patricia_find_data(only_rejected.get(), v4("10.1.2.3")), nullptr);
}

TEST(PatriciaTree, ExactSearchNeedsTheSameLength)
{
    Tree tree = make_tree(32);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.0.0.0"), 8, nullptr), 0);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.1.0.0"), 16, nullptr), 0);
    struct Case {
        const char *address;
        int len;
        int expected;
    };
    const Case cases[] = {
        {"10.1.0.0", 16, 0}, {"10.0.0.0", 8, 0},   {"10.1.0.0", 24, 1}, {"10.1.0.0", 8, 0},
        {"10.2.0.0", 16, 1}, {"10.0.0.0", 16, 1}, {"10.0.0.0", 0, 1},  {"10.1.0.0", 32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.len));
        EXPECT_EQ(patricia_find_exact(tree.get(), v4(c.address), c.len), c.expected);
    }
}

TEST(PatriciaTree, ZeroLengthPrefixCoversTheWholeFamily)
{
    Tree tree4 = make_tree(32);
    Tree tree6 = make_tree(128);
    int all = 0;
    ASSERT_EQ(patricia_add(tree4.get(), 0, 0, &all), 0);
    V6 zero{};
    ASSERT_EQ(patricia_ipv6_add(tree6.get(), zero.b, 0, &all), 0);
    for (const char *a : {"0.0.0.0", "0.0.0.1", "127.0.0.1", "128.0.0.0", "255.255.255.255"}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(patricia_find(tree4.get(), v4(a)), 0);
        EXPECT_EQ(patricia_find_data(tree4.get(), v4(a)), &all);
    }
    for (const char *a : {"::", "::1", "2001:db8::1", "8000::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(patricia_ipv6_find(tree6.get(), v6(a).b), 0);
        EXPECT_EQ(patricia_ipv6_find_data(tree6.get(), v6(a).b), &all);
    }
}

TEST(PatriciaTree, NonInclusiveBestAndBestExactSearch)
{
    Tree tree = make_tree(32);
    int d8 = 8, d16 = 16, d24 = 24;
    ASSERT_EQ(patricia_add(tree.get(), v4("10.0.0.0"), 8, &d8), 0);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.1.0.0"), 16, &d16), 0);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.1.2.0"), 24, &d24), 0);

    struct Case {
        const char *address;
        int len;
        void *best_inclusive;
        void *best_exclusive;
        void *exact;
        // In the combined search the best node is always a shorter one, even when an exact node
        // exists, so in these rows it equals the exclusive result. The search returns 1 if either
        // of the two was found.
        void *best;
        int found;
    };
    const Case cases[] = {
        {"10.1.0.0", 16, &d16, &d8, &d16, &d8, 1},
        {"10.1.2.0", 24, &d24, &d16, &d24, &d16, 1},
        {"10.0.0.0", 8, &d8, nullptr, &d8, nullptr, 1},
        {"10.1.3.0", 24, &d16, &d16, nullptr, &d16, 1},
        {"10.2.0.0", 16, &d8, &d8, nullptr, &d8, 1},
        {"11.0.0.0", 8, nullptr, nullptr, nullptr, nullptr, 0},
        // The address carries bits past its length: longer stored prefixes still do not cover it.
        {"10.1.2.0", 12, &d8, &d8, nullptr, &d8, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.len));
        prefix_t prefix;
        uint32_t ip = v4(c.address);
        patricia_prefix_new2(AF_INET, &ip, c.len, &prefix);
        patricia_node_t *inclusive = patricia_search_best(tree.get(), &prefix);
        // The last argument, 0, turns off the inclusive mode.
        patricia_node_t *exclusive = patricia_search_best2(tree.get(), &prefix, 0);
        EXPECT_EQ(inclusive != nullptr ? inclusive->data : nullptr, c.best_inclusive);
        EXPECT_EQ(exclusive != nullptr ? exclusive->data : nullptr, c.best_exclusive);

        patricia_node_t *exact = nullptr, *best = nullptr, *place = nullptr;
        EXPECT_EQ(patricia_search_best_exact(tree.get(), &prefix, &exact, &best, &place), c.found);
        EXPECT_EQ(exact != nullptr ? exact->data : nullptr, c.exact);
        EXPECT_EQ(best != nullptr ? best->data : nullptr, c.best);
        // When the prefix is stored, place is its node. Otherwise place may be null, and if it is
        // set its bit lies before the requested length.
        if (exact != nullptr) {
            EXPECT_EQ(place, exact);
        } else if (place != nullptr) {
            EXPECT_LT(place->bit, static_cast<unsigned>(c.len));
        }
    }
}

TEST(PatriciaTree, BestExactLeavesPlaceEmptyWhenTheHeadIsPastTheLength)
{
    Tree tree = make_tree(32);
    ASSERT_EQ(patricia_add(tree.get(), v4("10.1.2.0"), 24, nullptr), 0);
    prefix_t prefix;
    uint32_t ip = v4("10.0.0.0");
    patricia_prefix_new2(AF_INET, &ip, 8, &prefix);
    // All three outputs start with a non-null pointer, so a search that returned early without
    // clearing them would be noticed. The head is at bit 24, past the requested length of 8, and
    // so cannot serve as a place.
    patricia_node_t *exact = tree->head, *best = tree->head, *place = tree->head;
    EXPECT_EQ(patricia_search_best_exact(tree.get(), &prefix, &exact, &best, &place), 0);
    EXPECT_EQ(exact, nullptr);
    EXPECT_EQ(best, nullptr);
    EXPECT_EQ(place, nullptr);
}

TEST(PatriciaTree, InorderWalkOrder)
{
    struct Case {
        std::vector<std::pair<const char *, int>> stored;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"10.0.0.0", 8}, {"10.0.0.0", 16}, {"10.128.0.0", 16}}, {"10.0.0.0/16", "10.0.0.0/8", "10.128.0.0/16"}},
        {{{"10.128.0.0", 16}, {"10.0.0.0", 16}, {"10.0.0.0", 8}}, {"10.0.0.0/16", "10.0.0.0/8", "10.128.0.0/16"}},
        {{{"192.168.0.0", 16}, {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"0.0.0.0", 0}},
         {"10.0.0.0/8", "0.0.0.0/0", "172.16.0.0/12", "192.168.0.0/16"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        Tree tree = make_tree(32);
        for (auto [ip, len] : c.stored)
            ASSERT_EQ(patricia_add(tree.get(), v4(ip), len, nullptr), 0);
        // Starting at -1 shows that the walk of an empty tree really returns 0.
        int count = -1;
        EXPECT_EQ(walk_texts(tree.get(), &count), c.expected);
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
    }
}

TEST(PatriciaTree, ProcessVisitsPrefixesInPreorder)
{
    Tree tree = make_tree(32);
    for (auto [ip, len] : std::vector<std::pair<const char *, int>>{
             {"10.0.0.0", 8}, {"10.0.0.0", 16}, {"10.128.0.0", 16}, {"11.0.0.0", 8}})
        ASSERT_EQ(patricia_add(tree.get(), v4(ip), len, nullptr), 0);
    std::vector<std::string> seen;
    patricia_process(tree.get(), collect, &seen);
    // Here a node comes before its left and then its right subtree, so the /8 precedes the /16s
    // below it, unlike in the walk. The head is a glue node at bit 7, between 10 and 11, and it is
    // not passed to the callback.
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16", "10.128.0.0/16", "11.0.0.0/8"}));
}

std::map<void *, int> freed;
// The free callback gets nothing but the data pointer, so the calls are counted in a global map.
// The test must clear that map before use.
void count_free(void *data)
{
    freed[data]++;
}

TEST(PatriciaTree, FreeHandsEveryDataToTheFunctionOnce)
{
    freed.clear();
    patricia_tree_t *tree = patricia_init(32, nullptr);
    ASSERT_NE(tree, nullptr);
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(patricia_add(tree, v4("10.0.0.0"), 16, &a), 0);
    ASSERT_EQ(patricia_add(tree, v4("10.128.0.0"), 16, &b), 0);
    ASSERT_EQ(patricia_add(tree, v4("10.0.0.0"), 8, &c), 0);
    ASSERT_EQ(patricia_add(tree, v4("11.0.0.0"), 8, nullptr), 0);
    patricia_free(tree, count_free);
    EXPECT_EQ(freed, (std::map<void *, int>{{&a, 1}, {&b, 1}, {&c, 1}}));
    // patricia_free empties the tree but keeps the tree object, which patricia_terminate at the
    // end releases.
    EXPECT_EQ(tree->head, nullptr);
    EXPECT_EQ(tree->num_active_node, 0);
    // The emptied tree is usable again.
    ASSERT_EQ(patricia_add(tree, v4("1.2.3.4"), 32, &a), 0);
    EXPECT_EQ(patricia_find(tree, v4("1.2.3.4")), 0);
    patricia_terminate(tree, nullptr);
}

TEST(PatriciaTree, AutomaticPrefixIsCopiedIntoTheTree)
{
    Tree tree = make_tree(32);
    patricia_node_t *node;
    {
        prefix_t prefix;
        uint32_t ip = v4("172.16.0.0");
        patricia_prefix_new2(AF_INET, &ip, 12, &prefix);
        // A count of 0 marks a prefix in the caller's own storage. The tree cannot hold a
        // reference to that, so the lookup has to make a copy.
        EXPECT_EQ(prefix.ref_count, 0);
        node = patricia_lookup(tree.get(), &prefix);
        ASSERT_NE(node, nullptr);
        EXPECT_NE(node->prefix, &prefix);
        // Overwriting the source before its scope ends would corrupt the node's text if the tree
        // still pointed at it.
        memset(&prefix, 0xff, sizeof(prefix));
    }
    EXPECT_EQ(node->prefix->ref_count, 1);
    EXPECT_EQ(prefix_text(node->prefix), "172.16.0.0/12");
    EXPECT_EQ(patricia_find_exact(tree.get(), v4("172.16.0.0"), 12), 0);

    // An allocated prefix is shared with the tree instead.
    prefix_t *shared = patricia_prefix_new(AF_INET, &node->prefix->add, 16);
    ASSERT_NE(shared, nullptr);
    patricia_node_t *other = patricia_lookup(tree.get(), shared);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->prefix, shared);
    // One reference belongs to the caller and one to the tree. The caller must give up its own,
    // and the prefix then lives on with the node.
    EXPECT_EQ(shared->ref_count, 2);
    patricia_prefix_deref(shared);
    EXPECT_EQ(other->prefix->ref_count, 1);
}

TEST(PatriciaTree, Ipv6Wrappers)
{
    Tree tree = make_tree(128);
    int a = 1, b = 2;
    ASSERT_EQ(patricia_ipv6_add(tree.get(), v6("2001:db8::").b, 32, &a), 0);
    ASSERT_EQ(patricia_ipv6_add(tree.get(), v6("2001:db8:1::").b, 48, &b), 0);
    struct Case {
        const char *address;
        void *best;
    };
    // 2001:db9:: differs from 2001:db8:: in bit 31, the last bit that the /32 compares, so it is
    // just outside. Addresses under 2001:db8:1:: are in both prefixes and take the longer one.
    const Case cases[] = {
        {"2001:db8::1", &a},
        {"2001:db8:1::1", &b},
        {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", &b},
        {"2001:db9::", nullptr},
        {"::", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(patricia_ipv6_find_data(tree.get(), v6(c.address).b), c.best);
        EXPECT_EQ(patricia_ipv6_find(tree.get(), v6(c.address).b), c.best != nullptr ? 0 : 1);
    }
    EXPECT_EQ(patricia_ipv6_find_exact(tree.get(), v6("2001:db8:1::").b, 48), 0);
    EXPECT_EQ(patricia_ipv6_find_exact(tree.get(), v6("2001:db8:1::").b, 64), 1);
    EXPECT_EQ(patricia_ipv6_find_exact_data(tree.get(), v6("2001:db8::").b, 32), &a);
    EXPECT_EQ(patricia_ipv6_delete(tree.get(), v6("2001:db8::").b, 32), &a);
    // Deleting a prefix that is no longer there returns null. The /48 below it must survive the
    // removal of the /32, as the last two searches check.
    EXPECT_EQ(patricia_ipv6_delete(tree.get(), v6("2001:db8::").b, 32), nullptr);
    EXPECT_EQ(patricia_ipv6_find_data(tree.get(), v6("2001:db8::1").b), nullptr);
    EXPECT_EQ(patricia_ipv6_find_data(tree.get(), v6("2001:db8:1::1").b), &b);
    check_tree(tree.get());
}

TEST(PatriciaTree, FullLengthPrefixesAtMaxbits)
{
    Tree tree4 = make_tree(32);
    Tree tree6 = make_tree(128);
    for (const char *a : {"1.2.3.4", "1.2.3.5", "1.2.3.0", "255.255.255.255", "0.0.0.0"})
        ASSERT_EQ(patricia_add(tree4.get(), v4(a), -1, nullptr), 0);
    ASSERT_EQ(patricia_add(tree4.get(), v4("1.2.3.4"), 31, nullptr), 0);
    for (const char *a : {"::1", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::2"})
        ASSERT_EQ(patricia_ipv6_add(tree6.get(), v6(a).b, -1, nullptr), 0);
    check_tree(tree4.get());
    check_tree(tree6.get());
    EXPECT_EQ(walk_texts(tree4.get()), (std::vector<std::string>{"0.0.0.0/32", "1.2.3.0/32", "1.2.3.4/32",
                                                                 "1.2.3.4/31", "1.2.3.5/32", "255.255.255.255/32"}));
    EXPECT_EQ(walk_texts(tree6.get()),
              (std::vector<std::string>{"::/128", "::1/128", "::2/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}));
    // 6 is binary 110 and 4 is 100: they differ in bit 30, which the /31 still compares, so
    // nothing covers this address.
    EXPECT_EQ(patricia_find(tree4.get(), v4("1.2.3.6")), 1);
}

TEST(PatriciaPrefix, ValuesAndReferences)
{
    uint32_t ip = v4("10.1.2.3");
    // A length of -1 stands for the full length of the family: 32 here and 128 for IPv6 below.
    prefix_t *full = patricia_prefix_new(AF_INET, &ip, -1);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->bitlen, 32);
    EXPECT_EQ(full->family, AF_INET);
    EXPECT_EQ(full->ref_count, 1);

    EXPECT_EQ(patricia_prefix_ref(full), full);
    EXPECT_EQ(full->ref_count, 2);
    patricia_prefix_deref(full);
    EXPECT_EQ(full->ref_count, 1);
    patricia_prefix_deref(full);  // freed here; the sanitizer reports a leak otherwise

    V6 a = v6("2001:db8::1");
    prefix_t local;
    EXPECT_EQ(patricia_prefix_new2(AF_INET6, a.b, -1, &local), &local);
    EXPECT_EQ(local.bitlen, 128);
    EXPECT_EQ(local.ref_count, 0);
    // Taking a reference to a prefix with count 0 returns a heap copy with count 1, not the same
    // pointer. Callers must keep and release the result, not the argument.
    prefix_t *copy = patricia_prefix_ref(&local);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &local);
    EXPECT_EQ(copy->ref_count, 1);
    EXPECT_EQ(prefix_match(copy, &local, 128), 1);
    patricia_prefix_deref(copy);

    // A family other than the two IP ones gives null. Null is also accepted by the reference
    // functions and by prefix_tochar.
    EXPECT_EQ(patricia_prefix_new(AF_UNIX, &ip, 8), nullptr);
    EXPECT_EQ(patricia_prefix_ref(nullptr), nullptr);
    patricia_prefix_deref(nullptr);
    EXPECT_EQ(prefix_tochar(nullptr), nullptr);
}

TEST(PatriciaPrefix, CompareWithMask)
{
    struct Case {
        std::vector<unsigned char> a;
        std::vector<unsigned char> b;
        unsigned n;
        int expected;
    };
    const Case cases[] = {
        {{10, 0, 0, 0}, {10, 255, 0, 0}, 8, 1},
        {{10, 0, 0, 0}, {10, 255, 0, 0}, 9, 0},
        {{10, 0, 0, 0}, {10, 127, 0, 0}, 9, 1},
        {{10, 0, 0, 0}, {11, 0, 0, 0}, 7, 1},
        {{10, 0, 0, 0}, {11, 0, 0, 0}, 8, 0},
        {{1, 2, 3, 4}, {200, 2, 3, 4}, 0, 1},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 32, 1},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, 32, 0},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, 31, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(comp_with_mask(c.a.data(), c.b.data(), c.n), c.expected);
    }
}

TEST(PatriciaPrefix, TextForms)
{
    uint32_t ip = v4("192.168.10.1");
    V6 a = v6("2001:db8::1");
    V6 widest = v6("1111:2222:3333:4444:5555:6666:7777:8888");
    prefix_t p4, p6, pw;
    patricia_prefix_new2(AF_INET, &ip, 24, &p4);
    patricia_prefix_new2(AF_INET6, a.b, 64, &p6);
    patricia_prefix_new2(AF_INET6, widest.b, 128, &pw);
    char buffer[53];
    struct Case {
        prefix_t *prefix;
        int with_len;
        const char *expected;
    };
    const Case cases[] = {
        {&p4, 0, "192.168.10.1"},
        {&p4, 1, "192.168.10.1/24"},
        {&p6, 0, "2001:db8::1"},
        {&p6, 1, "2001:db8::1/64"},
        {&pw, 1, "1111:2222:3333:4444:5555:6666:7777:8888/128"},
        {nullptr, 1, "(Null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_STREQ(prefix_toa2x(c.prefix, buffer, c.with_len), c.expected);
        // Without a buffer the function returns storage of its own, and the text must be the same.
        EXPECT_STREQ(prefix_toa2x(c.prefix, nullptr, c.with_len), c.expected);
    }
    EXPECT_STREQ(prefix_toa2(&p4, buffer), "192.168.10.1");
    EXPECT_STREQ(prefix_toa(&p6), "2001:db8::1");

    // Successive calls without a buffer do not overwrite each other's text.
    const char *first = prefix_toa(&p4);
    const char *second = prefix_toa(&p6);
    EXPECT_STREQ(first, "192.168.10.1");
    EXPECT_STREQ(second, "2001:db8::1");

    prefix_t odd = p4;
    // The changed copy has a family with no text form, which gives null rather than an error text.
    // A null prefix, in contrast, gives "(Null)".
    odd.family = AF_UNIX;
    EXPECT_EQ(prefix_toa2x(&odd, buffer, 1), nullptr);
}

// Random inserts and removals against a std::map, with every invariant checked as it goes.
void random_tree_check(unsigned maxbits, unsigned seed)
{
    // A fixed seed makes a failing sequence repeat exactly.
    std::mt19937_64 rng(seed);
    const int bytes = maxbits / 8;
    const int family = maxbits == 32 ? AF_INET : AF_INET6;
    Tree tree = make_tree(maxbits);
    // The key is the address bytes with the length, the value the node that should hold that
    // prefix.
    std::map<std::pair<std::string, int>, patricia_node_t *> model;
    // Few distinct leading bytes so that prefixes nest and share glue nodes.
    auto random_prefix = [&](unsigned char *addr, int *len) {
        for (int i = 0; i < bytes; i++)
            addr[i] = static_cast<unsigned char>(rng());
        // This keeps two bits of the first byte, so it takes just the values 0 to 3.
        addr[0] &= 0x03;
        *len = static_cast<int>(rng() % (maxbits + 1));
        // Bits past the length are cleared so that equal prefixes get equal keys. With a length of
        // 12 the second byte keeps its upper four bits and the later bytes become 0.
        for (int bit = *len; bit < static_cast<int>(maxbits); bit++)
            addr[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    };
    for (int step = 0; step < 4000; step++) {
        unsigned char addr[16] = {};
        int len;
        random_prefix(addr, &len);
        prefix_t prefix;
        patricia_prefix_new2(family, addr, len, &prefix);
        auto key = std::make_pair(std::string(reinterpret_cast<char *>(addr), bytes), len);
        // About two steps in three insert, so the tree grows while removals keep happening at many
        // sizes.
        if (rng() % 3 != 0) {
            patricia_node_t *node = patricia_lookup(tree.get(), &prefix);
            ASSERT_NE(node, nullptr);
            // emplace leaves an existing entry alone, so for a repeated prefix the iterator still
            // holds the earlier node, and the lookup must have returned that same one.
            auto [it, inserted] = model.emplace(key, node);
            if (!inserted) {
                EXPECT_EQ(it->second, node);
            }
            // Data is set on each stored prefix so that check_node can notice a removal that turns
            // a node into glue but leaves its data behind.
            node->data = node;
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            // The search uses the prefix owned by the stored node, so the model's pointers must be
            // valid at this point. That is why they are refreshed after each removal.
            patricia_node_t *node = patricia_search_exact(tree.get(), it->second->prefix);
            ASSERT_NE(node, nullptr);
            patricia_remove(tree.get(), node);
            model.erase(it);
            // Removal may turn nodes into glue or drop them: refresh the model's node pointers.
            for (auto &[k, n] : model) {
                prefix_t p;
                patricia_prefix_new2(family, k.first.data(), k.second, &p);
                n = patricia_search_exact(tree.get(), &p);
                ASSERT_NE(n, nullptr);
            }
        }
        // A check visits the whole tree, so it runs at every 200th step and once more after the
        // loop.
        if (step % 200 == 0)
            check_tree(tree.get());
    }
    check_tree(tree.get());
    int count = 0;
    walk_texts(tree.get(), &count);
    // The walk counts prefixes and not glue nodes, so its result must equal the size of the model.
    EXPECT_EQ(count, static_cast<int>(model.size()));
}

TEST(PatriciaTree, RandomInsertRemoveKeepsInvariantsIpv4)
{
    random_tree_check(32, 12345);
}

TEST(PatriciaTree, RandomInsertRemoveKeepsInvariantsIpv6)
{
    random_tree_check(128, 54321);
}

using PatriciaDeathTest = ::testing::Test;

TEST_F(PatriciaDeathTest, CallerDutiesStopTheProcess)
{
    // In this style the child process runs the test binary anew instead of continuing from a fork,
    // which keeps it independent of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 129 is one more than the 128 bits of an IPv6 address. Limits like this are the caller's
    // duty: breaking them aborts the process and returns no error.
    EXPECT_EXIT(patricia_init(129, nullptr), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            Tree tree = make_tree(32);
            V6 a = v6("2001:db8::");
            patricia_ipv6_add(tree.get(), a.b, 64, nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // 33 is one past the length of an IPv4 address.
    EXPECT_EXIT(
        {
            uint32_t ip = 0;
            patricia_prefix_new(AF_INET, &ip, 33);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
