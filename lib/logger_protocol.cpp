// Remote-logger entry encodings, versions 1 and 2: encoders for outgoing entries and bounded
// decoders for records received from other servers or read back from disk.
#include "logger_protocol.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <new>
#include <string>
#include <utility>

#include "qxlog.h"

namespace {

// Item types of version 2.
const char LOGGER_TYPE_U8 = '1';
const char LOGGER_TYPE_U16 = '2';
const char LOGGER_TYPE_U32 = '3';
const char LOGGER_TYPE_U64 = '4';
const char LOGGER_TYPE_ADDR = '5';
const char LOGGER_TYPE_TEXT = '6';

const char *const LOGGER_DECODE_V2 = "logger_protocol_decode_v2";

// Growing output of one record in a heap string.
struct logger_string_sink {
    std::string bytes;

    void u8(unsigned value) { bytes.push_back(static_cast<char>(value & 0xFF)); }
    void raw(const void *data, size_t size) { bytes.append(static_cast<const char *>(data), size); }
    size_t size() const { return bytes.size(); }
    void patch(size_t at, unsigned value) { bytes[at] = static_cast<char>(value & 0xFF); }
};

// Output of one record into the caller's buffer: bytes past `room` are counted, not written,
// so a record that does not fit costs no allocation and tells its length.
struct logger_span_sink {
    unsigned char *out = nullptr;
    size_t room = 0;
    size_t used = 0;

    void u8(unsigned value)
    {
        if (used < room)
            out[used] = static_cast<unsigned char>(value & 0xFF);
        used++;
    }
    void raw(const void *data, size_t size)
    {
        if (used <= room && size <= room - used)
            memcpy(out + used, data, size);
        used += size;
    }
    size_t size() const { return used; }
    void patch(size_t at, unsigned value)
    {
        if (at < room)
            out[at] = static_cast<unsigned char>(value & 0xFF);
    }
};

template <class Sink>
struct logger_writer : Sink {
    int items = 0;

    void le(uint64_t value, int size)
    {
        for (int i = 0; i < size; i++)
            this->u8(static_cast<unsigned>(value >> (8 * i)));
    }
    void head(char tag, char type)
    {
        items++;
        this->u8(static_cast<unsigned char>(tag));
        this->u8(static_cast<unsigned char>(type));
    }
    void number(char tag, char type, uint64_t value)
    {
        head(tag, type);
        le(value, type == LOGGER_TYPE_U8 ? 1 : type == LOGGER_TYPE_U16 ? 2 : type == LOGGER_TYPE_U32 ? 4 : 8);
    }
    // A text item of `size` bytes followed by its zero byte, with its BER length.
    void text(char tag, const char *value, size_t size)
    {
        head(tag, LOGGER_TYPE_TEXT);
        size_t length = size + 1;
        if (length < 128) {
            this->u8(static_cast<unsigned>(length));
        } else if (length < 256) {
            this->u8(0x81);
            this->u8(static_cast<unsigned>(length));
        } else if (length < 65536) {
            this->u8(0x82);
            this->u8(static_cast<unsigned>(length >> 8));
            this->u8(static_cast<unsigned>(length));
        } else {
            this->u8(0x84);
            for (int shift = 24; shift >= 0; shift -= 8)
                this->u8(static_cast<unsigned>(length >> shift));
        }
        this->raw(value, size);
        this->u8(0);
    }
    void text(char tag, const char *value)
    {
        if (value == nullptr)
            value = "-";
        text(tag, value, strlen(value));
    }
    void address(char tag, const qx_ipaddr &ip)
    {
        if (ip.family == AF_INET) {
            number(tag, LOGGER_TYPE_U32, ntohl(ip.addr.ip));
            return;
        }
        head(tag, LOGGER_TYPE_ADDR);
        uint8_t zero[16] = {};
        this->raw(ip.family == AF_INET6 ? ip.addr.ip6 : zero, 16);
    }
    void put_le32(size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; i++)
            this->patch(at + static_cast<size_t>(i), (value >> (8 * i)) & 0xFF);
    }
};

// Hands the writer's bytes to `out` as a heap block: false when memory runs out.
bool logger_writer_finish(const std::string &record, logger_buffer *out)
{
    out->buffer = static_cast<unsigned char *>(malloc(record.size()));
    if (out->buffer == nullptr) {
        qxlog_memory_error();
        out->length = -1;
        return false;
    }
    memcpy(out->buffer, record.data(), record.size());
    out->length = static_cast<int32_t>(record.size());
    return true;
}

// Texts of one entry being decoded, gathered in one reused buffer with each field's offset, so
// the finished entry is copied into a single block: one allocation per entry, not one per field.
struct logger_decode_texts {
    std::string &bytes;
    std::pair<char **, size_t> placed[16];
    int count = 0;

