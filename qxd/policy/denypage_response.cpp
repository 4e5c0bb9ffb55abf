// The answers of decided requests: deny page URLs with their query keys, whole responses built
// from a deny page template, the HTTPS deny text or CONNECT line, the login portal redirect and,
// for allowed requests, the original URL or the rebuilt request. These texts are read by the
// deny page and portal applications, so their layout is fixed byte for byte.
#include "denypage.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "protocols.h"
#include "qxnet.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "urlstr.h"

#define DENYPAGE_CAT_TEXT_SIZE 1024
#define DENYPAGE_WORK_SIZE 8192
// Characters of the markup around the portal URL in the iframe answer.
#define DENYPAGE_IFRAME_MARKUP_LENGTH 65

namespace {

bool denypage_has_buffer(const policy_request *request)
{
    return request->response_buffer && request->response_buffer_size > 0;
}

// Work texts are cut to their buffers on purpose: an answer that does not fit is cut. Returns
// the length of the whole text, cut or not.
__attribute__((format(printf, 3, 4))) size_t denypage_format(char *out, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out, size, format, ap);
    va_end(ap);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Formatted writes get size - 1 bytes and the last byte is always NUL.
__attribute__((format(printf, 2, 3))) void denypage_write(policy_request *request, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(request->response_buffer, static_cast<size_t>(request->response_buffer_size - 1), format, ap);
    va_end(ap);
    request->response_buffer[request->response_buffer_size - 1] = 0;
}

void denypage_copy(policy_request *request, const char *text)
{
    size_t room = static_cast<size_t>(request->response_buffer_size - 1);
    size_t len = strnlen(text, room);
    memcpy(request->response_buffer, text, len);
    request->response_buffer[len] = 0;
    request->response_buffer[request->response_buffer_size - 1] = 0;
}

const char *denypage_text(const char *text)
{
    return text ? text : "";
}

// How a byte goes into a query value: as it is, as "+" (the blank) or as "%xx".
enum denypage_byte_form : unsigned char { DENYPAGE_AS_IS, DENYPAGE_AS_PLUS, DENYPAGE_AS_ESCAPE, DENYPAGE_END };

struct denypage_byte_forms {
    unsigned char form[256];
};

// Request URLs, group and user names keep letters and digits only; the other names also keep
// "-", ".", "_" and "~", so a name that needs no escape is shown as it stands.
constexpr denypage_byte_forms denypage_forms(bool name)
{
    denypage_byte_forms forms{};
    for (int c = 0; c < 256; c++) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool mark = c == '-' || c == '.' || c == '_' || c == '~';
        forms.form[c] = alnum || (name && mark) ? DENYPAGE_AS_IS : c == ' ' ? DENYPAGE_AS_PLUS : DENYPAGE_AS_ESCAPE;
    }
    // The NUL ends the text: the encoder finds the end with the same look-up as each byte's form.
    forms.form[0] = DENYPAGE_END;
    return forms;
}

constexpr denypage_byte_forms denypage_value_forms = denypage_forms(false);
constexpr denypage_byte_forms denypage_name_forms = denypage_forms(true);

