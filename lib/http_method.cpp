// HTTP method names and policy event names, with their text/number conversions. Tables only; no
// state, safe from any thread.
#include "http_method.h"

// Converts HTTP method names and policy event names to numbers and back. Parsing a method picks a
// small table by the first character of the text and compares whole names in it, while the way
// back is a bounds-checked index into a name array. Positions in these arrays are the enum and
// PREQ_ values, so a new method needs its enum value, its name at the same position, a row in the
// table of its initial, and a case in the switch if that initial is new.
const char *const http_method_names[HTTP_ENUM_END] = {
    "NONE",        "GET",        "POST",          "PUT",         "HEAD",
    "CONNECT",     "TRACE",      "PURGE",         "OPTIONS",     "DELETE",
    "PROPFIND",    "PROPPATCH",  "MKCOL",         "COPY",        "MOVE",
    "LOCK",        "UNLOCK",     "BMOVE",         "BDELETE",     "BPROPFIND",
    "BPROPPATCH",  "BCOPY",      "SEARCH",        "SUBSCRIBE",   "UNSUBSCRIBE",
    "POLL",        "REPORT",     "MKACTIVITY",    "CHECKOUT",    "MERGE",
    "PATCH",       "NOTIFY",     "ACL",           "BASELINE-CONTROL", "BIND",
    "CHECKIN",     "LABEL",      "LINK",          "MKCALENDAR",  "MKREDIRECTREF",
    "MKWORKSPACE", "ORDERPATCH", "REBIND",        "UNBIND",      "UNCHECKOUT",
    "UNLINK",      "UPDATE",     "UPDATEREDIRECTREF", "VERSION-CONTROL", "OTHER",
};

// Indexed by the PREQ_ numbers. policyevent_aton compares four characters without checking the
// length of the entry, so each name here must be lower case, have at least four characters and
// differ from the others within the first four.
const char *const policyevent_names[PREQ_NUM] = {
    "policy", "bandwidth", "interim", "virus", "auth", "decrypt", "connect", "unknown", "keyword",
};

// The length comes from sizeof, so `text` must be a string literal: "GET" occupies 4 bytes with
// its NUL and gives 3. A pointer would yield the pointer's size instead.
#define HTTP_METHOD_ROW(text, value) {text, sizeof(text) - 1, value}
// The zero length is what stops the loop in http_method_atoe; a table without this row would be
// read past its end.
#define HTTP_METHOD_END {nullptr, 0, HTTP_OTHER}

// One table per initial letter; rows are tried in this order.
static const _methods http_methods_a[] = {
    HTTP_METHOD_ROW("ACL", HTTP_ACL),
    HTTP_METHOD_END,
};
static const _methods http_methods_b[] = {
    HTTP_METHOD_ROW("BASELINE-CONTROL", HTTP_BASELINE_CONTROL),
    HTTP_METHOD_ROW("BIND", HTTP_BIND),
    HTTP_METHOD_ROW("BMOVE", HTTP_BMOVE),
    HTTP_METHOD_ROW("BDELETE", HTTP_BDELETE),
    HTTP_METHOD_ROW("BPROPFIND", HTTP_BPROPFIND),
    HTTP_METHOD_ROW("BPROPPATCH", HTTP_BPROPPATCH),
    HTTP_METHOD_ROW("BCOPY", HTTP_BCOPY),
    HTTP_METHOD_END,
};
static const _methods http_methods_c[] = {
    HTTP_METHOD_ROW("CHECKIN", HTTP_CHECKIN),
    HTTP_METHOD_ROW("CHECKOUT", HTTP_CHECKOUT),
    HTTP_METHOD_ROW("CONNECT", HTTP_CONNECT),
    HTTP_METHOD_ROW("COPY", HTTP_COPY),
    HTTP_METHOD_END,
};
static const _methods http_methods_d[] = {
    HTTP_METHOD_ROW("DELETE", HTTP_DELETE),
    HTTP_METHOD_END,
};
static const _methods http_methods_g[] = {
    HTTP_METHOD_ROW("GET", HTTP_GET),
    HTTP_METHOD_END,
};
static const _methods http_methods_h[] = {
    HTTP_METHOD_ROW("HEAD", HTTP_HEAD),
    HTTP_METHOD_END,
};
static const _methods http_methods_l[] = {
    HTTP_METHOD_ROW("LOCK", HTTP_LOCK),
    HTTP_METHOD_ROW("LABEL", HTTP_LABEL),
    HTTP_METHOD_ROW("LINK", HTTP_LINK),
    HTTP_METHOD_END,
};
static const _methods http_methods_m[] = {
    HTTP_METHOD_ROW("MOVE", HTTP_MOVE),
    HTTP_METHOD_ROW("MERGE", HTTP_MERGE),
    HTTP_METHOD_ROW("MKCOL", HTTP_MKCOL),
    HTTP_METHOD_ROW("MKACTIVITY", HTTP_MKACTIVITY),
    HTTP_METHOD_ROW("MKCALENDAR", HTTP_MKCALENDAR),
    HTTP_METHOD_ROW("MKREDIRECTREF", HTTP_MKREDIRECTREF),
    HTTP_METHOD_ROW("MKWORKSPACE", HTTP_MKWORKSPACE),
    HTTP_METHOD_END,
};
static const _methods http_methods_n[] = {
    HTTP_METHOD_ROW("NOTIFY", HTTP_NOTIFY),
    HTTP_METHOD_END,
};
static const _methods http_methods_o[] = {
    HTTP_METHOD_ROW("OPTIONS", HTTP_OPTIONS),
    HTTP_METHOD_ROW("ORDERPATCH", HTTP_ORDERPATCH),
    HTTP_METHOD_END,
};
static const _methods http_methods_p[] = {
    HTTP_METHOD_ROW("POST", HTTP_POST),
    HTTP_METHOD_ROW("PUT", HTTP_PUT),
    HTTP_METHOD_ROW("PATCH", HTTP_PATCH),
    HTTP_METHOD_ROW("PURGE", HTTP_PURGE),
    HTTP_METHOD_ROW("PROPFIND", HTTP_PROPFIND),
    HTTP_METHOD_ROW("PROPPATCH", HTTP_PROPPATCH),
    HTTP_METHOD_ROW("POLL", HTTP_POLL),
    HTTP_METHOD_END,
};
static const _methods http_methods_r[] = {
    HTTP_METHOD_ROW("REPORT", HTTP_REPORT),
    HTTP_METHOD_ROW("REBIND", HTTP_REBIND),
    HTTP_METHOD_END,
};
static const _methods http_methods_s[] = {
    HTTP_METHOD_ROW("SEARCH", HTTP_SEARCH),
    HTTP_METHOD_ROW("SUBSCRIBE", HTTP_SUBSCRIBE),
    HTTP_METHOD_END,
};
static const _methods http_methods_t[] = {
    HTTP_METHOD_ROW("TRACE", HTTP_TRACE),
    HTTP_METHOD_END,
};
// UPDATE may stand before UPDATEREDIRECTREF because a match also needs a non-letter after the
// name. For "UPDATEREDIRECTREF" the shorter row stops at the "R" that follows and the search goes
// on to the longer one.
static const _methods http_methods_u[] = {
    HTTP_METHOD_ROW("UNLOCK", HTTP_UNLOCK),
    HTTP_METHOD_ROW("UNSUBSCRIBE", HTTP_UNSUBSCRIBE),
    HTTP_METHOD_ROW("UNBIND", HTTP_UNBIND),
    HTTP_METHOD_ROW("UNCHECKOUT", HTTP_UNCHECKOUT),
    HTTP_METHOD_ROW("UNLINK", HTTP_UNLINK),
    HTTP_METHOD_ROW("UPDATE", HTTP_UPDATE),
    HTTP_METHOD_ROW("UPDATEREDIRECTREF", HTTP_UPDATEREDIRECTREF),
    HTTP_METHOD_END,
};
static const _methods http_methods_v[] = {
    HTTP_METHOD_ROW("VERSION-CONTROL", HTTP_VERSION_CONTROL),
    HTTP_METHOD_END,
};