    explicit logger_decode_texts(std::string &scratch) : bytes(scratch) { bytes.clear(); }

    // The text that starts at `from` (its zero byte already appended) becomes the field's; a
    // field given twice keeps the later text.
    void place(char **field, size_t from)
    {
        for (int i = 0; i < count; i++) {
            if (placed[i].first == field) {
                placed[i].second = from;
                return;
            }
        }
        placed[count++] = {field, from};
    }
    void set(char **field, const unsigned char *text, size_t size)
    {
        size_t from = bytes.size();
        bytes.append(reinterpret_cast<const char *>(text), size);
        bytes.push_back('\0');
        place(field, from);
    }
    // A decimal category text of category bytes: numbers joined by commas, a number that would
    // not fit the room ends it.
    void set_categories(char **field, const unsigned char *cats, size_t count_of)
    {
        size_t from = bytes.size();
        size_t used = 0;
        for (size_t i = 0; i < count_of; i++) {
            char item[4];
            int len = 0;
            unsigned value = cats[i];
            if (value >= 100)
                item[len++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                item[len++] = static_cast<char>('0' + value / 10 % 10);
            item[len++] = static_cast<char>('0' + value % 10);
            size_t need = static_cast<size_t>(len) + (used == 0 ? 0 : 1);
            if (used + need >= LOGGER_PROTOCOL_CATSTR_SIZE)
                break;
            if (used != 0)
                bytes.push_back(',');
            bytes.append(item, static_cast<size_t>(len));
            used += need;
        }
        bytes.push_back('\0');
        place(field, from);
    }
    // The text at `from` once more, as the field's own copy.
    void copy(char **field, size_t from)
    {
        const size_t size = strlen(bytes.data() + from) + 1;
        const size_t to = bytes.size();
        bytes.append(bytes, from, size);
        place(field, to);
    }
    // `shape` with its texts in one new block: the gathered bytes are its text part, copied in
    // one piece, and each field points to its offset there. None when memory runs out.
    logger_entry *finish(const logger_entry *shape) const
    {
        size_t size = 0;
        logger_entry *entry =
            static_cast<logger_entry *>(logger_entry_pool_take(sizeof(logger_entry) + bytes.size(), &size));
        if (entry == nullptr) {
            qxlog_memory_error();
            return nullptr;
        }
        *entry = *shape;
        entry->next = nullptr;
        entry->block_size = size;
        char *texts = reinterpret_cast<char *>(entry + 1);
        memcpy(texts, bytes.data(), bytes.size());
        const char *from = reinterpret_cast<const char *>(shape);
        for (int i = 0; i < count; i++) {
            // The field of the shape, found at the same offset in the entry.
            const ptrdiff_t offset = reinterpret_cast<const char *>(placed[i].first) - from;
            *reinterpret_cast<char **>(reinterpret_cast<char *>(entry) + offset) = texts + placed[i].second;
        }
        return entry;
    }
};

// The decoders' reused text buffer: kept per thread, given back once a large record grew it.
struct logger_decode_scratch {
    std::string bytes;
    void trim()
    {
        if (bytes.capacity() > 65536)
            std::string().swap(bytes);
    }
};

thread_local logger_decode_scratch logger_scratch;

uint64_t logger_read_le(const unsigned char *p, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; i++)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

// The version-2 fields by tag.
enum logger_item_kind { LOGGER_ITEM_NUMBER, LOGGER_ITEM_ADDRESS, LOGGER_ITEM_TEXT, LOGGER_ITEM_CATEGORIES };

struct logger_item {
    char tag;
    int bit;
    logger_item_kind kind;
    size_t width;  // widest number the field takes
};

const logger_item logger_items[] = {
    {'G', LOGGER_ENTRY_TIME, LOGGER_ITEM_NUMBER, 8},
    {'B', LOGGER_ENTRY_IP, LOGGER_ITEM_ADDRESS, 16},
    {'C', LOGGER_ENTRY_USER, LOGGER_ITEM_TEXT, 0},
    {'D', LOGGER_ENTRY_GROUP, LOGGER_ITEM_TEXT, 0},
    {'E', LOGGER_ENTRY_CATS, LOGGER_ITEM_CATEGORIES, 0},
    {'t', LOGGER_ENTRY_CATS, LOGGER_ITEM_TEXT, 0},
    {'F', LOGGER_ENTRY_STATUS, LOGGER_ITEM_NUMBER, 4},
    {'A', LOGGER_ENTRY_URL, LOGGER_ITEM_TEXT, 0},
    {'r', LOGGER_ENTRY_PEER_IP, LOGGER_ITEM_ADDRESS, 16},
    {'s', LOGGER_ENTRY_LOGGER_ID, LOGGER_ITEM_TEXT, 0},
    {'o', LOGGER_ENTRY_DST_IP, LOGGER_ITEM_ADDRESS, 16},
    {'v', LOGGER_ENTRY_ALL_CATS, LOGGER_ITEM_TEXT, 0},
    {'w', LOGGER_ENTRY_HTTP_METHOD, LOGGER_ITEM_NUMBER, 4},
    {'x', LOGGER_ENTRY_HTTP_AGENT, LOGGER_ITEM_TEXT, 0},
    {'y', LOGGER_ENTRY_HTTP_REF, LOGGER_ITEM_TEXT, 0},
    {'z', LOGGER_ENTRY_POLICY, LOGGER_ITEM_TEXT, 0},
    {'{', LOGGER_ENTRY_LOGFILE_TAG, LOGGER_ITEM_TEXT, 0},
    {'I', LOGGER_ENTRY_EVENT_TYPE, LOGGER_ITEM_NUMBER, 4},
    {'J', LOGGER_ENTRY_EVENT_DATA, LOGGER_ITEM_TEXT, 0},
    {'M', LOGGER_ENTRY_MODULE, LOGGER_ITEM_TEXT, 0},
    {'N', LOGGER_ENTRY_WORKSTATION, LOGGER_ITEM_TEXT, 0},
    {'O', LOGGER_ENTRY_SCREENSHOT, LOGGER_ITEM_TEXT, 0},
    {'H', 0, LOGGER_ITEM_NUMBER, 4},
};

// Every item is looked up by its tag byte once per item of every received entry.
struct logger_item_index {
    const logger_item *by_tag[256] = {};
    logger_item_index()
    {
        for (const logger_item &item : logger_items)
            by_tag[static_cast<unsigned char>(item.tag)] = &item;
    }
};
const logger_item_index logger_item_table;

const logger_item *logger_item_of(unsigned char tag)
{
    return logger_item_table.by_tag[tag];
}

// The one-pass decoder finds a text item's field by its tag through this table instead of a
// branch per item (a jump it mispredicts item after item).
struct logger_text_offsets {
    uint16_t by_tag[256] = {};  // 0: not a text field
    logger_text_offsets()
    {
        const std::pair<char, size_t> fields[] = {
            {'C', offsetof(logger_entry, user)},          {'D', offsetof(logger_entry, group)},
            {'E', offsetof(logger_entry, catstr)},        {'t', offsetof(logger_entry, catstr)},
            {'A', offsetof(logger_entry, url)},           {'s', offsetof(logger_entry, logger_identifier)},
            {'v', offsetof(logger_entry, all_catstr)},    {'x', offsetof(logger_entry, user_agent)},
            {'y', offsetof(logger_entry, referrer)},      {'z', offsetof(logger_entry, policy)},
            {'{', offsetof(logger_entry, tag)},           {'J', offsetof(logger_entry, data)},
            {'M', offsetof(logger_entry, module)},        {'N', offsetof(logger_entry, workstation)},
            {'O', offsetof(logger_entry, screenshot)},
        };
        for (const auto &field : fields)
            by_tag[static_cast<unsigned char>(field.first)] = static_cast<uint16_t>(field.second);
    }
};
const logger_text_offsets logger_text_offset_table;

char **logger_text_field(logger_entry *entry, char tag)
{
    switch (tag) {
    case 'C': return &entry->user;
    case 'D': return &entry->group;
    case 'E':
    case 't': return &entry->catstr;
    case 'A': return &entry->url;
    case 's': return &entry->logger_identifier;
    case 'v': return &entry->all_catstr;
    case 'x': return &entry->user_agent;
    case 'y': return &entry->referrer;
    case 'z': return &entry->policy;
    case '{': return &entry->tag;
    case 'J': return &entry->data;
    case 'M': return &entry->module;
    case 'N': return &entry->workstation;
    default: return &entry->screenshot;
    }
}

qx_ipaddr *logger_address_field(logger_entry *entry, char tag)
{
    return tag == 'B' ? &entry->ip : tag == 'r' ? &entry->peer_address : &entry->dstip;
}

void logger_set_number(logger_entry *entry, char tag, uint64_t value)
{
    switch (tag) {
    case 'G': entry->time = static_cast<time_t>(value); break;
    case 'F': entry->status = static_cast<int>(static_cast<uint32_t>(value)); break;
    case 'w': entry->http_method = static_cast<int>(static_cast<uint32_t>(value)); break;
    case 'I': entry->type = static_cast<int>(static_cast<uint32_t>(value)); break;
    default: entry->cat = static_cast<int>(static_cast<uint32_t>(value)); break;
    }
}

size_t logger_number_size(char type)
{
    switch (type) {
    case LOGGER_TYPE_U8: return 1;
    case LOGGER_TYPE_U16: return 2;
    case LOGGER_TYPE_U32: return 4;
    case LOGGER_TYPE_U64: return 8;
    case LOGGER_TYPE_ADDR: return 16;
    default: return 0;
    }
}

// A text item's length at body[*pos] (one byte, or 0x80 | n and n big-endian bytes, n of 1-4),
// *left bytes of the body from there on; both move past it. False when it is malformed.
bool logger_text_length(const unsigned char *body, size_t *pos, size_t *left, size_t *text_len)
{
    size_t len = body[(*pos)++];
    (*left)--;
    if (len & 0x80) {
        size_t digits = len & 0x3F;
        if (digits == 0 || digits > 4 || digits > *left)
            return false;
        len = 0;
        for (size_t i = 0; i < digits; i++)
            len = (len << 8) | body[(*pos)++];
        *left -= digits;
    }
    *text_len = len;
    return true;
}

// One version-2 item at body[*at]; false on a parse error (logged).
bool logger_decode_item(const unsigned char *body, size_t length, size_t *at, logger_entry *entry,
                       logger_decode_texts &texts, bool *saw_all)
{
    size_t pos = *at;
    if (length - pos < 3)
        return false;
    unsigned char tag = body[pos++];
    const logger_item *item = logger_item_of(tag);
    if (item == nullptr) {
        qxlog_send(QXLOG_ERROR, "Unknown field %d in packet\n", tag);
        return false;
    }
    entry->protected_fields |= item->bit;
    char type = static_cast<char>(body[pos++]);
    size_t left = length - pos;
    if (type == LOGGER_TYPE_TEXT) {
        if (item->kind != LOGGER_ITEM_TEXT && item->kind != LOGGER_ITEM_CATEGORIES)
            return false;
        size_t text_len = 0;
        if (!logger_text_length(body, &pos, &left, &text_len))
            return false;
        if (text_len > left) {
            qxlog_send(QXLOG_ERROR, "asn.1 length of string %d was to long max was %d\n",
                       static_cast<int>(text_len), static_cast<int>(left));
            return false;
        }
        const unsigned char *value = body + pos;
        // The text ends at its zero byte, and never later than its length.
        const void *nul = memchr(value, 0, text_len);
        size_t size = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - value) : text_len;
        char **field = logger_text_field(entry, item->tag);
        if (item->kind == LOGGER_ITEM_CATEGORIES && text_len > 0 && value[0] == LOGGER_CATSTR_PREFIX) {
            const void *end = memchr(value + 1, 0, text_len - 1);
            size_t rest = end != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(end) - value - 1)
                                         : text_len - 1;
            texts.set(field, value + 1, rest);
        } else if (item->kind == LOGGER_ITEM_CATEGORIES) {
            texts.set_categories(field, value, size);
        } else if (size == 0) {
            texts.set(field, reinterpret_cast<const unsigned char *>("-"), 1);
        } else {
            texts.set(field, value, size);
        }
        if (item->tag == 'v')
            *saw_all = true;
        *at = pos + text_len;
        return true;
    }
    size_t size = logger_number_size(type);
    if (size == 0) {
        qxlog_send(QXLOG_ERROR, "unknown parsing of target %d\n", static_cast<unsigned char>(type));
        return false;
    }
    if (size > left || item->kind == LOGGER_ITEM_TEXT || item->kind == LOGGER_ITEM_CATEGORIES || size > item->width)
        return false;
    if (item->kind == LOGGER_ITEM_ADDRESS) {
        qx_ipaddr *ip = logger_address_field(entry, item->tag);
        ip->family = type == LOGGER_TYPE_U32 ? AF_INET : AF_INET6;
        memset(&ip->addr, 0, sizeof ip->addr);
        memcpy(&ip->addr, body + pos, size);
    } else {
        logger_set_number(entry, item->tag, logger_read_le(body + pos, size));
    }
    *at = pos + size;
    return true;
}

