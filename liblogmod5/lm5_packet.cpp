// Log graph packets: the payload operations and the metadata map.
#include "lm5_packet.h"

#include <stdlib.h>
#include <string.h>

#include <new>

// Wraps a payload pointer in a table of optional operations and a map of named values, so that
// callers need not know the payload's type. Init copies the table into the packet; later calls
// test their own slot and give a fixed answer, or do nothing, when it is null. The metadata
// setters share one find-or-make step that refuses to change an entry's type, while the getters
// only look up.
const lm5_packet_functions_type lm5_packet_functions_default = {nullptr, nullptr, nullptr, nullptr, nullptr};

int lm5_packet_init(lm5_packet_type *packet, const lm5_packet_functions_type *functions, void *data)
{
    packet->data = data;
    packet->metadata = nullptr;
    // The table is copied, so the caller's may be a temporary. Without a table every operation
    // falls back, and the payload is then released with free(), so it must come from malloc or be
    // null.
    packet->functions = functions != nullptr ? *functions : lm5_packet_functions_default;
    return 0;
}

void lm5_packet_free(lm5_packet_type *packet)
{
    if (packet->metadata != nullptr) {
        for (auto &item : *packet->metadata)
            lm5_packet_meta_destroy(item.second);
        delete packet->metadata;
        packet->metadata = nullptr;
    }
    if (packet->functions.free_data != nullptr)
        packet->functions.free_data(packet->data);
    else
        free(packet->data);
    packet->data = nullptr;
}

int lm5_packet_serialize(void *settings, lm5_packet_type *packet, char *buffer, size_t buffer_len, size_t *written)
{
    if (packet->functions.serializer_func == nullptr) {
        *written = 0;
        return -1;
    }
    return packet->functions.serializer_func(settings, packet->data, buffer, buffer_len, written);
}

void lm5_packet_reset(lm5_packet_type *packet, int full)
{
    if (packet->functions.reset_func != nullptr)
        packet->functions.reset_func(packet->data, full);
}

int64_t lm5_packet_get_bytes_serialized(lm5_packet_type *packet)
{
    if (packet->functions.get_bytes_serialized_func == nullptr)
        return -1;
    return packet->functions.get_bytes_serialized_func(packet->data);
}

int64_t lm5_packet_getsize(lm5_packet_type *packet)
{
    if (packet->functions.getsize_func == nullptr)
        return 0;
    return packet->functions.getsize_func(packet->data);
}

void lm5_packet_meta_destroy(lm5_packet_meta_type *entry)
{
    if (entry == nullptr)
        return;
    // Only a STR value belongs to its entry; a CSTR pointer stays with whoever set it.
    if (entry->type == LM5_PKT_META_STR)
        free(entry->data.str);
    free(entry->name);
    delete entry;
}

int lm5_packet_meta_cmp(const lm5_packet_meta_type *a, const lm5_packet_meta_type *b)
{
    return strcmp(a->name, b->name);
}

lm5_packet_meta_type *lm5_packet_meta_create(lm5_packet_type *packet, const char *name, lm5_packet_meta_enum type)
{
    if (packet->metadata != nullptr) {
        // The map's transparent comparator lets the plain C string be looked up without building a
        // std::string.
        auto found = packet->metadata->find(name);
        if (found != packet->metadata->end())
            return found->second->type == type ? found->second : nullptr;
    }
    // The braces zero the union, so lm5_packet_meta_set_str finds a null pointer to free in a
    // fresh entry.
    lm5_packet_meta_type *entry = new (std::nothrow) lm5_packet_meta_type{};
    if (entry == nullptr)
        return nullptr;
    entry->name = strdup(name);
    entry->type = type;
    if (entry->name == nullptr) {
        delete entry;
        return nullptr;
    }
    try {
        if (packet->metadata == nullptr)
            packet->metadata = new lm5_packet_meta_map;
        packet->metadata->emplace(entry->name, entry);
    } catch (...) {
        // The entry is not in the map when either allocation throws, so it is destroyed here. A
        // map made just before may stay behind empty, which lm5_packet_free handles.
        lm5_packet_meta_destroy(entry);
        return nullptr;
    }
    return entry;
}

int lm5_packet_meta_set_str(lm5_packet_type *packet, const char *name, char *text)
{
    lm5_packet_meta_type *entry = lm5_packet_meta_create(packet, name, LM5_PKT_META_STR);
    // The text has not been taken over yet: on -1 the caller still owns it.
    if (entry == nullptr)
        return -1;
    // Setting the pointer the entry already holds must not free it, or the entry would keep a
    // dangling one.
    if (entry->data.str != text)
        free(entry->data.str);
    entry->data.str = text;
    return 0;
}

int lm5_packet_meta_set_cstr(lm5_packet_type *packet, const char *name, const char *text)
{
    lm5_packet_meta_type *entry = lm5_packet_meta_create(packet, name, LM5_PKT_META_CSTR);
    if (entry == nullptr)
        return -1;
    entry->data.cstr = text;
    return 0;
}

int lm5_packet_meta_set_longint(lm5_packet_type *packet, const char *name, int64_t value)
{
    lm5_packet_meta_type *entry = lm5_packet_meta_create(packet, name, LM5_PKT_META_LONG);
    if (entry == nullptr)
        return -1;
    entry->data.longint = value;
    return 0;
}

namespace {

lm5_packet_meta_type *lm5_packet_meta_find(lm5_packet_type *packet, const char *name)
{
    if (packet->metadata == nullptr)
        return nullptr;
    auto found = packet->metadata->find(name);
    return found != packet->metadata->end() ? found->second : nullptr;
}

}  // namespace

int lm5_packet_meta_get_str(lm5_packet_type *packet, const char *name, const char **text)
{
    lm5_packet_meta_type *entry = lm5_packet_meta_find(packet, name);
    if (entry == nullptr)
        return -1;
    *text = entry->data.cstr;
    return 0;
}

int lm5_packet_meta_get_longint(lm5_packet_type *packet, const char *name, int64_t *value)
{
    lm5_packet_meta_type *entry = lm5_packet_meta_find(packet, name);
    if (entry == nullptr)
        return -1;
    *value = entry->data.longint;
    return 0;
}
