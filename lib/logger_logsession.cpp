// Request-log sessions: the one session set of the log "request" (published atomically, created
// by the logger's start-up and destroyed at its shutdown), query parsing, entry matching and the
// text and JSON renderings. Matching and rendering run on the logger thread under the set lock.
#include "logger_logsession.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <new>
#include <string_view>

#include "http_method.h"
#include "qxlog.h"
#include "qxnet.h"

namespace {

// How a column's value is printed.
enum logger_field_kind {
    LOGGER_FIELD_NONE,
    LOGGER_FIELD_TEXT,
    LOGGER_FIELD_TIME,
    LOGGER_FIELD_ADDRESS,
    LOGGER_FIELD_STATUS,
    LOGGER_FIELD_METHOD,
    LOGGER_FIELD_EVENT,
};

struct logger_field_descriptor {
    int type;       // field code
    int ptype;      // logger_field_kind
    size_t offset;  // of the entry field
    int maxlen;     // shortening floor; 0: never shortened
};

#define LOGGER_FIELD_ROW(code, kind, field, floor) {code, kind, offsetof(logger_entry, field), floor}

const logger_field_descriptor logger_field_desc[LOGGER_LOGSESSION_COLUMNS] = {
    {0, LOGGER_FIELD_NONE, 0, 0},
    LOGGER_FIELD_ROW(FIELD_HTTP_REF, LOGGER_FIELD_TEXT, referrer, 64),
    LOGGER_FIELD_ROW(FIELD_HTTP_AGENT, LOGGER_FIELD_TEXT, user_agent, 32),
    LOGGER_FIELD_ROW(FIELD_URI, LOGGER_FIELD_TEXT, url, 64),
    LOGGER_FIELD_ROW(FIELD_DATA, LOGGER_FIELD_TEXT, data, 32),
    LOGGER_FIELD_ROW(FIELD_MODULE, LOGGER_FIELD_TEXT, module, 10),
    LOGGER_FIELD_ROW(FIELD_WORKSTATION, LOGGER_FIELD_TEXT, workstation, 10),
    LOGGER_FIELD_ROW(FIELD_SCREENSHOT, LOGGER_FIELD_TEXT, screenshot, 10),
    LOGGER_FIELD_ROW(FIELD_LOGGER_ID, LOGGER_FIELD_TEXT, logger_identifier, 32),
    LOGGER_FIELD_ROW(FIELD_USER, LOGGER_FIELD_TEXT, user, 10),
    LOGGER_FIELD_ROW(FIELD_GROUP, LOGGER_FIELD_TEXT, group, 10),
    LOGGER_FIELD_ROW(FIELD_POLICY, LOGGER_FIELD_TEXT, policy, 10),
    LOGGER_FIELD_ROW(FIELD_ALL_CATS, LOGGER_FIELD_TEXT, all_catstr, 10),
    LOGGER_FIELD_ROW(FIELD_CATS, LOGGER_FIELD_TEXT, catstr, 10),
    LOGGER_FIELD_ROW(FIELD_DATE, LOGGER_FIELD_TIME, time, 0),
    LOGGER_FIELD_ROW(FIELD_IP, LOGGER_FIELD_ADDRESS, ip, 0),
    LOGGER_FIELD_ROW(FIELD_DST_IP, LOGGER_FIELD_ADDRESS, dstip, 0),
    LOGGER_FIELD_ROW(FIELD_PEER_IP, LOGGER_FIELD_ADDRESS, peer_address, 0),
    LOGGER_FIELD_ROW(FIELD_DENIED_FLAG, LOGGER_FIELD_STATUS, status, 0),
    LOGGER_FIELD_ROW(FIELD_HTTP_METHOD, LOGGER_FIELD_METHOD, http_method, 0),
    LOGGER_FIELD_ROW(FIELD_TYPE, LOGGER_FIELD_EVENT, type, 0),
};

#undef LOGGER_FIELD_ROW

// Date, URL, client address, user, group, denied flag, categories.
const char logger_logsession_default_columns[] = {14, 3, 15, 9, 10, 18, 13, 0};

// The keys a query token may begin with.
const char *const logger_logsession_keys[] = {"group=", "clientname=", "clientipaddress=", "deniedflag=", "type=",
                                              "cats=",  "negcats=",    "user=",            "output=",     "json=",
                                              "filter="};

// Indexes of last_verdict.
enum { VERDICT_GROUP, VERDICT_CLIENTNAME, VERDICT_CLIENTIP, VERDICT_DENIED, VERDICT_TYPE };

const char logger_logsession_noaddress[] = "255.255.255.255";

std::atomic<logsession_set_t *> logger_logsession_set{nullptr};

int logger_logsession_column_of(int code)
{
    for (int column = 1; column < LOGGER_LOGSESSION_COLUMNS; column++) {
        if (logger_field_desc[column].type == code)
            return column;
    }
    return 0;
}

bool logger_logsession_query_valid(const char *query)
{
    std::string_view rest(query);
    while (true) {
        size_t end = rest.find(' ');
        std::string_view token = rest.substr(0, end);
        if (!token.empty()) {
            bool known = false;
            for (const char *key : logger_logsession_keys) {
                if (token.substr(0, strlen(key)) == key) {
                    known = true;
                    break;
                }
            }
            if (!known)
                return false;
        }
        if (end == std::string_view::npos)
            return true;
        rest.remove_prefix(end + 1);
    }
}

// The filter's verdict, remembered for the subject it was last run on.
int logger_logsession_run(logsession_filter *filter, logger_logsession_verdict &memo, const char *text)
{
    if (filter == nullptr)
        return 0;
    if (memo.known && memo.subject == text)
        return memo.verdict;
    int verdict = logsession_filter_run(filter, text);
    try {
        memo.subject = text;
        memo.verdict = verdict;
        memo.known = true;
    } catch (const std::bad_alloc &) {
        memo.known = false;
    }
    return verdict;
}

// 0 when the entry passes the category filters. The entry's numbers are its category set, else
// those of its all_catstr (read as category_atob reads a text); without any number it passes.
int logger_logsession_filter_cats(const logger_logsession_filters *q, const logger_entry *e)
{
    if (q->cats == nullptr && q->negcats == nullptr)
        return 0;
    bool any = false, listed = false, excluded = false;
    auto visit = [&](uint32_t number) {
        any = true;
        if (q->cats != nullptr && category_has_number(q->cats, number) == CATEGORY_PRESENT)
            listed = true;
        if (q->negcats != nullptr && category_has_number(q->negcats, number) == CATEGORY_PRESENT)
            excluded = true;
    };
    if (e->cats != nullptr && e->cats->num > 0) {
        for (uint32_t i = 0; i < e->cats->num; i++)
            visit(e->cats->catnums[i]);
    } else if (e->all_catstr != nullptr) {
        const char *pos = e->all_catstr;
        for (;;) {
            char *end = nullptr;
            long value = strtol(pos, &end, 10);
            if (end != pos) {
                visit(static_cast<uint32_t>(static_cast<unsigned long>(value)));
                pos = end;
            }
            if (*pos != ',')
                break;
            pos++;
        }
    }
    if (!any)
        return 0;
    if (q->cats != nullptr && !listed)
        return 1;
    return excluded ? 1 : 0;
}

// ---- rendering ----

bool logger_logsession_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Length of a text as the text form prints it: a control byte becomes "%XX".
size_t logger_logsession_text_length(const char *text, size_t len)
{
    size_t out = len;
    for (size_t i = 0; i < len; i++) {
        if (logger_logsession_control(static_cast<unsigned char>(text[i])))
            out += 2;
    }
    return out;
}

// Length of one byte inside a JSON string, with cJSON's escapes.
size_t logger_logsession_json_char_length(unsigned char c)
{
    switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return c < 0x20 ? 6 : 1;
    }
}

