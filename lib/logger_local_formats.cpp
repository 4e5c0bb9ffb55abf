// The local request-log format writers: fixed binary, text and extended binary. Each record is
// assembled whole in the file's buffer, so a record is never split by a failed write, and a
// record larger than the buffer is refused before anything is buffered. Text values from outside
// cannot forge lines: control bytes are written as "%XX".
#include "logger_local_formats.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "config.h"
#include "qxlog.h"
#include "reqfileutils.h"

#define ENTRY_MEMBER(m) offsetof(logger_entry, m)

const logger_field_row logger_field_desc[LOGGER_FIELD_DESC_COUNT] = {
    {FIELD_DATE, 0x43, "DATE", ENTRY_MEMBER(time)},
    {FIELD_USER, 0x16, "USER", ENTRY_MEMBER(user)},
    {FIELD_GROUP, 0x16, "GROUP", ENTRY_MEMBER(group)},
    {FIELD_CATS, 0x16, "CATS", ENTRY_MEMBER(catstr)},
    {FIELD_ALL_CATS, 0x16, "AllCats", ENTRY_MEMBER(all_catstr)},
    {FIELD_DENIED_FLAG, 0x71, "DENIEDFLAG", ENTRY_MEMBER(status)},
    {FIELD_URI, 0x16, "URI", ENTRY_MEMBER(url)},
    {FIELD_IP, 0x57, "IP", ENTRY_MEMBER(ip)},
    {FIELD_DST_IP, 0x57, "DstIP", ENTRY_MEMBER(dstip)},
    {FIELD_PEER_IP, 0x57, "InterceptorIP", ENTRY_MEMBER(peer_address)},
    {FIELD_LOGGER_ID, 0x16, "ServerID", ENTRY_MEMBER(logger_identifier)},
    {FIELD_HTTP_METHOD, 0x01, "httpMethod", ENTRY_MEMBER(http_method)},
    {FIELD_HTTP_AGENT, 0x16, "UserAgent", ENTRY_MEMBER(user_agent)},
    {FIELD_HTTP_REF, 0x16, "Referrer", ENTRY_MEMBER(referrer)},
    {FIELD_POLICY, 0x16, "Policy", ENTRY_MEMBER(policy)},
    {FIELD_TYPE, 0x03, "Type", ENTRY_MEMBER(type)},
    {FIELD_DATA, 0x16, "Data", ENTRY_MEMBER(data)},
    {FIELD_MODULE, 0x16, "Module", ENTRY_MEMBER(module)},
    {FIELD_WORKSTATION, 0x16, "Workstation", ENTRY_MEMBER(workstation)},
    {FIELD_SCREENSHOT, 0x16, "Screenshot", ENTRY_MEMBER(screenshot)},
};

const RequestLogger LogWritersNG[3] = {
    {REQFILEUTILS_REQUEST_TYPE_BINARY, REQFILEUTILS_BINARY_PREFIX, nullptr, nullptr, nullptr,
     logger_local_bin_process, nullptr, nullptr},
    {REQFILEUTILS_REQUEST_TYPE_TEXT, REQFILEUTILS_TEXT_PREFIX, nullptr, logger_local_text_init,
     logger_local_text_free, logger_local_text_process, logger_local_text_free_logfile,
     logger_local_text_validate_headers},
    {REQFILEUTILS_REQUEST_TYPE_BINARY_EXT, REQFILEUTILS_BINARY_EXT_PREFIX, nullptr, logger_local_extbin_init,
     logger_local_extbin_free, logger_local_extbin_process, logger_local_extbin_free_logfile,
     logger_local_extbin_validate_headers},
};

static const char default_text_logger_fields[] = "url ip user group denied cats";
static const unsigned char default_logger_fields[] = {FIELD_DATE,     FIELD_USER,        FIELD_GROUP,
                                                      FIELD_CATS,     FIELD_ALL_CATS,    FIELD_DENIED_FLAG,
                                                      FIELD_URI,      FIELD_IP,          FIELD_DST_IP};

