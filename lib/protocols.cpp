// Protocol definitions: reads the protocol definition file (libxml2, under its library lock)
// into a protocols_table and fills deny packet templates. The table owns every record, text and
// container reachable from it; nothing here keeps state between tables.
#include "protocols.h"

#include <libxml/parser.h>
#include <libxml/threads.h>
#include <libxml/tree.h>
#include <regex.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "intarray.h"
#include "qxlog.h"
#include "qxstring.h"
#include "urlstr.h"

namespace {

constexpr int PROTOCOLS_IDARRAY_SIZE = 16;
constexpr int PROTOCOLS_MAP_IDARRAY_SIZE = 32;
constexpr int PROTOCOLS_DENYPACKET_IDARRAY_SIZE = 8;
constexpr int PROTOCOLS_IDARRAY_MAX = 4096;
constexpr size_t PROTOCOLS_REGEX_ERROR_SIZE = 2048;

const char PROTOCOLS_NAME_UNSET[] = "(name not set)";

struct xml_text_free {
    void operator()(xmlChar *text) const { xmlFree(text); }
};
using xml_text = std::unique_ptr<xmlChar, xml_text_free>;

const char *text_of(const xml_text &t)
{
    return reinterpret_cast<const char *>(t.get());
}

bool node_is(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

xml_text node_attr(xmlNode *node, const char *name)
{
    return xml_text(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
}

// Text that is not a number reads as 0; out-of-range values are held at the int limits.
int protocols_atoi(const char *text)
{
    if (text == nullptr)
        return 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int attr_number(xmlNode *node, const char *name)
{
    xml_text v = node_attr(node, name);
    return protocols_atoi(text_of(v));
}

char *protocols_strdup(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

const char *name_or_unset(const char *name)
{
    return name ? name : PROTOCOLS_NAME_UNSET;
}

// Runs a container insertion; false (logged) when memory runs out.
template <typename F>
bool protocols_try(F &&insert)
{
    try {
        insert();
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

const char *nz(const char *text)
{
    return text ? text : "";
}

// ---- Deny packet sets ----

protocols_denypackets *protocols_denypackets_new()
{
    auto *dps = new (std::nothrow) protocols_denypackets;
    if (dps == nullptr)
        return nullptr;
    dps->idarray = intarray_create(PROTOCOLS_DENYPACKET_IDARRAY_SIZE, PROTOCOLS_IDARRAY_MAX,
                                   PROTOCOLS_DENYPACKET_IDARRAY_SIZE);
    if (dps->idarray == nullptr) {
        delete dps;
        return nullptr;
    }
    return dps;
}

void protocols_denypackets_free(protocols_denypackets *dps)
{
    if (dps == nullptr)
        return;
    for (protocols_denypacket *dp : dps->list)
        protocols_denypacket_free(dp);
    intarray_destroy(dps->idarray);
    delete dps;
}

// Gives the packet the next id and files it; undoes everything and gives the id back on failure.
int protocols_denypackets_insert(protocols_denypackets *dps, protocols_denypacket *dp)
{
    dp->id = ++dps->idindex;
    bool in_idarray = false;
    bool in_nametree = false;
    auto undo = [&]() {
        if (in_nametree)
            dps->nametree.erase(dps->nametree.find(dp->name));
        if (in_idarray)
            intarray_delete(dps->idarray, dp->id);
        dps->idindex--;
        dp->id = -1;
        return 1;
    };
    if (intarray_insert(dps->idarray, dp->id, dp) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Denypacket with id %d already exists. Could not add %s.\n", dp->id,
                   dp->name);
        return undo();
    }
    in_idarray = true;
    if (dps->nametree.count(dp->name) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Denypacket with name %s already exists.\n", dp->name);
        return undo();
    }
    if (!protocols_try([&] { dps->nametree.emplace(dp->name, dp); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Denypacket could not add denypacket with name %s to name lookup tree.\n",
                   dp->name);
        return undo();
    }
    in_nametree = true;
    if (!protocols_try([&] { dps->list.push_back(dp); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Denypacket could not add denypacket with name %s to denypacket list.\n",
                   dp->name);
        return undo();
    }
    return 0;
}

// Cuts the escape-processed text at its placeholders into the stored pieces.
int protocols_denypacket_split(protocols_denypacket *dp, char *processed)
{
    char *url = strstr(processed, "$URL");
    if (url == nullptr)
        return 1;
    const char *blank = strstr(processed, "\r\n\r\n");
    if (blank != nullptr) {
        size_t body = strlen(blank + 4);
        if (url > blank)
            body -= 4;
        dp->base_length = static_cast<int>(body);
    }
    dp->DenyPacketContentsAppend = protocols_strdup(url + 4);
    if (dp->DenyPacketContentsAppend == nullptr)
        return 1;
    *url = '\0';
    // Only a "$LENGTH" ahead of "$URL" is a placeholder; one behind it stays text of the tail,
    // so the pieces always come out in template order.
    char *length = strstr(processed, "$LENGTH");
    if (length != nullptr) {
        dp->include_length = 1;
        dp->DenyPacketContents2 = protocols_strdup(length + 7);
        if (dp->DenyPacketContents2 == nullptr)
            return 1;
        *length = '\0';
    }
    dp->DenyPacketContents = protocols_strdup(processed);
    return dp->DenyPacketContents == nullptr ? 1 : 0;
}

// Reads one "DenyPacket" element with its text into the protocol's set.
int protocols_denypacket_read(protocols_item *item, xmlNode *node, const char *text)
{
    xml_text name = node_attr(node, "name");
    if (!name)
        return 1;
    int is_default = attr_number(node, "default");
    protocols_denypackets *dps = item->denypackets;
    if (is_default != 0 && dps->defaultdp != nullptr) {
        qxlog_send(QXLOG_ERROR, "protocols: Denypacket '%s' could not be used as default '%s' already default.\n",
                   text_of(name), dps->defaultdp->name);
        return 1;
    }

    protocols_denypacket *dp = protocols_denypacket_init();
    if (dp == nullptr)
        return 1;
    std::unique_ptr<char, decltype(&free)> processed(nullptr, &free);
    int rc = 1;
    do {
        dp->name = protocols_strdup(text_of(name));
        dp->content = protocols_strdup(text);
        if (dp->name == nullptr || dp->content == nullptr)
            break;
        dp->urlcontent = attr_number(node, "urlcontent");
        dp->encodedcontent = urlencode(text);
        if (dp->encodedcontent == nullptr) {
            qxlog_memory_error();
            break;
        }
        processed.reset(protocols_strdup(text));
        if (!processed)
            break;
        string_unescape_string(processed.get());
        if (dp->urlcontent != 0) {
            if (protocols_denypacket_split(dp, processed.get()) != 0)
                break;
        } else {
            dp->DenyPacketContents = processed.release();
        }
        dp->DenyPacketContentsLen = static_cast<int>(strlen(dp->DenyPacketContents));
        dp->DenyPacketContents2Len = static_cast<int>(strlen(nz(dp->DenyPacketContents2)));
        dp->DenyPacketContentsAppendLen = static_cast<int>(strlen(nz(dp->DenyPacketContentsAppend)));
        if (protocols_denypackets_insert(dps, dp) != 0)
            break;
        rc = 0;
    } while (false);
    if (rc != 0) {
        protocols_denypacket_free(dp);
        return 1;
    }
    if (is_default != 0)
        dps->defaultdp = dp;
    return 0;
}

// ---- Items ----

void protocols_item_free(protocols_item *item)
{
    if (item == nullptr)
        return;
    free(item->ProtocolArrayLayer3Name);
    free(item->ProtocolName);
    free(item->ProtocolRegex);
    free(item->ProtocolAlias);
    free(item->ProtocolAliasGroup);
    free(item->ProtocolAliasName);
    protocols_denypackets_free(item->denypackets);
    delete item;
}

protocols_item *protocols_item_new(const char *layer3name, int layer3id)
{
    auto *item = new (std::nothrow) protocols_item{};
    if (item == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    item->ProtocolID = -1;
    item->ProtocolArrayLayer3ID = layer3id;
    item->ProtocolArrayLayer3Name = protocols_strdup(layer3name);
    item->denypackets = protocols_denypackets_new();
    if (item->ProtocolArrayLayer3Name == nullptr || item->denypackets == nullptr) {
        if (item->denypackets == nullptr)
            qxlog_memory_error();
        protocols_item_free(item);
        return nullptr;
    }
    return item;
}

// Only checks that the expression compiles; the network processor builds its own patterns.
void protocols_regex_check(const protocols_item *item)
{
    regex_t re;
    int rc = regcomp(&re, item->ProtocolRegex, REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        regfree(&re);
        return;
    }
    char error[PROTOCOLS_REGEX_ERROR_SIZE];
    error[0] = '\0';
    regerror(rc, &re, error, sizeof(error));
    if (error[0] != '\0')
        qxlog_send(QXLOG_ERROR, "protocols: Could not compile regex for protocol '%s': %s\n",
                   name_or_unset(item->ProtocolName), error);
    else
        qxlog_send(QXLOG_ERROR, "protocols: Could not compile regex for protocol '%s'\n",
                   name_or_unset(item->ProtocolName));
}

int protocols_regex_read(protocols_item *item, const char *text)
{
    if (item->ProtocolRegex != nullptr) {
        qxlog_send(QXLOG_ERROR, "protocols: ProtocolRegex already set for protocol '%s'\n",
                   name_or_unset(item->ProtocolName));
        return 1;
    }
    std::unique_ptr<char, decltype(&free)> unescaped(protocols_strdup(text), &free);
    if (!unescaped)
        return 1;
    string_unescape_string(unescaped.get());
    // The network processor turns these five-character texts back into CR and LF.
    std::unique_ptr<char, decltype(&free)> no_cr(string_replace_string_global(unescaped.get(), "\r", "\\\\x0D"),
                                                &free);
    if (!no_cr) {
        qxlog_memory_error();
        return 1;
    }
    item->ProtocolRegex = string_replace_string_global(no_cr.get(), "\n", "\\\\x0A");
    if (item->ProtocolRegex == nullptr) {
        qxlog_memory_error();
        return 1;
    }
    protocols_regex_check(item);
    return 0;
}

int protocols_alias_read(protocols_item *item, xmlNode *node, const char *text)
{
    if (item->ProtocolAlias != nullptr) {
        qxlog_send(QXLOG_ERROR, "protocols: ProtocolAlias already set for protocol '%s'\n",
                   name_or_unset(item->ProtocolName));
        return 1;
    }
    item->ProtocolAlias = protocols_strdup(text);
    if (item->ProtocolAlias == nullptr)
        return 1;
    if (strcmp(text, "http") == 0) {
        item->ProtocolAliasName = protocols_strdup("http");
        return item->ProtocolAliasName == nullptr ? 1 : 0;
    }
    xml_text group = node_attr(node, "group");
    if (!group) {
        qxlog_send(QXLOG_ERROR, "protocols: ProtocolAlias has not group attribute for protocol '%s'\n",
                   name_or_unset(item->ProtocolName));
        return 1;
    }
    item->ProtocolAliasGroup = protocols_strdup(text_of(group));
    if (item->ProtocolAliasGroup == nullptr)
        return 1;
    if (asprintf(&item->ProtocolAliasName, "%s.%s", text, item->ProtocolAliasGroup) < 0) {
        item->ProtocolAliasName = nullptr;
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

// Files the item under every lookup; undoes everything and gives the id back on failure.
int protocols_insert(protocols_table *table, protocols_item *item)
{
    item->ProtocolID = ++table->idindex;
    const char *name = item->ProtocolName;
    protocols_map *map = nullptr;
    bool in_map_ids = false, in_names = false, in_aliases = false, in_table_ids = false;
    auto undo = [&]() {
        if (in_table_ids)
            intarray_delete(table->idarray, item->ProtocolID);
        if (in_aliases)
            map->aliasnametree.erase(map->aliasnametree.find(item->ProtocolAliasName));
        if (in_names)
            map->nametree.erase(map->nametree.find(name));
        if (in_map_ids)
            intarray_delete(map->idarray, item->ProtocolID);
        table->idindex--;
        item->ProtocolID = -1;
        return 1;
    };
    if (name == nullptr || name[0] == '\0') {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol with no ProtocolName.\n");
        return undo();
    }
    if (item->ProtocolArrayLayer3ID < 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' with no ProtocolArrayLayer3ID.\n", name);
        return undo();
    }
    if (item->ProtocolAlias == nullptr || item->ProtocolAlias[0] == '\0') {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' with no ProtocolAlias.\n", name);
        return undo();
    }
    if (item->ProtocolAliasName == nullptr || item->ProtocolAliasName[0] == '\0') {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' with no ProtocolAliasName.\n", name);
        return undo();
    }
    if (item->ProtocolRegex == nullptr || item->ProtocolRegex[0] == '\0') {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' with no ProtocolRegex.\n", name);
        return undo();
    }
    map = protocols_lookup_map(table, item->ProtocolArrayLayer3ID);
    if (map == nullptr)
        return undo();
    if (intarray_insert(map->idarray, item->ProtocolID, item) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s', id %d already exists.\n", name,
                   item->ProtocolID);
        return undo();
    }
    in_map_ids = true;
    if (map->nametree.count(name) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s', name already exists.\n", name);
        return undo();
    }
    if (!protocols_try([&] { map->nametree.emplace(name, item); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' to name lookup tree.\n", name);
        return undo();
    }
    in_names = true;
    if (map->aliasnametree.count(item->ProtocolAliasName) != 0) {
        qxlog_send(QXLOG_ERROR,
                   "protocols: Could not add protocol '%s' to protocolaliasname lookup tree name '%s' already "
                   "exists.\n",
                   name, item->ProtocolAliasName);
        return undo();
    }
    if (!protocols_try([&] { map->aliasnametree.emplace(item->ProtocolAliasName, item); })) {
        qxlog_send(QXLOG_ERROR,
                   "protocols: Could not add protocol '%s' to protocolaliasname lookup tree with name '%s'.\n", name,
                   item->ProtocolAliasName);
        return undo();
    }
    in_aliases = true;
    if (intarray_insert(table->idarray, item->ProtocolID, item) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' to global id array.  id %d already exists\n",
                   name, item->ProtocolID);
        return undo();
    }
    in_table_ids = true;
    if (!protocols_try([&] { table->list.push_back(item); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not add protocol '%s' to protocol list\n", name);
        return undo();
    }
    return 0;
}

// The leaf elements hold text only.
int protocols_check_leaf(xmlNode *node)
{
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            qxlog_send(QXLOG_ERROR, "protocols: '%s' has child XML element '%s', can not parse.\n",
                       reinterpret_cast<const char *>(node->name), reinterpret_cast<const char *>(child->name));
            return 1;
        }
    }
    return 0;
}

int protocols_read_child(protocols_item *item, xmlNode *child)
{
    enum { NAME, ALIAS, REGEX, DENYPACKET } kind;
    if (node_is(child, "ProtocolName"))
        kind = NAME;
    else if (node_is(child, "ProtocolAlias"))
        kind = ALIAS;
    else if (node_is(child, "ProtocolRegex"))
        kind = REGEX;
    else if (node_is(child, "DenyPacket"))
        kind = DENYPACKET;
    else
        return 0;
    if (protocols_check_leaf(child) != 0)
        return 1;
    xml_text content(xmlNodeGetContent(child));
    if (!content) {
        qxlog_memory_error();
        return 1;
    }
    const char *text = text_of(content);
    switch (kind) {
    case NAME:
        if (item->ProtocolName != nullptr) {
            qxlog_send(QXLOG_ERROR, "protocols: ProtocolName already set for protocol '%s'\n", item->ProtocolName);
            return 1;
        }
        item->ProtocolName = protocols_strdup(text);
        return item->ProtocolName == nullptr ? 1 : 0;
    case ALIAS:
        return protocols_alias_read(item, child, text);
    case REGEX:
        return protocols_regex_read(item, text);
    case DENYPACKET:
        if (protocols_denypacket_read(item, child, text) != 0) {
            qxlog_send(QXLOG_ERROR, "protocols: Failed to parse DenyPacket for protocol '%s'\n",
                       name_or_unset(item->ProtocolName));
            return 1;
        }
        return 0;
    }
    return 0;
}

int protocols_read_protocol(protocols_table *table, xmlNode *node, const char *layer3name, int layer3id)
{
    protocols_item *item = protocols_item_new(layer3name, layer3id);
    if (item == nullptr)
        return 1;
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (protocols_read_child(item, child) != 0) {
            protocols_item_free(item);
            return 1;
        }
    }
    if (protocols_insert(table, item) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: Failed to insert protocol '%s'\n", name_or_unset(item->ProtocolName));
        protocols_item_free(item);
        return 1;
    }
    return 0;
}

// "disabled" present and none of "no", "false", "0" (any case).
bool protocols_disabled(xmlNode *node)
{
    xml_text v = node_attr(node, "disabled");
    if (!v)
        return false;
    const char *s = text_of(v);
    return strcasecmp(s, "no") != 0 && strcasecmp(s, "false") != 0 && strcasecmp(s, "0") != 0;
}

// ---- Layer-3 arrays ----

int protocols_layer3_register(protocols_table *table, const char *name, int id)
{
    auto by_name = table->layer3nametree.find(name);
    if (by_name != table->layer3nametree.end()) {
        if (by_name->second->id == id)
            return 0;
        qxlog_send(QXLOG_ERROR,
                   "protocols: Mismatch detected for ProtocolArray protocol '%s' found id '%d' but we want to add id "
                   "'%d'\n",
                   name, by_name->second->id, id);
        return 1;
    }
    auto by_id = table->layer3idtree.find(id);
    if (by_id != table->layer3idtree.end()) {
        qxlog_send(QXLOG_ERROR, "protocols: ProtocolArray name '%s' id %d, id already used by ProtocolArray '%s'\n",
                   name, id, by_id->second->name);
        return 1;
    }
    auto *rec = new (std::nothrow) protocols_layer3{id, nullptr};
    if (rec == nullptr || (rec->name = protocols_strdup(name)) == nullptr) {
        if (rec == nullptr)
            qxlog_memory_error();
        delete rec;
        return 1;
    }
    if (!protocols_try([&] { table->layer3nametree.emplace(rec->name, rec); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Error adding ProtocolArray data name '%s' id %d to name lookup tree\n",
                   name, id);
        free(rec->name);
        delete rec;
        return 1;
    }
    if (!protocols_try([&] { table->layer3idtree.emplace(id, rec); })) {
        qxlog_send(QXLOG_ERROR, "protocols: Error adding ProtocolArray data name '%s' id %d to id lookup tree\n",
                   name, id);
        table->layer3nametree.erase(table->layer3nametree.find(name));
        free(rec->name);
        delete rec;
        return 1;
    }
    return 0;
}

int protocols_read_array(protocols_table *table, xmlNode *node)
{
    xml_text name = node_attr(node, "layer3name");
    xml_text idtext = node_attr(node, "layer3id");
    if (!name || !idtext)
        return 0;
    int id = protocols_atoi(text_of(idtext));
    if (protocols_layer3_register(table, text_of(name), id) != 0) {
        qxlog_send(QXLOG_ERROR, "protocols: ProtocolArray error adding name '%s' id %d to id lookup tree\n",
                   text_of(name), id);
        return 1;
    }
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (!node_is(child, "Protocol") || protocols_disabled(child))
            continue;
        if (protocols_read_protocol(table, child, text_of(name), id) != 0) {
            qxlog_send(QXLOG_ERROR, "protocols: Error parsing Protocols\n");
            return 1;
        }
    }
    return 0;
}

int protocols_walk(protocols_table *table, xmlNode *root)
{
    for (xmlNode *node = root; node != nullptr; node = node->next) {
        if (!node_is(node, "ProtocolDefinitions"))
            continue;
        for (xmlNode *child = node->children; child != nullptr; child = child->next) {
            if (node_is(child, "ProtocolArray") && protocols_read_array(table, child) != 0)
                return 1;
        }
    }
    return 0;
}

protocols_table *protocols_table_new()
{
    auto *table = new (std::nothrow) protocols_table;
    if (table == nullptr)
        return nullptr;
    table->idarray = intarray_create(PROTOCOLS_IDARRAY_SIZE, PROTOCOLS_IDARRAY_MAX, PROTOCOLS_IDARRAY_SIZE);
    bool ok = table->idarray != nullptr;
    for (int i = 0; ok && i < PROTOCOLS_LAYER3_MAPS; i++) {
        auto *map = new (std::nothrow) protocols_map;
        if (map != nullptr)
            map->idarray = intarray_create(PROTOCOLS_MAP_IDARRAY_SIZE, PROTOCOLS_IDARRAY_MAX,
                                           PROTOCOLS_MAP_IDARRAY_SIZE);
        if (map == nullptr || map->idarray == nullptr) {
            delete map;
            ok = false;
            break;
        }
        table->maps[i] = map;
    }
    if (!ok) {
        protocols_free(table);
        return nullptr;
    }
    return table;
}

// Pairs every xmlLockLibrary with its unlock on every return path.
struct xml_library_lock {
    xml_library_lock()
    {
        // Parsing from several threads is only safe once the parser has been initialised.
        static std::once_flag init;
        std::call_once(init, [] { xmlInitParser(); });
        xmlLockLibrary();
    }
    ~xml_library_lock() { xmlUnlockLibrary(); }
    xml_library_lock(const xml_library_lock &) = delete;
    xml_library_lock &operator=(const xml_library_lock &) = delete;
};

// Characters that may stand in a URL as they are; every other byte is written as %XX.
bool protocols_url_keep(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && strchr("-._~:/?#[]@!$&()*+,;=%", c) != nullptr;
}

// False when memory runs out.
bool protocols_url_encode(const char *url, std::string &out)
{
    static const char hex[] = "0123456789ABCDEF";
    try {
        out.clear();
        out.reserve(strlen(url));
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++) {
            if (protocols_url_keep(*p)) {
                out.push_back(static_cast<char>(*p));
            } else {
                out.push_back('%');
                out.push_back(hex[*p >> 4]);
                out.push_back(hex[*p & 0x0f]);
            }
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

}  // namespace

// ---- Public calls ----

protocols_table *protocols_init(const char *filename)
{
    protocols_table *table = protocols_table_new();
    if (table == nullptr) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not allocate protocols structure\n");
        return nullptr;
    }
    const char *shown = filename ? filename : "(null file)";
    bool parsed;
    {
        xml_library_lock lock;
        xmlDoc *doc = filename ? xmlReadFile(filename, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING) : nullptr;
        parsed = doc != nullptr && protocols_walk(table, xmlDocGetRootElement(doc)) == 0;
        xmlFreeDoc(doc);
    }
    if (!parsed) {
        qxlog_send(QXLOG_ERROR, "protocols: Could not parse xml file '%s'\n", shown);
        protocols_free(table);
        return nullptr;
    }
    if (table->idindex == 0) {
        qxlog_send(QXLOG_ERROR, "protocols: No valid Protocol definitions found in file '%s'\n", shown);
        protocols_free(table);
        return nullptr;
    }
    return table;
}

void protocols_free(protocols_table *table)
{
    if (table == nullptr)
        return;
    for (protocols_item *item : table->list)
        protocols_item_free(item);
    for (auto &entry : table->layer3idtree) {
        free(entry.second->name);
        delete entry.second;
    }
    for (protocols_map *map : table->maps) {
        if (map == nullptr)
            continue;
        intarray_destroy(map->idarray);
        delete map;
    }
    intarray_destroy(table->idarray);
    delete table;
}

protocols_map *protocols_lookup_map(protocols_table *table, int layer3id)
{
    if (table == nullptr || layer3id < 0 || layer3id >= PROTOCOLS_LAYER3_MAPS)
        return nullptr;
    return table->maps[layer3id];
}

protocols_item *protocols_lookup_protocolid(protocols_table *table, int layer3id, int protocolid)
{
    protocols_map *map = protocols_lookup_map(table, layer3id);
    return map ? static_cast<protocols_item *>(intarray_get(map->idarray, protocolid)) : nullptr;
}

protocols_item *protocols_lookup_protocolid_all(protocols_table *table, int protocolid)
{
    return table ? static_cast<protocols_item *>(intarray_get(table->idarray, protocolid)) : nullptr;
}

namespace {

template <typename T>
T *protocols_tree_find(const std::map<std::string, T *, std::less<>> &tree, const char *name)
{
    if (name == nullptr)
        return nullptr;
    auto it = tree.find(name);
    return it == tree.end() ? nullptr : it->second;
}

}  // namespace

protocols_item *protocols_lookup_protocolname(protocols_table *table, int layer3id, const char *name)
{
    protocols_map *map = protocols_lookup_map(table, layer3id);
    return map ? protocols_tree_find(map->nametree, name) : nullptr;
}

protocols_item *protocols_lookup_protocolaliasname(protocols_table *table, int layer3id, const char *aliasname)
{
    protocols_map *map = protocols_lookup_map(table, layer3id);
    return map ? protocols_tree_find(map->aliasnametree, aliasname) : nullptr;
}

protocols_layer3 *protocols_layer3_lookupid(protocols_table *table, const char *layer3name)
{
    return table ? protocols_tree_find(table->layer3nametree, layer3name) : nullptr;
}

protocols_layer3 *protocols_layer3_lookupname(protocols_table *table, int layer3id)
{
    if (table == nullptr || layer3id < 0 || layer3id >= PROTOCOLS_LAYER3_MAPS)
        return nullptr;
    auto it = table->layer3idtree.find(layer3id);
    return it == table->layer3idtree.end() ? nullptr : it->second;
}

int protocols_iterator(protocols_table *table, protocols_item_function fn, void *arg)
{
    if (table == nullptr || fn == nullptr)
        return 1;
    for (protocols_item *item : table->list) {
        if (fn(item, arg) != 0)
            return 1;
    }
    return 0;
}

protocols_denypacket *protocols_denypackets_getbyname(protocols_denypackets *dps, const char *name)
{
    return dps ? protocols_tree_find(dps->nametree, name) : nullptr;
}

protocols_denypacket *protocols_denypackets_getbyid(protocols_denypackets *dps, int id)
{
    return dps ? static_cast<protocols_denypacket *>(intarray_get(dps->idarray, id)) : nullptr;
}

protocols_denypacket *protocols_denypackets_getdefault(protocols_denypackets *dps)
{
    return dps ? dps->defaultdp : nullptr;
}

int protocols_denypackets_iterator(protocols_denypackets *dps, protocols_denypacket_function fn, void *arg)
{
    if (dps == nullptr || fn == nullptr)
        return 1;
    for (protocols_denypacket *dp : dps->list) {
        if (fn(dp, arg) != 0)
            return 1;
    }
    return 0;
}

protocols_denypacket *protocols_denypacket_init(void)
{
    auto *dp = static_cast<protocols_denypacket *>(calloc(1, sizeof(protocols_denypacket)));
    if (dp == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    dp->id = -1;
    return dp;
}

void protocols_denypacket_free(protocols_denypacket *dp)
{
    if (dp == nullptr)
        return;
    free(dp->name);
    free(dp->content);
    free(dp->encodedcontent);
    free(dp->DenyPacketContents);
    free(dp->DenyPacketContents2);
    free(dp->DenyPacketContentsAppend);
    free(dp);
}

int protocols_generate_deny_payload_needs_url(const protocols_denypacket *dp)
{
    return dp != nullptr && dp->urlcontent != 0 ? 1 : 0;
}

int protocols_generate_deny_payload_needs_length(const protocols_denypacket *dp)
{
    return dp != nullptr && dp->include_length != 0 ? 1 : 0;
}

int protocols_generate_deny_payload(const protocols_item *item, const char *url, char *buffer, int buffer_size)
{
    if (item == nullptr || item->denypackets == nullptr || item->denypackets->defaultdp == nullptr ||
        buffer == nullptr || buffer_size <= 0)
        return 0;
    const protocols_denypacket *dp = item->denypackets->defaultdp;
    size_t size = static_cast<size_t>(buffer_size);
    int written;
    if (dp->urlcontent == 0) {
        written = snprintf(buffer, size, "%s", nz(dp->DenyPacketContents));
    } else {
        if (url == nullptr)
            return 0;
        // The URL comes from the client: encoded, it can carry neither markup nor line breaks.
        std::string encoded;
        if (!protocols_url_encode(url, encoded))
            return 0;
        if (dp->include_length != 0)
            written = snprintf(buffer, size, "%s%zu%s%s%s", nz(dp->DenyPacketContents),
                               encoded.size() + static_cast<size_t>(dp->base_length), nz(dp->DenyPacketContents2),
                               encoded.c_str(), nz(dp->DenyPacketContentsAppend));
        else
            written = snprintf(buffer, size, "%s%s%s", nz(dp->DenyPacketContents), encoded.c_str(),
                               nz(dp->DenyPacketContentsAppend));
    }
    buffer[size - 1] = '\0';
    if (written < 0 || static_cast<size_t>(written) >= size)
        return 0;
    return written;
}

int protocols_compare_int(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
