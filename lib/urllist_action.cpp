// URL list entry actions: turns an action letter and its argument into action data, applies an
// entry's action to a request text, writes the action back as text and frees it. Holds one
// shared, read-only match context and one match block per request thread for the rewrites.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "urllist_action.h"

#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "qxlog.h"
#include "qxstring.h"
#include "qxtime.h"
#include "urlstr.h"

namespace {

// Bounds on the work one rewrite pattern may do on one request URL, so an administrator's
// pattern cannot backtrack without end on a crafted URL. A pattern that hits them does not
// match, and the hit is counted and logged. The depth lets a repeated group run over every
// path segment of a long URL (about one level per iteration); the heap limit (KiB) caps the
// backtracking memory of one match, which a request thread's match block keeps for reuse.
constexpr uint32_t UA_PCRE_MATCH_LIMIT = 1000000;
constexpr uint32_t UA_PCRE_DEPTH_LIMIT = 50000;
constexpr uint32_t UA_PCRE_HEAP_LIMIT_KIB = 8192;
// Seconds between two log lines about reached limits; the hits in between are only counted.
constexpr time_t UA_LIMIT_REPORT_INTERVAL = 60;
// Two thirds of the match vector hold offset pairs; the rest was scratch room.
constexpr uint32_t UA_MATCH_PAIRS = MATCH_VECTOR_SIZE / 3;

struct ua_action_row {
    char letter;
    const char *name;
};

// Indexed by UrlAction; UA_UNKNOWN and UA_ERROR have no letter.
const ua_action_row ua_actions[] = {
    {'N', "no_action"}, {'D', "deny"},           {'A', "allow"},          {'C', "category"},
    {'Q', "modify_query"}, {'S', "search_replace"}, {'R', "regexp_replace"}, {'T', "text"},
    {'H', "header"},    {'L', "list"},           {'\0', "unknown"},       {'\0', "unknown"},
};
constexpr int ua_action_rows = static_cast<int>(sizeof(ua_actions) / sizeof(ua_actions[0]));

char *ua_strdup(const char *text)
{
    char *copy = strdup(text);
    if (copy == nullptr)
        qxlog_memory_error();
    return copy;
}

void *ua_alloc(size_t bytes)
{
    void *block = calloc(1, bytes);
    if (block == nullptr)
        qxlog_memory_error();
    return block;
}

// Growable heap text; once an allocation fails every later append is refused and release()
// gives null, so a rewrite never hands back a partial result.
struct ua_text {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    ua_text() = default;
    ua_text(const ua_text &) = delete;
    ua_text &operator=(const ua_text &) = delete;
    ~ua_text() { free(data); }

    void append(const char *bytes, size_t count)
    {
        if (failed)
            return;
        if (len + count + 1 > cap) {
            size_t grown = cap > 0 ? cap : 64;
            while (grown < len + count + 1)
                grown *= 2;
            char *bigger = static_cast<char *>(realloc(data, grown));
            if (bigger == nullptr) {
                qxlog_memory_error();
                failed = true;
                return;
            }
            data = bigger;
            cap = grown;
        }
        if (count > 0)
            memcpy(data + len, bytes, count);
        len += count;
        data[len] = '\0';
    }

    char last() const { return len > 0 ? data[len - 1] : '\0'; }

    void drop_last()
    {
        if (len > 0)
            data[--len] = '\0';
    }

    char *release()
    {
        if (failed)
            return nullptr;
        if (data == nullptr)
            append("", 0);
        char *out = failed ? nullptr : data;
        if (out != nullptr)
            data = nullptr;
        return out;
    }
};

// Fields of an argument cut at single blanks; empty fields count. The fields point into
// `copy`, which the caller owns.
struct ua_fields {
    char **tokens = nullptr;
    int count = 0;

    ua_fields() = default;
    ua_fields(const ua_fields &) = delete;
    ua_fields &operator=(const ua_fields &) = delete;
    ~ua_fields() { free(tokens); }

    bool split(char *copy)
    {
        tokens = string_explode(copy, ' ');
        if (tokens == nullptr) {
            qxlog_memory_error();
            return false;
        }
        while (tokens[count] != nullptr)
            count++;
        return true;
    }
};

bool ua_is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool ua_has_control(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (ua_is_control(*p))
            return true;
    }
    return false;
}

// The value qxurldecode gives one escape character: a digit its value, anything else its
// lower-case code minus 87 (so a-f and A-F give 10-15, and other letters larger values).
unsigned ua_decoder_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c - 'A' + 'a');
    return static_cast<unsigned>(c) - 87u;
}

