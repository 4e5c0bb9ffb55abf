// Squid redirector line codec: framing of the received bytes and the field grammar of the three
// dialects. Shared by the squid front-end and its fuzz target.
#include "squid_codec.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qxstring.h"

namespace {

struct squid_extra_key {
    const char *prefix;
    const char *squid_line::*field;
};

const squid_extra_key squid_extra_keys[] = {
    {"user-agent=", &squid_line::user_agent}, {"referrer=", &squid_line::referrer},
    {"dst=", &squid_line::dst},               {"type=", &squid_line::type},
    {"data=", &squid_line::data},
};

// Lines of squid30 may carry key=value fields from this position (counted from 0, the channel ID
// included) on; earlier fields with "=" are URLs with a query.
const int squid_extras_first_position = 4;

void squid_read_extras(char **fields, squid_line *out)
{
    for (char **f = fields; *f; f++) {
        for (const squid_extra_key &key : squid_extra_keys) {
            size_t n = strlen(key.prefix);
            if (strncasecmp(*f, key.prefix, n) == 0) {
                out->*key.field = *f + n;
                break;
            }
        }
    }
}

// A channel ID is a whole field that strtol reads as a decimal number; an empty field counts.
bool squid_is_channel_id(const char *field)
{
    // The usual fields, digits alone or a URL, are read here; strtol takes the rest (leading
    // white space and a sign), as anything else before a digit leaves it nothing to read.
    if (*field >= '0' && *field <= '9') {
        while (*field >= '0' && *field <= '9')
            field++;
        return *field == 0;
    }
    if (*field != 0 && *field != '+' && *field != '-' && !isspace((unsigned char)*field))
        return false;
    char *end = nullptr;
    strtol(field, &end, 10);
    return *end == 0;
}

}  // namespace

size_t squid_frame(const char *bytes, size_t length, int datagram)
{
    if (bytes == nullptr || length == 0)
        return 0;
    if (datagram)
        return bytes[length - 1] == '\n' ? length : 0;
    const char *lf = static_cast<const char *>(memchr(bytes, '\n', length));
    return lf ? (size_t)(lf - bytes) + 1 : 0;
}

char *squid_cut_line(char *bytes, size_t framed, int datagram)
{
    size_t end = framed;
    while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == '\r' || bytes[end - 1] == '\n'))
        end--;
    if (end == framed)
        return nullptr;  // framed requests end with a line feed: nothing was cut
    bytes[end] = 0;
    // A stream's request was framed at its first line feed, so only a datagram can hold another.
    if (datagram && memchr(bytes, '\n', end))
        return nullptr;
    return bytes;
}

namespace {

// The line split at every blank, as string_explode splits it, into the line's own field room
// when the fields fit there (every usual line) or into a heap array.
char **squid_split(char *line, squid_line *out)
{
    // One pass, blank to blank (a line has a handful of fields and strchr strides over the rest).
    char **fields = out->inline_fields;
    size_t n = 0;
    fields[n++] = line;
    for (char *p = strchr(line, ' '); p; p = strchr(p + 1, ' ')) {
        if (n + 1 >= SQUID_LINE_INLINE_FIELDS) {
            // More fields than the inline room: the blanks go back and the heap split takes it.
            for (size_t i = 1; i < n; i++)
                fields[i][-1] = ' ';
            return string_explode(line, ' ');
        }
        *p = 0;
        fields[n++] = p + 1;
    }
    fields[n] = nullptr;
    return fields;
}

void squid_fields_free(squid_line *line, char **fields)
{
    if (fields != line->inline_fields)
        free(fields);
}

// Every field of a decoded line to null. The inline field room is left as it is: only the split
// reads it, after writing it.
void squid_line_clear(squid_line *line)
{
    line->fields = nullptr;
    line->channel_id = line->url = line->address = line->user = line->method = nullptr;
    line->user_agent = line->referrer = line->dst = line->type = line->data = nullptr;
}

}  // namespace

int squid_decode(char *line, int dialect, squid_line *out)
{
    squid_line_clear(out);
    char **fields = squid_split(line, out);
    if (!fields)
        return SQUID_DECODE_NOMEM;
    int count = 0;
    char **extras_start = nullptr;
    for (char **f = fields; *f; f++, count++) {
        if (dialect == SQUID_DIALECT_30 && count >= squid_extras_first_position && strchr(*f, '=')) {
            extras_start = f;
            break;
        }
    }
    char **field = fields;
    if (dialect != SQUID_DIALECT_25 && count > 0 && squid_is_channel_id(fields[0])) {
        out->channel_id = fields[0];
        field++;
        count--;
    }
    bool count_ok = dialect == SQUID_DIALECT_25 ? count == 4 : dialect == SQUID_DIALECT_26 ? count == 5 : count >= 4;
    char *slash = count_ok ? strchr(field[1], '/') : nullptr;
    if (!slash) {
        squid_fields_free(out, fields);
        squid_line_clear(out);
        return SQUID_DECODE_MALFORMED;
    }
    *slash = 0;
    out->fields = fields;
    out->url = field[0];
    out->address = field[1];
    out->user = field[2];
    out->method = field[3];
    if (extras_start)
        squid_read_extras(extras_start, out);
    return SQUID_DECODE_OK;
}

void squid_line_free(squid_line *line)
{
    squid_fields_free(line, line->fields);
    squid_line_clear(line);
}