void logger_address_to_network(qx_ipaddr *ip);

// Texts written straight into the entry's own block, behind the entry.
struct logger_block_texts {
    char *base;
    size_t room;
    size_t used = 0;

    // Room for `size` more bytes, or none: the caller then takes the general path.
    char *take(size_t size)
    {
        if (size > room - used)
            return nullptr;
        char *at = base + used;
        used += size;
        return at;
    }
};

// The decimal category text of category bytes into `out` (room for LOGGER_PROTOCOL_CATSTR_SIZE
// bytes or 4 per byte and one), as logger_decode_texts::set_categories writes it: the bytes used.
size_t logger_write_categories(char *out, const unsigned char *cats, size_t count_of)
{
    size_t used = 0;
    for (size_t i = 0; i < count_of; i++) {
        unsigned value = cats[i];
        size_t len = value >= 100 ? 3 : value >= 10 ? 2 : 1;
        size_t need = len + (used == 0 ? 0 : 1);
        if (used + need >= LOGGER_PROTOCOL_CATSTR_SIZE)
            break;
        if (used != 0)
            out[used++] = ',';
        if (value >= 100)
            out[used++] = static_cast<char>('0' + value / 100);
        if (value >= 10)
            out[used++] = static_cast<char>('0' + value / 10 % 10);
        out[used++] = static_cast<char>('0' + value % 10);
    }
    out[used++] = '\0';
    return used;
}

