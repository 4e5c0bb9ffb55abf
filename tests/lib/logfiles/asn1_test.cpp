// Tagged-tree codec: encodings of the header elements, decoding of damaged input (bounds, depth,
// allocation) and random round trips.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1.h"
#include "qxtest.h"

namespace {

// Two lower-case digits per byte with single spaces between them and none at the end. The loop
// variable is unsigned so that bytes from 0x80 up do not give a negative index into digits.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Inverse of hex(). Spaces are skipped, and the result may contain NUL bytes, so use its size and
// not its C string.
std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// Runs the codec through real files, since it works on descriptors. Each encode or decode takes a
// new number from seq, so no call sees bytes left by another.
class Asn1 : public ::testing::Test {
protected:
    qxtest::TempDir dir;
    int seq = 0;

    std::string encode(const ASNNode *node)
    {
        std::string path = dir.file("enc" + std::to_string(seq++));
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(asn1SaveData(node, fd), 0);
        close(fd);
        return qxtest::read_file(path);
    }

    // Decodes bytes from a file of their own; the position after the tree goes to *end.
    int decode(const std::string &bytes, ASNNodePtr *root, asn1GetTypeFunc get, off_t *end = nullptr)
    {
        std::string path = dir.file("dec" + std::to_string(seq++));
        qxtest::write_file(path, bytes);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        int rc = asn1ReadData(root, fd, get);
        // Has to be read before the close. Moving by 0 from the current position only reports
        // where the decoder stopped.
        if (end != nullptr)
            *end = lseek(fd, 0, SEEK_CUR);
        close(fd);
        return rc;
    }
};

// Value types of the test trees: tags divisible by 6 hold no value, the others one of the five.
data_type test_type(int tag, int *)
{
    static const data_type types[] = {DATA_TYPE_COMP, DATA_TYPE_I8,  DATA_TYPE_I16,
                                      DATA_TYPE_I32,  DATA_TYPE_I64, DATA_TYPE_PTR};
    // For example, tag 12 gives no value, tag 13 an I8 and tag 17 a text.
    return types[tag % 6];
}

// The encoding carries tags but not value types, so the decoder asks a function like this one.
// Tags not listed hold no value of their own.
data_type header_type(int tag, int *)
{
    switch (tag) {
    case 21:
    case 23:
        return DATA_TYPE_I8;
    case 22:
    case 26:
        return DATA_TYPE_PTR;
    case 24:
        return DATA_TYPE_I32;
    case 25:
        return DATA_TYPE_I64;
    default:
        return DATA_TYPE_COMP;
    }
}

TEST_F(Asn1, EncodingsOfSmallTrees)
{
    ASNNodePtr root = asn1CreateNode(1);
    ASSERT_EQ(asn1AttachToNode(asn1CreateNode(3), root), 1);
    // Bit 0x20 of the first octet marks an element with children: the root has it (e1), the
    // childless node does not (c3). The root's length 02 covers the child's two octets.
    EXPECT_EQ(hex(encode(root)), "e1 02 c3 00");
    ASNNodePtr back = nullptr;
    ASSERT_EQ(decode(encode(root), &back, header_type), 0);
    EXPECT_EQ(back->chnum, 1);
    EXPECT_EQ(back->children[0]->chnum, 0);
    EXPECT_EQ(back->children[0]->data_type, DATA_TYPE_COMP);
    EXPECT_EQ(asn1NodeCmp(root, back), 0);
    asn1NodeFree(back);
    asn1NodeFree(root);

    struct Case {
        const char *what;
        ASNNodePtr node;
        std::string prefix;  // hex of the first octets
        long long length;
    };
    ASNNodePtr leaf31 = asn1CreateNode(31);
    ASNNodePtr comp31 = asn1CreateNode(31);
    asn1AttachToNode(asn1CreateNode(3), comp31);
    std::string long_text(70000, 'a');
    // Lengths up to 127 take one octet. 200 needs 81 c8, giving 1 + 2 + 200 = 203 bytes. 70000 is
    // written with four octets after 84, giving 1 + 5 + 70000 = 70006. Tag 31 no longer fits the
    // five tag bits, so they are all set and the tag follows in an octet of its own.
    Case cases[] = {
        {"200 characters", asn1CreateNodeString(22, std::string(200, 'x').c_str()), "d6 81 c8 78", 203},
        {"length 70000", asn1CreateNodeString(22, long_text.c_str()), "d6 84 00 01 11 70 61", 70006},
        {"tag 31 leaf", leaf31, "df 1f 00", 3},
        {"tag 31 constructed", comp31, "ff 1f 02 c3 00", 5},
        {"I32", asn1CreateNodeInt(24, 0x01020304), "d8 04 01 02 03 04", 6},
        {"I64", asn1CreateNodeLongLong(25, 0x0102030405060708LL), "d9 08 01 02 03 04 05 06 07 08", 10},
        {"I8", asn1CreateNodeByte(21, 7), "d5 01 07", 3},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = encode(c.node);
        // Turns the length of the hex text into a number of bytes: "d6 81 c8 78" has 11
        // characters, and (11 + 1) / 3 = 4.
        EXPECT_EQ(hex(bytes.substr(0, (c.prefix.size() + 1) / 3)), c.prefix);
        EXPECT_EQ(static_cast<long long>(bytes.size()), c.length);
        // The calculated length includes the tag and length octets, so it must equal the size of
        // the file.
        EXPECT_EQ(asn1CalcLength(c.node), c.length);
        asn1NodeFree(c.node);
    }
}

TEST_F(Asn1, DamagedInputFailsWithoutLeavingAnything)
{
    std::string nested;
    // Each round wraps the previous bytes in a constructed element with a four-octet length, which
    // adds 6 bytes. All the lengths are right, so the depth alone makes the decoder refuse the
    // result.
    for (int i = 0; i < 100; i++) {
        size_t n = nested.size();
        nested = std::string("\xe1\x84", 2) + static_cast<char>(n >> 24) + static_cast<char>(n >> 16) +
                 static_cast<char>(n >> 8) + static_cast<char>(n) + nested;
    }
    struct Case {
        const char *what;
        std::string bytes;
        int rc;
    };
    // ERR_LENGTH stands for lengths that contradict each other or a limit: in the first case 5
    // bytes are claimed where the parent has 2 left. ERR_READ stands for lengths that agree with
    // each other while the file ends too early. The 2 GiB cases belong there, and they must fail
    // without the claimed size being available.
    const Case cases[] = {
        {"child claims more than its parent", unhex("e1 04 d6 05 41 42"), ERR_LENGTH},
        {"constructed child claims more", unhex("e1 04 e2 05 c3 00"), ERR_LENGTH},
        {"integer runs past its parent", unhex("e1 03 d8 04 01 02 03 04"), ERR_LENGTH},
        {"file ends inside an element", unhex("e1 08 d6 06 41 42"), ERR_READ},
        {"file ends inside a root text", unhex("d6 06 41 42"), ERR_READ},
        {"file ends inside the length", unhex("d6 82 01"), ERR_READ},
        {"five length octets", unhex("e1 85 00 00 00 00 01 c3 00"), ERR_LENGTH},
        {"127 length octets", unhex("d6 ff 01 02 03"), ERR_LENGTH},
        {"100 nested constructed elements", nested, ERR_LENGTH},
        {"2 GiB root text in a 10-byte file", unhex("d6 84 7f ff ff ff 41 42 43 44"), ERR_READ},
        {"2 GiB text inside a 4 GiB root", unhex("e1 84 ff ff ff ff d6 84 7f ff ff ff 41 42"), ERR_READ},
        {"empty file", "", ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASNNodePtr root = nullptr;
        EXPECT_EQ(decode(c.bytes, &root, header_type), c.rc);
        EXPECT_EQ(root, nullptr);  // LeakSanitizer checks nothing was left allocated
    }
}

TEST_F(Asn1, DepthLimitAndValuelessContents)
{
    // Eight constructed levels decode; nine do not.
    auto nest = [](int levels) {
        // One length octet is enough here: each level adds 2 bytes, so even nine levels stay at
        // 20, far below 128.
        std::string inner = unhex("c3 00");
        for (int i = 0; i < levels; i++)
            inner = std::string("\xe1", 1) + static_cast<char>(inner.size()) + inner;
        return inner;
    };
    ASNNodePtr root = nullptr;
    EXPECT_EQ(decode(nest(8), &root, header_type), 0);
    asn1NodeFree(root);
    root = nullptr;
    EXPECT_EQ(decode(nest(9), &root, header_type), ERR_LENGTH);

    // A primitive element of a tag without value type: contents dropped, the position after it.
    off_t end = 0;
    ASSERT_EQ(decode(unhex("e1 05 c3 03 41 42 43 ff"), &root, header_type, &end), 0);
    // The root takes 2 + 5 = 7 bytes, so the position is just before the trailing ff. Had the
    // dropped contents not been skipped, it would be wrong.
    EXPECT_EQ(end, 7);
    ASSERT_EQ(root->chnum, 1);
    EXPECT_EQ(root->children[0]->data_type, DATA_TYPE_COMP);
    EXPECT_EQ(root->children[0]->value.tstring, nullptr);
    asn1NodeFree(root);

    // A text of NUL bytes is empty as a text: it comes back absent, as it would be written.
    ASSERT_EQ(decode(unhex("d6 04 00 00 00 00"), &root, header_type), 0);
    EXPECT_EQ(root->data_type, DATA_TYPE_PTR);
    EXPECT_EQ(root->value.tstring, nullptr);
    asn1NodeFree(root);

    // Fixed-width integers are read whatever the length octets say.
    ASSERT_EQ(decode(unhex("d8 00 01 02 03 04"), &root, header_type), 0);
    // The length octet says 0, yet four bytes are read, highest first. The width comes from the
    // value type that header_type gives for tag 24.
    EXPECT_EQ(root->value.tint, 0x01020304);
    asn1NodeFree(root);
}

// Builds a tree whose value types agree with test_type, so the same function can decode it. The
// caller frees the root, and the children go with it.
ASNNodePtr random_tree(std::mt19937 &rng, int depth)
{
    std::uniform_int_distribution<int> tag_dist(1, 255);
    for (;;) {
        int tag = tag_dist(rng);
        data_type type = test_type(tag, nullptr);
        if (type == DATA_TYPE_COMP) {
            ASNNodePtr node = asn1CreateNode(tag);
            // Composites at depth 6 stay empty, so constructed elements nest at most six deep,
            // within the decoder's limit of eight. Without this bound the decode could fail with
            // ERR_LENGTH.
            int children = depth >= 6 ? 0 : static_cast<int>(rng() % 14);
            for (int i = 0; i < children; i++)
                asn1AttachToNode(random_tree(rng, depth + 1), node);
            return node;
        }
        // Draws another tag until one divisible by 6 comes up.
        if (depth == 0)
            continue;  // the root is a composite
        switch (type) {
        case DATA_TYPE_I8:
            return asn1CreateNodeByte(tag, static_cast<uint8_t>(rng()));
        case DATA_TYPE_I16: {
            // Starts from a plain node and sets type and value by hand. The cast to int16_t keeps
            // the sign, so negative values are tried too.
            ASNNodePtr node = asn1CreateNode(tag);
            node->data_type = DATA_TYPE_I16;
            node->value.tint = static_cast<int16_t>(rng());
            return node;
        }
        case DATA_TYPE_I32:
            return asn1CreateNodeInt(tag, static_cast<int>(rng()));
        case DATA_TYPE_I64:
            return asn1CreateNodeLongLong(tag, static_cast<long long>((static_cast<uint64_t>(rng()) << 32) | rng()));
        default: {
            // About one text in eight may reach 70000 bytes and the others stay within 300, so
            // short and long forms of the length octets both occur. A text is never empty, because
            // an empty one would come back absent.
            size_t length = rng() % 8 == 0 ? 1 + rng() % 70000 : 1 + rng() % 300;
            std::string text(length, 'a');
            for (char &ch : text)
                ch = static_cast<char>(1 + rng() % 255);
            // The text is passed as a C string, which is why its bytes are drawn from 1 to 255: a
            // NUL would cut it short.
            return asn1CreateNodeString(tag, text.c_str());
        }
        }
    }
}

TEST_F(Asn1, RandomTreesRoundTrip)
{
    // A fixed seed repeats the same trees on each run with the same library, so a failing round
    // can be reproduced by its number.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        ASNNodePtr tree = random_tree(rng, 0);
        std::string bytes = encode(tree);
        EXPECT_EQ(asn1CalcLength(tree), static_cast<long long>(bytes.size()));
        ASNNodePtr back = nullptr;
        off_t end = 0;
        // The bytes after the tree must be left unread: the decoder has to stop by the root's
        // length and not at the end of the file.
        ASSERT_EQ(decode(bytes + "trailer", &back, test_type, &end), 0);
        EXPECT_EQ(end, static_cast<off_t>(bytes.size()));
        EXPECT_EQ(asn1NodeCmp(tree, back), 0);
        asn1NodeFree(back);
        asn1NodeFree(tree);
    }
}

TEST(Asn1Compare, DifferencesAreFound)
{
    ASNNodePtr a = asn1CreateNodeString(22, "x");
    ASNNodePtr b = asn1CreateNodeString(22, "y");
    ASNNodePtr absent = asn1CreateNodeString(22, nullptr);
    ASNNodePtr other_tag = asn1CreateNodeString(26, "x");
    ASNNodePtr other_type = asn1CreateNodeByte(22, 'x');
    EXPECT_EQ(asn1NodeCmp(a, a), 0);
    // The result is 1 for any of these differences and gives no order, so it cannot be used for
    // sorting.
    EXPECT_EQ(asn1NodeCmp(a, b), 1);
    EXPECT_EQ(asn1NodeCmp(a, absent), 1);
    EXPECT_EQ(asn1NodeCmp(absent, absent), 0);
    EXPECT_EQ(asn1NodeCmp(a, other_tag), 1);
    // Both nodes have tag 22 and differ in value type, so equal tags alone do not make nodes
    // equal.
    EXPECT_EQ(asn1NodeCmp(a, other_type), 1);
    for (ASNNodePtr n : {a, b, absent, other_tag, other_type})
        asn1NodeFree(n);
}

}  // namespace