size_t logger_logsession_json_length(const char *text, size_t len)
{
    size_t out = 0;
    for (size_t i = 0; i < len; i++)
        out += logger_logsession_json_char_length(static_cast<unsigned char>(text[i]));
    return out;
}

size_t logger_logsession_digits(int code)
{
    return code >= 10 ? 2 : 1;
}

struct logger_logsession_column {
    int column;
    const char *text;
    size_t len;       // of text
    size_t shown;     // text form: printed characters kept; JSON: bytes of text kept
    bool cut;         // "..." follows what is kept
    size_t measured;  // as printed: text form with its escapes, JSON the string's content
};

// Writes into a buffer of cap bytes and counts what did not fit.
struct logger_logsession_out {
    char *buf;
    size_t cap;
    size_t n = 0;
    void put(char c)
    {
        if (n < cap)
            buf[n] = c;
        n++;
    }
    void put(const char *s, size_t len)
    {
        for (size_t i = 0; i < len; i++)
            put(s[i]);
    }
};

const char logger_logsession_hex[] = "0123456789ABCDEF";

// The text form of a column: control bytes as "%XX", blanks as ";", at most `shown` characters.
void logger_logsession_put_text(logger_logsession_out &out, const logger_logsession_column &col)
{
    size_t left = col.shown;
    for (size_t i = 0; i < col.len && left > 0; i++) {
        unsigned char c = static_cast<unsigned char>(col.text[i]);
        if (logger_logsession_control(c)) {
            const char escape[3] = {'%', logger_logsession_hex[c >> 4], logger_logsession_hex[c & 0xF]};
            size_t take = std::min<size_t>(3, left);
            out.put(escape, take);
            left -= take;
        } else {
            out.put(c == ' ' ? ';' : static_cast<char>(c));
            left--;
        }
    }
    if (col.cut)
        out.put("...", 3);
}

