// Readers of the three local request-log formats behind one method table, and the testers that
// pick a reader for a file. Files are outside bytes: every parse is bounded by the valid bytes
// of the buffer, header lists are checked before use, and a record may grow the buffer only up
// to INPUT_RECORD_MAXSIZE.
#include "logfilereader.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxlog.h"
#include "qxnet.h"
#include "reqfileutils.h"

namespace {

// Value cells a record owns sit in front of its slots, one per field.
constexpr size_t kCell = 24;
// bin_parse builds a qx_ipaddr in a cell and the other parsers copy one in, so the type has to
// fit; the build stops here if it outgrows 24 bytes.
static_assert(sizeof(qx_ipaddr) <= kCell);

// LISTS_OWNED lists are heap arrays that free_lists releases; LISTS_STATIC ones are the constant
// tables below and must not be freed. LISTS_FALLBACK records a failed load, after which
// lists_usable refuses without loading again. LISTS_NONE is 0, so a reader from calloc starts as
// not loaded.
enum lists_state { LISTS_NONE = 0, LISTS_OWNED = 1, LISTS_STATIC = 2, LISTS_FALLBACK = 3 };

// Codes, types and names run in parallel, in the order of the values in a record. In the types
// 0x43 is PTYPE_TIMESTAMP with STORT_INT32, 0x57 PTYPE_IP with STORT_IPADDR and 0x71 PTYPE_BOOL
// with STORT_INT8. The closing 0 is not counted in field_count.
const unsigned char SBFields[] = {7, 2, 3, 4, 5, 6, 1, 0};
const unsigned char SBFTypes[] = {0x43, 0x57, 0x16, 0x16, 0x16, 0x71, 0x16, 0};
char *const SBFNames[] = {const_cast<char *>("DATE"),   const_cast<char *>("IP"),
                          const_cast<char *>("USER"),   const_cast<char *>("GROUP"),
                          const_cast<char *>("CATS"),   const_cast<char *>("DENIEDFLAG"),
                          const_cast<char *>("URI"),    nullptr};
const unsigned char TxtFields[] = {7, 1, 2, 3, 4, 6, 5, 0};
const unsigned char TxtFieldTypes[] = {0x43, 0x16, 0x57, 0x16, 0x16, 0x71, 0x16, 0};
char *const TxtFieldNames[] = {const_cast<char *>("DATE"), const_cast<char *>("URI"),
                               const_cast<char *>("IP"),   const_cast<char *>("USER"),
                               const_cast<char *>("GROUP"), const_cast<char *>("DENIEDFLAG"),
                               const_cast<char *>("CATS"), nullptr};
char kEmpty[] = "";

// Assembles the value octet by octet, so it works at unaligned addresses and on hosts of either
// byte order: 78 56 34 12 gives 0x12345678.
uint32_t le32(const void *p)
{
    const unsigned char *u = static_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
           static_cast<uint32_t>(u[3]) << 24;
}

uint64_t le64(const void *p)
{
    const unsigned char *u = static_cast<const unsigned char *>(p);
    return static_cast<uint64_t>(le32(u)) | static_cast<uint64_t>(le32(u + 4)) << 32;
}

// Reads at an explicit offset and leaves the descriptor's position alone, so it does not disturb
// header decoding, which uses lseek. Returns fewer than n at end of file, and -1 just when an
// error came before the first octet; callers that need all n compare the result.
ssize_t pread_full(int fd, void *buffer, size_t n, off_t offset)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buffer) + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

CommonReaderData &common(LogFileReaderPtr r)
{
    return r->prop.common;
}

bool open_file(CommonReaderData &c)
{
    if (c.fd < 0)
        c.fd = open(c.filename, O_RDONLY | O_CLOEXEC);
    return c.fd >= 0;
}

bool ensure_buffer(CommonReaderData &c)
{
    if (c.buffer == nullptr) {
        c.buffer = static_cast<char *>(malloc(EXTENT_SIZE));
        if (c.buffer == nullptr) {
            qxlog_memory_error();
            return false;
        }
        c.buffer_alloc = EXTENT_SIZE;
        c.buffer_size = 0;
        c.current = c.next = c.buffer;
    }
    return true;
}

// Besides freeing, this marks the end of reading: with buffer null, next_record and record_offset
// return -1 until fill_at positions the reader again.
void release_buffer(CommonReaderData &c)
{
    free(c.buffer);
    c.buffer = nullptr;
    c.buffer_alloc = 0;
    c.buffer_size = 0;
    c.current = c.next = nullptr;
}

// Fills the buffer from a file offset; false when nothing could be read.
bool fill_at(CommonReaderData &c, off_t offset)
{
    if (!open_file(c) || !ensure_buffer(c))
        return false;
    ssize_t got = pread_full(c.fd, c.buffer, static_cast<size_t>(c.buffer_alloc), offset);
    c.buffer_offset = offset;
    c.buffer_size = got > 0 ? static_cast<int>(got) : 0;
    c.current = c.next = c.buffer;
    return got > 0;
}

std::string ndx_name(const char *name)
{
    std::string text(name);
    if (text.size() >= 5 && text.compare(text.size() - 4, 4, LOGFILE_EXT) == 0)
        return text.substr(0, text.size() - 4) + NDXFILE_EXT;
    return text + NDXFILE_EXT;
}