// The offset of the first zero byte among the 16 bytes at `p`, or 16 when there is none.
size_t logger_first_zero_16(const unsigned char *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A byte's high bit is set in (v - 0x01...) & ~v for each zero byte; a borrow can mark bytes
    // above the first zero, never below it, so the lowest mark is the first zero.
    const uint64_t ones = 0x0101010101010101ull;
    const uint64_t highs = 0x8080808080808080ull;
    uint64_t low = 0;
    uint64_t high = 0;
    memcpy(&low, p, 8);
    memcpy(&high, p + 8, 8);
    const uint64_t in_low = (low - ones) & ~low & highs;
    if (in_low != 0)
        return static_cast<size_t>(__builtin_ctzll(in_low)) / 8;
    const uint64_t in_high = (high - ones) & ~high & highs;
    if (in_high != 0)
        return 8 + static_cast<size_t>(__builtin_ctzll(in_high)) / 8;
    return 16;
#else
    size_t n = 0;
    while (n < 16 && p[n] != 0)
        n++;
    return n;
#endif
}

enum logger_fast_result { LOGGER_FAST_DONE, LOGGER_FAST_GENERAL };

// A version-2 body decoded in one pass into a pool block, each text copied once from the frame
// into the block. Anything out of the ordinary (a damaged item, texts that outgrow the block, no
// memory) gives up without a word and leaves the body to the general decoder, which then says
// what it says; so both accept, refuse and produce the same.
logger_fast_result logger_decode_v2_block(const unsigned char *body, size_t length, logger_entry **record)
{
    size_t block = 0;
    auto *entry = static_cast<logger_entry *>(logger_entry_pool_take(LOGGER_ENTRY_POOL_BLOCK, &block));
    if (entry == nullptr)
        return LOGGER_FAST_GENERAL;
    {
        // The inlined string store the compiler makes of a fixed-size clear is slow at this
        // size; the library's clear is not. The size is hidden from the compiler to keep the call.
        size_t clear = sizeof *entry;
        __asm__("" : "+r"(clear));
        memset(static_cast<void *>(entry), 0, clear);
    }
    entry->block_size = block;
    logger_block_texts texts{reinterpret_cast<char *>(entry + 1), block - sizeof(logger_entry)};
    size_t catstr_size = 0;  // with its zero byte
    bool saw_all = false;
    int protected_bits = 0;  // kept here, not in the entry, while the items are read
    size_t at = 1;
    while (at < length) {
        if (length - at < 3)
            goto general;
        const logger_item *item = logger_item_of(body[at]);
        if (item == nullptr)
            goto general;
        protected_bits |= item->bit;
        const char type = static_cast<char>(body[at + 1]);
        at += 2;
        size_t left = length - at;
        if (type == LOGGER_TYPE_TEXT) {
            if (item->kind != LOGGER_ITEM_TEXT && item->kind != LOGGER_ITEM_CATEGORIES)
                goto general;
            size_t text_len = 0;
            if (!logger_text_length(body, &at, &left, &text_len))
                goto general;
            if (text_len > left)
                goto general;
            const unsigned char *value = body + at;
            char *out = nullptr;
            size_t size = 0;  // the text's bytes in the block, with its zero byte
            if (item->kind == LOGGER_ITEM_CATEGORIES && text_len > 0 && value[0] == LOGGER_CATSTR_PREFIX) {
                const void *end = memchr(value + 1, 0, text_len - 1);
                size_t rest = end != nullptr
                                  ? static_cast<size_t>(static_cast<const unsigned char *>(end) - value - 1)
                                  : text_len - 1;
                if ((out = texts.take(rest + 1)) == nullptr)
                    goto general;
                memcpy(out, value + 1, rest);
                out[rest] = '\0';
                size = rest + 1;
            } else if (item->kind == LOGGER_ITEM_TEXT && text_len <= 16 &&
                       static_cast<size_t>(body + length - value) >= 16 && texts.room - texts.used > 16) {
                // Most texts are a few bytes: sixteen are copied at once and the text's end found
                // in them by word, neither a loop per byte nor a call. Bytes past the text land
                // in the block's free room, which the next text overwrites.
                out = texts.base + texts.used;
                memcpy(out, value, 16);
                size_t n = logger_first_zero_16(value);
                if (n > text_len)
                    n = text_len;
                if (n == 0) {
                    out[0] = '-';
                    n = 1;
                }
                out[n] = '\0';
                size = n + 1;
                texts.used += size;
            } else {
                // Most texts are a few bytes: a plain scan beats the call.
                size_t n = 0;
                if (text_len <= 16) {
                    while (n < text_len && value[n] != 0)
                        n++;
                } else {
                    const void *nul = memchr(value, 0, text_len);
                    n = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - value)
                                       : text_len;
                }
                if (item->kind == LOGGER_ITEM_CATEGORIES) {
                    // Up to three digits and a comma a byte, never more than the category room.
                    const size_t most =
                        n * 4 + 1 < LOGGER_PROTOCOL_CATSTR_SIZE ? n * 4 + 1 : LOGGER_PROTOCOL_CATSTR_SIZE;
                    if ((out = texts.take(most)) == nullptr)
                        goto general;
                    size = logger_write_categories(out, value, n);
                    texts.used -= most - size;
                } else if (n == 0) {
                    if ((out = texts.take(2)) == nullptr)
                        goto general;
                    out[0] = '-';
                    out[1] = '\0';
                    size = 2;
                } else {
                    if ((out = texts.take(n + 1)) == nullptr)
                        goto general;
                    memcpy(out, value, n);
                    out[n] = '\0';
                    size = n + 1;
                }
            }
            const size_t offset = logger_text_offset_table.by_tag[static_cast<unsigned char>(item->tag)];
            char **field = reinterpret_cast<char **>(reinterpret_cast<char *>(entry) + offset);
            *field = out;
            if (field == &entry->catstr)
                catstr_size = size;
            if (item->tag == 'v')
                saw_all = true;
            at += text_len;
            continue;
        }
        const size_t size = logger_number_size(type);
        if (size == 0 || size > left || item->kind == LOGGER_ITEM_TEXT || item->kind == LOGGER_ITEM_CATEGORIES ||
            size > item->width)
            goto general;
        if (item->kind == LOGGER_ITEM_ADDRESS) {
            qx_ipaddr *ip = logger_address_field(entry, item->tag);
            ip->family = type == LOGGER_TYPE_U32 ? AF_INET : AF_INET6;
            memset(&ip->addr, 0, sizeof ip->addr);  // a second item for the address replaces it whole
            memcpy(&ip->addr, body + at, size);
        } else {
            logger_set_number(entry, item->tag, logger_read_le(body + at, size));
        }
        at += size;
    }
    if (!saw_all && entry->catstr != nullptr) {
        char *copy = texts.take(catstr_size);
        if (copy == nullptr)
            goto general;
        memcpy(copy, entry->catstr, catstr_size);
        entry->all_catstr = copy;
    }
    entry->protected_fields = protected_bits;
    logger_address_to_network(&entry->ip);
    logger_address_to_network(&entry->peer_address);
    logger_address_to_network(&entry->dstip);
    *record = entry;
    return LOGGER_FAST_DONE;