void logger_logsession_put_json(logger_logsession_out &out, const logger_logsession_column &col)
{
    static const char lower_hex[] = "0123456789abcdef";
    out.put('"');
    for (size_t i = 0; i < col.shown; i++) {
        unsigned char c = static_cast<unsigned char>(col.text[i]);
        switch (c) {
        case '"': out.put("\\\"", 2); break;
        case '\\': out.put("\\\\", 2); break;
        case '\b': out.put("\\b", 2); break;
        case '\f': out.put("\\f", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\r': out.put("\\r", 2); break;
        case '\t': out.put("\\t", 2); break;
        default:
            if (c < 0x20) {
                const char escape[6] = {'\\', 'u', '0', '0', lower_hex[c >> 4], lower_hex[c & 0xF]};
                out.put(escape, 6);
            } else {
                out.put(static_cast<char>(c));
            }
        }
    }
    if (col.cut)
        out.put("...", 3);
    out.put('"');
}

// Text form: shortens columns in table order until the line (texts, one blank or the newline
// each) fits in size - 2.
void logger_logsession_shorten_text(logger_logsession_column *cols, int ncols, size_t size)
{
    size_t line = 0;
    for (int i = 0; i < ncols; i++)
        line += cols[i].measured + 1;
    for (int column = 1; column < LOGGER_LOGSESSION_COLUMNS && line > size - 2; column++) {
        size_t floor = static_cast<size_t>(logger_field_desc[column].maxlen);
        for (int i = 0; i < ncols; i++) {
            logger_logsession_column &col = cols[i];
            if (col.column != column || floor == 0 || col.measured <= floor)
                continue;
            size_t rest = line - col.measured + 2;
            size_t n = rest > size ? floor : std::max(size - rest, floor);
            if (n - 1 >= col.measured)
                continue;
            col.shown = n - 4;
            col.cut = true;
            col.measured = n - 1;
            line = rest - 2 + col.measured;
        }
    }
}

// JSON form: the same, measured as the JSON object, which must stay below size - 2 so that it is
// never cut. A column keeps at least its floor less one character, as in the text form.
void logger_logsession_shorten_json(logger_logsession_column *cols, int ncols, size_t size)
{
    size_t object = 2 + static_cast<size_t>(ncols - 1);
    for (int i = 0; i < ncols; i++)
        object += logger_logsession_digits(logger_field_desc[cols[i].column].type) + 5 + cols[i].measured;
    for (int column = 1; column < LOGGER_LOGSESSION_COLUMNS && object > size - 3; column++) {
        size_t floor = static_cast<size_t>(logger_field_desc[column].maxlen);
        for (int i = 0; i < ncols; i++) {
            logger_logsession_column &col = cols[i];
            if (col.column != column || floor == 0 || col.len <= floor)
                continue;
            size_t rest = object - col.measured;
            // Room for the kept bytes' escapes and the "...".
            size_t room = rest + 3 <= size - 3 ? size - 3 - rest - 3 : 0;
            size_t keep = 0, used = 0;
            while (keep < col.len) {
                size_t one = logger_logsession_json_char_length(static_cast<unsigned char>(col.text[keep]));
                if (used + one > room)
                    break;
                used += one;
                keep++;
            }
            if (keep < floor - 4) {
                keep = floor - 4;
                used = logger_logsession_json_length(col.text, keep);
            }
            if (keep + 3 >= col.len)
                continue;
            col.shown = keep;
            col.cut = true;
            col.measured = used + 3;
            object = rest + col.measured;
        }
    }
}

}  // namespace