// Entry n lies at byte n * 4 of the index, so entry 3 at byte 12, and holds a 32-bit little-endian
// file offset. A negative n or one beyond the last whole entry gives false.
bool index_entry(CommonReaderData &c, off_t n, off_t *offset)
{
    if (c.ndx_fd < 0)
        c.ndx_fd = open(ndx_name(c.filename).c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char bytes[NDX_REC_SIZE];
    if (c.ndx_fd < 0 || n < 0 || pread_full(c.ndx_fd, bytes, sizeof bytes, n * NDX_REC_SIZE) != NDX_REC_SIZE)
        return false;
    *offset = le32(bytes);
    return true;
}

// Per-format parts of the common algorithms.
struct Format {
    // Loads the field lists: 0, or -1.
    int (*load)(LogFileReaderPtr r);
    // Parses one record at p: 1 with *after set, 0 when it runs past end, -1 when malformed.
    int (*parse)(LogFileReaderPtr r, char *p, char *end, RecordPtr rec, char **after);
    // The time of the record at a file offset, read with small reads.
    bool (*probe)(LogFileReaderPtr r, off_t offset, time_t *t);
    // Offset of the first record. Ask after load, since the text and extended loaders find it
    // while reading the header.
    off_t (*data_begin)(LogFileReaderPtr r);
};

// Declared early because the shared algorithms below dispatch through it, while the tables it
// returns need the parsers defined further down. Positioned reads go through read_at, which fills
// the buffer; next_record goes straight to read_record.
const Format &format_of(LogFileReaderPtr r);

// The cells end where the slots begin, so they are addressed backwards from rec: with 7 fields
// cell 0 starts 168 bytes before it and cell 6 starts 24 before. rec must come from
// allocate_records of this reader, with field_count unchanged since.
char *cell(LogFileReaderPtr r, RecordPtr rec, int i)
{
    return reinterpret_cast<char *>(rec) - static_cast<size_t>(common(r).field_count - i) * kCell;
}

// Loads on first use. The fields_ methods ignore the result, because a text reader offers its
// standard lists even after a failed load.
bool lists_usable(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    if (c.lists_loaded == LISTS_NONE)
        format_of(r).load(r);
    return c.lists_loaded == LISTS_OWNED || c.lists_loaded == LISTS_STATIC;
}

// Parses the record at c.next. When it runs past the valid bytes, adjust_read_buffer brings in
// more and the record is parsed again from its start, since the buffer may have moved. Slots that
// point into the buffer are therefore valid until the next read.
int read_record(LogFileReaderPtr r, RecordPtr rec)
{
    CommonReaderData &c = common(r);
    for (;;) {
        if (c.buffer == nullptr)
            return -1;
        char *after = nullptr;
        int rc = format_of(r).parse(r, c.next, c.buffer + c.buffer_size, rec, &after);
        if (rc > 0) {
            c.current = c.next;
            c.next = after;
            return 0;
        }
        if (rc < 0 || adjust_read_buffer(&c) != 0)
            return -1;
    }
}

int read_at(LogFileReaderPtr r, RecordPtr rec, off_t offset)
{
    if (rec == nullptr || !lists_usable(r) || !fill_at(common(r), offset))
        return -1;
    return read_record(r, rec);
}

// ---- methods shared by the three formats ----

int records_number(LogFileReaderPtr r, off_t *count)
{
    CommonReaderData &c = common(r);
    if (c.ndx_fd < 0)
        c.ndx_fd = open(ndx_name(c.filename).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (c.ndx_fd < 0 || fstat(c.ndx_fd, &st) != 0)
        return -1;
    if (count != nullptr)
        *count = st.st_size / NDX_REC_SIZE;
    return 0;
}

// Tries the cheapest source first: bounds already known, then the .rep file, then the times of the
// first and last indexed records, which are saved to the .rep file for later. An empty file takes
// its modification time for both ends. If nothing works, the bounds stay 0 and the next call tries
// again. The result points into the reader and dies with it.
TimeBounds *time_bounds(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    if (c.bounds.end != 0)
        return &c.bounds;
    time_t dates[2] = {0, 0};
    off_t size = 0;
    if (GetDatesFromREPFile(c.filename, dates, &size) == 0) {
        c.bounds.start = dates[0];
        c.bounds.end = dates[1];
        c.filesize = size;
    } else {
        off_t count = 0;
        off_t first = 0;
        off_t last = 0;
        // The order matters: probe needs the loaded lists and the offsets that index_entry has
        // just set.
        if (lists_usable(r) && records_number(r, &count) == 0 && count > 0 && index_entry(c, 0, &first) &&
            index_entry(c, count - 1, &last) && format_of(r).probe(r, first, &dates[0]) &&
            format_of(r).probe(r, last, &dates[1])) {
            c.bounds.start = dates[0];
            c.bounds.end = dates[1];
            SaveDatesToREPFile(c.filename, dates, &c.filesize);
        }
    }
    if (c.bounds.end == 0) {
        struct stat st;
        if (stat(c.filename, &st) == 0) {
            c.filesize = st.st_size;
            if (st.st_size == 0)
                c.bounds.start = c.bounds.end = st.st_mtime;
        }
    }
    return &c.bounds;
}

off_t file_size(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    if (c.filesize <= 0)
        c.filesize = filesize(c.filename);
    return c.filesize;
}

int first_record(LogFileReaderPtr r, RecordPtr rec)
{
    if (rec == nullptr || !lists_usable(r))
        return -1;
    return read_at(r, rec, format_of(r).data_begin(r));
}

int next_record(LogFileReaderPtr r, RecordPtr rec)
{
    if (rec == nullptr || common(r).buffer == nullptr)
        return -1;
    return read_record(r, rec);
}

// The first record whose time is not before t: its number and offset.
int position_by_time(LogFileReaderPtr r, time_t t, off_t *number, off_t *offset)
{
    CommonReaderData &c = common(r);
    off_t count = 0;
    if (!lists_usable(r) || records_number(r, &count) != 0 || count <= 0)
        return -1;
    // Lower-bound search over the index; it needs record times that do not decrease. For times 10,
    // 20, 20, 30 and t = 20 it probes 2, 1 and 0 and ends at 1, the first of the equal ones. A t
    // past the last record ends at count and gives -1.
    off_t lo = 0;
    off_t hi = count;
    while (lo < hi) {
        off_t mid = lo + (hi - lo) / 2;
        off_t at = 0;
        time_t when = 0;
        if (!index_entry(c, mid, &at) || !format_of(r).probe(r, at, &when))
            return -1;
        if (when < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= count || !index_entry(c, lo, offset))
        return -1;
    *number = lo;
    return 0;
}

int rec_by_time(LogFileReaderPtr r, RecordPtr rec, time_t t)
{
    off_t number = 0;
    off_t offset = 0;
    if (rec == nullptr || position_by_time(r, t, &number, &offset) != 0)
        return -1;
    return read_at(r, rec, offset);
}

int rec_by_number(LogFileReaderPtr r, RecordPtr rec, off_t n)
{
    off_t count = 0;
    off_t offset = 0;
    if (rec == nullptr || !lists_usable(r) || records_number(r, &count) != 0)
        return -1;
    // Negative numbers count from the end: with 10 records -1 is the last, -3 is number 7, and -20
    // is held at 0. Numbers from 10 on fail.
    if (n < 0) {
        n += count;
        if (n < 0)
            n = 0;
    }
    if (n >= count || !index_entry(common(r), n, &offset))
        return -1;
    return read_at(r, rec, offset);
}

off_t record_offset(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    if (c.buffer == nullptr)
        return -1;
    // With buffer_offset 30000 and current 120 bytes into the buffer, the record starts at 30120.
    return c.buffer_offset + (c.current - c.buffer);
}

int fields_number(LogFileReaderPtr r)
{
    lists_usable(r);
    return common(r).field_count;
}

const unsigned char *fields_list(LogFileReaderPtr r)
{
    lists_usable(r);
    return common(r).fields;
}

char *const *fields_names(LogFileReaderPtr r)
{
    lists_usable(r);
    return common(r).names;
}

const unsigned char *fields_types(LogFileReaderPtr r)
{
    lists_usable(r);
    return common(r).ftypes;
}

// One block holds a cell per field, then the slots: one per field, the extra ones and a zeroed
// closing slot. With 7 fields and extra 2 that is 168 bytes of cells and 10 slots. The returned
// pointer is inside the block, so it must go back through free_records and not free.
RecordPtr allocate_records(LogFileReaderPtr r, int extra)
{
    lists_usable(r);
    CommonReaderData &c = common(r);
    if (c.fields == nullptr || extra < 0)
        return nullptr;
    size_t n = static_cast<size_t>(c.field_count);
    size_t slots = n + static_cast<size_t>(extra) + 1;
    char *block = static_cast<char *>(calloc(1, n * kCell + slots * sizeof(Record)));
    if (block == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    RecordPtr rec = reinterpret_cast<RecordPtr>(block + n * kCell);
    for (size_t i = 0; i < n; i++) {
        rec[i].type = c.fields[i];
        rec[i].datatype = c.ftypes[i];
        rec[i].data = block + i * kCell;
    }
    return rec;
}

// Steps back over the cells to the start of the block. That uses the reader's field_count, so
// release records before the reader and before its header is loaded again.
void free_records(LogFileReaderPtr r, RecordPtr rec)
{
    if (rec != nullptr)
        free(reinterpret_cast<char *>(rec) - static_cast<size_t>(common(r).field_count) * kCell);
}

int file_type(LogFileReaderPtr r)
{
    return common(r).file_type;
}

// Counts records with start <= time <= end as the distance between two index positions. For times
// 10, 20, 20, 30 and the range 20 to 25, from is 1 and to, the first record at 26 or later, is 3,
// which gives 2.
int report_records_number(LogFileReaderPtr r, time_t start, time_t end, off_t *count)
{
    TimeBounds *bounds = time_bounds(r);
    off_t total = 0;
    if (records_number(r, &total) != 0)
        return -1;
    off_t from = 0;
    off_t to = total;
    off_t offset = 0;
    if (start > bounds->start && position_by_time(r, start, &from, &offset) != 0)
        return -1;
    // Searched just when the range ends inside the file; past the last record the search would
    // fail, and total is already the right upper end.
    if (end < bounds->end && position_by_time(r, end + 1, &to, &offset) != 0)
        return -1;
    if (count != nullptr)
        *count = to > from ? to - from : 0;
    return 0;
}

// The name texts are not freed here: they belong to field_names_str, to the header tree or to
// constants.
void free_lists(CommonReaderData &c)
{
    if (c.lists_loaded == LISTS_OWNED) {
        free(c.fields);
        free(c.ftypes);
        free(c.names);
    }
    c.fields = c.ftypes = nullptr;
    c.names = nullptr;
    c.field_count = 0;
    c.lists_loaded = LISTS_NONE;
}

void free_reader(LogFileReaderPtr r)
{
    if (r == nullptr)
        return;
    CommonReaderData &c = common(r);
    if (c.fd >= 0)
        close(c.fd);
    if (c.ndx_fd >= 0)
        close(c.ndx_fd);
    release_buffer(c);
    free_lists(c);
    // file_type tells which member of prop is in use, so the format's own resources are released
    // by it.
    if (c.file_type == REQFILEUTILS_REQUEST_TYPE_TEXT) {
        free(r->prop.txt.field_names_str);
    } else if (c.file_type == REQFILEUTILS_REQUEST_TYPE_BINARY_EXT) {
        free(r->prop.ext.field_values);
        asn1NodeFree(r->prop.ext.header);
    }
    free(c.filename);
    free(r);
}

bool alloc_lists(CommonReaderData &c, int count)
{
    c.fields = static_cast<unsigned char *>(calloc(static_cast<size_t>(count) + 1, 1));
    c.ftypes = static_cast<unsigned char *>(calloc(static_cast<size_t>(count) + 1, 1));
    c.names = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    // Set before the check, so free_lists also releases the arrays that did succeed when one of
    // the three fails.
    c.lists_loaded = LISTS_OWNED;
    c.field_count = count;
    if (c.fields == nullptr || c.ftypes == nullptr || c.names == nullptr) {
        qxlog_memory_error();
        free_lists(c);
        return false;
    }
    return true;
}

// ---- fixed binary ----

int bin_load(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    c.fields = const_cast<unsigned char *>(SBFields);
    c.ftypes = const_cast<unsigned char *>(SBFTypes);
    c.names = const_cast<char **>(SBFNames);
    c.field_count = 7;
    c.lists_loaded = LISTS_STATIC;
    return 0;
}

char *find_nul(char *p, char *end)
{
    return p < end ? static_cast<char *>(memchr(p, '\0', static_cast<size_t>(end - p))) : nullptr;
}

// Layout: 4 bytes of time, 4 of address, two texts, an optional 0xFF mark with the categories
// text, one flag byte and the URL text. With texts of 2, 0, 1 and 1 characters and no mark it
// takes 8 + 3 + 1 + 2 + 1 + 2 = 17 bytes. A missing byte or terminator gives 0, which makes
// read_record fetch more data; -1 does not occur.
int bin_parse(LogFileReaderPtr r, char *p, char *end, RecordPtr rec, char **after)
{
    if (end - p < 8)
        return 0;
    char *q = p + 8;
    char *texts[2];
    for (char *&text : texts) {
        text = q;
        char *nul = find_nul(q, end);
        if (nul == nullptr)
            return 0;
        q = nul + 1;
    }
    if (q >= end)
        return 0;
    // 0xFF in front of the categories means that the slot is typed 0x16, a string; without it the
    // type is PTYPE_CATS | STORT_STR = 0x36. The mark itself is not part of the value.
    bool marked = static_cast<unsigned char>(*q) == 0xFF;
    char *cats = marked ? q + 1 : q;
    char *nul = find_nul(cats, end);
    if (nul == nullptr)
        return 0;
    q = nul + 1;
    if (q >= end)
        return 0;
    char *flag = q++;
    char *url = q;
    nul = find_nul(q, end);
    if (nul == nullptr)
        return 0;
    // Slots are filled once the whole record is known to be present. Just the address needs its
    // cell; the other values stay in the buffer.
    qx_ipaddr *ip = reinterpret_cast<qx_ipaddr *>(cell(r, rec, 1));
    memset(ip, 0, sizeof *ip);
    ip->family = AF_INET;
    ip->addr.ip = le32(p + 4);
    rec[0].data = p;
    rec[1].data = ip;
    rec[2].data = texts[0];
    rec[3].data = texts[1];
    rec[4].data = cats;
    rec[4].datatype = marked ? 0x16 : (PTYPE_CATS | STORT_STR);
    rec[5].data = flag;
    rec[6].data = url;
    *after = nul + 1;
    return 1;
}

// Four bytes are enough, as the time comes first in a record. It is widened as a signed number,
// the same way as in bin_record_time.
bool bin_probe(LogFileReaderPtr r, off_t offset, time_t *t)
{
    CommonReaderData &c = common(r);
    unsigned char bytes[4];
    if (!open_file(c) || pread_full(c.fd, bytes, 4, offset) != 4)
        return false;
    *t = static_cast<int32_t>(le32(bytes));
    return true;
}

off_t zero_begin(LogFileReaderPtr)
{
    return 0;
}

time_t bin_record_time(LogFileReaderPtr, RecordPtr rec)
{
    return rec != nullptr && rec[0].data != nullptr ? static_cast<int32_t>(le32(rec[0].data)) : -1;
}

// ---- text ----

bool text_is_date_token(const char *p, const char *end, time_t *t)
{
    unsigned long long value = 0;
    const char *q = p;
    // At most 19 digits are taken, so value cannot overflow 64 bits.
    while (q < end && *q >= '0' && *q <= '9' && q - p < 19)
        value = value * 10 + static_cast<unsigned>(*q++ - '0');
    // Needs a space after the digits and a value above 1000000000. 2024-03-05 stops at the dash
    // and is left to text_datetime, while the header word 1000000001 passes as a date.
    if (q == p || q >= end || *q != ' ' || value <= 1000000000ULL)
        return false;
    *t = static_cast<time_t>(value);
    return true;
}

time_t text_datetime(const char *text)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (strptime(text, "%Y-%m-%d %H:%M:%S", &tm) == nullptr)
        return -1;
    // -1 lets mktime find out whether daylight saving applies; the text is taken as local time.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int txt_load(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    TxtLogReaderData &t = r->prop.txt;
    // Installs the standard lists. LISTS_STATIC is the normal case of a file without a header and
    // returns 0; LISTS_FALLBACK means the header could not be read, returns -1 and makes
    // lists_usable refuse. free_lists runs first because a partly read header may own arrays.
    auto fallback = [&](int state) {
        free_lists(c);
        c.fields = const_cast<unsigned char *>(TxtFields);
        c.ftypes = const_cast<unsigned char *>(TxtFieldTypes);
        c.names = const_cast<char **>(TxtFieldNames);
        c.field_count = 7;
        c.lists_loaded = state;
        t.data_begin = 0;
        return state == LISTS_STATIC ? 0 : -1;
    };
    free_lists(c);
    free(t.field_names_str);
    t.field_names_str = nullptr;
    char head[1025];
    if (!open_file(c))
        return fallback(LISTS_FALLBACK);
    ssize_t got = pread_full(c.fd, head, 1024, 0);
    if (got <= 20)
        return fallback(LISTS_FALLBACK);
    head[got] = '\0';
    if (strncmp(head, "1000000001", 10) != 0 || (head[10] != ' ' && head[10] != '\n'))
        return fallback(LISTS_STATIC);
    char *nl = static_cast<char *>(memchr(head, '\n', static_cast<size_t>(got)));
    if (nl == nullptr)
        return fallback(LISTS_FALLBACK);
    size_t line1 = static_cast<size_t>(nl - head) + 1;
    // Fields are written as code:type pairs, so the colons give their number.
    int count = 0;
    for (char *p = head; p < nl; p++)
        count += *p == ':';
    if (count < 1 || !alloc_lists(c, count))
        return fallback(LISTS_FALLBACK);
    int found = 0;
    // Looks for a space, two hex digits, a colon and two hex digits: a space and 07:43 give code 7
    // and type 0x43. found stays below count, so the arrays cannot be overrun.
    for (char *p = head + 10; p + 6 <= nl && found < count; p++) {
        if (p[0] != ' ' || p[3] != ':')
            continue;
        char pair[6] = {p[1], p[2], '\0', p[4], p[5], '\0'};
        char *e1 = nullptr;
        char *e2 = nullptr;
        unsigned long code = strtoul(pair, &e1, 16);
        unsigned long type = strtoul(pair + 3, &e2, 16);
        if (*e1 != '\0' || *e2 != '\0')
            continue;
        c.fields[found] = static_cast<unsigned char>(code);
        c.ftypes[found] = static_cast<unsigned char>(type);
        found++;
    }
    char names[1025];
    got = pread_full(c.fd, names, 1024, static_cast<off_t>(line1));
    char *nl2 = got > 20 ? static_cast<char *>(memchr(names, '\n', static_cast<size_t>(got))) : nullptr;
    // found below count means a colon outside a proper pair, and the header is rejected. The
    // second line has to end within the 1024 bytes read.
    if (found != count || nl2 == nullptr || strncmp(names, "1000000002", 10) != 0)
        return fallback(LISTS_FALLBACK);
    *nl2 = '\0';
    // strtok_r cuts this copy into words and names points into it, so it has to live as long as
    // the lists.
    t.field_names_str = strdup(names);
    if (t.field_names_str == nullptr)
        return fallback(LISTS_FALLBACK);
    int n = 0;
    char *save = nullptr;
    strtok_r(t.field_names_str, " ", &save);  // the 1000000002 word
    for (char *w = strtok_r(nullptr, " ", &save); w != nullptr && n < count; w = strtok_r(nullptr, " ", &save))
        c.names[n++] = w;
    for (; n < count; n++)
        c.names[n] = kEmpty;
    // Both header lines with their newlines: 23 bytes and 41 bytes put the first record at 64.
    t.data_begin = static_cast<off_t>(line1 + static_cast<size_t>(nl2 - names) + 1);
    return 0;
}

int txt_parse(LogFileReaderPtr r, char *p, char *end, RecordPtr rec, char **after)
{
    CommonReaderData &c = common(r);
    // A complete line is required before anything is changed. The loop below overwrites
    // separators, and a line that is still cut short has to be parsed again from intact bytes.
    char *nl = p < end ? static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p))) : nullptr;
    if (nl == nullptr)
        return 0;
    char *q = p;
    auto token_end = [&](char *s) {
        while (s < nl && *s != ' ' && *s != '\0')
            s++;
        return s;
    };
    for (int i = 0; i < c.field_count; i++) {
        unsigned char type = c.ftypes[i];
        char *value = cell(r, rec, i);
        memset(value, 0, kCell);
        rec[i].data = value;
        if (q > nl) {  // the line has fewer values than the header names
            if (PrintType(type) == PTYPE_STRING)
                rec[i].data = kEmpty;
            continue;
        }
        char *e = token_end(q);
        if (PrintType(type) == PTYPE_DATE) {
            time_t when = -1;
            // A date is one word of digits or two words such as 2024-03-05 10:20:30. In the second
            // form the end moves on to the second word, so that the next field starts after the
            // time of day.
            if (!text_is_date_token(q, nl + 1, &when)) {
                char *e2 = e < nl ? token_end(e + 1) : e;
                std::string both(q, static_cast<size_t>(e2 - q));
                when = text_datetime(both.c_str());
                e = e2;
            }
            memcpy(value, &when, sizeof when);
        } else if (PrintType(type) == PTYPE_IP) {
            std::string text(q, static_cast<size_t>(e - q));
            qx_ipaddr ip;
            memset(&ip, 0, sizeof ip);
            qxnet_aton(text.c_str(), &ip);
            if (ip.family == AF_INET)
                ip.addr.ip = ntohl(ip.addr.ip);
            memcpy(value, &ip, sizeof ip);
            // The cell now holds a qx_ipaddr whatever storage type the header named, so the slot
            // says so.
            rec[i].datatype = PTYPE_IP | STORT_IPADDR;
        } else if (PrintType(type) == PTYPE_STRING) {
            rec[i].data = q;
        } else {
            std::string text(q, static_cast<size_t>(e - q));
            unsigned long long number = strtoull(text.c_str(), nullptr, 10);
            // Stored with the width that the type announces, in host order. Larger numbers are
            // cut: 300 as STORT_INT8 becomes 44.
            switch (StorageType(type)) {
            case STORT_INT8:
            case STORT_UNKNOWN: {
                uint8_t v = static_cast<uint8_t>(number);
                memcpy(value, &v, 1);
                break;
            }
            case STORT_INT16: {
                uint16_t v = static_cast<uint16_t>(number);
                memcpy(value, &v, 2);
                break;
            }
            case STORT_INT32: {
                uint32_t v = static_cast<uint32_t>(number);
                memcpy(value, &v, 4);
                break;
            }
            default:
                memcpy(value, &number, 8);
                break;
            }
        }
        // After the last word q goes to nl + 1, which the following fields take as no value left.
        q = e < nl ? e + 1 : nl + 1;
        *e = '\0';  // the text slot ends here; the separator is no longer needed
    }
    *after = nl + 1;
    return 1;
}