namespace {

// The writers look a field up for every value of every record.
struct logger_field_index {
    const logger_field_row *by_code[256] = {};
    logger_field_index()
    {
        for (const logger_field_row &row : logger_field_desc)
            if (by_code[row.code] == nullptr)
                by_code[row.code] = &row;
    }
};

}  // namespace

const logger_field_row *logger_field_desc_find(int code)
{
    static const logger_field_index index;
    return code >= 0 && code < 256 ? index.by_code[code] : nullptr;
}

data_type get_header_type(int tag, int *)
{
    switch (tag) {
    case CODE_TAG:
    case TYPE_TAG:
        return DATA_TYPE_I8;
    case NAME_TAG:
    case STRVALUE_TAG:
        return DATA_TYPE_PTR;
    case INTVALUE_TAG:
        return DATA_TYPE_I32;
    case LNGVALUE_TAG:
        return DATA_TYPE_I64;
    default:
        return DATA_TYPE_COMP;
    }
}

namespace {

// What a field takes from the entry.
enum class member_kind { time, text, address, number };

member_kind kind_of(unsigned char table_ptype)
{
    switch (PrintType(table_ptype)) {
    case PTYPE_DATE:
        return member_kind::time;
    case PTYPE_STRING:
        return member_kind::text;
    case PTYPE_IP:
        return member_kind::address;
    default:
        return member_kind::number;
    }
}

const char *entry_text(const logger_entry *entry, size_t offset)
{
    return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(entry) + offset);
}

int entry_int(const logger_entry *entry, size_t offset)
{
    return *reinterpret_cast<const int *>(reinterpret_cast<const char *>(entry) + offset);
}

// An address without family becomes, in the entry itself, IPv4 255.255.255.255.
qx_ipaddr *entry_address(logger_entry *entry, size_t offset)
{
    qx_ipaddr *ip = reinterpret_cast<qx_ipaddr *>(reinterpret_cast<char *>(entry) + offset);
    if (ip->family == 0) {
        ip->family = AF_INET;
        ip->addr.ip = 0xFFFFFFFFu;
    }
    return ip;
}

uint32_t host_order_v4(const qx_ipaddr *ip)
{
    return ip->family == AF_INET ? ntohl(ip->addr.ip) : 0xFFFFFFFFu;
}

// The value's low octets, little-endian; returns the place behind them.
unsigned char *put_le_octets(unsigned char *out, uint64_t value, int octets)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (octets == 4) {
        const uint32_t low = static_cast<uint32_t>(value);
        memcpy(out, &low, 4);
        return out + 4;
    }
#endif
    for (int i = 0; i < octets; i++)
        *out++ = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    return out;
}

void put_le(std::string &out, uint64_t value, int octets)
{
    unsigned char bytes[8];
    put_le_octets(bytes, value, octets);
    out.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(octets));
}

// Room for a whole record of `size` bytes in the buffer behind the buffered bytes, writing the
// buffer out first when it does not fit; null with the result in `rc` when there is none. The
// record is written there and then taken by append_commit.
char *append_room(LogFilePtr file, size_t size, int *rc)
{
    *rc = LOGGER_LOCAL_PROCESS_FAILED;
    if (size > LOG_WRITE_BUFFER) {
        *rc = LOGGER_LOCAL_RECORD_TOO_LARGE;
        return nullptr;
    }
    if (file->fd < 0 || file->buffer == nullptr || file->full)
        return nullptr;
    // Room in both buffers first: a failed write cuts the file back, which moves the offset this
    // record gets. A failed write costs the buffered entries; the file takes this one unless it
    // could not be cut back.
    if (file->bytes + size > LOG_WRITE_BUFFER)
        logger_local_ng_file_flush(file);
    if (file->index != nullptr && file->index->bytes + LOGGER_LOCAL_NG_INDEX_RECORD_SIZE > LOG_WRITE_BUFFER)
        logger_local_ng_file_flush(file->index);
    if (file->full)
        return nullptr;
    return file->buffer + file->bytes;
}

// Takes the record written at append_room's place, and its offset into the index.
int append_commit(LogFilePtr file, size_t size)
{
    int64_t offset = file->filesize + file->bytes;
    file->bytes += static_cast<int>(size);
    if (logger_local_ng_index_write(file->index, offset) != 0) {
        file->bytes -= static_cast<int>(size);
        return LOGGER_LOCAL_PROCESS_FAILED;
    }
    return static_cast<int>(size);
}