// ---- query data ----

logger_logsession_filters::~logger_logsession_filters()
{
    for (logsession_filter *filter : {groupfilter, clientnamefilter, clientipaddressfilter, deniedflag, eventtype})
        logsession_filter_free(filter);
    category_free(cats);
    category_free(negcats);
    delete groups;
    free(groupsstr);
    free(output_fields);
}

void logger_logsession_query_free(void *query_data)
{
    delete static_cast<logger_logsession_filters *>(query_data);
}

int logger_logsession_query_parse(const char *query, logger_logsession_expand_func expand,
                                  logger_logsession_filters **out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (query == nullptr)
        return 0;
    if (!logger_logsession_query_valid(query))
        return -1;
    std::unique_ptr<logger_logsession_filters> q(new (std::nothrow) logger_logsession_filters);
    if (!q) {
        qxlog_memory_error();
        return -1;
    }
    q->groupfilter = logsession_filter_create(query, "group=");
    q->clientnamefilter = logsession_filter_create(query, "clientname=");
    q->clientipaddressfilter = logsession_filter_create(query, "clientipaddress=");
    q->deniedflag = logsession_filter_create(query, "deniedflag=");
    q->eventtype = logsession_filter_create(query, "type=");

    for (auto [key, set] : {std::pair{"cats=", &q->cats}, std::pair{"negcats=", &q->negcats}}) {
        char *numbers = logsession_filter_string(query, key, ",");
        if (numbers == nullptr)
            continue;
        *set = category_new();
        if (*set == nullptr) {
            free(numbers);
            qxlog_memory_error();
            return -1;
        }
        category_atob(*set, numbers);
        free(numbers);
    }

    // Without a callback nobody can resolve the names, and the values are ignored.
    if (expand != nullptr) {
        char *names = logsession_filter_string(query, "user=", ",");
        if (names != nullptr) {
            char *groups = expand("user", names);
            free(names);
            q->groupsstr = groups;
            try {
                q->groups = new std::set<std::string, std::less<>>;
                std::string_view rest(groups != nullptr ? groups : "");
                while (!rest.empty()) {
                    size_t end = rest.find(',');
                    std::string_view item = rest.substr(0, end);
                    if (!item.empty())
                        q->groups->emplace(item);
                    if (end == std::string_view::npos)
                        break;
                    rest.remove_prefix(end + 1);
                }
            } catch (const std::bad_alloc &) {
                qxlog_memory_error();
                return -1;
            }
        }
    }

    char *names = logsession_filter_string(query, "output=", " ");
    if (names != nullptr) {
        for (char *c = names; *c != '\0'; c++) {
            if (*c == ',')
                *c = ' ';
        }
        char *codes = nullptr;
        int count = logger_parse_fields(names, &codes);
        free(names);
        if (count <= 0)
            return -1;
        q->output_fields = static_cast<char *>(malloc(static_cast<size_t>(count) + 1));
        if (q->output_fields == nullptr) {
            free(codes);
            qxlog_memory_error();
            return -1;
        }
        size_t n = 0;
        for (int i = 0; i < count; i++) {
            int column = logger_logsession_column_of(static_cast<unsigned char>(codes[i]));
            if (column != 0)
                q->output_fields[n++] = static_cast<char>(column);
        }
        q->output_fields[n] = '\0';
        free(codes);
    }

    char *json = logsession_filter_string(query, "json=", "");
    if (json != nullptr) {
        q->json = 1;
        free(json);
    }

    if (q->groupfilter == nullptr && q->clientnamefilter == nullptr && q->clientipaddressfilter == nullptr &&
        q->deniedflag == nullptr && q->eventtype == nullptr && q->cats == nullptr && q->negcats == nullptr &&
        q->groups == nullptr && q->output_fields == nullptr && q->json == 0)
        return 0;
    *out = q.release();
    return 0;
}