bool txt_probe(LogFileReaderPtr r, off_t offset, time_t *t)
{
    CommonReaderData &c = common(r);
    char text[21];
    if (!open_file(c))
        return false;
    // Twenty bytes hold either form: ten digits and a space, or the 19 characters of date and
    // time.
    ssize_t got = pread_full(c.fd, text, 20, offset);
    if (got <= 0)
        return false;
    text[got] = '\0';
    *t = get_text_date(text);
    return *t != -1;
}

off_t txt_begin(LogFileReaderPtr r)
{
    return r->prop.txt.data_begin;
}

time_t txt_record_time(LogFileReaderPtr, RecordPtr rec)
{
    time_t when = -1;
    // The time is taken from the first field, so a header that does not start with a date gives
    // -1.
    if (rec != nullptr && rec[0].data != nullptr && PrintType(rec[0].datatype) == PTYPE_DATE)
        memcpy(&when, rec[0].data, sizeof when);
    return when;
}

// ---- extended binary ----

bool is_address_code(unsigned char code)
{
    return code == 2 || code == 47 || code == 50;
}

// Size of one stored value at p (0 when it runs past end).
size_t ext_value_size(unsigned char code, unsigned char type, const char *p, const char *end)
{
    size_t avail = static_cast<size_t>(end - p);
    int storage = StorageType(type);
    size_t need;
    if (is_address_code(code) && storage == STORT_IPADDR) {
        if (avail < 1)
            return 0;
        need = static_cast<unsigned char>(p[0]) == AF_INET6 ? 17 : 5;
    } else if (storage == STORT_STR) {
        const char *nul = avail > 0 ? static_cast<const char *>(memchr(p, '\0', avail)) : nullptr;
        // Counts the terminator, so an empty text has size 1 and 0 stays free to mean that bytes
        // are missing.
        return nul == nullptr ? 0 : static_cast<size_t>(nul - p) + 1;
    } else if (storage == STORT_IPADDR) {
        if (avail < 1)
            return 0;
        need = static_cast<unsigned char>(p[0]) == AF_INET6 ? 17 : 5;
    } else {
        // Indexed by storage type 0 to 5: STORT_INT32 (3) takes 4 bytes. Types beyond the table
        // count as one byte.
        static const size_t widths[] = {1, 1, 2, 4, 8, 16};
        need = storage <= STORT_INT128 ? widths[storage] : 1;
    }
    return need <= avail ? need : 0;
}