general:
    // Its texts lie in its own block and it holds no category set: the block goes back whole.
    entry->next = nullptr;
    logger_entry_pool_release(entry);
    return LOGGER_FAST_GENERAL;
}

// An IPv4 address decoded as a little-endian number back into network byte order.
void logger_address_to_network(qx_ipaddr *ip)
{
    if (ip->family != AF_INET)
        return;
    uint32_t number = static_cast<uint32_t>(logger_read_le(reinterpret_cast<const unsigned char *>(&ip->addr), 4));
    ip->addr.ip = htonl(number);
}

// The version-2 record of `rec` through `w`, its item count and length patched in.
template <class Sink>
void logger_encode_v2_record(logger_writer<Sink> &w, logger_entry *rec, int ignore, int unlimitedcats)
{
    ignore &= ~rec->protected_fields;
    if (rec->tag != nullptr)
        ignore &= ~LOGGER_ENTRY_LOGFILE_TAG;
    w.le(0, 4);
    w.u8(2);
    w.u8(0);  // item count, set below
    auto want = [&](int bit) { return (ignore & bit) == 0; };
    if (want(LOGGER_ENTRY_TIME))
        w.number('G', LOGGER_TYPE_U32, static_cast<uint32_t>(rec->time));
    if (want(LOGGER_ENTRY_IP))
        w.address('B', rec->ip);
    if (want(LOGGER_ENTRY_USER))
        w.text('C', rec->user);
    if (want(LOGGER_ENTRY_GROUP))
        w.text('D', rec->group);
    if (want(LOGGER_ENTRY_CATS)) {
        if (unlimitedcats) {
            w.text('t', rec->catstr);
        } else {
            unsigned char cats[POLICY_MAX_SIZE];
            int count = logger_protocol_category_bytes(rec->catstr, cats);
            w.text('E', reinterpret_cast<const char *>(cats), static_cast<size_t>(count));
        }
    }
    if (want(LOGGER_ENTRY_STATUS))
        w.number('F', LOGGER_TYPE_U8, static_cast<uint32_t>(rec->status));
    if (want(LOGGER_ENTRY_URL))
        w.text('A', rec->url);
    if (want(LOGGER_ENTRY_PEER_IP))
        w.address('r', rec->peer_address);
    if (want(LOGGER_ENTRY_LOGGER_ID))
        w.text('s', rec->logger_identifier);
    if (want(LOGGER_ENTRY_DST_IP))
        w.address('o', rec->dstip);
    if (want(LOGGER_ENTRY_ALL_CATS))
        w.text('v', rec->all_catstr);
    if (want(LOGGER_ENTRY_HTTP_METHOD))
        w.number('w', LOGGER_TYPE_U8, static_cast<uint32_t>(rec->http_method));
    if (want(LOGGER_ENTRY_HTTP_AGENT))
        w.text('x', rec->user_agent);
    if (want(LOGGER_ENTRY_HTTP_REF))
        w.text('y', rec->referrer);
    if (want(LOGGER_ENTRY_POLICY))
        w.text('z', rec->policy);
    if (want(LOGGER_ENTRY_LOGFILE_TAG))
        w.text('{', rec->tag);
    if (want(LOGGER_ENTRY_EVENT_TYPE))
        w.number('I', LOGGER_TYPE_U8, static_cast<uint32_t>(rec->type));
    if (want(LOGGER_ENTRY_EVENT_DATA))
        w.text('J', rec->data);
    if (want(LOGGER_ENTRY_MODULE))
        w.text('M', rec->module);
    if (want(LOGGER_ENTRY_WORKSTATION))
        w.text('N', rec->workstation);
    if (want(LOGGER_ENTRY_SCREENSHOT))
        w.text('O', rec->screenshot);
    w.patch(LOGGER_PROTOCOL_HEADER_SIZE, static_cast<unsigned>(w.items));
    w.put_le32(0, static_cast<uint32_t>(w.size()));
}

}  // namespace