// Puts a whole record into the buffer behind the buffered bytes, and its offset into the index.
int append_record(LogFilePtr file, const std::string &record)
{
    int rc;
    char *room = append_room(file, record.size(), &rc);
    if (room == nullptr)
        return rc;
    memcpy(room, record.data(), record.size());
    return append_commit(file, record.size());
}

// The first n bytes of the file (by its open descriptor, else by name); false when shorter.
bool read_file_prefix(LogFilePtr file, size_t n, std::string *out)
{
    int fd = file->fd;
    bool own = false;
    if (fd < 0) {
        fd = open(file->filename, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        own = true;
    }
    out->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, &(*out)[done], n - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (own)
        close(fd);
    return done == n;
}

off_t file_size_on_disk(LogFilePtr file)
{
    if (file->fd >= 0) {
        off_t end = lseek(file->fd, 0, SEEK_END);
        return end;
    }
    return filesize(file->filename);
}

// After a header write: a failed one leaves the file empty again, so the next record tries it
// again; a written one counts as bytes on disk.
int header_written(LogFilePtr file, bool ok)
{
    if (!ok && ftruncate(file->fd, 0) == 0)
        file->filesize = 0;
    else {
        off_t end = lseek(file->fd, 0, SEEK_END);
        file->filesize = end > 0 ? end : 0;
    }
    if (!ok)
        return -1;
    logger_disk_stats.qxdLoggerDiskBytes.fetch_add(static_cast<uint64_t>(file->filesize), std::memory_order_relaxed);
    return 0;
}

int write_all(int fd, const char *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

// ---- fixed binary ----

int logger_local_bin_process(void *, LogFilePtr file, logger_entry *entry)
{
    auto text = [](const char *value) { return value != nullptr ? value : "-"; };
    std::string record;
    put_le(record, static_cast<uint32_t>(entry->time), 4);
    put_le(record, host_order_v4(entry_address(entry, ENTRY_MEMBER(ip))), 4);
    record.append(text(entry->user)).push_back('\0');
    record.append(text(entry->group)).push_back('\0');
    record.push_back(static_cast<char>(0xFF));
    record.append(text(entry->catstr)).push_back('\0');
    record.push_back(static_cast<char>(entry->status & 0xFF));
    record.append(text(entry->url)).push_back('\0');
    return append_record(file, record);
}

// ---- text ----

void *logger_local_text_init(configuration *config)
{
    char *line = nullptr;
    char *codes = nullptr;
    int count;
    if (config != nullptr && config_parse_line(config, "logger_fields", &line) == 0) {
        count = logger_parse_fields(line, &codes);
        free(line);
    } else {
        std::string fields(default_text_logger_fields);
        count = logger_parse_fields(fields.data(), &codes);
    }
    auto *state = static_cast<logger_local_text_config *>(calloc(1, sizeof(logger_local_text_config)));
    if (count <= 0 || state == nullptr) {
        if (state == nullptr && count > 0)
            qxlog_send(QXLOG_ERROR, "logger_local_text_init: error in malloc\n");
        else
            qxlog_send(QXLOG_ERROR, "logger_local_text_init: error parsing settings\n");
        free(codes);
        free(state);
        return nullptr;
    }
    state->field_list = static_cast<TxtLogFieldDesc *>(calloc(static_cast<size_t>(count) + 1, sizeof(TxtLogFieldDesc)));
    if (state->field_list == nullptr) {
        qxlog_send(QXLOG_ERROR, "logger_local_text_init: error in malloc\n");
        free(codes);
        free(state);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        const logger_field_row *row = logger_field_desc_find(static_cast<unsigned char>(codes[i]));
        if (row == nullptr)
            continue;
        TxtLogFieldDesc &desc = state->field_list[state->num++];
        desc.code = row->code;
        desc.ptype = row->ptype;
        desc.name = row->name;
        desc.field_offset = row->field_offset;
    }
    free(codes);
    return state;
}

void logger_local_text_free(void *state)
{
    auto *config = static_cast<logger_local_text_config *>(state);
    if (config == nullptr)
        return;
    free(config->field_list);
    free(config->header_lines);
    free(config);
}

const char *logger_local_text_header(logger_local_text_config *config)
{
    if (config->header_lines != nullptr)
        return config->header_lines;
    std::string header = std::to_string(CODES_HEADER_TIMESTAMP);
    char pair[16];
    for (int i = 0; i < config->num; i++) {
        snprintf(pair, sizeof pair, " %02hhx:%02hhx", config->field_list[i].code, config->field_list[i].ptype);
        header += pair;
    }
    header += "\n" + std::to_string(NAMES_HEADER_TIMESTAMP);
    for (int i = 0; i < config->num; i++)
        header += std::string(" ") + config->field_list[i].name;
    header += "\n";
    config->header_lines = strdup(header.c_str());
    if (config->header_lines == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    config->header_length = static_cast<int>(header.size());
    return config->header_lines;
}

void logger_text_put_escaped(std::string &line, const char *value)
{
    static const char digits[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            line.push_back('%');
            line.push_back(digits[*p >> 4]);
            line.push_back(digits[*p & 15]);
        } else {
            line.push_back(static_cast<char>(*p));
        }
    }
}

static void logger_text_print_entry(const logger_local_text_config *config, logger_entry *entry, std::string &line)
{
    char number[32];
    for (int i = 0; i < config->num; i++) {
        const TxtLogFieldDesc &desc = config->field_list[i];
        if (i > 0)
            line.push_back(' ');
        if (PrintType(desc.ptype) == PTYPE_STRING) {
            const char *value = entry_text(entry, desc.field_offset);
            if (value == nullptr)
                line.push_back('-');
            else
                logger_text_put_escaped(line, value);
            continue;
        }
        if (PrintType(desc.ptype) == PTYPE_IP) {
            char text[QXNET_IPV6_TEXT_SIZE];
            const qx_ipaddr *ip = entry_address(entry, desc.field_offset);
            line += qxnet_ntop(ip, text, sizeof text) != nullptr ? text : "-";
            continue;
        }
        unsigned long long value;
        if (kind_of(desc.ptype) == member_kind::time)
            value = static_cast<unsigned long long>(entry->time);
        else
            value = static_cast<unsigned long long>(static_cast<unsigned int>(entry_int(entry, desc.field_offset)));
        switch (StorageType(desc.ptype)) {
        case STORT_INT8:
            value &= 0xFF;
            break;
        case STORT_INT16:
            value &= 0xFFFF;
            break;
        case STORT_INT32:
            value &= 0xFFFFFFFFu;
            break;
        default:
            break;
        }
        snprintf(number, sizeof number, "%llu", value);
        line += number;
    }
    line.push_back('\n');
}

int logger_local_text_process(void *state, LogFilePtr file, logger_entry *entry)
{
    auto *config = static_cast<logger_local_text_config *>(state);
    if (config == nullptr || file->fd < 0 || file->full)
        return LOGGER_LOCAL_PROCESS_FAILED;
    const char *header = logger_local_text_header(config);
    if (header == nullptr)
        return LOGGER_LOCAL_PROCESS_FAILED;
    static thread_local std::string line;
    line.clear();
    logger_text_print_entry(config, entry, line);
    if (line.size() > LOG_WRITE_BUFFER)
        return LOGGER_LOCAL_RECORD_TOO_LARGE;
    if (file->filesize + file->bytes == 0) {
        if (header_written(file, write_all(file->fd, header, static_cast<size_t>(config->header_length)) == 0) != 0)
            return LOGGER_LOCAL_PROCESS_FAILED;
    }
    if (file->data == nullptr) {
        std::string head;
        if (!read_file_prefix(file, static_cast<size_t>(config->header_length), &head) || head != header)
            return LOGGER_LOCAL_PROCESS_FAILED;
        file->data = strdup(head.c_str());
        if (file->data == nullptr)
            return LOGGER_LOCAL_PROCESS_FAILED;
    }
    return append_record(file, line);
}

void logger_local_text_free_logfile(void *, LogFilePtr file)
{
    free(file->data);
    file->data = nullptr;
}

int logger_local_text_validate_headers(void *state, LogFilePtr file)
{
    auto *config = static_cast<logger_local_text_config *>(state);
    if (file_size_on_disk(file) == 0)
        return 0;
    const char *header = config != nullptr ? logger_local_text_header(config) : nullptr;
    std::string head;
    if (header == nullptr || !read_file_prefix(file, static_cast<size_t>(config->header_length), &head))
        return -1;
    return head == header ? 0 : -1;
}

// ---- extended binary ----

static unsigned char address_type(int ip_type)
{
    return ip_type == 1 ? 0x53 : ip_type == 2 ? 0x55 : 0x57;
}

static int init_fields(logger_local_extbin_config *config, const unsigned char *codes, int count)
{
    config->fields = static_cast<LogFieldDesc *>(calloc(static_cast<size_t>(count) + 1, sizeof(LogFieldDesc)));
    if (config->fields == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const logger_field_row *row = logger_field_desc_find(codes[i]);
        if (row == nullptr)
            continue;
        LogFieldDesc &desc = config->fields[config->num++];
        desc.code = row->code;
        desc.ptype = kind_of(row->ptype) == member_kind::address ? address_type(config->ip_type) : row->ptype;
        desc.name = row->name;
        desc.field_offset = row->field_offset;
    }
    if (config->num == 0) {
        qxlog_send(QXLOG_ERROR, "Extended binary logger error: no fields for logging configured\n");
        return -1;
    }
    return 0;
}

void *logger_local_extbin_init(configuration *config)
{
    auto *state = static_cast<logger_local_extbin_config *>(calloc(1, sizeof(logger_local_extbin_config)));
    std::string codes;
    bool ok = state != nullptr && config != nullptr && config_parse_int(config, "ip_type", &state->ip_type) == 0;
    char *line = nullptr;
    if (ok && config_parse_line(config, "logger_fields", &line) == 0) {
        char *parsed = nullptr;
        int count = logger_parse_fields(line, &parsed);
        free(line);
        if (count > 0)
            codes.assign(parsed, static_cast<size_t>(count));
        else
            ok = false;
        free(parsed);
    } else if (ok) {
        codes.assign(reinterpret_cast<const char *>(default_logger_fields), sizeof default_logger_fields);
        int flag = 0;
        if (config_parse_int(config, "log_peeraddress_enabled", &flag) == 0 && flag == 1)
            codes.push_back(static_cast<char>(FIELD_PEER_IP));
        flag = 0;
        if (config_parse_int(config, "log_identifier_enabled", &flag) == 0 && flag == 1)
            codes.push_back(static_cast<char>(FIELD_LOGGER_ID));
    }
    if (ok)
        ok = init_fields(state, reinterpret_cast<const unsigned char *>(codes.data()),
                         static_cast<int>(codes.size())) == 0;
    if (!ok) {
        qxlog_send(QXLOG_ERROR, "logger_local_extbin_init: error parsing settings\n");
        logger_local_extbin_free(state);
        return nullptr;
    }
    return state;
}

void logger_local_extbin_free(void *state)
{
    auto *config = static_cast<logger_local_extbin_config *>(state);
    if (config == nullptr)
        return;
    free(config->fields);
    asn1NodeFree(config->asn1Header);
    free(config);
}

ASNNodePtr makeHeader(const LogFieldDesc *fields, int num)
{
    ASNNodePtr root = asn1CreateNode(HEADER_TAG);
    ASNNodePtr list = asn1CreateNode(FIELDS_TAG);
    ASNNodePtr stats = asn1CreateNode(STAT_FIELDS_TAG);
    bool ok = root != nullptr && list != nullptr && stats != nullptr;
    for (int i = 0; ok && i < num; i++) {
        ASNNodePtr field = asn1CreateNode(FIELD_TAG);
        ASNNodePtr code = asn1CreateNodeByte(CODE_TAG, fields[i].code);
        ASNNodePtr name = asn1CreateNodeString(NAME_TAG, fields[i].name);
        ASNNodePtr type = asn1CreateNodeByte(TYPE_TAG, fields[i].ptype);
        ok = field != nullptr && code != nullptr && name != nullptr && type != nullptr &&
             asn1AttachToNode(code, field) && (code = nullptr, asn1AttachToNode(name, field)) &&
             (name = nullptr, asn1AttachToNode(type, field)) && (type = nullptr, asn1AttachToNode(field, list));
        if (!ok) {
            asn1NodeFree(code);
            asn1NodeFree(name);
            asn1NodeFree(type);
            asn1NodeFree(field);
        }
    }
    if (ok && asn1AttachToNode(list, root)) {
        list = nullptr;
        if (asn1AttachToNode(stats, root))
            return root;
    }
    asn1NodeFree(list);
    asn1NodeFree(stats);
    asn1NodeFree(root);
    return nullptr;
}

static void logfile_data_free(logfile_data *data)
{
    if (data == nullptr)
        return;
    free(data->fields);
    free(data->steps);
    asn1NodeFree(data->asn1Header);
    free(data);
}

// What a field's step writes.
enum : unsigned char {
    EXTBIN_TEXT,        // the text and its NUL, "-" for none
    EXTBIN_DASH,        // "-" and its NUL: a text slot for a value that is no text
    EXTBIN_ADDRESS4,    // an IPv4 address in host order, little-endian
    EXTBIN_ADDRESS16,   // 16 octets: IPv6, or IPv4 mapped
    EXTBIN_ADDRESS,     // the family and 16 or 4 octets
    EXTBIN_TIME,        // the entry's time, little-endian in `width` octets
    EXTBIN_NUMBER,      // the member as an unsigned int, little-endian in `width` octets
    EXTBIN_ZERO,        // `width` zero octets
};

// The step of a field: its kind comes from the table row, its storage from the file's header.
static logfile_step extbin_step_of(const LogFieldDesc &desc, const logger_field_row &row)
{
    logfile_step step{};
    step.field_offset = desc.field_offset;
    const member_kind kind = kind_of(row.ptype);
    const int storage = StorageType(desc.ptype);
    static const unsigned char widths[] = {1, 1, 2, 4, 8, 16};
    if (kind == member_kind::address) {
        // A tagged address is 5 or 17 octets, by the family: measured by the entry's.
        step.op = storage == STORT_INT32 ? EXTBIN_ADDRESS4 : storage == STORT_INT128 ? EXTBIN_ADDRESS16 : EXTBIN_ADDRESS;
        step.width = step.op == EXTBIN_ADDRESS4 ? 4 : 16;
    } else if (storage == STORT_STR) {
        step.op = kind == member_kind::text ? EXTBIN_TEXT : EXTBIN_DASH;
        step.width = 2;
    } else {
        step.op = kind == member_kind::time ? EXTBIN_TIME : kind == member_kind::number ? EXTBIN_NUMBER : EXTBIN_ZERO;
        step.width = storage <= STORT_INT128 ? widths[storage] : 1;
    }
    return step;
}

// Writes a field that is no text; returns the place behind it.
static char *extbin_put_fixed(char *at, const logfile_step &step, logger_entry *entry)
{
    auto *out = reinterpret_cast<unsigned char *>(at);
    uint64_t value = 0;
    switch (step.op) {
    case EXTBIN_DASH:
        *out++ = '-';
        *out++ = '\0';
        break;
    case EXTBIN_ADDRESS4:
        out = put_le_octets(out, host_order_v4(entry_address(entry, step.field_offset)), 4);
        break;
    case EXTBIN_ADDRESS16: {
        const qx_ipaddr *ip = entry_address(entry, step.field_offset);
        if (ip->family == AF_INET6) {
            memcpy(out, ip->addr.ip6, 16);
        } else {
            memset(out, 0, 10);
            out[10] = out[11] = 0xFF;
            memcpy(out + 12, &ip->addr.ip, 4);
        }
        out += 16;
        break;
    }
    case EXTBIN_ADDRESS: {
        const qx_ipaddr *ip = entry_address(entry, step.field_offset);
        if (ip->family == AF_INET6) {
            *out++ = AF_INET6;
            memcpy(out, ip->addr.ip6, 16);
            out += 16;
        } else {
            *out++ = AF_INET;
            out = put_le_octets(out, host_order_v4(ip), 4);
        }
        break;
    }
    default:
        if (step.op == EXTBIN_TIME)
            value = static_cast<uint64_t>(entry->time);
        else if (step.op == EXTBIN_NUMBER)
            value = static_cast<uint64_t>(static_cast<unsigned int>(entry_int(entry, step.field_offset)));
        out = put_le_octets(out, value, step.width > 8 ? 8 : step.width);
        if (step.width > 8) {
            memset(out, 0, step.width - 8u);
            out += step.width - 8u;
        }
        break;
    }
    return reinterpret_cast<char *>(out);
}

// The header of an existing file back into its field list.
static logfile_data *read_header(LogFilePtr file)
{
    int fd = open(file->filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    unsigned char version[4];
    ssize_t got = read(fd, version, sizeof version);
    if (got != 4 || (version[0] | version[1] << 8 | version[2] << 16 | version[3] << 24) != FORMAT_VERSION) {
        qxlog_send(QXLOG_ERROR, "Error reading log file header: %s\n", strerror(got < 0 ? errno : EINVAL));
        close(fd);
        return nullptr;
    }
    ASNNodePtr tree = nullptr;
    int rc = asn1ReadData(&tree, fd, get_header_type);
    off_t end = lseek(fd, 0, SEEK_END);
    close(fd);
    if (rc != SUCCESS)
        return nullptr;
    auto *data = static_cast<logfile_data *>(calloc(1, sizeof(logfile_data)));
    ASNNodePtr list = nullptr;
    if (data != nullptr && tree->type == HEADER_TAG)
        for (int i = 0; i < tree->chnum; i++)
            if (tree->children[i]->type == FIELDS_TAG)
                list = tree->children[i];
    bool ok = data != nullptr && list != nullptr && end == file->filesize + file->bytes;
    if (ok) {
        data->asn1Header = tree;
        tree = nullptr;
        data->fields = static_cast<LogFieldDesc *>(calloc(static_cast<size_t>(list->chnum) + 1, sizeof(LogFieldDesc)));
        data->steps = static_cast<logfile_step *>(calloc(static_cast<size_t>(list->chnum) + 1, sizeof(logfile_step)));
        ok = data->fields != nullptr && data->steps != nullptr;
    }
    for (int i = 0; ok && i < list->chnum; i++) {
        ASNNodePtr field = list->children[i];
        if (field->type != FIELD_TAG)
            continue;
        int code = -1;
        int type = -1;
        for (int j = 0; j < field->chnum; j++) {
            ASNNodePtr part = field->children[j];
            if (part->type == CODE_TAG && part->data_type == DATA_TYPE_I8)
                code = part->value.tbyte;
            else if (part->type == TYPE_TAG && part->data_type == DATA_TYPE_I8)
                type = part->value.tbyte;
        }
        const logger_field_row *row = logger_field_desc_find(code);
        if (row == nullptr || type < 0) {
            ok = false;
            break;
        }
        LogFieldDesc &desc = data->fields[data->numFields++];
        desc.code = row->code;
        desc.ptype = static_cast<unsigned char>(type);
        desc.name = row->name;
        desc.field_offset = row->field_offset;
        data->steps[data->numFields - 1] = extbin_step_of(desc, *row);
    }
    asn1NodeFree(tree);
    if (!ok) {
        logfile_data_free(data);
        return nullptr;
    }
    return data;
}

static int write_header(logger_local_extbin_config *config, LogFilePtr file)
{
    ASNNodePtr tree = makeHeader(config->fields, config->num);
    if (tree == nullptr)
        return -1;
    const char version[4] = {FORMAT_VERSION, 0, 0, 0};
    int rc = write_all(file->fd, version, sizeof version) == 0 ? asn1SaveData(tree, file->fd) : -1;
    asn1NodeFree(tree);
    return header_written(file, rc == SUCCESS);
}

// Writes the record of the entry at `out`, up to `end`; its size, or SIZE_MAX when it does not
// fit there. Without a place (`out` null) it only measures.
static size_t extbin_write(char *out, const char *end, const logfile_data *data, logger_entry *entry)
{
    char *const start = out;
    size_t size = 0;
    for (int i = 0; i < data->numFields; i++) {
        const logfile_step &step = data->steps[i];
        size_t width = step.width;
        const char *text = nullptr;
        if (step.op == EXTBIN_TEXT) {
            text = entry_text(entry, step.field_offset);
            if (text == nullptr)
                text = "-";
            // Most values ("-", category numbers) are a few characters: those are copied here
            // with their NUL while the buffer has room for them, without the library's calls.
            constexpr size_t kShort = 5;
            if (start != nullptr && static_cast<size_t>(end - out) >= kShort) {
                size_t n = 0;
                while (n < kShort && text[n] != '\0')
                    n++;
                if (n < kShort) {
                    for (size_t i = 0; i <= n; i++)
                        out[i] = text[i];
                    out += n + 1;
                    size += n + 1;
                    continue;
                }
            }
            width = strlen(text) + 1;
        } else if (step.op == EXTBIN_ADDRESS) {
            width = entry_address(entry, step.field_offset)->family == AF_INET6 ? 17 : 5;
        }
        size += width;
        if (start == nullptr)
            continue;
        if (width > static_cast<size_t>(end - out))
            return SIZE_MAX;
        if (text != nullptr)
            memcpy(out, text, width);
        else
            extbin_put_fixed(out, step, entry);
        out += width;
    }
    return size;
}

int logger_local_extbin_process(void *state, LogFilePtr file, logger_entry *entry)
{
    auto *config = static_cast<logger_local_extbin_config *>(state);
    if (config == nullptr || file->fd < 0 || file->full)
        return LOGGER_LOCAL_PROCESS_FAILED;
    if (file->filesize + file->bytes == 0 && write_header(config, file) != 0)
        return LOGGER_LOCAL_PROCESS_FAILED;
    if (file->data == nullptr) {
        file->data = read_header(file);
        if (file->data == nullptr)
            return LOGGER_LOCAL_PROCESS_FAILED;
    }
    const auto *data = static_cast<const logfile_data *>(file->data);
    // The record is written in place behind the buffered bytes; only one that does not fit in
    // the buffer's rest is measured first, so the buffer can be written out to make room.
    if (file->buffer == nullptr)
        return LOGGER_LOCAL_PROCESS_FAILED;
    char *at = file->buffer + file->bytes;
    size_t size = extbin_write(at, file->buffer + LOG_WRITE_BUFFER, data, entry);
    if (size == SIZE_MAX) {
        int rc;
        size = extbin_write(nullptr, nullptr, data, entry);
        at = append_room(file, size, &rc);
        if (at == nullptr)
            return rc;
        extbin_write(at, file->buffer + LOG_WRITE_BUFFER, data, entry);
    } else {
        int rc;
        if (append_room(file, size, &rc) == nullptr)
            return rc;
    }
    return append_commit(file, size);
}

void logger_local_extbin_free_logfile(void *, LogFilePtr file)
{
    logfile_data_free(static_cast<logfile_data *>(file->data));
    file->data = nullptr;
}

int logger_local_extbin_validate_headers(void *state, LogFilePtr file)
{
    auto *config = static_cast<logger_local_extbin_config *>(state);
    off_t size = file_size_on_disk(file);
    if (size == 0)
        return 0;
    if (config == nullptr)
        return -1;
    if (config->asn1Header == nullptr)
        config->asn1Header = makeHeader(config->fields, config->num);
    logfile_data *data = static_cast<logfile_data *>(file->data);
    bool own = data == nullptr;
    if (own) {
        // read_header checks the size the writer holds; a closed file holds its size on disk.
        int64_t saved_size = file->filesize;
        int saved_bytes = file->bytes;
        if (file->fd < 0) {
            file->filesize = size;
            file->bytes = 0;
        }
        data = read_header(file);
        file->filesize = saved_size;
        file->bytes = saved_bytes;
    }
    if (data == nullptr)
        return -1;
    int rc = config->asn1Header != nullptr && asn1NodeCmp(config->asn1Header, data->asn1Header) == 0 ? 0 : -1;
    if (own)
        logfile_data_free(data);
    return rc;
}