// The table of an upper-case initial, else none. Spelled out so the choice does not depend on
// the execution character set or the locale.
static const _methods *http_method_table(char first)
{
    // Lower-case initials get no table, so "get" is not recognised. "NONE" and "OTHER" have no
    // rows in the tables chosen here, so as text both end up as HTTP_OTHER.
    switch (first) {
    case 'A': return http_methods_a;
    case 'B': return http_methods_b;
    case 'C': return http_methods_c;
    case 'D': return http_methods_d;
    case 'G': return http_methods_g;
    case 'H': return http_methods_h;
    case 'L': return http_methods_l;
    case 'M': return http_methods_m;
    case 'N': return http_methods_n;
    case 'O': return http_methods_o;
    case 'P': return http_methods_p;
    case 'R': return http_methods_r;
    case 'S': return http_methods_s;
    case 'T': return http_methods_t;
    case 'U': return http_methods_u;
    case 'V': return http_methods_v;
    default: return nullptr;
    }
}

// ASCII letters only: bytes of other character sets end a method name like punctuation does.
static bool http_method_is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Compares the start of a longer text, so a whole request line can be passed: in "GET /index"
// three characters match and the space ends the name. "GETS" fails because a letter follows,
// whereas a digit or a hyphen after the name also counts as its end.
_method_t http_method_atoe(const char *text)
{
    if (text == nullptr)
        return HTTP_OTHER;
    const _methods *row = http_method_table(text[0]);
    if (row == nullptr)
        return HTTP_OTHER;
    for (; row->len != 0; row++) {
        int i = 0;
        while (i < row->len && text[i] == row->name[i])
            i++;
        // A shorter text stops at its terminator, which never equals a name character.
        if (i == row->len && !http_method_is_letter(text[i]))
            return row->method;
    }
    return HTTP_OTHER;
}

const char *http_method_etoa(_method_t method)
{
    // Both ends are checked because the value is used as an index. HTTP_OTHER is 49, one above the
    // last printed index, and therefore gives "UNKNOWN" although the array has a name for it.
    if (method < HTTP_NONE || method > HTTP_METHODS_MAX_INDEX)
        return "UNKNOWN";
    return http_method_names[method];
}

static char policyevent_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only four characters decide, so "Authentication" gives 4 through "auth", and "BANDWIDTH" gives
// 1. Only the caller's text is lowered, since the names in the table are already lower case.
int policyevent_aton(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int event = 0; event < PREQ_NUM; event++) {
        const char *key = policyevent_names[event];
        int i = 0;
        // A name shorter than four characters differs at its terminator and stops the loop there.
        while (i < 4 && policyevent_lower(name[i]) == key[i])
            i++;
        if (i == 4)
            return event;
    }
    return -1;
}

const char *policyevent_ntoa(int event)
{
    if (event < 0 || event > PREQ_MAX_NUMBER)
        return "???";
    return policyevent_names[event];
}