int logger_logsession_entry_match(void *query_data, const void *entry)
{
    logger_logsession_filters *q = static_cast<logger_logsession_filters *>(query_data);
    const logger_entry *e = static_cast<const logger_entry *>(entry);
    if (q == nullptr || e == nullptr)
        return 0;
    // An absent text is matched as the empty text.
    const char *group = e->group != nullptr ? e->group : "";
    if (q->groups != nullptr && q->groups->find(std::string_view(group)) == q->groups->end())
        return 1;
    if (logger_logsession_run(q->groupfilter, q->last_verdict[VERDICT_GROUP], group) != 0)
        return 1;
    if (logger_logsession_run(q->clientnamefilter, q->last_verdict[VERDICT_CLIENTNAME],
                              e->user != nullptr ? e->user : "") != 0)
        return 1;
    if (q->clientipaddressfilter != nullptr) {
        char address[QXNET_IPV6_TEXT_SIZE] = "";
        if (e->ip.family == 0 || qxnet_ntop(&e->ip, address, sizeof(address)) == nullptr)
            address[0] = '\0';
        if (logger_logsession_run(q->clientipaddressfilter, q->last_verdict[VERDICT_CLIENTIP], address) != 0)
            return 1;
    }
    if (logger_logsession_run(q->deniedflag, q->last_verdict[VERDICT_DENIED], e->status != 0 ? "1" : "0") != 0)
        return 1;
    if (q->eventtype != nullptr &&
        logger_logsession_run(q->eventtype, q->last_verdict[VERDICT_TYPE], policyevent_ntoa(e->type)) != 0)
        return 1;
    return logger_logsession_filter_cats(q, e);
}