// Builds a text into a fixed buffer the way snprintf would, by plain appends: at most size - 1
// characters and a NUL, with the length of the whole text kept, cut or not. The deny page URL is
// made on every deny (twice when it is fitted to a limit), so pieces of known length are copied
// without a scan and encoded values go straight into the buffer.
class denypage_appender {
public:
    denypage_appender(char *out, size_t size) : out_(out), room_(size > 0 ? size - 1 : 0), size_(size) {}
    denypage_appender &bytes(const char *text, size_t length)
    {
        if (length_ <= room_ && length <= room_ - length_) {
            memcpy(out_ + length_, text, length);
            length_ += length;
            return *this;
        }
        return cut(text, length);
    }
    template <size_t N>
    denypage_appender &literal(const char (&text)[N])
    {
        return bytes(text, N - 1);
    }
    denypage_appender &text(const char *text)
    {
        if (!text)
            text = "(null)";
        return bytes(text, strlen(text));
    }
    denypage_appender &number(long value)
    {
        char digits[24];
        char *end = digits + sizeof digits;
        char *at = end;
        unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0)
            *--at = '-';
        return bytes(at, static_cast<size_t>(end - at));
    }
    // The text encoded for a query value; a cut keeps the front of the encoded text. Works on
    // locals: a store through the buffer could otherwise alias the appender's own members.
    denypage_appender &encoded(const char *text, const denypage_byte_forms &forms)
    {
        static const char hex[] = "0123456789abcdef";
        const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
        if (length_ <= room_) {
            char *o = out_ + length_;
            char *const stop = out_ + room_;
            // While an escape still fits; the last bytes of room are filled piece by piece below.
            while (stop - o >= 3) {
                const unsigned char c = *p;
                const unsigned char form = forms.form[c];
                if (form == DENYPAGE_AS_IS) {
                    *o++ = static_cast<char>(c);
                } else if (form == DENYPAGE_AS_ESCAPE) {
                    o[0] = '%';
                    o[1] = hex[c >> 4];
                    o[2] = hex[c & 15];
                    o += 3;
                } else if (form == DENYPAGE_AS_PLUS) {
                    *o++ = '+';
                } else {
                    break;
                }
                p++;
            }
            length_ = static_cast<size_t>(o - out_);
        }
        // Near the end of the room (or past it) piece by piece.
        for (; *p; p++) {
            const unsigned char form = forms.form[*p];
            if (form == DENYPAGE_AS_ESCAPE) {
                const char escape[3] = {'%', hex[*p >> 4], hex[*p & 15]};
                cut(escape, 3);
            } else {
                const char one = form == DENYPAGE_AS_PLUS ? '+' : static_cast<char>(*p);
                cut(&one, 1);
            }
        }
        return *this;
    }
    // Length so far, cut or not.
    size_t length() const { return length_; }
    // Takes back what was appended since the text had `mark` characters.
    void rewind(size_t mark) { length_ = mark; }
    // Ends the text; its whole length.
    size_t done()
    {
        if (size_ > 0)
            out_[length_ < room_ ? length_ : room_] = 0;
        return length_;
    }

private:
    // The front of the piece that still fits; the length counts all of it.
    denypage_appender &cut(const char *text, size_t length)
    {
        if (length_ < room_) {
            const size_t left = room_ - length_;
            memcpy(out_ + length_, text, length < left ? length : left);
        }
        length_ += length;
        return *this;
    }

    char *out_;
    size_t room_;
    size_t size_;
    size_t length_ = 0;
};

// "%xx" of every byte, in four bytes each so that one copy moves an escape.
struct denypage_escape_texts {
    char of[256][4];
    constexpr denypage_escape_texts() : of()
    {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 256; c++) {
            of[c][0] = '%';
            of[c][1] = hex[c >> 4];
            of[c][2] = hex[c & 15];
        }
    }
};
constexpr denypage_escape_texts denypage_escapes;

// Writes a text into a buffer already known to hold all of it: the caller measured the longest
// text the pieces can make against the room first, so no piece is checked, and the position
// stays in a register. Same pieces and same text as denypage_appender.
class denypage_direct {
public:
    explicit denypage_direct(char *out) : start_(out), o_(out) {}
    // Most values are a few bytes: string_copy_short moves them without a call.
    __attribute__((always_inline)) denypage_direct &bytes(const char *text, size_t length)
    {
        string_copy_short(o_, text, length);
        o_ += length;
        return *this;
    }
    template <size_t N>
    __attribute__((always_inline)) denypage_direct &literal(const char (&text)[N])
    {
        memcpy(o_, text, N - 1);
        o_ += N - 1;
        return *this;
    }
    __attribute__((always_inline)) denypage_direct &number(long value)
    {
        // Page and rule ids and the ttl are mostly a single digit.
        if (value >= 0 && value < 10) {
            *o_++ = static_cast<char>('0' + value);
            return *this;
        }
        unsigned long magnitude = static_cast<unsigned long>(value);
        if (value < 0)
            magnitude = 0UL - magnitude;
        if (value < 0)
            *o_++ = '-';
        size_t digits = 1;
        for (unsigned long rest = magnitude; rest >= 10; rest /= 10)
            digits++;
        char *at = o_ + digits;
        o_ = at;
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        return *this;
    }
    __attribute__((always_inline)) denypage_direct &encoded(const char *text, const denypage_byte_forms &forms)
    {
        o_ = encode(reinterpret_cast<const unsigned char *>(text), forms, nullptr);
        return *this;
    }
    // Encodes the text until its end or until it has taken more than limit characters (then at
    // most limit + 3); the characters it took.
    __attribute__((always_inline)) size_t encoded_up_to(const char *text, const denypage_byte_forms &forms,
                                                        size_t limit)
    {
        char *const from = o_;
        o_ = encode(reinterpret_cast<const unsigned char *>(text), forms, from + limit);
        return static_cast<size_t>(o_ - from);
    }
    size_t length() const { return static_cast<size_t>(o_ - start_); }
    void rewind(size_t mark) { o_ = start_ + mark; }
    size_t done()
    {
        *o_ = 0;
        return length();
    }

private:
    // guard: none, or the last position at which another byte may start.
    __attribute__((always_inline)) char *encode(const unsigned char *p, const denypage_byte_forms &forms,
                                                const char *guard)
    {
        char *o = o_;
        for (;; p++) {
            if (guard && o > guard)
                break;
            const unsigned char c = *p;
            const unsigned char form = forms.form[c];
            if (form == DENYPAGE_AS_IS) {
                *o++ = static_cast<char>(c);
            } else if (form == DENYPAGE_AS_ESCAPE) {
                // One four-byte copy; its last byte is written over by whatever comes next.
                memcpy(o, denypage_escapes.of[c], 4);
                o += 3;
            } else if (form == DENYPAGE_AS_PLUS) {
                *o++ = '+';
            } else {
                break;
            }
        }
        return o;
    }