// True when URL-decoding `text` yields a control byte through an escape (an embedded NUL
// would hide itself by ending the decoded text). Steps over the text and computes each byte
// as the decoder does: an escape takes three characters when two follow.
bool ua_escape_gives_control(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        if (*p != '%') {
            p++;
            continue;
        }
        if (p[1] == '\0' || p[2] == '\0') {
            p++;
            continue;
        }
        unsigned byte = (ua_decoder_digit(p[1]) * 16) | ua_decoder_digit(p[2]);
        if (ua_is_control(static_cast<unsigned char>(byte)))
            return true;
        p += 3;
    }
    return false;
}

// ---- match context and per-thread match block -------------------------------------------------

std::atomic<pcre2_match_context *> ua_match_context_shared{nullptr};

pcre2_match_context *ua_match_context()
{
    pcre2_match_context *ctx = ua_match_context_shared.load(std::memory_order_acquire);
    if (ctx != nullptr)
        return ctx;
    pcre2_match_context *made = pcre2_match_context_create(nullptr);
    if (made == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    pcre2_set_match_limit(made, UA_PCRE_MATCH_LIMIT);
    pcre2_set_depth_limit(made, UA_PCRE_DEPTH_LIMIT);
    pcre2_set_heap_limit(made, UA_PCRE_HEAP_LIMIT_KIB);
    if (!ua_match_context_shared.compare_exchange_strong(ctx, made, std::memory_order_acq_rel)) {
        // Another thread installed one first.
        pcre2_match_context_free(made);
        return ctx;
    }
    return made;
}

std::atomic<uint64_t> ua_limit_hits{0};
constexpr time_t ua_never = std::numeric_limits<time_t>::min();
std::atomic<time_t> ua_limit_last_report{ua_never};

// A reached limit is the pattern's fault or a crafted URL's, never a rewrite: it stays no
// match, but the administrator learns which rule does it.
void ua_limit_reached(const RegRData *rule, int rc)
{
    uint64_t hits = ua_limit_hits.fetch_add(1, std::memory_order_relaxed) + 1;
    time_t now = current_time.load(std::memory_order_relaxed);
    time_t last = ua_limit_last_report.load(std::memory_order_relaxed);
    // A clock that went back does not silence the reports until it catches up.
    if (last != ua_never && now >= last && now - last < UA_LIMIT_REPORT_INTERVAL)
        return;
    if (!ua_limit_last_report.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;  // another thread reports this one
    const char *limit = rc == PCRE2_ERROR_MATCHLIMIT ? "match" : rc == PCRE2_ERROR_DEPTHLIMIT ? "depth" : "heap";
    qxlog_send(QXLOG_ERROR, "urllist: pcre \"%s\" reached its %s limit, taken as no match (%llu times since start)\n",
               rule->regexp != nullptr ? rule->regexp : "", limit, static_cast<unsigned long long>(hits));
}

struct ua_match_data_free {
    void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};
thread_local std::unique_ptr<pcre2_match_data, ua_match_data_free> ua_thread_match_data;

pcre2_match_data *ua_match_data()
{
    if (!ua_thread_match_data) {
        ua_thread_match_data.reset(pcre2_match_data_create(UA_MATCH_PAIRS, nullptr));
        if (!ua_thread_match_data)
            qxlog_memory_error();
    }
    return ua_thread_match_data.get();
}

// ---- argument parsers: each returns the action data, or null when the argument is invalid ---

void *ua_parse_category(const char *args)
{
    if (args == nullptr)
        return nullptr;
    cat_t *set = category_new();
    if (set == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    if (category_atob(set, args) == 0 || set->num == 0) {
        category_free(set);
        return nullptr;
    }
    return set;
}

void ua_free_modquery(QModData *qmod)
{
    if (qmod == nullptr)
        return;
    free(qmod->search_string);
    free(qmod->add_string);
    free(qmod->items);
    free(qmod);
}

void ua_modquery_item(QModItem *item, char *search_field, char *add_field)
{
    char *name = search_field;
    char *complete = add_field;
    if (*name == '-') {
        item->flags |= URLLIST_QM_DELETE;
        name++;
        complete++;
    } else if (*name == '+') {
        name++;
        complete++;
    }
    item->complete = complete;
    item->complete_len = static_cast<int>(strlen(complete));
    item->name = name;

    char *eq = strchr(name, '=');
    if (eq != nullptr && eq[1] != '\0') {
        *eq = '\0';
        item->name_len = static_cast<int>(eq - name);
    } else if (item->flags & URLLIST_QM_DELETE) {
        item->flags |= URLLIST_QM_NAME_ONLY;
        if (eq != nullptr)
            *eq = '\0';
        item->name_len = static_cast<int>(strlen(name));
    } else {
        qxlog_send(QXLOG_ERROR, "urllist: query modification for adding '%s' has no value, ignored\n",
                   complete);
        item->name_len = 0;
    }
}

void *ua_parse_modquery(const char *action, const char *args)
{
    if (args == nullptr)
        return nullptr;
    QModData *qmod = static_cast<QModData *>(ua_alloc(sizeof(QModData)));
    if (qmod == nullptr)
        return nullptr;
    qmod->search_string = ua_strdup(args);
    qmod->add_string = ua_strdup(args);
    ua_fields names;
    ua_fields adds;
    if (qmod->search_string == nullptr || qmod->add_string == nullptr ||
        !names.split(qmod->search_string) || !adds.split(qmod->add_string)) {
        ua_free_modquery(qmod);
        return nullptr;
    }

    int num = names.count;
    if (num > MAX_QUERY_MOD) {
        qxlog_send(QXLOG_ERROR, "urllist: too many query modifications (%d) in '%s', truncate to %d\n", num,
                   args, MAX_QUERY_MOD);
        num = MAX_QUERY_MOD;
    }
    qmod->items = static_cast<QModItem *>(ua_alloc(sizeof(QModItem) * static_cast<size_t>(num)));
    if (qmod->items == nullptr) {
        ua_free_modquery(qmod);
        return nullptr;
    }
    qmod->num = num;
    for (int i = 0; i < num; i++)
        ua_modquery_item(&qmod->items[i], names.tokens[i], adds.tokens[i]);

    bool any_named = false;
    for (int i = 0; i < num; i++) {
        QModItem *item = &qmod->items[i];
        if (item->name_len == 0)
            continue;
        any_named = true;
        for (int j = i + 1; j < num; j++) {
            const QModItem *later = &qmod->items[j];
            if (later->name_len == item->name_len &&
                memcmp(later->name, item->name, static_cast<size_t>(item->name_len)) == 0) {
                item->flags |= URLLIST_QM_MORE_VALUES;
                break;
            }
        }
    }
    if (!any_named) {
        ua_free_modquery(qmod);
        return nullptr;
    }
    if (action[0] != '\0' && action[1] == 'a')
        qmod->options |= URLLIST_QM_OP_ADDQUERY;
    return qmod;
}

void *ua_parse_replace(const char *args)
{
    if (args == nullptr)
        return nullptr;
    char *copy = ua_strdup(args);
    if (copy == nullptr)
        return nullptr;
    ua_fields fields;
    if (!fields.split(copy) || fields.count < 2 || fields.tokens[0][0] == '\0') {
        free(copy);
        return nullptr;
    }
    SnRData *snr = static_cast<SnRData *>(ua_alloc(sizeof(SnRData)));
    if (snr == nullptr) {
        free(copy);
        return nullptr;
    }
    snr->search = fields.tokens[0];
    snr->replace = fields.tokens[1];
    snr->search_len = static_cast<int>(strlen(snr->search));
    snr->replace_len = static_cast<int>(strlen(snr->replace));
    return snr;
}

void *ua_parse_regexp(const char *action, const char *args)
{
    if (args == nullptr)
        return nullptr;
    char *copy = ua_strdup(args);
    if (copy == nullptr)
        return nullptr;
    ua_fields fields;
    if (!fields.split(copy) || fields.count < 2) {
        free(copy);
        return nullptr;
    }
    int errorcode = 0;
    PCRE2_SIZE erroroffset = 0;
    pcre2_code *pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(fields.tokens[0]), PCRE2_ZERO_TERMINATED,
                                        0, &errorcode, &erroroffset, nullptr);
    if (pattern == nullptr) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorcode, message, sizeof message) < 0)
            snprintf(reinterpret_cast<char *>(message), sizeof message, "error %d", errorcode);
        qxlog_send(QXLOG_ERROR, "urllist: error compiling pcre \"%s\" regex \"%s\" at char %d\n", fields.tokens[0],
                   reinterpret_cast<const char *>(message), static_cast<int>(erroroffset));
        free(copy);
        return nullptr;
    }
    RegRData *rule = static_cast<RegRData *>(ua_alloc(sizeof(RegRData)));
    if (rule == nullptr) {
        pcre2_code_free(pattern);
        free(copy);
        return nullptr;
    }
    rule->regexp = fields.tokens[0];
    rule->pattern = pattern;
    rule->replace = fields.tokens[1];
    if (action[0] != '\0' && action[1] != '\0')
        rule->postprocess = tolower(static_cast<unsigned char>(action[1]));
    rule->next = nullptr;
    return rule;
}

