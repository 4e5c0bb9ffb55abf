// Protocol definitions: the XML file of application protocols recognised by regular expression,
// grouped into layer-3 arrays ("tcp" 6, "udp" 17), with their alias names and the deny packet
// templates sent to denied clients. A table is built once by protocols_init, never changed
// afterwards, and owns every record and text reachable from it until protocols_free.
#pragma once

#include <list>
#include <functional>
#include <map>
#include <string>

struct intarray;

// Layer-3 ids 0 to 254 each have a map; any other id has none.
#define PROTOCOLS_LAYER3_MAPS 255

// One layer-3 array of the file. Begins with its int id (see protocols_compare_int).
struct protocols_layer3 {
    int id;      // "layer3id"
    char *name;  // "layer3name"
};

// One deny packet template. Its pieces are read directly by the deny page code.
struct protocols_denypacket {
    int id;                           // -1 until inserted
    char *name;                       // "name" attribute
    char *content;                    // the element's text as read, escapes not processed
    int urlcontent;                   // non-zero: the template takes the denied URL
    char *encodedcontent;             // content through urlencode
    int include_length;               // 1 when "$LENGTH" stands before "$URL"
    int base_length;                  // body length without "$URL"; 0 without blank line or urlcontent
    char *DenyPacketContents;         // escapes processed; with urlcontent only the head
    int DenyPacketContentsLen;
    char *DenyPacketContents2;        // between "$LENGTH" and "$URL", or none
    int DenyPacketContents2Len;
    char *DenyPacketContentsAppend;   // after "$URL", or none
    int DenyPacketContentsAppendLen;
};

// The deny packets of one protocol; always present, possibly empty.
struct protocols_denypackets {
    int idindex = 0;  // last id handed out (1, 2, ... in document order)
    std::map<std::string, protocols_denypacket *, std::less<>> nametree;
    intarray *idarray = nullptr;                  // by id (8, max 4096, step 8)
    std::list<protocols_denypacket *> list;       // insertion order; owns the packets
    protocols_denypacket *defaultdp = nullptr;
};

// One protocol. Begins with its int id (see protocols_compare_int).
struct protocols_item {
    int ProtocolID;                 // -1 until inserted
    int ProtocolArrayLayer3ID;      // -1 until set
    char *ProtocolArrayLayer3Name;
    char *ProtocolName;
    char *ProtocolRegex;            // escapes processed, CR and LF written as "\\x0D" and "\\x0A"
    char *ProtocolAlias;
    char *ProtocolAliasGroup;       // none for the alias "http"
    char *ProtocolAliasName;        // "alias.group", or "http"
    protocols_denypackets *denypackets;
    void *stats;                    // for users of the table; never set or freed here
};

// The protocols of one layer-3 id.
struct protocols_map {
    intarray *idarray = nullptr;  // by ProtocolID (32, max 4096, step 32)
    std::map<std::string, protocols_item *, std::less<>> nametree;       // by ProtocolName
    std::map<std::string, protocols_item *, std::less<>> aliasnametree;  // by ProtocolAliasName
};

struct protocols_table {
    int idindex = 0;  // last protocol id handed out; 0 while empty
    protocols_map *maps[PROTOCOLS_LAYER3_MAPS] = {};
    std::map<std::string, protocols_layer3 *, std::less<>> layer3nametree;
    std::map<int, protocols_layer3 *> layer3idtree;  // owns the layer-3 records
    intarray *idarray = nullptr;                      // every item (16, max 4096, step 16)
    std::list<protocols_item *> list;                 // insertion order; owns the items
};

typedef int (*protocols_item_function)(protocols_item *item, void *arg);
typedef int (*protocols_denypacket_function)(protocols_denypacket *dp, void *arg);

// Reads the file; none on any failure (logged). One bad protocol rejects the whole file.
protocols_table *protocols_init(const char *filename);
void protocols_free(protocols_table *table);  // none allowed

// Lookups answer none for a layer-3 id outside 0 to 254 and for an unknown key.
protocols_item *protocols_lookup_protocolid(protocols_table *table, int layer3id, int protocolid);
protocols_item *protocols_lookup_protocolid_all(protocols_table *table, int protocolid);
protocols_item *protocols_lookup_protocolname(protocols_table *table, int layer3id, const char *name);
protocols_item *protocols_lookup_protocolaliasname(protocols_table *table, int layer3id, const char *aliasname);
protocols_layer3 *protocols_layer3_lookupid(protocols_table *table, const char *layer3name);
protocols_layer3 *protocols_layer3_lookupname(protocols_table *table, int layer3id);
protocols_map *protocols_lookup_map(protocols_table *table, int layer3id);

// Calls fn(item, arg) in insertion order and stops at the first non-zero answer. 1 when it
// stopped early or there is no function (or no table), else 0.
int protocols_iterator(protocols_table *table, protocols_item_function fn, void *arg);

protocols_denypacket *protocols_denypackets_getbyname(protocols_denypackets *dps, const char *name);
protocols_denypacket *protocols_denypackets_getbyid(protocols_denypackets *dps, int id);
protocols_denypacket *protocols_denypackets_getdefault(protocols_denypackets *dps);
// As protocols_iterator, over the deny packets in insertion order.
int protocols_denypackets_iterator(protocols_denypackets *dps, protocols_denypacket_function fn, void *arg);

// A new empty deny packet (id -1, numbers 0, texts none), or none when memory runs out.
// One not handed to a table is released with protocols_denypacket_free.
protocols_denypacket *protocols_denypacket_init(void);
void protocols_denypacket_free(protocols_denypacket *dp);  // none allowed

int protocols_generate_deny_payload_needs_url(const protocols_denypacket *dp);
int protocols_generate_deny_payload_needs_length(const protocols_denypacket *dp);

// Fills the item's default deny packet into buffer (at most buffer_size - 1 characters and a
// NUL; the last byte is always NUL). The URL goes in percent-encoded except for the characters
// that may stand in a URL as they are, and "$LENGTH" counts the encoded text. Returns the
// payload's length, or 0 when it does not fit or there is no item, default packet, buffer or
// (for a template that takes one) URL.
int protocols_generate_deny_payload(const protocols_item *item, const char *url, char *buffer, int buffer_size);

// -1, 0 or 1 as *a is less than, equal to or greater than *b; records beginning with an int id
// compare by it.
int protocols_compare_int(const void *a, const void *b);