    char *start_;
    char *o_;
};

// The keys of the query, each written and measured from the same text.
constexpr char kKeyDpid[] = "?dpid=";
constexpr char kKeyRuleid[] = "&dpruleid=";
constexpr char kKeyCat[] = "&cat=";
constexpr char kKeyTtl[] = "&ttl=";
constexpr char kKeyGroup[] = "&groupname=";
constexpr char kKeyPolicy[] = "&policyname=";
constexpr char kKeyUser[] = "&username=";
constexpr char kKeyUserip[] = "&userip=";
constexpr char kKeyConnectionip[] = "&connectionip=";
constexpr char kKeyHost[] = "&qxphostname=";
constexpr char kKeyProtocol[] = "&protocol=";
constexpr char kKeyLanguage[] = "&dplanguage=";
constexpr char kKeyUrl[] = "&url=";
// Characters of the longest whole number a form carries (dpid, rule id, ttl).
constexpr size_t kNumberRoom = 20;

template <size_t N>
constexpr size_t denypage_key_length(const char (&)[N])
{
    return N - 1;
}

// One query value: a name shown as "-" when absent, a text encoded when the URL is made, or one
// encoded already (no forms, its length given).
struct denypage_value {
    const char *text = nullptr;                   // null: "-"
    const denypage_byte_forms *forms = nullptr;   // how text is encoded; none: it is
    size_t length = 0;                            // of a text encoded already

    template <class Out>
    void put(Out &out) const
    {
        if (!text)
            out.literal("-");
        else if (!forms)
            out.bytes(text, length);
        else
            out.encoded(text, *forms);
    }
    // The most characters put can write: an encoded byte takes three.
    size_t room() const { return !text ? 1 : !forms ? length : 3 * strlen(text); }
};

// The query values shared by deny page and portal URLs. They borrow the request's texts, which
// outlive the answer; encoded values are written into the answer itself.
struct denypage_pieces {
    const char *url = nullptr;  // the request URL, carried encoded when set and within url_limit
    size_t url_length = 0;
    size_t url_limit = 0;
    // The URL encoded to nothing or to more than its limit, so no form carries it.
    mutable bool url_left_out = false;
    denypage_value groupname;
    denypage_value policyname;
    denypage_value username;
    denypage_value qxphostname;
    denypage_value protocol;
    denypage_value dplanguage;
    long ttl = 0;
    // Texts start empty; only the part a text fills is written, not the whole room.
    char cat[DENYPAGE_CAT_TEXT_SIZE];
    char userip[QXNET_IPV6_TEXT_SIZE];
    char connectionip[QXNET_IPV6_TEXT_SIZE];
    size_t cat_length = 0;
    size_t userip_length = 0;
    size_t connectionip_length = 0;

    denypage_pieces() { cat[0] = userip[0] = connectionip[0] = 0; }
    denypage_pieces(const denypage_pieces &) = delete;
    denypage_pieces &operator=(const denypage_pieces &) = delete;