void *ua_parse_text(const char *args)
{
    if (args == nullptr || args[0] == '\0')
        return nullptr;
    return ua_strdup(args);
}

// The list number travels in the data pointer. Set *valid to false when invalid.
void *ua_parse_list(const char *args, bool *valid)
{
    *valid = false;
    if (args == nullptr)
        return nullptr;
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(args, &end, 10);
    // An out-of-range number would silently become another list's number.
    if (errno == ERANGE || (*end != '\0' && *end != ' '))
        return nullptr;
    *valid = true;
    return reinterpret_cast<void *>(static_cast<intptr_t>(number));
}

void ua_free_headers(HdrData *hdr)
{
    if (hdr == nullptr)
        return;
    free(hdr->lines);
    free(hdr->len);
    free(hdr->text);
    free(hdr);
}

bool ua_header_add_line(HdrData *hdr, int *capacity, char *line, int len)
{
    // A header line is written into the request as it stands: no line breaks or NULs inside,
    // and never empty (once an add or replace mark is stripped), which would end the header block.
    if (memchr(line, '\r', static_cast<size_t>(len)) != nullptr || memchr(line, '\n', static_cast<size_t>(len)) != nullptr ||
        memchr(line, '\0', static_cast<size_t>(len)) != nullptr)
        return false;
    if (len == 0 || (len == 1 && (line[0] == ULA_HDR_ADD || line[0] == ULA_HDR_REPLACE)))
        return false;
    if (hdr->num + 1 >= *capacity) {
        int grown = *capacity * 2;
        char **lines = static_cast<char **>(realloc(hdr->lines, sizeof(char *) * static_cast<size_t>(grown)));
        if (lines == nullptr) {
            qxlog_memory_error();
            return false;
        }
        hdr->lines = lines;
        int *lens = static_cast<int *>(realloc(hdr->len, sizeof(int) * static_cast<size_t>(grown)));
        if (lens == nullptr) {
            qxlog_memory_error();
            return false;
        }
        hdr->len = lens;
        *capacity = grown;
    }
    hdr->lines[hdr->num] = line;
    hdr->len[hdr->num] = len;
    hdr->num++;
    hdr->lines[hdr->num] = nullptr;
    return true;
}