int ext_load(LogFileReaderPtr r)
{
    CommonReaderData &c = common(r);
    ExtBinLogReaderData &x = r->prop.ext;
    // Loading again replaces what an earlier load built.
    free_lists(c);
    free(x.field_values);
    x.field_values = nullptr;
    c.lists_loaded = LISTS_FALLBACK;  // until the header has been read
    // The header tree starts after four leading bytes, the ones QXExtBinaryFileTest compares with
    // THRESHOLD_DATE.
    if (!open_file(c) || lseek(c.fd, 4, SEEK_SET) != 4)
        return -1;
    ASNNodePtr root = nullptr;
    if (asn1ReadData(&root, c.fd, EBHeaderGetType) != SUCCESS)
        return -1;
    // The decoder stops right after the tree, and that is where the records start. Take the
    // position before anything else moves it.
    off_t begin = lseek(c.fd, 0, SEEK_CUR);
    ASNNodePtr regular = nullptr;
    ASNNodePtr stats = nullptr;
    // The shape is checked before use: a HEADER_TAG root with both field lists, whose children are
    // all FIELD_TAG composites. When a list tag occurs twice, the last one counts.
    bool ok = root->type == HEADER_TAG && root->data_type == DATA_TYPE_COMP;
    for (int i = 0; ok && i < root->chnum; i++) {
        if (root->children[i]->type == FIELDS_TAG)
            regular = root->children[i];
        else if (root->children[i]->type == STAT_FIELDS_TAG)
            stats = root->children[i];
    }
    ok = ok && regular != nullptr && stats != nullptr && regular->data_type == DATA_TYPE_COMP &&
         stats->data_type == DATA_TYPE_COMP;
    for (ASNNodePtr list : {regular, stats})
        for (int i = 0; ok && i < list->chnum; i++)
            ok = list->children[i]->type == FIELD_TAG && list->children[i]->data_type == DATA_TYPE_COMP;
    int count = ok ? regular->chnum + stats->chnum : 0;
    if (!ok || count < 1 || !alloc_lists(c, count)) {
        asn1NodeFree(root);
        // alloc_lists may have reset the state to LISTS_NONE; LISTS_FALLBACK keeps later calls
        // from loading again.
        c.lists_loaded = LISTS_FALLBACK;
        return -1;
    }
    x.field_values = static_cast<void **>(calloc(static_cast<size_t>(stats->chnum) + 1, sizeof(void *)));
    x.date_field = -1;
    int n = 0;
    for (ASNNodePtr list : {regular, stats}) {
        for (int i = 0; i < list->chnum; i++, n++) {
            ASNNodePtr field = list->children[i];
            c.names[n] = kEmpty;
            for (int j = 0; j < field->chnum; j++) {
                ASNNodePtr part = field->children[j];
                // A part counts just with its expected value type, because the type decides which
                // union member is filled. Names and constant values are pointers into the tree,
                // not copies. A field without code or type keeps 0.
                if (part->type == CODE_TAG && part->data_type == DATA_TYPE_I8)
                    c.fields[n] = part->value.tbyte;
                else if (part->type == TYPE_TAG && part->data_type == DATA_TYPE_I8)
                    c.ftypes[n] = part->value.tbyte;
                else if (part->type == NAME_TAG && part->data_type == DATA_TYPE_PTR && part->value.tstring != nullptr)
                    c.names[n] = part->value.tstring;
                else if (list == stats && x.field_values != nullptr && part->type == INTVALUE_TAG &&
                         part->data_type == DATA_TYPE_I32)
                    x.field_values[i] = &part->value.tint;
                else if (list == stats && x.field_values != nullptr && part->type == LNGVALUE_TAG &&
                         part->data_type == DATA_TYPE_I64)
                    x.field_values[i] = &part->value.tlonglong;
                else if (list == stats && x.field_values != nullptr && part->type == STRVALUE_TAG &&
                         part->data_type == DATA_TYPE_PTR)
                    x.field_values[i] = part->value.tstring != nullptr ? part->value.tstring : kEmpty;
            }
            // The record time is read as 4 or 8 bytes: only such a field can be it.
            int storage = StorageType(c.ftypes[n]);
            if (x.date_field < 0 && list == regular && c.fields[n] == 7 &&
                (storage == STORT_INT32 || storage == STORT_INT64))
                x.date_field = n;
        }
    }
    // Without a usable date field, probe and ext_record_time would have nothing to read, so the
    // load fails as a whole. The lists go before the tree they point into.
    if (x.field_values == nullptr || x.date_field < 0) {
        free_lists(c);
        free(x.field_values);
        x.field_values = nullptr;
        asn1NodeFree(root);
        c.lists_loaded = LISTS_FALLBACK;
        return -1;
    }
    // The earlier tree is released once nothing in the new lists points into it; the new one stays
    // with the reader.
    asn1NodeFree(x.header);
    x.header = root;
    // Index of the first constant field: with 5 fields per record and 2 constant ones, 0 to 4 are
    // read from the record, and 5 and 6 come from field_values[0] and [1].
    x.stat_fields_offset = regular->chnum;
    x.data_begin = begin;
    return 0;
}