    bool url_carried() const { return url && !url_left_out; }
    // Encoded straight into the answer and taken back when it turns out empty or too long: the
    // URL is scanned once.
    void put_url(denypage_appender &out) const
    {
        if (!url_carried())
            return;
        const size_t mark = out.length();
        out.literal(kKeyUrl);
        const size_t start = out.length();
        out.encoded(url, denypage_value_forms);
        take_back_past_limit(out, mark, out.length() - start);
    }
    // The same into room for url_room(): a URL that may encode to more than its limit is
    // encoded only until it has.
    void put_url(denypage_direct &out) const
    {
        if (!url_carried())
            return;
        const size_t mark = out.length();
        out.literal(kKeyUrl);
        size_t length;
        if (3 * url_length <= url_limit) {
            const size_t start = out.length();
            out.encoded(url, denypage_value_forms);
            length = out.length() - start;
        } else {
            length = out.encoded_up_to(url, denypage_value_forms, url_limit);
        }
        take_back_past_limit(out, mark, length);
    }
    // The most characters put_url(denypage_direct &) writes.
    size_t url_room() const
    {
        if (!url_carried())
            return 0;
        const size_t most = 3 * url_length;
        return denypage_key_length(kKeyUrl) + (most <= url_limit ? most : std::min(most, url_limit + 3));
    }
    // The values only the full form carries, from "&ttl=" to the protocol.
    template <class Out>
    void put_full(Out &out) const
    {
        out.literal(kKeyTtl).number(ttl).literal(kKeyGroup);
        groupname.put(out);
        out.literal(kKeyPolicy);
        policyname.put(out);
        out.literal(kKeyUser);
        username.put(out);
        out.literal(kKeyUserip).bytes(userip, userip_length);
        out.literal(kKeyConnectionip).bytes(connectionip, connectionip_length).literal(kKeyHost);
        qxphostname.put(out);
        out.literal(kKeyProtocol);
        protocol.put(out);
    }
    // The most characters put_full writes.
    size_t full_room() const
    {
        return denypage_key_length(kKeyTtl) + kNumberRoom + denypage_key_length(kKeyGroup) + groupname.room() +
               denypage_key_length(kKeyPolicy) + policyname.room() + denypage_key_length(kKeyUser) + username.room() +
               denypage_key_length(kKeyUserip) + userip_length + denypage_key_length(kKeyConnectionip) +
               connectionip_length + denypage_key_length(kKeyHost) + qxphostname.room() +
               denypage_key_length(kKeyProtocol) + protocol.room();
    }

private:
    template <class Out>
    void take_back_past_limit(Out &out, size_t mark, size_t length) const
    {
        if (length == 0 || length > url_limit) {
            out.rewind(mark);
            url_left_out = true;
        }
    }
};