bool ua_parse_header_lines(HdrData *hdr, int *capacity, size_t text_len)
{
    char *text = hdr->text;
    if (!isdigit(static_cast<unsigned char>(text[0]))) {
        if (text_len == 0 || text_len > INT_MAX)
            return false;
        return ua_header_add_line(hdr, capacity, text, static_cast<int>(text_len));
    }
    char *end_of_text = text + text_len;
    char *pos = text;
    while (*pos != '\0') {
        char *after = nullptr;
        long length = strtol(pos, &after, 10);
        if (after == pos || length < 0)
            return false;
        pos = after;
        if (*pos == ' ')
            pos++;
        if (length > end_of_text - pos)
            return false;
        char *line = pos;
        pos += length;
        if (*pos == ' ') {
            *pos = '\0';
            pos++;
        }
        if (!ua_header_add_line(hdr, capacity, line, static_cast<int>(length)))
            return false;
    }
    return true;
}

}  // namespace

// ---- parsing ----------------------------------------------------------------------------------

UrlAction urllist_action_parse_action_type(const char *action)
{
    if (action == nullptr || action[0] == '\0')
        return UA_UNKNOWN;
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(action[0])));
    for (int i = 0; i < ua_action_rows; i++) {
        if (ua_actions[i].letter != '\0' && ua_actions[i].letter == letter)
            return static_cast<UrlAction>(i);
    }
    return UA_UNKNOWN;
}

HdrData *urllist_action_parse_headers(const char *args)
{
    if (args == nullptr)
        return nullptr;
    HdrData *hdr = static_cast<HdrData *>(ua_alloc(sizeof(HdrData)));
    if (hdr == nullptr)
        return nullptr;
    int capacity = 4;
    hdr->text = ua_strdup(args);
    hdr->lines = static_cast<char **>(ua_alloc(sizeof(char *) * static_cast<size_t>(capacity)));
    hdr->len = static_cast<int *>(ua_alloc(sizeof(int) * static_cast<size_t>(capacity)));
    if (hdr->text == nullptr || hdr->lines == nullptr || hdr->len == nullptr) {
        ua_free_headers(hdr);
        return nullptr;
    }
    // Entry lines read from CRLF files keep their CR.
    size_t text_len = strlen(hdr->text);
    if (text_len > 0 && hdr->text[text_len - 1] == '\r')
        hdr->text[--text_len] = '\0';

    if (!ua_parse_header_lines(hdr, &capacity, text_len)) {
        ua_free_headers(hdr);
        return nullptr;
    }
    // Room for the pointers and every line with its NUL: each line of the text is at most as
    // long as the text around it, less its length prefix.
    size_t size = sizeof(char *) * (static_cast<size_t>(hdr->num) + 1) + text_len + 1;
    if (size > INT_MAX) {
        ua_free_headers(hdr);
        return nullptr;
    }
    hdr->size = static_cast<int>(size);
    return hdr;
}