int ext_parse(LogFileReaderPtr r, char *p, char *end, RecordPtr rec, char **after)
{
    CommonReaderData &c = common(r);
    ExtBinLogReaderData &x = r->prop.ext;
    char *q = p;
    for (int i = 0; i < x.stat_fields_offset; i++) {
        unsigned char code = c.fields[i];
        unsigned char type = c.ftypes[i];
        // Size 0 means that the value is not complete in the buffer; the whole record is parsed
        // again once more bytes are there.
        size_t size = ext_value_size(code, type, q, end);
        if (size == 0)
            return 0;
        int storage = StorageType(type);
        rec[i].datatype = type;
        if (is_address_code(code) &&
            (storage == STORT_INT32 || storage == STORT_INT128 || storage == STORT_IPADDR)) {
            qx_ipaddr ip;
            memset(&ip, 0, sizeof ip);
            const unsigned char *u = reinterpret_cast<const unsigned char *>(q);
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            if (storage == STORT_INT32) {
                ip.family = AF_INET;
                ip.addr.ip = le32(u);
            } else if (storage == STORT_INT128) {
                // A 16-byte address that starts with ten zero bytes and FF FF is an IPv4 address
                // in IPv6 form. Its last four bytes are in network order, so 10, 0, 0, 1 become
                // 0x0A000001; the other IPv4 forms are read as little-endian.
                if (memcmp(u, mapped, sizeof mapped) == 0) {
                    ip.family = AF_INET;
                    ip.addr.ip = static_cast<uint32_t>(u[12]) << 24 | static_cast<uint32_t>(u[13]) << 16 |
                                 static_cast<uint32_t>(u[14]) << 8 | u[15];
                } else {
                    ip.family = AF_INET6;
                    memcpy(ip.addr.ip6, u, 16);
                }
            } else if (u[0] == AF_INET6) {
                ip.family = AF_INET6;
                memcpy(ip.addr.ip6, u + 1, 16);
            } else {
                ip.family = AF_INET;
                ip.addr.ip = le32(u + 1);
            }
            char *value = cell(r, rec, i);
            memcpy(value, &ip, sizeof ip);
            rec[i].data = value;
            rec[i].datatype = PTYPE_IP | STORT_IPADDR;
        } else {
            // Points at the stored bytes, which may be unaligned: read them through le32 or le64,
            // as ext_record_time does, and not through a cast pointer.
            rec[i].data = q;
        }
        q += size;
    }
    // Constant fields take no bytes in the record; their slots point at values in the header tree,
    // the same for all records.
    for (int i = x.stat_fields_offset; i < c.field_count; i++) {
        void *value = x.field_values[i - x.stat_fields_offset];
        rec[i].data = value != nullptr ? value : kEmpty;
    }
    *after = q;
    return 1;
}