int logger_logsession_entry2text(char *buf, size_t size, const void *entry, void *query_data)
{
    const logger_entry *e = static_cast<const logger_entry *>(entry);
    const logger_logsession_filters *q = static_cast<const logger_logsession_filters *>(query_data);
    if (buf == nullptr || e == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    if (size < 3)
        return 0;
    const char *columns = q != nullptr && q->output_fields != nullptr ? q->output_fields
                                                                      : logger_logsession_default_columns;
    const bool json = q != nullptr && q->json != 0;

    logger_logsession_column cols[LOGGER_LOGSESSION_COLUMNS];
    char numbers[LOGGER_LOGSESSION_COLUMNS][QXNET_IPV6_TEXT_SIZE];
    int ncols = 0;
    for (const char *c = columns; *c != '\0' && ncols < LOGGER_LOGSESSION_COLUMNS; c++) {
        int column = static_cast<unsigned char>(*c);
        if (column <= 0 || column >= LOGGER_LOGSESSION_COLUMNS)
            continue;
        const logger_field_descriptor &desc = logger_field_desc[column];
        const char *field = reinterpret_cast<const char *>(e) + desc.offset;
        char *scratch = numbers[ncols];
        const char *text = "-";
        switch (desc.ptype) {
        case LOGGER_FIELD_TEXT: {
            const char *value = *reinterpret_cast<const char *const *>(field);
            if (value != nullptr)
                text = value;
            break;
        }
        case LOGGER_FIELD_TIME: {
            auto seconds = static_cast<unsigned long long>(*reinterpret_cast<const time_t *>(field));
            auto res = std::to_chars(scratch, scratch + QXNET_IPV6_TEXT_SIZE - 1, seconds);
            *res.ptr = '\0';
            text = scratch;
            break;
        }
        case LOGGER_FIELD_ADDRESS: {
            // An address without family prints as the default address; the entry stays as it is,
            // so that a later session's address filter still sees no address.
            const qx_ipaddr *ip = reinterpret_cast<const qx_ipaddr *>(field);
            if (ip->family == 0)
                text = logger_logsession_noaddress;
            else if (qxnet_ntop(ip, scratch, QXNET_IPV6_TEXT_SIZE) != nullptr)
                text = scratch;
            break;
        }
        case LOGGER_FIELD_STATUS:
            text = *reinterpret_cast<const int *>(field) != 0 ? "1" : "0";
            break;
        case LOGGER_FIELD_METHOD:
            text = http_method_etoa(static_cast<_method_t>(*reinterpret_cast<const int *>(field)));
            break;
        case LOGGER_FIELD_EVENT:
            text = policyevent_ntoa(*reinterpret_cast<const int *>(field));
            break;
        default:
            break;
        }
        logger_logsession_column &col = cols[ncols++];
        col.column = column;
        col.text = text;
        col.len = strlen(text);
        col.cut = false;
        if (json) {
            col.shown = col.len;
            col.measured = logger_logsession_json_length(text, col.len);
        } else {
            col.measured = logger_logsession_text_length(text, col.len);
            col.shown = col.measured;
        }
    }

    if (json) {
        if (ncols > 0)
            logger_logsession_shorten_json(cols, ncols, size);
        // Room for size - 2 characters; a longer object keeps them and gains a newline.
        logger_logsession_out out{buf, size - 2};
        out.put('{');
        for (int i = 0; i < ncols; i++) {
            if (i > 0)
                out.put(',');
            char name[8];
            auto res = std::to_chars(name, name + sizeof(name), logger_field_desc[cols[i].column].type);
            out.put('"');
            out.put(name, static_cast<size_t>(res.ptr - name));
            out.put("\":", 2);
            logger_logsession_put_json(out, cols[i]);
        }
        out.put('}');
        if (out.n >= size - 2) {
            buf[size - 2] = '\n';
            buf[size - 1] = '\0';
            return static_cast<int>(size - 1);
        }
        buf[out.n] = '\0';
        return static_cast<int>(out.n);
    }

    logger_logsession_shorten_text(cols, ncols, size);
    logger_logsession_out out{buf, size};
    for (int i = 0; i < ncols; i++) {
        if (out.n + cols[i].measured + 1 > size)
            break;
        logger_logsession_put_text(out, cols[i]);
        out.put(' ');
    }
    if (out.n == 0) {
        buf[0] = '\n';
        buf[1] = '\0';
        return 1;
    }
    // The last blank becomes the newline; a line that reaches size - 2 is cut there.
    size_t content = out.n - 1;
    if (content >= size - 2) {
        buf[size - 2] = '\n';
        buf[size - 1] = '\0';
        return static_cast<int>(size - 1);
    }
    buf[content] = '\n';
    buf[content + 1] = '\0';
    return static_cast<int>(content + 1);
}

int logger_logsession_cmp_output(void *query_data_a, void *query_data_b)
{
    const logger_logsession_filters *a = static_cast<const logger_logsession_filters *>(query_data_a);
    const logger_logsession_filters *b = static_cast<const logger_logsession_filters *>(query_data_b);
    const char *columns_a = a != nullptr ? a->output_fields : nullptr;
    const char *columns_b = b != nullptr ? b->output_fields : nullptr;
    int json_a = a != nullptr ? a->json : 0;
    int json_b = b != nullptr ? b->json : 0;
    if (json_a != json_b)
        return 1;
    if (columns_a == nullptr || columns_b == nullptr)
        return columns_a == columns_b ? 0 : 1;
    return strcmp(columns_a, columns_b) == 0 ? 0 : 1;
}

// ---- the set ----

void logger_logsession_init(void)
{
    if (logger_logsession_set.load(std::memory_order_acquire) != nullptr)
        return;
    logsession_set_t *set =
        logsession_set_create(LOGSESSION_SET_LOCKED, logger_logsession_query_free, logger_logsession_entry_match,
                              logger_logsession_entry2text, logger_logsession_cmp_output);
    logger_logsession_set.store(set, std::memory_order_release);
}

void logger_logsession_terminate(void)
{
    logsession_set_destroy(logger_logsession_set.exchange(nullptr, std::memory_order_acq_rel));
}

void logger_logsession_flush(void)
{
    logsession_set_flush(logger_logsession_set.load(std::memory_order_acquire));
}

void logger_logsession_insert(logger_entry *entry)
{
    logsession_set_t *set = logger_logsession_set.load(std::memory_order_acquire);
    if (set != nullptr && set->size.load(std::memory_order_relaxed) > 0)
        logsession_set_insert_binary(set, entry);
}

int logger_logsession_create(const char *name, const char *query, int max_entries, int buffer_size,
                             logger_logsession_expand_func expand)
{
    logsession_set_t *set = logger_logsession_set.load(std::memory_order_acquire);
    if (set == nullptr || name == nullptr)
        return -1;
    logger_logsession_filters *data = nullptr;
    if (logger_logsession_query_parse(query, expand, &data) != 0)
        return -1;
    // The set owns the query data from here on, also when it refuses the session.
    return logsession_set_add(set, name, query, data, max_entries, buffer_size) == 0 ? 0 : -1;
}

int logger_logsession_destroy(const char *name)
{
    logsession_set_remove(logger_logsession_set.load(std::memory_order_acquire), name);
    return 0;
}

logsession_sample_t *logger_logsession_sample(const char *name)
{
    return logsession_set_sample(logger_logsession_set.load(std::memory_order_acquire), name);
}