UrlAction urllist_action_parse_action(const char *action, const char *args, void **action_data)
{
    UrlAction type = urllist_action_parse_action_type(action);
    if (action_data != nullptr)
        *action_data = nullptr;
    if (type == UA_UNKNOWN)
        return UA_UNKNOWN;
    if (action_data == nullptr)
        return UA_ERROR;

    void *data = nullptr;
    bool valid = true;
    switch (type) {
    case UA_NONE:
        // Raw data of the caller's: stored as given, never written through here.
        data = const_cast<char *>(args);
        break;
    case UA_DENY:
    case UA_ALLOW:
        break;
    case UA_CATEGORY:
        data = ua_parse_category(args);
        valid = data != nullptr;
        break;
    case UA_MODQUERY:
        data = ua_parse_modquery(action, args);
        valid = data != nullptr;
        break;
    case UA_REPLACE:
        data = ua_parse_replace(args);
        valid = data != nullptr;
        break;
    case UA_REGREPLACE:
        data = ua_parse_regexp(action, args);
        valid = data != nullptr;
        break;
    case UA_TEXT:
        data = ua_parse_text(args);
        valid = data != nullptr;
        break;
    case UA_HEADER:
        data = urllist_action_parse_headers(args);
        valid = data != nullptr;
        break;
    case UA_LIST:
        data = ua_parse_list(args, &valid);
        break;
    default:
        return UA_UNKNOWN;
    }
    if (!valid)
        return UA_ERROR;
    *action_data = data;
    return type;
}

// ---- dump, names, lifecycle -----------------------------------------------------------------

namespace {

// Writes pieces into a buffer; a piece that does not fit is not written and ends the text.
struct ua_dump {
    char *buf;
    size_t size;
    size_t used = 0;
    bool full = false;

    ua_dump(char *b, size_t s) : buf(b), size(s) { buf[0] = '\0'; }

    void piece(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (full)
            return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf + used, size - used, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            buf[used] = '\0';
            full = true;
            return;
        }
        used += static_cast<size_t>(n);
    }
};

// The field of a query item as written in the argument, with its "+" or "-".
const char *ua_modquery_field(const QModData *qmod, const QModItem *item)
{
    const char *complete = item->complete;
    if (complete == qmod->add_string || complete[-1] == '\0')
        return complete;
    return complete - 1;
}

}  // namespace

void urllist_action_dump_action(const URLLIST_ITEM_DATA *data, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return;
    buf[0] = '\0';
    if (data == nullptr)
        return;
    void *raw = data->action_data;
    switch (data->action) {
    case UA_NONE:
        snprintf(buf, size, "N");
        break;
    case UA_DENY:
        snprintf(buf, size, "D");
        break;
    case UA_ALLOW:
        snprintf(buf, size, "A");
        break;
    case UA_CATEGORY:
        snprintf(buf, size, "C ");
        if (size > 2)
            category_btoa(static_cast<const cat_t *>(raw), buf + 2, static_cast<uint32_t>(size - 2));
        break;
    case UA_MODQUERY: {
        const QModData *qmod = static_cast<const QModData *>(raw);
        ua_dump out(buf, size);
        if (qmod == nullptr) {
            out.piece("Q");
            break;
        }
        out.piece("Q%s", (qmod->options & URLLIST_QM_OP_ADDQUERY) ? "a" : "");
        for (int i = 0; i < qmod->num; i++)
            out.piece(" %s", ua_modquery_field(qmod, &qmod->items[i]));
        break;
    }
    case UA_REPLACE: {
        const SnRData *snr = static_cast<const SnRData *>(raw);
        snprintf(buf, size, "S %s %s", snr ? snr->search : "", snr ? snr->replace : "");
        break;
    }
    case UA_REGREPLACE: {
        const RegRData *rule = static_cast<const RegRData *>(raw);
        snprintf(buf, size, "R %s %s", rule ? rule->regexp : "", rule ? rule->replace : "");
        break;
    }
    case UA_TEXT:
        snprintf(buf, size, "T %s", raw ? static_cast<const char *>(raw) : "");
        break;
    case UA_HEADER: {
        const HdrData *hdr = static_cast<const HdrData *>(raw);
        ua_dump out(buf, size);
        out.piece("H");
        if (hdr == nullptr)
            break;
        if (hdr->num == 1) {
            out.piece(" %.*s", hdr->len[0], hdr->lines[0]);
        } else {
            for (int i = 0; i < hdr->num; i++)
                out.piece(" %d %.*s", hdr->len[i], hdr->len[i], hdr->lines[i]);
        }
        break;
    }
    case UA_LIST:
        snprintf(buf, size, "L %p", raw);
        break;
    case UA_UNKNOWN:
    case UA_ERROR:
        snprintf(buf, size, "unknown");
        break;
    default:
        break;
    }
}