bool ext_probe(LogFileReaderPtr r, off_t offset, time_t *t)
{
    CommonReaderData &c = common(r);
    ExtBinLogReaderData &x = r->prop.ext;
    if (!open_file(c))
        return false;
    // Small reads first: only the fields before the date are walked.
    for (size_t want = 256; want <= static_cast<size_t>(INPUT_RECORD_MAXSIZE); want *= 4) {
        // Sizes grow by four from 256 to 1048576, the last step below INPUT_RECORD_MAXSIZE, so a
        // time search reads 256 bytes per probe as long as the leading fields are short.
        std::vector<char> bytes(want);
        ssize_t got = pread_full(c.fd, bytes.data(), want, offset);
        if (got <= 0)
            return false;
        const char *q = bytes.data();
        const char *end = bytes.data() + got;
        bool complete = true;
        for (int i = 0; i < x.date_field; i++) {
            size_t size = ext_value_size(c.fields[i], c.ftypes[i], q, end);
            if (size == 0) {
                complete = false;
                break;
            }
            q += size;
        }
        size_t width = StorageType(c.ftypes[x.date_field]) == STORT_INT64 ? 8 : 4;
        if (complete && static_cast<size_t>(end - q) >= width) {
            *t = width == 8 ? static_cast<time_t>(le64(q)) : static_cast<time_t>(le32(q));
            return true;
        }
        // A short read means that the file ended, so a larger one would bring nothing new.
        if (static_cast<size_t>(got) < want)
            return false;
    }
    return false;
}