// Whole numbers only: one that does not fit ends the list. Returns the text's length.
size_t denypage_cat_text(const cat_t *cats, char *out, size_t size)
{
    size_t used = 0;
    for (uint32_t i = 0; cats && i < cats->num; i++) {
        // Digits by hand, straight into place, not printf: this runs on every deny. An item
        // needs room for its comma, and the last one for the NUL in its place.
        uint32_t number = cats->catnums[i];
        size_t digits = 1;
        for (uint32_t rest = number; rest >= 10; rest /= 10)
            digits++;
        if (digits + 1 >= size - used)
            break;
        char *at = out + used + digits;
        *at = ',';
        do {
            *--at = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        used += digits + 1;
    }
    if (used > 0)
        used--;
    out[used] = 0;
    return used;
}

size_t denypage_ip_text(const qx_ipaddr *ip, char *out, size_t size)
{
    const size_t length = qxnet_ntop_length(ip, out, size);
    if (length == 0)
        out[0] = 0;
    return length;
}

// A name that is shown as "-" when absent and otherwise encoded as the other names are.
denypage_value denypage_name(const char *name)
{
    // "-" (no language, no user) stands as it is in a name.
    if (name && name[0] == '-' && name[1] == '\0')
        return {"-", nullptr, 1};
    return {name, &denypage_name_forms};
}

// An encoded value that stays empty when the text is.
denypage_value denypage_encoded_value(const char *text)
{
    // The "-" of a request without a user name, encoded.
    if (text[0] == '-' && text[1] == '\0')
        return {"%2d", nullptr, 3};
    return {text, &denypage_value_forms};
}

// The front-ends' protocol names are few: a thread keeps the last one it encoded, and compares a
// name with it rather than encoding it again. (Languages are mostly "-", cheaper to encode.)
class denypage_name_memo {
public:
    denypage_value value(const char *name)
    {
        if (!name)
            return {};
        if (raw_length_ != SIZE_MAX && strcmp(raw_, name) == 0)
            return {encoded_, nullptr, encoded_length_};
        const size_t length = strlen(name);
        if (length >= sizeof raw_)
            return denypage_name(name);
        denypage_appender encoded(encoded_, sizeof encoded_);
        encoded.encoded(name, denypage_name_forms);
        encoded_length_ = encoded.done();
        memcpy(raw_, name, length + 1);
        raw_length_ = length;
        return {encoded_, nullptr, encoded_length_};
    }

private:
    char raw_[32];
    size_t raw_length_ = SIZE_MAX;  // none kept
    char encoded_[3 * sizeof raw_];
    size_t encoded_length_ = 0;
};

thread_local denypage_name_memo denypage_protocol_memo;

// url, cat and the two addresses; with full set also the names and the ttl.
void denypage_pieces_fill(denypage_pieces &pieces, const policy_request *request, const QuorvexPolicy *policy,
                          bool names)
{
    // A value that encodes to nothing or to more than the limit is left out (see put_url).
    pieces.url = request->request_url_original ? request->request_url_original : request->request_url;
    pieces.url_length = pieces.url ? strlen(pieces.url) : 0;
    pieces.url_limit = static_cast<size_t>(policy->deny_page_request_url_length);
    pieces.cat_length = denypage_cat_text(request->denied_cats, pieces.cat, sizeof pieces.cat);
    pieces.dplanguage = denypage_name(request->policy_dplanguage);
    if (!names)
        return;
    // Addresses are written only by the forms that carry them.
    pieces.userip_length = denypage_ip_text(&request->request_ipaddr, pieces.userip, sizeof pieces.userip);
    pieces.connectionip_length =
        denypage_ip_text(&request->connection_ipaddr, pieces.connectionip, sizeof pieces.connectionip);
    // Names of the loaded policy come encoded already; a record made otherwise is encoded here.
    if (const POLICY_GP *group = request->group; group && group->groupname)
        pieces.groupname = group->groupname_query ? denypage_value{group->groupname_query, nullptr,
                                                                   group->groupname_query_length}
                                                  : denypage_encoded_value(group->groupname);
    if (const POLICY_TP *tp = request->grouppolicy; tp && tp->name)
        pieces.policyname = tp->name_query ? denypage_value{tp->name_query, nullptr, tp->name_query_length}
                                           : denypage_name(tp->name);
    pieces.username = denypage_encoded_value(request->log_username ? request->log_username : "-");
    size_t host_length = 0;
    const char *host = denypage_hostname_encoded(&host_length);
    pieces.qxphostname = {host, nullptr, host_length};
    pieces.protocol = denypage_protocol_memo.value(request->protocol);
    pieces.ttl = request->bvn_url ? static_cast<long>(request->bvn_url->ttl) : 0;
}

// The deny page URL forms, longest first.
enum denypage_form { DENYPAGE_FORM_BARE, DENYPAGE_FORM_SHORT, DENYPAGE_FORM_FULL };

// A text whose length is measured once for the URL forms that may be written more than once.
struct denypage_span {
    const char *text;
    size_t length;
};

denypage_span denypage_span_of(const char *text)
{
    return {text, strlen(text)};
}

// One deny page URL form between head and tail; the length of the whole text.
template <class Out>
__attribute__((always_inline)) inline size_t denypage_url_put(Out &url, denypage_span head, denypage_span tail,
                                                              denypage_span page, const denypage_content *content,
                                                              int ruleid, const denypage_pieces &p, denypage_form form)
{
    // Only a template's answer has a head and a tail.
    if (head.length)
        url.bytes(head.text, head.length);
    url.bytes(page.text, page.length);
    if (form == DENYPAGE_FORM_BARE)
        return (tail.length ? url.bytes(tail.text, tail.length) : url).done();
    url.literal(kKeyDpid).number(content->dpid).literal(kKeyRuleid).number(ruleid).literal(kKeyCat);
    url.bytes(p.cat, p.cat_length);
    if (form == DENYPAGE_FORM_FULL)
        p.put_full(url);
    url.literal(kKeyLanguage);
    p.dplanguage.put(url);
    p.put_url(url);
    return (tail.length ? url.bytes(tail.text, tail.length) : url).done();
}

// The most characters denypage_url_put writes for the form.
size_t denypage_url_room(denypage_span head, denypage_span tail, denypage_span page, const denypage_pieces &p,
                         denypage_form form)
{
    size_t room = head.length + page.length + tail.length;
    if (form == DENYPAGE_FORM_BARE)
        return room;
    room += denypage_key_length(kKeyDpid) + kNumberRoom + denypage_key_length(kKeyRuleid) + kNumberRoom +
            denypage_key_length(kKeyCat) + p.cat_length + denypage_key_length(kKeyLanguage) + p.dplanguage.room() +
            p.url_room();
    if (form == DENYPAGE_FORM_FULL)
        room += p.full_room();
    return room;
}

// Writes one deny page URL form between head and tail into out (at most size - 1 characters).
// Returns the length of the whole text, cut or not. A form that surely fits is written without
// a check per piece; one that may not is written piece by piece and cut.
size_t denypage_url_form(char *out, size_t size, denypage_span head, denypage_span tail, denypage_span page,
                         const denypage_content *content, int ruleid, const denypage_pieces &p, denypage_form form)
{
    if (size > 0 && denypage_url_room(head, tail, page, p, form) <= size - 1) {
        denypage_direct url(out);
        return denypage_url_put(url, head, tail, page, content, ruleid, p, form);
    }
    denypage_appender url(out, size);
    return denypage_url_put(url, head, tail, page, content, ruleid, p, form);
}

// The deny page URL alone into out. A front-end whose proxy fetches it, or has the browser fetch
// it, through a URL limit gets the longest form within it: without the request URL first, then
// with the short keys, then the bare page. When even that is too long it stays, for the
// front-end to refuse.
size_t denypage_url_fitted(const policy_request *request, char *out, size_t size, denypage_span page,
                           const denypage_content *content, int ruleid, denypage_pieces &pieces, denypage_form form)
{
    const size_t max = request->denypage_url_max > 0 ? static_cast<size_t>(request->denypage_url_max) : 0;
    const denypage_span none = {"", 0};
    for (;;) {
        size_t length = denypage_url_form(out, size, none, none, page, content, ruleid, pieces, form);
        if (max == 0 || length <= max)
            return length;
        if (pieces.url && !pieces.url_left_out) {
            pieces.url = nullptr;
        } else if (form != DENYPAGE_FORM_BARE) {
            form = form == DENYPAGE_FORM_FULL ? DENYPAGE_FORM_SHORT : DENYPAGE_FORM_BARE;
        } else {
            return length;
        }
    }
}
// An answer written piece by piece into the request's buffer, cut as denypage_write cuts it.
denypage_appender denypage_answer(policy_request *request)
{
    return denypage_appender(request->response_buffer, static_cast<size_t>(request->response_buffer_size - 1));
}

void denypage_answer_done(policy_request *request, denypage_appender &answer)
{
    answer.done();
    request->response_buffer[request->response_buffer_size - 1] = 0;
}

// The template's answer around a deny page URL of the given length: head, the length the
// template counts (when it counts one) and its middle, the URL, tail.
void denypage_content_answer(policy_request *request, const protocols_denypacket *dp, const char *head,
                             const char *middle, const char *url, size_t url_length, const char *tail)
{
    denypage_appender answer = denypage_answer(request);
    answer.text(head);
    if (dp->include_length)
        answer.number(static_cast<long>(url_length) + dp->base_length).text(middle);
    answer.bytes(url, url_length).text(tail);
    denypage_answer_done(request, answer);
}

}  // namespace