int logger_protocol_category_bytes(const char *catstr, unsigned char *out)
{
    bool seen[MAX_OLD_BINARY_CAT + 1] = {};
    bool any = false;
    const char *p = catstr != nullptr ? catstr : "";
    for (;;) {
        if (*p >= '0' && *p <= '9') {
            unsigned long value = 0;
            while (*p >= '0' && *p <= '9') {
                if (value <= MAX_OLD_BINARY_CAT)
                    value = value * 10 + static_cast<unsigned long>(*p - '0');
                p++;
            }
            // 0 would end the text it travels in, so it has no byte; nor does it count as a
            // category that "-" stands for, which the receiver reads as category 45.
            if (value != 0)
                any = true;
            if (value >= 1 && value <= MAX_OLD_BINARY_CAT)
                seen[value] = true;
        }
        if (*p != ',')
            break;
        p++;
    }
    int count = 0;
    for (int number = 1; number <= MAX_OLD_BINARY_CAT; number++) {
        if (seen[number])
            out[count++] = static_cast<unsigned char>(number);
    }
    if (count == 0 && any)
        out[count++] = '-';
    out[count] = 0;
    return count;
}

int logger_protocol_encode_v1(logger_buffer *out, logger_entry *rec)
{
    unsigned char cats[POLICY_MAX_SIZE];
    int cat_count = logger_protocol_category_bytes(rec->catstr, cats);
    // Decoded entries may lack the texts that local entries always have.
    const char *user = rec->user != nullptr ? rec->user : "-";
    const char *group = rec->group != nullptr ? rec->group : "-";
    const char *url = rec->url != nullptr ? rec->url : "-";
    logger_writer<logger_string_sink> w;
    w.le(0, 4);
    w.u8(1);
    w.le(rec->ip.family == AF_INET ? ntohl(rec->ip.addr.ip) : 0xFFFFFFFFu, 4);
    w.raw(user, strlen(user) + 1);
    w.raw(group, strlen(group) + 1);
    w.raw(cats, static_cast<size_t>(cat_count) + 1);
    w.u8(static_cast<unsigned>(rec->status));
    w.raw(url, strlen(url) + 1);
    w.put_le32(0, static_cast<uint32_t>(w.bytes.size()));
    out->buffer = nullptr;
    if (!logger_writer_finish(w.bytes, out))
        return 0;
    return out->length;
}

