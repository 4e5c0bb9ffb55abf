// Log graph packets: an opaque payload with its packet type's five operations and a map of
// named metadata values. The engine and the generic nodes write, measure and rewind a payload
// only through those operations. A packet is used by one thread at a time (the send token's).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

typedef struct lm5_packet_functions_s {
    void (*free_data)(void *data);
    void (*reset_func)(void *data, int full);
    // 0 when no entry is left, -1 when the buffer filled up first, below -1 on an encoding
    // failure; *written is the bytes put into the buffer by this call.
    int (*serializer_func)(void *settings, void *data, char *buffer, size_t buffer_len, size_t *written);
    int64_t (*get_bytes_serialized_func)(void *data);
    int64_t (*getsize_func)(void *data);
} lm5_packet_functions_type;

extern const lm5_packet_functions_type lm5_packet_functions_default;

typedef enum lm5_packet_meta_enum {
    LM5_PKT_META_STR = 0,   // owned by the entry
    LM5_PKT_META_CSTR = 1,  // borrowed
    LM5_PKT_META_LONG = 2,
} lm5_packet_meta_enum;

typedef struct lm5_packet_meta_s {
    char *name;
    lm5_packet_meta_enum type;
    union {
        char *str;
        const char *cstr;
        int64_t longint;
    } data;
} lm5_packet_meta_type;

typedef std::map<std::string, lm5_packet_meta_type *, std::less<>> lm5_packet_meta_map;

typedef struct lm5_packet_s {
    void *data;
    // Made on the first metadata entry: no node of the daemon uses metadata, and the packet path
    // should allocate nothing for it.
    lm5_packet_meta_map *metadata;
    lm5_packet_functions_type functions;
} lm5_packet_type;

int lm5_packet_init(lm5_packet_type *packet, const lm5_packet_functions_type *functions, void *data);
// Releases the metadata and the payload, never the record itself.
void lm5_packet_free(lm5_packet_type *packet);
int lm5_packet_serialize(void *settings, lm5_packet_type *packet, char *buffer, size_t buffer_len, size_t *written);
void lm5_packet_reset(lm5_packet_type *packet, int full);
// -1 when the type keeps no byte count.
int64_t lm5_packet_get_bytes_serialized(lm5_packet_type *packet);
// 0 when the type has no size.
int64_t lm5_packet_getsize(lm5_packet_type *packet);

// The entry of that name (none when it holds another type), made when missing.
lm5_packet_meta_type *lm5_packet_meta_create(lm5_packet_type *packet, const char *name, lm5_packet_meta_enum type);
// Takes ownership of `text`; -1 when the name holds another type or no entry can be made.
int lm5_packet_meta_set_str(lm5_packet_type *packet, const char *name, char *text);
int lm5_packet_meta_set_cstr(lm5_packet_type *packet, const char *name, const char *text);
int lm5_packet_meta_set_longint(lm5_packet_type *packet, const char *name, int64_t value);
// 0 with the value, -1 when the name is missing; the entry's type is not checked.
int lm5_packet_meta_get_str(lm5_packet_type *packet, const char *name, const char **text);
int lm5_packet_meta_get_longint(lm5_packet_type *packet, const char *name, int64_t *value);
void lm5_packet_meta_destroy(lm5_packet_meta_type *entry);
int lm5_packet_meta_cmp(const lm5_packet_meta_type *a, const lm5_packet_meta_type *b);