namespace {

char *denypage_encode_copy(const char *text, size_t *length, const denypage_byte_forms &forms)
{
    const size_t size = 3 * strlen(text) + 1;
    char *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    denypage_appender encoded(out, size);
    encoded.encoded(text, forms);
    *length = encoded.done();
    return out;
}

}  // namespace

char *denypage_encode_name(const char *name, size_t *length)
{
    return denypage_encode_copy(name, length, denypage_name_forms);
}

char *denypage_encode_value(const char *text, size_t *length)
{
    return denypage_encode_copy(text, length, denypage_value_forms);
}

int denypage_response_formulate(policy_request *request, QuorvexPolicy *policy, int decision, const char *denypage_url)
{
    if (!policy || !request)
        return decision;
    if (decision != 2) {
        denypage_allow_process(request);
        return 1;
    }
    int ruleid = 0;
    denypage_content *content = denypage_rule_process(request, policy, request->denied_cats, &ruleid);
    if (!content)
        return 2;
    if (content->monitor_only) {
        denypage_allow_process(request);
        return 1;
    }
    dpresponse bits = request->denypage_response;
    if (!denypage_url && (((bits & DENYPAGE_RESPONSE_HTTPS_URL) && request->request_https) ||
                          ((bits & DENYPAGE_RESPONSE_HTTPS_CONNECT) && request->http_method == HTTP_CONNECT))) {
        denypage_https_process(request, policy);
        return 2;
    }
    if (!denypage_has_buffer(request) || !(bits & (DENYPAGE_RESPONSE_HTTP_URL | DENYPAGE_RESPONSE_CONTENT)))
        return 2;
    const protocols_denypacket *dp = content->denypacket;
    bool as_content = (bits & DENYPAGE_RESPONSE_CONTENT) != 0;
    if (!dp->urlcontent) {
        if (as_content) {
            denypage_copy(request, denypage_text(dp->DenyPacketContents));
        } else {
            denypage_appender answer = denypage_answer(request);
            answer.text(denypage_text(policy->deny_page_http)).literal("?content=");
            answer.text(denypage_text(dp->encodedcontent));
            denypage_answer_done(request, answer);
        }
        return 2;
    }
    const char *head = denypage_text(dp->DenyPacketContents);
    const char *middle = denypage_text(dp->DenyPacketContents2);
    const char *tail = denypage_text(dp->DenyPacketContentsAppend);
    if (denypage_url) {
        if (as_content)
            denypage_content_answer(request, dp, head, middle, denypage_url, strlen(denypage_url), tail);
        else
            denypage_copy(request, denypage_url);
        return 2;
    }
    denypage_pieces pieces;
    int full = policy->deny_page_send_full_info;
    denypage_pieces_fill(pieces, request, policy, full && content->cgi_arguments);
    // A page's own URL is measured when it is loaded; a record made otherwise is measured here.
    const char *page_url = content->url ? content->url : denypage_text(policy->deny_page_http);
    const denypage_span page = content->url && content->url == content->url_measured
                                   ? denypage_span{content->url, content->url_length}
                                   : denypage_span_of(page_url);
    const denypage_form form =
        !content->cgi_arguments ? DENYPAGE_FORM_BARE : full ? DENYPAGE_FORM_FULL : DENYPAGE_FORM_SHORT;
    if (as_content && (dp->include_length || request->denypage_url_max > 0)) {
        char work[DENYPAGE_WORK_SIZE];
        const size_t length = denypage_url_fitted(request, work, sizeof work, page, content, ruleid, pieces, form);
        // The URL as it stands in the work buffer, cut or not.
        denypage_content_answer(request, dp, head, middle, work, std::min(length, sizeof work - 1), tail);
    } else if (as_content) {
        denypage_url_form(request->response_buffer, static_cast<size_t>(request->response_buffer_size - 1),
                          denypage_span_of(head), denypage_span_of(tail), page, content, ruleid, pieces, form);
        request->response_buffer[request->response_buffer_size - 1] = 0;
    } else {
        denypage_url_fitted(request, request->response_buffer, static_cast<size_t>(request->response_buffer_size - 1),
                            page, content, ruleid, pieces, form);
        request->response_buffer[request->response_buffer_size - 1] = 0;
    }
    return 2;
}