const char *urllist_action_name(const URLLIST_ITEM_DATA *data)
{
    if (data == nullptr || static_cast<int>(data->action) < 0 || static_cast<int>(data->action) >= ua_action_rows)
        return "unknown";
    return ua_actions[data->action].name;
}

void urllist_action_data_free(URLLIST_ITEM_DATA *data)
{
    if (data == nullptr || data->action_data == nullptr)
        return;
    void *raw = data->action_data;
    switch (data->action) {
    case UA_CATEGORY:
        category_free(static_cast<cat_t *>(raw));
        break;
    case UA_MODQUERY:
        ua_free_modquery(static_cast<QModData *>(raw));
        break;
    case UA_REPLACE: {
        SnRData *snr = static_cast<SnRData *>(raw);
        free(snr->search);
        free(snr);
        break;
    }
    case UA_REGREPLACE: {
        RegRData *rule = static_cast<RegRData *>(raw);
        while (rule != nullptr) {
            RegRData *next = rule->next;
            free(rule->regexp);
            pcre2_code_free(rule->pattern);
            free(rule);
            rule = next;
        }
        break;
    }
    case UA_TEXT:
        free(raw);
        break;
    case UA_HEADER:
        ua_free_headers(static_cast<HdrData *>(raw));
        break;
    default:
        // Raw data, deny, allow and list numbers own nothing here.
        return;
    }
    data->action_data = nullptr;
}

int urllist_action_append_action_data(URLLIST_ITEM_DATA *present, URLLIST_ITEM_DATA *added)
{
    if (present == nullptr || added == nullptr || present == added || present->action != UA_REGREPLACE ||
        added->action != UA_REGREPLACE)
        return 0;
    RegRData *rules = static_cast<RegRData *>(added->action_data);
    if (present->action_data == nullptr) {
        present->action_data = rules;
    } else {
        RegRData *last = static_cast<RegRData *>(present->action_data);
        while (last->next != nullptr)
            last = last->next;
        last->next = rules;
    }
    added->action_data = nullptr;
    return 1;
}

uint64_t urllist_action_limit_count(void)
{
    return ua_limit_hits.load(std::memory_order_relaxed);
}

int urllist_action_expired(const URLLIST_ITEM_DATA *data)
{
    if (data == nullptr)
        return 0;
    // Compared as time_t: a 32-bit view would never expire entries beyond 2038.
    time_t ttl = data->ttl;
    return (ttl > 0 && ttl < current_time.load(std::memory_order_relaxed)) ? 1 : 0;
}

void *urllist_action_get_raw_data(const URLLIST_ITEM_DATA *data)
{
    return data != nullptr ? data->action_data : nullptr;
}

void urllist_action_set_raw_data(URLLIST_ITEM_DATA *data, void *raw)
{
    if (data != nullptr)
        data->action_data = raw;
}

int urllist_action_get_category(const URLLIST_ITEM_DATA *data, cat_t *cats)
{
    if (data == nullptr || data->action != UA_CATEGORY)
        return 0;
    if (cats != nullptr)
        category_combine(cats, static_cast<const cat_t *>(data->action_data));
    return 1;
}

// ---- applying actions ---------------------------------------------------------------------------