off_t ext_begin(LogFileReaderPtr r)
{
    return r->prop.ext.data_begin;
}

time_t ext_record_time(LogFileReaderPtr r, RecordPtr rec)
{
    ExtBinLogReaderData &x = r->prop.ext;
    if (rec == nullptr || x.date_field < 0 || x.date_field >= common(r).field_count || rec[x.date_field].data == nullptr)
        return -1;
    if (StorageType(common(r).ftypes[x.date_field]) == STORT_INT64)
        return static_cast<time_t>(le64(rec[x.date_field].data));
    return static_cast<time_t>(le32(rec[x.date_field].data));
}

// Entries follow the member order of Format: load, parse, probe, data_begin.
const Format kBinFormat = {bin_load, bin_parse, bin_probe, zero_begin};
const Format kTxtFormat = {txt_load, txt_parse, txt_probe, txt_begin};
const Format kExtFormat = {ext_load, ext_parse, ext_probe, ext_begin};

const Format &format_of(LogFileReaderPtr r)
{
    switch (common(r).file_type) {
    case REQFILEUTILS_REQUEST_TYPE_TEXT:
        return kTxtFormat;
    case REQFILEUTILS_REQUEST_TYPE_BINARY_EXT:
        return kExtFormat;
    default:
        return kBinFormat;
    }
}

int txt_first_record(LogFileReaderPtr r, RecordPtr rec)
{
    return first_record(r, rec);
}

// Positional, so the order has to follow LogFileReaderMethods. The three tables share most
// functions and differ mainly in how the time of a record is read.
const LogFileReaderMethods SBMethods = {
    time_bounds,  file_size,     first_record,     next_record,  rec_by_time,      rec_by_number,
    bin_record_time, record_offset, fields_number, fields_list,  fields_names,     fields_types,
    free_reader,  allocate_records, free_records,  records_number, file_type,      report_records_number,
};
const LogFileReaderMethods TxtMethods = {
    time_bounds,  file_size,     txt_first_record, next_record,  rec_by_time,      rec_by_number,
    txt_record_time, record_offset, fields_number, fields_list,  fields_names,     fields_types,
    free_reader,  allocate_records, free_records,  records_number, file_type,      report_records_number,
};
const LogFileReaderMethods EBMethods = {
    time_bounds,  file_size,     first_record,     next_record,  rec_by_time,      rec_by_number,
    ext_record_time, record_offset, fields_number, fields_list,  fields_names,     fields_types,
    free_reader,  allocate_records, free_records,  records_number, file_type,      report_records_number,
};

// Makes a reader without touching the file; opening, lists and buffer come on first use. methods
// and type must belong together, since the shared functions choose their Format by file_type.
LogFileReaderPtr create_reader(const char *filename, int type, const LogFileReaderMethods *methods)
{
    auto *r = static_cast<LogFileReaderPtr>(calloc(1, sizeof(LogFileReader)));
    if (r == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    r->methods = methods;
    CommonReaderData &c = common(r);
    // 0 is a valid descriptor, so the zeroes from calloc would pass for open files.
    c.fd = -1;
    c.ndx_fd = -1;
    c.file_type = type;
    c.filename = strdup(filename);
    if (c.filename == nullptr) {
        qxlog_memory_error();
        free(r);
        return nullptr;
    }
    if (type == REQFILEUTILS_REQUEST_TYPE_BINARY_EXT)
        r->prop.ext.date_field = -1;
    return r;
}

// The first n bytes of a file that passes the name and filter checks; -1 when it cannot be read.
ssize_t tester_head(const char *filename, const char *const *prefixes, ReqFileFilterFunc filter_func, void *filter,
                    void *head, size_t n, int *fd_out)
{
    // A name has to match one of the prefixes, and the filter rejects with 0. Both checks run
    // before the file is opened.
    bool named = false;
    for (const char *const *p = prefixes; *p != nullptr; p++)
        named = named || CheckFileName(filename, *p);
    if (!named || (filter_func != nullptr && filter_func(filename, filter) == 0))
        return -1;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = pread_full(fd, head, n, 0);
    // With fd_out the open descriptor passes to the caller, even if the read failed. On an earlier
    // -1 it is left untouched, so the caller has to preset it.
    if (fd_out != nullptr)
        *fd_out = fd;
    else
        close(fd);
    return got;
}

}  // namespace