void denypage_https_process(policy_request *request, QuorvexPolicy *policy)
{
    if (!request || !policy || !denypage_has_buffer(request))
        return;
    if (request->denypage_response & DENYPAGE_RESPONSE_HTTPS_URL)
        denypage_copy(request, denypage_text(policy->deny_page_https));
    else if (request->denypage_response & DENYPAGE_RESPONSE_HTTPS_CONNECT) {
        const char *host = denypage_text(policy->deny_page_https_host);
        const size_t host_length = strlen(host);
        denypage_appender answer = denypage_answer(request);
        answer.literal("CONNECT ").bytes(host, host_length).literal(" HTTP/1.1\r\nHost: ").bytes(host, host_length);
        answer.literal("\r\n\r\n");
        denypage_answer_done(request, answer);
    }
}

void denypage_allow_process(policy_request *request)
{
    if (!request || !denypage_has_buffer(request))
        return;
    if (request->denypage_response & DENYPAGE_RESPONSE_HTTP_URL_ALLOW) {
        const char *url = request->request_url_original ? request->request_url_original : request->request_url;
        denypage_copy(request, denypage_text(url));
        return;
    }
    if (!(request->denypage_response & DENYPAGE_RESPONSE_HTTP_REQUEST) || !request->header ||
        request->header_lines <= 0 || !request->request_ptr || (!request->new_headers && !request->has_deleted_headers))
        return;
    char *out = request->response_buffer;
    size_t size = static_cast<size_t>(request->response_buffer_size);
    size_t used = 0;
    // Each piece must fit with room for the terminator; a piece that does not stops the rebuild
    // and the request goes out unchanged.
    auto append = [&](const char *bytes, size_t len) {
        if (used + len + 1 > size)
            return false;
        memcpy(out + used, bytes, len);
        used += len;
        out[used] = 0;
        return true;
    };
    if (!append(request->request_ptr, static_cast<size_t>(request->request_len)))
        return;
    if (request->new_headers && !append(request->new_headers, strlen(request->new_headers)))
        return;
    if (request->has_deleted_headers) {
        for (int i = 0; i < request->header_lines; i++) {
            const header_line &h = request->header[i];
            if (!h.deleted && !append(h.line, static_cast<size_t>(h.len)))
                return;
        }
    } else if (!append(request->header[0].line, strlen(request->header[0].line))) {
        return;
    }
    request->modified_headers = 1;
}