int urllist_action_process_action(const URLLIST_ITEM_DATA *data, cat_t *cats, const char *text,
                                  char **new_text, char ***headers)
{
    if (data == nullptr)
        return URLLIST_ACTION_RESULT_NOTHING;
    void *raw = data->action_data;
    char *rewritten = nullptr;
    switch (data->action) {
    case UA_DENY:
        return URLLIST_ACTION_RESULT_DENY;
    case UA_ALLOW:
        return URLLIST_ACTION_RESULT_ALLOW;
    case UA_CATEGORY:
        if (cats == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        category_combine(cats, static_cast<const cat_t *>(raw));
        return URLLIST_ACTION_RESULT_CATEGORY;
    case UA_MODQUERY:
    case UA_REPLACE:
    case UA_REGREPLACE:
        if (text == nullptr || new_text == nullptr || raw == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        if (data->action == UA_MODQUERY)
            rewritten = urllist_action_query_modify(static_cast<const QModData *>(raw), text);
        else if (data->action == UA_REPLACE)
            rewritten = urllist_action_search_replace(static_cast<const SnRData *>(raw), text);
        else
            rewritten = urllist_action_regexp_replace(static_cast<const RegRData *>(raw), text);
        if (rewritten == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        *new_text = rewritten;
        return URLLIST_ACTION_RESULT_NEWTEXT;
    case UA_TEXT:
        if (new_text == nullptr || raw == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        rewritten = ua_strdup(static_cast<const char *>(raw));
        if (rewritten == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        *new_text = rewritten;
        return URLLIST_ACTION_RESULT_NEWTEXT;
    case UA_HEADER: {
        if (headers == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        char **block = urllist_action_header(static_cast<const HdrData *>(raw));
        if (block == nullptr)
            return URLLIST_ACTION_RESULT_NOTHING;
        *headers = block;
        return URLLIST_ACTION_RESULT_HEADERS;
    }
    case UA_LIST:
        return URLLIST_ACTION_RESULT_LIST;
    default:
        return URLLIST_ACTION_RESULT_NOTHING;
    }
}

namespace {

// Decides one query pair ("name" from pos to eq, "=value" from eq to pair_end); true removes
// it. Add items whose pair is already there are marked in `present`.
bool ua_modquery_removes(const QModData *qmod, int num, const char *pos, const char *eq, const char *pair_end,
                         bool *present)
{
    size_t name_len = static_cast<size_t>(eq - pos);
    size_t value_len = static_cast<size_t>(pair_end - eq);
    for (int i = 0; i < num; i++) {
        const QModItem *item = &qmod->items[i];
        if (item->name_len == 0 || static_cast<size_t>(item->name_len) != name_len ||
            memcmp(item->name, pos, name_len) != 0)
            continue;
        if (item->flags & URLLIST_QM_NAME_ONLY)
            return true;
        const char *item_value = item->complete + item->name_len;
        bool same = static_cast<size_t>(item->complete_len - item->name_len) == value_len &&
                    memcmp(item_value, eq, value_len) == 0;
        if (item->flags & URLLIST_QM_DELETE) {
            if (same)
                return true;
        } else if (same) {
            present[i] = true;
            return false;
        }
        if (item->flags & URLLIST_QM_MORE_VALUES)
            continue;
        // The last item of the name decides: a delete item keeps a pair of another value, an
        // add item replaces it.
        return !(item->flags & URLLIST_QM_DELETE);
    }
    return false;
}

}  // namespace

char *urllist_action_query_modify(const QModData *qmod, const char *url)
{
    if (qmod == nullptr || url == nullptr)
        return nullptr;
    const char *query = strchr(url, '?');
    bool open_query = false;
    if (query == nullptr) {
        if (!(qmod->options & URLLIST_QM_OP_ADDQUERY))
            return nullptr;
        open_query = true;
    }
    int num = qmod->num < MAX_QUERY_MOD ? qmod->num : MAX_QUERY_MOD;
    bool present[MAX_QUERY_MOD] = {};
    const char *end = url + strlen(url);
    ua_text out;
    bool changed = false;
    const char *from = url;  // start of the URL text not yet copied to out

    if (query != nullptr) {
        const char *pos = query + 1;
        while (*pos != '\0') {
            const char *eq = strchr(pos, '=');
            if (eq == nullptr)
                break;
            const char *amp = strchr(eq, '&');
            const char *pair_end = amp != nullptr ? amp : end;
            if (ua_modquery_removes(qmod, num, pos, eq, pair_end, present)) {
                changed = true;
                out.append(from, static_cast<size_t>(pos - from));
                // The last pair goes with the "&" before it.
                if (amp == nullptr && out.last() == '&')
                    out.drop_last();
                from = amp != nullptr ? amp + 1 : end;
            }
            if (amp == nullptr)
                break;
            pos = amp + 1;
        }
        if (changed)
            out.append(from, static_cast<size_t>(end - from));
    }

    for (int i = 0; i < num; i++) {
        const QModItem *item = &qmod->items[i];
        if (item->name_len == 0 || (item->flags & URLLIST_QM_DELETE) || present[i])
            continue;
        if (!changed) {
            out.append(url, static_cast<size_t>(end - url));
            changed = true;
        }
        if (open_query) {
            out.append("?", 1);
            open_query = false;
        }
        if (out.last() != '?')
            out.append("&", 1);
        out.append(item->complete, static_cast<size_t>(item->complete_len));
    }
    return changed ? out.release() : nullptr;
}

char *urllist_action_search_replace(const SnRData *snr, const char *url)
{
    if (snr == nullptr || url == nullptr || snr->search == nullptr || snr->search_len <= 0)
        return nullptr;
    const char *hit = strstr(url, snr->search);
    if (hit == nullptr)
        return nullptr;
    ua_text out;
    const char *pos = url;
    while (hit != nullptr) {
        out.append(pos, static_cast<size_t>(hit - pos));
        out.append(snr->replace, static_cast<size_t>(snr->replace_len));
        // The rest of the URL is searched, never the inserted replacement.
        pos = hit + snr->search_len;
        hit = strstr(pos, snr->search);
    }
    out.append(pos, strlen(pos));
    return out.release();
}

char *urllist_action_regexp_replace(const RegRData *rules, const char *url)
{
    if (rules == nullptr || url == nullptr)
        return nullptr;
    pcre2_match_context *ctx = ua_match_context();
    pcre2_match_data *md = ua_match_data();
    if (ctx == nullptr || md == nullptr)
        return nullptr;

    size_t url_len = strlen(url);
    const RegRData *used = nullptr;
    int count = 0;
    for (const RegRData *rule = rules; rule != nullptr; rule = rule->next) {
        if (rule->pattern == nullptr)
            continue;
        // 0 (more groups than the vector holds) and errors such as a reached limit are no match.
        count = pcre2_match(rule->pattern, reinterpret_cast<PCRE2_SPTR>(url), url_len, 0, 0, md, ctx);
        if (count > 0) {
            used = rule;
            break;
        }
        if (count == PCRE2_ERROR_MATCHLIMIT || count == PCRE2_ERROR_DEPTHLIMIT || count == PCRE2_ERROR_HEAPLIMIT)
            ua_limit_reached(rule, count);
    }
    if (used == nullptr)
        return nullptr;

    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md);
    ua_text out;
    const char *t = used->replace != nullptr ? used->replace : "";
    while (*t != '\0') {
        if (*t != '$' || !isdigit(static_cast<unsigned char>(t[1]))) {
            // A "$" without a digit is copied as it stands.
            const char *next = strchr(t + 1, '$');
            size_t run = next != nullptr ? static_cast<size_t>(next - t) : strlen(t);
            out.append(t, run);
            t += run;
            continue;
        }
        t++;
        unsigned long group = 0;
        while (isdigit(static_cast<unsigned char>(*t))) {
            if (group < static_cast<unsigned long>(INT_MAX))
                group = group * 10 + static_cast<unsigned long>(*t - '0');
            t++;
        }
        if (group >= static_cast<unsigned long>(count))
            continue;
        PCRE2_SIZE start = ovector[2 * group];
        PCRE2_SIZE stop = ovector[2 * group + 1];
        // An unset group inserts nothing; \K can put a match's start after its end.
        if (start == PCRE2_UNSET || stop == PCRE2_UNSET || stop < start || stop > url_len)
            continue;
        out.append(url + start, stop - start);
    }
    char *result = out.release();
    if (result == nullptr)
        return nullptr;
    if (result[0] == '\0' || strcmp(result, url) == 0) {
        free(result);
        return nullptr;
    }
    if (used->postprocess != 0)
        result = urlist_action_url_postprocess(used->postprocess, result);
    return result;
}

char **urllist_action_header(const HdrData *hdr)
{
    if (hdr == nullptr || hdr->num < 0 || hdr->size <= 0)
        return nullptr;
    size_t pointers = sizeof(char *) * (static_cast<size_t>(hdr->num) + 1);
    size_t needed = pointers;
    for (int i = 0; i < hdr->num; i++)
        needed += static_cast<size_t>(hdr->len[i]) + 1;
    size_t size = static_cast<size_t>(hdr->size);
    if (needed > size)
        return nullptr;
    char **block = static_cast<char **>(malloc(size));
    if (block == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(block) + pointers;
    for (int i = 0; i < hdr->num; i++) {
        block[i] = text;
        memcpy(text, hdr->lines[i], static_cast<size_t>(hdr->len[i]));
        text[hdr->len[i]] = '\0';
        text += hdr->len[i] + 1;
    }
    block[hdr->num] = nullptr;
    return block;
}

char *urlist_action_url_postprocess(int letter, char *url)
{
    if (url == nullptr)
        return nullptr;
    char *decoded = nullptr;
    // The decoded text becomes the request URL that front-ends write into line-based replies:
    // an empty text or one with a control byte (an embedded NUL or line break) is no result.
    if (letter == 'b') {
        size_t len = strlen(url);
        decoded = static_cast<char *>(malloc(len + 1));
        if (decoded == nullptr) {
            qxlog_memory_error();
            free(url);
            return nullptr;
        }
        int count = base64_decode(url, decoded, len + 1);
        free(url);
        if (count <= 0 || strlen(decoded) != static_cast<size_t>(count) || ua_has_control(decoded)) {
            free(decoded);
            return nullptr;
        }
        return decoded;
    }
    if (letter == 'u') {
        bool unsafe = ua_escape_gives_control(url);
        decoded = qxurldecode(url);
        free(url);
        if (decoded == nullptr) {
            qxlog_memory_error();
            return nullptr;
        }
        if (unsafe || decoded[0] == '\0' || ua_has_control(decoded)) {
            free(decoded);
            return nullptr;
        }
        return decoded;
    }
    return url;
}