// Brings in more bytes behind the incomplete record at next. If that record already starts the
// buffer, the buffer grows by EXTENT_SIZE; otherwise the record moves to the front to make room.
// When the limit is reached or the file has no more bytes, the buffer is released and reading
// ends, so a partial record at the end of the file is not returned.
int adjust_read_buffer(CommonReaderData *c)
{
    if (c->buffer == nullptr || c->fd < 0)
        return -1;
    if (c->next == c->buffer) {
        if (c->buffer_alloc + EXTENT_SIZE > INPUT_RECORD_MAXSIZE) {
            release_buffer(*c);
            return -1;
        }
        char *grown = static_cast<char *>(realloc(c->buffer, static_cast<size_t>(c->buffer_alloc + EXTENT_SIZE)));
        if (grown == nullptr) {
            qxlog_memory_error();
            release_buffer(*c);
            return -1;
        }
        c->buffer = grown;
        c->buffer_alloc += EXTENT_SIZE;
        c->current = c->next = c->buffer;
    } else {
        // With 32768 valid bytes from file offset 0 and next at 30000, the last 2768 move to the
        // front, buffer_offset becomes 30000, and the read below adds up to 30000 bytes from file
        // offset 32768 on.
        int keep = static_cast<int>(c->buffer + c->buffer_size - c->next);
        memmove(c->buffer, c->next, static_cast<size_t>(keep));
        c->buffer_offset += c->next - c->buffer;
        c->buffer_size = keep;
        c->current = c->next = c->buffer;
    }
    ssize_t got = pread_full(c->fd, c->buffer + c->buffer_size, static_cast<size_t>(c->buffer_alloc - c->buffer_size),
                             c->buffer_offset + c->buffer_size);
    if (got <= 0) {
        release_buffer(*c);
        return -1;
    }
    c->buffer_size += static_cast<int>(got);
    return 0;
}

data_type EBHeaderGetType(int tag, int *state)
{
    return get_header_type(tag, state);
}

time_t get_text_date(const char *text)
{
    if (text == nullptr)
        return -1;
    time_t when = -1;
    if (text_is_date_token(text, text + strlen(text), &when))
        return when;
    return text_datetime(text);
}

// Loads the header again even if the lists are there already; list pointers handed out before are
// invalid afterwards.
int EBGetHeader(LogFileReaderPtr reader)
{
    return reader != nullptr && ext_load(reader) == 0 ? 0 : -1;
}

int TxtGetHeader(LogFileReaderPtr reader)
{
    return reader != nullptr && txt_load(reader) == 0 ? 0 : -1;
}

LogFileReaderPtr CreateBinaryReader(const char *filename)
{
    return create_reader(filename, REQFILEUTILS_REQUEST_TYPE_BINARY, &SBMethods);
}

LogFileReaderPtr CreateTextFileReader(const char *filename)
{
    return create_reader(filename, REQFILEUTILS_REQUEST_TYPE_TEXT, &TxtMethods);
}

LogFileReaderPtr CreateExtBinaryReader(const char *filename, off_t offset)
{
    // The offset holds until the lists are loaded, when ext_load sets data_begin from the header
    // it decodes.
    LogFileReaderPtr r = create_reader(filename, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT, &EBMethods);
    if (r != nullptr)
        r->prop.ext.data_begin = offset;
    return r;
}

LogFileReaderPtr QXTextLogFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter)
{
    static const char *const prefixes[] = {REQFILEUTILS_TEXT_PREFIX, nullptr};
    char head[21];
    ssize_t got = tester_head(filename, prefixes, filter_func, filter, head, 20, nullptr);
    // Other files with fewer than 20 bytes are refused. A file with a header line passes as well,
    // because 1000000001 counts as a date.
    if ((got == 0 && loadZeroSize) || got == 20) {
        head[got] = '\0';
        if (got == 0 || get_text_date(head) != -1)
            return CreateTextFileReader(filename);
    }
    return nullptr;
}

LogFileReaderPtr QXExtBinaryFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func,
                                     void *filter)
{
    static const char *const prefixes[] = {REQFILEUTILS_BINARY_EXT_PREFIX, nullptr};
    unsigned char head[4];
    int fd = -1;
    ssize_t got = tester_head(filename, prefixes, filter_func, filter, head, 4, &fd);
    LogFileReaderPtr reader = nullptr;
    if (got == 0 && loadZeroSize) {
        reader = CreateExtBinaryReader(filename, 0);
    } else if (got == 4 && le32(head) < THRESHOLD_DATE && lseek(fd, 4, SEEK_SET) == 4) {
        ASNNodePtr root = nullptr;
        // The tree is decoded here just to see that the header is whole and where it ends; the
        // reader decodes it again for itself.
        if (asn1ReadData(&root, fd, EBHeaderGetType) == SUCCESS)
            reader = CreateExtBinaryReader(filename, lseek(fd, 0, SEEK_CUR));
        asn1NodeFree(root);
    }
    if (fd >= 0)
        close(fd);
    return reader;
}

LogFileReaderPtr QXBinaryFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter)
{
    static const char *const prefixes[] = {REQFILEUTILS_BINARY_PREFIX, REQFILEUTILS_OLD_REQUEST_TYPE_BINARY_PREFIX,
                                           nullptr};
    unsigned char head[4];
    ssize_t got = tester_head(filename, prefixes, filter_func, filter, head, 4, nullptr);
    // The first four bytes are a record time here and must not lie below THRESHOLD_DATE. The
    // extended format requires a value below it, so the two tests exclude each other for files
    // with contents.
    if ((got == 0 && loadZeroSize) || (got == 4 && static_cast<int32_t>(le32(head)) > 946702799))
        return CreateBinaryReader(filename);
    return nullptr;
}

// The first tester that returns a reader wins. The old binary prefix is also the beginning of the
// text and extended prefixes, so the binary tester stays behind the other two. The closing nullptr
// ends the loop in LogFileTest.
const LogFileTestFunc LogFileTesters[4] = {QXTextLogFileTest, QXExtBinaryFileTest, QXBinaryFileTest, nullptr};

LogFileReaderPtr LogFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter)
{
    if (filename == nullptr)
        return nullptr;
    for (const LogFileTestFunc *test = LogFileTesters; *test != nullptr; test++) {
        LogFileReaderPtr reader = (*test)(filename, loadZeroSize, filter_func, filter);
        if (reader != nullptr)
            return reader;
    }
    return nullptr;
}
