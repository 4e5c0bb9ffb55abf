// Tagged-tree codec of the extended-binary request-log header: building, encoding, decoding and
// comparing trees. The decoder reads files that may be damaged: every length is checked against
// what contains it before anything is allocated, and nesting is bounded.
#include "asn1.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qxlog.h"

// Turns a tree of tagged nodes into tag-length-value octets and back. The create functions make
// single nodes, and attaching links them into a tree whose root owns everything below it, so one
// free releases it all. Saving encodes the whole tree in memory before the first write, with
// payload lengths summed from the leaves up because a length precedes its contents. Reading
// recurses through asn1_read_element, gives nested elements the count of octets their parent has
// left, and asks the caller's callback how to interpret primitive tags. data_type decides which
// union member is valid, so the two must change together.
ASNNodePtr asn1NodeAllocate(int composite)
{
    ASNNodePtr node = static_cast<ASNNodePtr>(calloc(1, sizeof(ASNNode)));
    if (node == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    if (composite) {
        node->children = static_cast<ASNNodePtr *>(calloc(INIT_EXTENT, sizeof(ASNNodePtr)));
        if (node->children == nullptr) {
            qxlog_memory_error();
            free(node);
            return nullptr;
        }
    }
    return node;
}

ASNNodePtr asn1CreateNode(int tag)
{
    ASNNodePtr node = asn1NodeAllocate(0);
    if (node != nullptr) {
        node->type = tag;
        node->data_type = DATA_TYPE_COMP;
    }
    return node;
}

ASNNodePtr asn1CreateNodeByte(int tag, uint8_t value)
{
    ASNNodePtr node = asn1CreateNode(tag);
    if (node != nullptr) {
        node->data_type = DATA_TYPE_I8;
        node->value.tbyte = value;
    }
    return node;
}

ASNNodePtr asn1CreateNodeInt(int tag, int value)
{
    ASNNodePtr node = asn1CreateNode(tag);
    if (node != nullptr) {
        node->data_type = DATA_TYPE_I32;
        node->value.tint = value;
    }
    return node;
}

ASNNodePtr asn1CreateNodeLongLong(int tag, long long value)
{
    ASNNodePtr node = asn1CreateNode(tag);
    if (node != nullptr) {
        node->data_type = DATA_TYPE_I64;
        node->value.tlonglong = value;
    }
    return node;
}

// Copies the text, so the caller keeps its own. A null value gives a text node that encodes with
// length 0.
ASNNodePtr asn1CreateNodeString(int tag, const char *value)
{
    ASNNodePtr node = asn1CreateNode(tag);
    if (node == nullptr)
        return nullptr;
    node->data_type = DATA_TYPE_PTR;
    if (value != nullptr) {
        node->value.tstring = strdup(value);
        if (node->value.tstring == nullptr) {
            qxlog_memory_error();
            free(node);
            return nullptr;
        }
    }
    return node;
}

// On 1 the parent owns the child; on 0 the child still belongs to the caller, which has to free
// it, as asn1_read_element does.
int asn1AttachToNode(ASNNodePtr child, ASNNodePtr parent)
{
    if (child == nullptr || parent == nullptr)
        return 0;
    // Capacity is not stored but follows from chnum: 10 slots at first, then 10 more whenever a
    // multiple of 10 is full, so chnum 20 grows to 30. INIT_EXTENT has to stay a multiple of
    // EXTENT, or a full array would go unnoticed.
    if (parent->children == nullptr || (parent->chnum >= INIT_EXTENT && parent->chnum % EXTENT == 0)) {
        size_t capacity = parent->children == nullptr ? INIT_EXTENT : static_cast<size_t>(parent->chnum) + EXTENT;
        void *grown = realloc(parent->children, capacity * sizeof(ASNNodePtr));
        if (grown == nullptr) {
            qxlog_memory_error();
            return 0;
        }
        parent->children = static_cast<ASNNodePtr *>(grown);
    }
    // A leaf that becomes a parent gives up its text.
    if (parent->data_type == DATA_TYPE_PTR) {
        free(parent->value.tstring);
        parent->value.tstring = nullptr;
    }
    parent->children[parent->chnum++] = child;
    parent->data_type = DATA_TYPE_COMP;
    return 1;
}

// Frees the children before the array that holds them. Null is accepted, so error paths can pass a
// root that was not filled in. The union holds a pointer to free just for DATA_TYPE_PTR.
void asn1NodeFree(ASNNodePtr node)
{
    if (node == nullptr)
        return;
    for (int i = 0; i < node->chnum; i++)
        asn1NodeFree(node->children[i]);
    if (node->data_type == DATA_TYPE_PTR)
        free(node->value.tstring);
    free(node->children);
    free(node);
}

// Octets of the contents without tag and length. Children count with their own headers: a byte
// leaf and an int leaf with tags up to 30 give 3 + 6 = 9. It must agree with what asn1_encode
// writes, or the enclosing lengths are off.
long long asn1CalcPayloadLength(const ASNNode *node)
{
    if (node->chnum > 0) {
        long long sum = 0;
        for (int i = 0; i < node->chnum; i++)
            sum += asn1CalcLength(node->children[i]);
        return sum;
    }
    switch (node->data_type) {
    case DATA_TYPE_I8:
        return 1;
    case DATA_TYPE_I16:
        return 2;
    case DATA_TYPE_I32:
        return 4;
    case DATA_TYPE_I64:
        return 8;
    case DATA_TYPE_PTR:
        return node->value.tstring != nullptr ? static_cast<long long>(strlen(node->value.tstring)) : 0;
    default:
        return 0;
    }
}

// Size of the length field, in the same steps as asn1_encode: 127 takes one octet, 200 takes two
// (0x81 and the value), 300 three, 70000 five.
static int asn1_length_octets(long long length)
{
    if (length < 128)
        return 1;
    if (length < 256)
        return 2;
    if (length <= 65535)
        return 3;
    return 5;
}

// Tags above 30 need a second octet, because 31 in the low five bits announces that the tag
// follows.
long long asn1CalcLength(const ASNNode *node)
{
    long long payload = asn1CalcPayloadLength(node);
    return payload + asn1_length_octets(payload) + (node->type > 30 ? 2 : 1);
}

// Most significant octet first: value 300 in 2 octets gives 0x01 0x2C.
static void asn1_put_be(std::string &out, unsigned long long value, int octets)
{
    for (int i = octets - 1; i >= 0; i--)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

static int asn1_encode(const ASNNode *node, std::string &out)
{
    // The long tag form here has a single octet for the number, hence the limit of 255.
    if (node->type < 0 || node->type > 255)
        return FAIL;
    // Being constructed depends on having children, not on data_type: a composite without children
    // goes out as a primitive element of length 0.
    bool constructed = node->chnum > 0;
    if (node->type <= 30) {
        out.push_back(static_cast<char>(TAG_CLASS | (constructed ? 0x20 : 0) | node->type));
    } else {
        out.push_back(static_cast<char>(constructed ? 0xFF : 0xDF));
        out.push_back(static_cast<char>(node->type));
    }
    long long length = asn1CalcPayloadLength(node);
    if (length < 128) {
        out.push_back(static_cast<char>(length));
    } else if (length < 256) {
        // The low seven bits of 0x81, 0x82 and 0x84 tell how many length octets follow. Length 300
        // becomes 0x82 0x01 0x2C.
        out.push_back(static_cast<char>(0x81));
        asn1_put_be(out, static_cast<unsigned long long>(length), 1);
    } else if (length <= 65535) {
        out.push_back(static_cast<char>(0x82));
        asn1_put_be(out, static_cast<unsigned long long>(length), 2);
    } else {
        out.push_back(static_cast<char>(0x84));
        asn1_put_be(out, static_cast<unsigned long long>(length), 4);
    }
    if (constructed) {
        for (int i = 0; i < node->chnum; i++)
            if (asn1_encode(node->children[i], out) != SUCCESS)
                return FAIL;
        return SUCCESS;
    }
    switch (node->data_type) {
    case DATA_TYPE_I8:
        asn1_put_be(out, node->value.tbyte, 1);
        break;
    case DATA_TYPE_I16:
        // The low 16 bits of tint are stored and the decoder sign-extends them, so -2 goes out as
        // 0xFF 0xFE and comes back as -2.
        asn1_put_be(out, static_cast<unsigned int>(node->value.tint), 2);
        break;
    case DATA_TYPE_I32:
        asn1_put_be(out, static_cast<unsigned int>(node->value.tint), 4);
        break;
    case DATA_TYPE_I64:
        asn1_put_be(out, static_cast<unsigned long long>(node->value.tlonglong), 8);
        break;
    case DATA_TYPE_PTR:
        if (node->value.tstring != nullptr)
            out.append(node->value.tstring);
        break;
    default:
        break;
    }
    return SUCCESS;
}

int asn1SaveData(const ASNNode *node, int fd)
{
    if (node == nullptr)
        return FAIL;
    std::string out;
    if (asn1_encode(node, out) != SUCCESS)
        return FAIL;
    size_t done = 0;
    while (done < out.size()) {
        // write may take part of the data or be interrupted, so the loop goes on from done. A
        // result of 0 counts as failure, which keeps the loop from spinning.
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return FAIL;
        done += static_cast<size_t>(n);
    }
    return SUCCESS;
}

namespace {

// Reads exactly n octets; fewer (end of file, error) is ERR_READ.
int asn1_read_exact(int fd, void *buffer, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, static_cast<char *>(buffer) + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return ERR_READ;
        done += static_cast<size_t>(got);
    }
    return SUCCESS;
}

// Takes n octets from what the enclosing element has left.
int asn1_take(long long *left, long long n)
{
    if (left == nullptr)
        return SUCCESS;
    *left -= n;
    return *left < 0 ? ERR_LENGTH : SUCCESS;
}

int asn1_read_octets(int fd, long long *left, uint8_t *out, size_t n)
{
    // Checked before reading, so a child cannot consume octets that belong to what follows its
    // parent.
    if (left != nullptr && *left < static_cast<long long>(n))
        return ERR_LENGTH;
    int rc = asn1_read_exact(fd, out, n);
    if (rc != SUCCESS)
        return rc;
    return asn1_take(left, static_cast<long long>(n));
}

// Contents of a primitive element read in chunks, so a damaged length never allocates more than
// the file really holds.
int asn1_read_contents(int fd, long long length, std::string *out)
{
    char chunk[4096];
    while (length > 0) {
        size_t n = length < static_cast<long long>(sizeof chunk) ? static_cast<size_t>(length) : sizeof chunk;
        int rc = asn1_read_exact(fd, chunk, n);
        if (rc != SUCCESS)
            return rc;
        if (out != nullptr)
            out->append(chunk, n);
        length -= static_cast<long long>(n);
    }
    return SUCCESS;
}

// What remains of a regular file after the position; -1 when that cannot be told.
long long asn1_file_rest(int fd)
{
    // The position ends up where it was. A pipe fails here, and the caller then relies on the
    // reads to notice missing data.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (pos < 0 || end < 0 || lseek(fd, pos, SEEK_SET) != pos)
        return -1;
    return end - pos;
}

// Decodes one element at the current position: tag, length, then children by recursion or a value.
// The file position and *left move in step. *node is set just on success; on failure whatever was
// built at this level is freed.
int asn1_read_element(ASNNodePtr *node, int fd, long long *left, asn1GetTypeFunc getType, int *state, int depth)
{
    uint8_t octet;
    int rc = asn1_read_octets(fd, left, &octet, 1);
    if (rc != SUCCESS)
        return rc;
    bool constructed = (octet & 0x20) != 0;
    int tag = octet & 0x1F;
    if (tag == 0x1F) {
        rc = asn1_read_octets(fd, left, &octet, 1);
        if (rc != SUCCESS)
            return rc;
        tag = octet;
    }
    rc = asn1_read_octets(fd, left, &octet, 1);
    if (rc != SUCCESS)
        return rc;
    long long length = octet;
    if (octet & 0x80) {
        int count = octet & 0x7F;
        // More than four length octets would exceed the 32 bits the encoder uses. With 0x82 0x01
        // 0x2C count is 2 and length becomes 0x012C = 300.
        if (count > 4)
            return ERR_LENGTH;
        uint8_t octets[4];
        rc = asn1_read_octets(fd, left, octets, static_cast<size_t>(count));
        if (rc != SUCCESS)
            return rc;
        length = 0;
        for (int i = 0; i < count; i++)
            length = (length << 8) | octets[i];
    }

    if (constructed) {
        // The bound keeps damaged nesting from exhausting the stack through recursion.
        if (depth >= ASN1_MAX_DEPTH)
            return ERR_LENGTH;
        // The whole length is taken from the parent at once, and the children then draw on their
        // own counter; charging both would count the octets twice.
        rc = asn1_take(left, length);
        if (rc != SUCCESS)
            return rc;
        ASNNodePtr composite = asn1NodeAllocate(1);
        if (composite == nullptr)
            return ERR_ALLOC;
        composite->type = tag;
        long long own = length;
        // Children follow until the length is used up exactly; one that needs more than own holds
        // gets ERR_LENGTH. Length 0 gives a composite without children.
        while (own > 0) {
            ASNNodePtr child = nullptr;
            rc = asn1_read_element(&child, fd, &own, getType, state, depth + 1);
            // A child that could not be attached has no owner yet, so it is freed here, apart from
            // the composite.
            if (rc == SUCCESS && asn1AttachToNode(child, composite) == 0) {
                asn1NodeFree(child);
                rc = ERR_ALLOC;
            }
            if (rc != SUCCESS) {
                asn1NodeFree(composite);
                return rc;
            }
        }
        *node = composite;
        return SUCCESS;
    }

    data_type type = getType != nullptr ? getType(tag, state) : DATA_TYPE_PTR;
    int width = 0;
    switch (type) {
    case DATA_TYPE_I8:
        width = 1;
        break;
    case DATA_TYPE_I16:
        width = 2;
        break;
    case DATA_TYPE_I32:
        width = 4;
        break;
    case DATA_TYPE_I64:
        width = 8;
        break;
    default:
        break;
    }
    if (width > 0) {
        uint8_t octets[8];
        rc = asn1_read_octets(fd, left, octets, static_cast<size_t>(width));
        if (rc != SUCCESS)
            return rc;
        unsigned long long value = 0;
        for (int i = 0; i < width; i++)
            value = (value << 8) | octets[i];
        ASNNodePtr leaf = asn1CreateNode(tag);
        if (leaf == nullptr)
            return ERR_ALLOC;
        leaf->data_type = type;
        if (type == DATA_TYPE_I8)
            leaf->value.tbyte = static_cast<uint8_t>(value);
        else if (type == DATA_TYPE_I64)
            leaf->value.tlonglong = static_cast<long long>(value);
        else if (type == DATA_TYPE_I16)
            leaf->value.tint = static_cast<int16_t>(value);
        else
            leaf->value.tint = static_cast<int32_t>(static_cast<uint32_t>(value));
        *node = leaf;
        return SUCCESS;
    }

    // A length larger than what is left is refused before any contents are read. At the outermost
    // level the rest of the file takes the parent's role.
    if (left != nullptr) {
        if (length > *left)
            return ERR_LENGTH;
    } else {
        long long rest = asn1_file_rest(fd);
        if (rest >= 0 && length > rest)
            return ERR_READ;
    }
    // A tag without a value type keeps no contents: a composite leaf owns no text to free.
    bool keep = type != DATA_TYPE_COMP;
    std::string text;
    rc = asn1_read_contents(fd, length, keep ? &text : nullptr);
    if (rc != SUCCESS)
        return rc;
    rc = asn1_take(left, length);
    if (rc != SUCCESS)
        return rc;
    ASNNodePtr leaf = asn1CreateNode(tag);
    if (leaf == nullptr)
        return ERR_ALLOC;
    leaf->data_type = type;
    // Texts are NUL-terminated: one that is empty as such comes back absent, as written.
    if (keep && length > 0 && text[0] != '\0') {
        leaf->value.tstring = static_cast<char *>(malloc(text.size() + 1));
        if (leaf->value.tstring == nullptr) {
            qxlog_memory_error();
            free(leaf);
            return ERR_ALLOC;
        }
        memcpy(leaf->value.tstring, text.data(), text.size());
        leaf->value.tstring[text.size()] = '\0';
    }
    *node = leaf;
    return SUCCESS;
}

}  // namespace

// For a caller that tracks its own enclosing length. The depth count starts at 0, so the nesting
// limit applies from this element down.
int asn1ReadDataRec(ASNNodePtr *node, int fd, long long *left, asn1GetTypeFunc getType, int *state)
{
    return asn1_read_element(node, fd, left, getType, state, 0);
}

int asn1ReadData(ASNNodePtr *root, int fd, asn1GetTypeFunc getType)
{
    if (root == nullptr)
        return FAIL;
    int state = 0;
    return asn1_read_element(root, fd, nullptr, getType, &state, 0);
}

// Walks both trees in parallel and stops at the first difference. The order of children matters,
// and tag and data_type must match before values are compared. Two null trees are equal.
int asn1NodeCmp(const ASNNode *a, const ASNNode *b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : 1;
    if (a->type != b->type || a->data_type != b->data_type)
        return 1;
    switch (a->data_type) {
    case DATA_TYPE_COMP:
        if (a->chnum != b->chnum)
            return 1;
        for (int i = 0; i < a->chnum; i++)
            if (asn1NodeCmp(a->children[i], b->children[i]) != 0)
                return 1;
        return 0;
    case DATA_TYPE_I8:
        return a->value.tbyte == b->value.tbyte ? 0 : 1;
    case DATA_TYPE_I16:
    case DATA_TYPE_I32:
        return a->value.tint == b->value.tint ? 0 : 1;
    case DATA_TYPE_I64:
        return a->value.tlonglong == b->value.tlonglong ? 0 : 1;
    case DATA_TYPE_PTR:
        if (a->value.tstring == nullptr || b->value.tstring == nullptr)
            return a->value.tstring == b->value.tstring ? 0 : 1;
        return strcmp(a->value.tstring, b->value.tstring) == 0 ? 0 : 1;
    }
    return 1;
}