int denypage_auth_redirect(policy_request *request, QuorvexPolicy *policy, int decision, int error)
{
    if (!policy || !request)
        return -1;
    POLICY_GP *group = request->group;
    bool group_portal = group && group->auth_redirect && group->auth_redirect_url && group->auth_redirect_url[0];
    const char *portal = group_portal ? group->auth_redirect_url : policy->auth_portal_url;
    if (!portal)
        return -1;
    denypage_pieces pieces;
    int full = policy->deny_page_send_full_info;
    denypage_pieces_fill(pieces, request, policy, full);
    char prefix[DENYPAGE_WORK_SIZE];
    if (group_portal && policy->auth_dispatcher_url) {
        char *portal_enc = urlencode(portal);
        char *back_enc = urlencode(policy->auth_dispatcher_url);
        denypage_format(prefix, sizeof prefix, "%s?portal=%s&back=%s&", policy->auth_dispatcher_url, denypage_text(portal_enc),
                 denypage_text(back_enc));
        free(portal_enc);
        free(back_enc);
    } else {
        denypage_format(prefix, sizeof prefix, "%s?", portal);
    }
    const char *denied = request->authRedirectUsernameSource && decision == 2 ? "&denied=on" : "";
    char url[DENYPAGE_WORK_SIZE];
    denypage_appender text(url, sizeof url);
    text.text(prefix).literal("cat=").bytes(pieces.cat, pieces.cat_length);
    if (full)
        pieces.put_full(text);
    text.literal("&dplanguage=");
    pieces.dplanguage.put(text);
    text.literal("&error=").number(error).text(denied);
    pieces.put_url(text);
    text.done();
    if (!denypage_has_buffer(request))
        return 2;
    if (!(request->denypage_response & DENYPAGE_RESPONSE_CONTENT))
        denypage_copy(request, url);
    else if (group && group->auth_redirect && group->auth_redirect_response_type == 1)
        denypage_write(request,
                       "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: %zd\r\n"
                       "Content-Type: text/html\r\n\r\n<iframe src='%s' width='100%%' height='100%%' frameborder=0>"
                       "</iframe>",
                       static_cast<ssize_t>(strlen(url)) + DENYPAGE_IFRAME_MARKUP_LENGTH, url);
    else
        denypage_write(request,
                       "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: %s\r\nPragma: no-cache\r\n"
                       "Cache-Control: no-cache\r\n\r\n",
                       url);
    return 2;
}
