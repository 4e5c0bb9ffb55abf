// Tagged-tree codec of the extended-binary request-log header: an in-memory tree of tagged
// elements, its tag-length-value encoder and decoder over a file descriptor, and the tree
// comparison that decides whether an existing file may be appended to. Nodes own their children
// and their text.
#pragma once

#include <stdint.h>

#define SUCCESS 0
// GoogleTest has a FAIL() of its own: a test file that includes it first keeps that one.
#ifndef FAIL
#define FAIL -1
#endif
#define ERR_READ -2    // a read returned fewer octets than needed
#define ERR_LENGTH -3  // an element runs past the element that contains it, or is malformed
#define ERR_ALLOC -4

#define TAG_CLASS 0xC0
#define INIT_EXTENT 10
#define EXTENT 10

// Deepest nesting of constructed elements the decoder accepts (a request-log header has 3).
#define ASN1_MAX_DEPTH 8

typedef enum data_type {
    DATA_TYPE_COMP = 0,
    DATA_TYPE_I8 = 1,
    DATA_TYPE_I16 = 2,
    DATA_TYPE_I32 = 3,
    DATA_TYPE_I64 = 4,
    DATA_TYPE_PTR = 5,
} data_type;

typedef struct _node {
    int type;  // tag number
    enum data_type data_type;
    union {
        uint8_t tbyte;
        int tint;
        long long tlonglong;
        char *tstring;  // owned, NUL-terminated; none for an empty text
    } value;
    int chnum;
    struct _node **children;
} ASNNode, *ASNNodePtr;

// How the decoder reads a primitive element of a tag; state starts at 0 and is passed through.
typedef data_type (*asn1GetTypeFunc)(int tag, int *state);

ASNNodePtr asn1NodeAllocate(int composite);
ASNNodePtr asn1CreateNode(int tag);
ASNNodePtr asn1CreateNodeByte(int tag, uint8_t value);
ASNNodePtr asn1CreateNodeInt(int tag, int value);
ASNNodePtr asn1CreateNodeLongLong(int tag, long long value);
ASNNodePtr asn1CreateNodeString(int tag, const char *value);
// 1 on success, 0 when either is none or memory fails.
int asn1AttachToNode(ASNNodePtr child, ASNNodePtr parent);
void asn1NodeFree(ASNNodePtr node);

long long asn1CalcPayloadLength(const ASNNode *node);
long long asn1CalcLength(const ASNNode *node);

// Encodes the subtree at the descriptor's position: 0, or -1 (short write, tag above 255).
int asn1SaveData(const ASNNode *node, int fd);
// Decodes one element and everything inside it from the descriptor's position. On success the
// position is right after the element; on failure nothing is left allocated.
int asn1ReadData(ASNNodePtr *root, int fd, asn1GetTypeFunc getType);
// The recursive step; left, when given, is what remains of the enclosing element.
int asn1ReadDataRec(ASNNodePtr *node, int fd, long long *left, asn1GetTypeFunc getType, int *state);

// 0 when the trees are equal, 1 otherwise.
int asn1NodeCmp(const ASNNode *a, const ASNNode *b);