int logger_protocol_encode_v2(logger_buffer *out, logger_entry *rec, int ignore, int unlimitedcats)
{
    logger_writer<logger_string_sink> w;
    logger_encode_v2_record(w, rec, ignore, unlimitedcats);
    out->buffer = nullptr;
    if (!logger_writer_finish(w.bytes, out))
        return -1;
    return out->length;
}

int64_t logger_protocol_encode_v2_into(unsigned char *buffer, size_t room, logger_entry *rec, int ignore,
                                       int unlimitedcats)
{
    logger_writer<logger_span_sink> w;
    w.out = buffer;
    w.room = buffer != nullptr ? room : 0;
    logger_encode_v2_record(w, rec, ignore, unlimitedcats);
    if (w.size() > static_cast<size_t>(INT32_MAX))
        return -1;
    return static_cast<int64_t>(w.size());
}

int logger_protocol_decode_v1(logger_buffer *body, logger_entry **record)
{
    *record = nullptr;
    if (body == nullptr || body->buffer == nullptr || body->length < 4)
        return -1;
    const unsigned char *bytes = body->buffer;
    size_t length = static_cast<size_t>(body->length);
    size_t pos = 4;
    size_t lens[4];
    const unsigned char *texts[4];
    for (int i = 0; i < 4; i++) {
        // The status byte sits between the categories and the URL.
        if (i == 3)
            pos++;
        if (pos >= length)
            return -1;
        const void *nul = memchr(bytes + pos, 0, length - pos);
        if (nul == nullptr)
            return -1;
        texts[i] = bytes + pos;
        lens[i] = static_cast<size_t>(static_cast<const unsigned char *>(nul) - texts[i]);
        pos += lens[i] + 1;
    }
    if (length != 9 + lens[0] + lens[1] + lens[2] + lens[3])
        return -1;
    logger_entry shape{};
    shape.ip.family = AF_INET;
    shape.ip.addr.ip = htonl(static_cast<uint32_t>(logger_read_le(bytes, 4)));
    shape.status = texts[2][lens[2] + 1];
    shape.protected_fields = LOGGER_ENTRY_IP | LOGGER_ENTRY_USER | LOGGER_ENTRY_GROUP | LOGGER_ENTRY_CATS |
                             LOGGER_ENTRY_STATUS | LOGGER_ENTRY_URL;
    logger_entry *entry = nullptr;
    try {
        logger_decode_texts out(logger_scratch.bytes);
        out.set(&shape.user, texts[0], lens[0]);
        out.set(&shape.group, texts[1], lens[1]);
        out.set_categories(&shape.catstr, texts[2], lens[2]);
        out.copy(&shape.all_catstr, out.placed[out.count - 1].second);
        out.set(&shape.url, texts[3], lens[3]);
        entry = out.finish(&shape);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
    logger_scratch.trim();
    if (entry == nullptr)
        return -1;
    *record = entry;
    return 1;
}

int logger_protocol_decode_v2(logger_buffer *body, logger_entry **record)
{
    *record = nullptr;
    if (body == nullptr || body->buffer == nullptr || body->length < 1) {
        qxlog_send(QXLOG_ERROR, "%s: parsing error very bad\n", LOGGER_DECODE_V2);
        return -1;
    }
    size_t length = static_cast<size_t>(body->length);
    // Bodies that may well outgrow a pool block go the general way at once.
    if (length < LOGGER_ENTRY_POOL_BLOCK - sizeof(logger_entry) &&
        logger_decode_v2_block(body->buffer, length, record) == LOGGER_FAST_DONE)
        return 0;
    logger_entry shape{};
    size_t at = 1;
    bool saw_all = false;
    bool ok = true;
    logger_entry *entry = nullptr;
    try {
        logger_decode_texts out(logger_scratch.bytes);
        while (ok && at < length)
            ok = logger_decode_item(body->buffer, length, &at, &shape, out, &saw_all);
        if (ok) {
            logger_address_to_network(&shape.ip);
            logger_address_to_network(&shape.peer_address);
            logger_address_to_network(&shape.dstip);
            for (int i = 0; !saw_all && i < out.count; i++) {
                if (out.placed[i].first == &shape.catstr) {
                    out.copy(&shape.all_catstr, out.placed[i].second);
                    break;
                }
            }
            entry = out.finish(&shape);
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
    logger_scratch.trim();
    if (!ok)
        qxlog_send(QXLOG_ERROR, "%s: parsing error very bad\n", LOGGER_DECODE_V2);
    if (entry == nullptr)
        return -1;
    *record = entry;
    return 0;
}
