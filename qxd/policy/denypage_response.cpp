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

#include "protocols.h"
#include "qxnet.h"
#include "qxpolicy.h"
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

bool denypage_name_safe(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A name placed into a query value. Names are shown as they stand when every byte may stand
// in a query value as it is; otherwise a blank, "&", "#" or a line end would split the query or
// the one-line reply, so such a name is encoded (blank as "+", the rest as "%xx"). *owned
// receives the encoded copy to free, if one was made; a copy that cannot be made gives "-".
const char *denypage_name(const char *name, char **owned)
{
    *owned = nullptr;
    if (!name)
        return "-";
    size_t extra = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        if (!denypage_name_safe(*p) && *p != ' ')
            extra += 2;
        else if (*p == ' ')
            extra++;
    }
    if (extra == 0)
        return name;
    static const char hex[] = "0123456789abcdef";
    char *out = static_cast<char *>(malloc(strlen(name) + extra + 1));
    if (!out)
        return "-";
    char *o = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        if (denypage_name_safe(*p)) {
            *o++ = static_cast<char>(*p);
        } else if (*p == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = hex[*p >> 4];
            *o++ = hex[*p & 15];
        }
    }
    *o = 0;
    *owned = out;
    return out;
}

// A URL-encoded value, in its own room when it fits there (the usual case, as every deny
// encodes three), else in a heap copy.
template <size_t Room>
class denypage_encoded {
public:
    denypage_encoded() = default;
    denypage_encoded(const denypage_encoded &) = delete;
    denypage_encoded &operator=(const denypage_encoded &) = delete;
    ~denypage_encoded() { drop(); }

    // Encodes the source unless its encoded length is 0 or above `most`, which leaves the value
    // absent. False only when a heap copy was needed and memory ran out.
    bool encode(const char *source, size_t most)
    {
        drop();
        const size_t length = urlencode_buffer(source, local_, Room);
        if (length == 0 || length > most)
            return true;
        if (length < Room) {
            text_ = local_;
            return true;
        }
        heap_ = static_cast<char *>(malloc(length + 1));
        if (!heap_)
            return false;
        urlencode_buffer(source, heap_, length + 1);
        text_ = heap_;
        return true;
    }
    void drop()
    {
        free(heap_);
        heap_ = nullptr;
        text_ = nullptr;
    }
    const char *text() const { return text_; }

private:
    char local_[Room];
    char *heap_ = nullptr;
    const char *text_ = nullptr;
};

// Room of an encoded request URL (the default limit and its NUL) and of an encoded name.
#define DENYPAGE_URL_ROOM 1025
#define DENYPAGE_NAME_ROOM 256

// The query values shared by deny page and portal URLs. Owns its encoded copies.
struct denypage_pieces {
    denypage_encoded<DENYPAGE_URL_ROOM> url;  // the encoded request URL when carried
    denypage_encoded<DENYPAGE_NAME_ROOM> groupname_enc;
    denypage_encoded<DENYPAGE_NAME_ROOM> username_enc;
    char *policyname_enc = nullptr;
    char *hostname_enc = nullptr;
    char *protocol_enc = nullptr;
    char *dplanguage_enc = nullptr;
    const char *groupname = "-";
    const char *policyname = "-";
    const char *username = "-";
    const char *qxphostname = "-";
    const char *protocol = "-";
    const char *dplanguage = "-";
    long ttl = 0;
    // Texts start empty; only the part a text fills is written, not the whole room.
    char cat[DENYPAGE_CAT_TEXT_SIZE];
    char userip[QXNET_IPV6_TEXT_SIZE];
    char connectionip[QXNET_IPV6_TEXT_SIZE];

    denypage_pieces() { cat[0] = userip[0] = connectionip[0] = 0; }
    denypage_pieces(const denypage_pieces &) = delete;
    denypage_pieces &operator=(const denypage_pieces &) = delete;
    ~denypage_pieces()
    {
        for (char *p : {policyname_enc, hostname_enc, protocol_enc, dplanguage_enc})
            free(p);
    }
    const char *url_key() const { return url.text() ? "&url=" : ""; }
    const char *url_value() const { return url.text() ? url.text() : ""; }
};

// Whole numbers only: one that does not fit ends the list.
void denypage_cat_text(const cat_t *cats, char *out, size_t size)
{
    size_t used = 0;
    out[0] = 0;
    for (uint32_t i = 0; cats && i < cats->num; i++) {
        // Digits by hand, not printf: this runs on every deny. An item needs room for its NUL too.
        char item[16];
        char *start = item + sizeof item;
        *--start = ',';
        uint32_t number = cats->catnums[i];
        do {
            *--start = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        const size_t n = static_cast<size_t>(item + sizeof item - start);
        if (n >= size - used) {
            out[used] = 0;
            break;
        }
        memcpy(out + used, start, n);
        used += n;
        out[used] = 0;
    }
    if (used > 0)
        out[used - 1] = 0;
}

void denypage_ip_text(const qx_ipaddr *ip, char *out, size_t size)
{
    if (!qxnet_ntop(ip, out, size))
        out[0] = 0;
}

// url, cat and the two addresses; with full set also the names and the ttl.
void denypage_pieces_fill(denypage_pieces &pieces, const policy_request *request, const QuorvexPolicy *policy,
                          bool names)
{
    const char *source = request->request_url_original ? request->request_url_original : request->request_url;
    bool encode_failed = false;
    if (source)
        encode_failed = !pieces.url.encode(source, static_cast<size_t>(policy->deny_page_request_url_length));
    denypage_cat_text(request->denied_cats, pieces.cat, sizeof pieces.cat);
    denypage_ip_text(&request->request_ipaddr, pieces.userip, sizeof pieces.userip);
    denypage_ip_text(&request->connection_ipaddr, pieces.connectionip, sizeof pieces.connectionip);
    pieces.dplanguage = denypage_name(request->policy_dplanguage, &pieces.dplanguage_enc);
    if (!names)
        return;
    if (request->group && request->group->groupname && !encode_failed) {
        if (pieces.groupname_enc.encode(request->group->groupname, SIZE_MAX))
            pieces.groupname = pieces.groupname_enc.text() ? pieces.groupname_enc.text() : "";
        else
            pieces.url.drop();
    }
    if (request->grouppolicy && request->grouppolicy->name)
        pieces.policyname = denypage_name(request->grouppolicy->name, &pieces.policyname_enc);
    if (pieces.username_enc.encode(request->log_username ? request->log_username : "-", SIZE_MAX))
        pieces.username = pieces.username_enc.text() ? pieces.username_enc.text() : "";
    pieces.qxphostname = denypage_name(denypage_hostname(), &pieces.hostname_enc);
    pieces.protocol = denypage_name(request->protocol, &pieces.protocol_enc);
    pieces.ttl = request->bvn_url ? static_cast<long>(request->bvn_url->ttl) : 0;
}

// Builds a text into a fixed buffer the way snprintf would, by plain appends: at most size - 1
// characters and a NUL, with the length of the whole text kept, cut or not. The deny page URL is
// made on every deny (twice when it is fitted to a limit), where printf-style formatting cost
// more than the rest of the page.
class denypage_appender {
public:
    denypage_appender(char *out, size_t size) : out_(out), size_(size) {}
    denypage_appender &text(const char *text)
    {
        if (!text)
            text = "(null)";
        size_t length = strlen(text);
        if (length_ + 1 < size_) {
            size_t room = size_ - 1 - length_;
            memcpy(out_ + length_, text, length < room ? length : room);
        }
        length_ += length;
        return *this;
    }
    denypage_appender &number(long value)
    {
        char digits[24];
        char *end = digits + sizeof digits;
        char *at = end;
        *--at = 0;
        unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0)
            *--at = '-';
        return text(at);
    }
    // Ends the text; its whole length.
    size_t done()
    {
        if (size_ > 0)
            out_[length_ < size_ - 1 ? length_ : size_ - 1] = 0;
        return length_;
    }

private:
    char *out_;
    size_t size_;
    size_t length_ = 0;
};

// The deny page URL forms, longest first.
enum denypage_form { DENYPAGE_FORM_BARE, DENYPAGE_FORM_SHORT, DENYPAGE_FORM_FULL };

// Writes one deny page URL form between head and tail into out (at most size - 1 characters).
// Returns the length of the whole text, cut or not.
size_t denypage_url_form(char *out, size_t size, const char *head, const char *tail, const char *page,
                         const denypage_content *content, int ruleid, const denypage_pieces &p, denypage_form form)
{
    denypage_appender url(out, size);
    url.text(head).text(page);
    if (form == DENYPAGE_FORM_BARE)
        return url.text(tail).done();
    url.text("?dpid=").number(content->dpid).text("&dpruleid=").number(ruleid).text("&cat=").text(p.cat);
    if (form == DENYPAGE_FORM_FULL) {
        url.text("&ttl=").number(p.ttl).text("&groupname=").text(p.groupname).text("&policyname=").text(p.policyname);
        url.text("&username=").text(p.username).text("&userip=").text(p.userip).text("&connectionip=");
        url.text(p.connectionip).text("&qxphostname=").text(p.qxphostname).text("&protocol=").text(p.protocol);
    }
    return url.text("&dplanguage=").text(p.dplanguage).text(p.url_key()).text(p.url_value()).text(tail).done();
}

// The deny page URL alone into out. A front-end whose proxy fetches it, or has the browser fetch
// it, through a URL limit gets the longest form within it: without the request URL first, then
// with the short keys, then the bare page. When even that is too long it stays, for the
// front-end to refuse.
void denypage_url_fitted(const policy_request *request, char *out, size_t size, const char *page,
                         const denypage_content *content, int ruleid, denypage_pieces &pieces, denypage_form form)
{
    const size_t max = request->denypage_url_max > 0 ? static_cast<size_t>(request->denypage_url_max) : 0;
    for (;;) {
        size_t length = denypage_url_form(out, size, "", "", page, content, ruleid, pieces, form);
        if (max == 0 || length <= max)
            return;
        if (pieces.url.text()) {
            pieces.url.drop();
        } else if (form != DENYPAGE_FORM_BARE) {
            form = form == DENYPAGE_FORM_FULL ? DENYPAGE_FORM_SHORT : DENYPAGE_FORM_BARE;
        } else {
            return;
        }
    }
}

}  // namespace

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
        if (as_content)
            denypage_copy(request, denypage_text(dp->DenyPacketContents));
        else
            denypage_write(request, "%s?content=%s", denypage_text(policy->deny_page_http),
                           denypage_text(dp->encodedcontent));
        return 2;
    }
    const char *head = denypage_text(dp->DenyPacketContents);
    const char *middle = denypage_text(dp->DenyPacketContents2);
    const char *tail = denypage_text(dp->DenyPacketContentsAppend);
    if (denypage_url) {
        if (as_content && dp->include_length)
            denypage_write(request, "%s%zd%s%s%s", head, static_cast<ssize_t>(strlen(denypage_url)) + dp->base_length,
                           middle, denypage_url, tail);
        else if (as_content)
            denypage_write(request, "%s%s%s", head, denypage_url, tail);
        else
            denypage_copy(request, denypage_url);
        return 2;
    }
    denypage_pieces pieces;
    int full = policy->deny_page_send_full_info;
    denypage_pieces_fill(pieces, request, policy, full && content->cgi_arguments);
    const char *page = content->url ? content->url : denypage_text(policy->deny_page_http);
    const denypage_form form =
        !content->cgi_arguments ? DENYPAGE_FORM_BARE : full ? DENYPAGE_FORM_FULL : DENYPAGE_FORM_SHORT;
    if (as_content && (dp->include_length || request->denypage_url_max > 0)) {
        char work[DENYPAGE_WORK_SIZE];
        denypage_url_fitted(request, work, sizeof work, page, content, ruleid, pieces, form);
        if (dp->include_length)
            denypage_write(request, "%s%zd%s%s%s", head, static_cast<ssize_t>(strlen(work)) + dp->base_length, middle,
                           work, tail);
        else
            denypage_write(request, "%s%s%s", head, work, tail);
    } else if (as_content) {
        denypage_url_form(request->response_buffer, static_cast<size_t>(request->response_buffer_size - 1), head, tail,
                          page, content, ruleid, pieces, form);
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
    else if (request->denypage_response & DENYPAGE_RESPONSE_HTTPS_CONNECT)
        denypage_write(request, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n", denypage_text(policy->deny_page_https_host),
                       denypage_text(policy->deny_page_https_host));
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
    if (full)
        denypage_format(url, sizeof url,
                 "%scat=%s&ttl=%ld&groupname=%s&policyname=%s&username=%s&userip=%s&connectionip=%s&qxphostname=%s"
                 "&protocol=%s&dplanguage=%s&error=%d%s%s%s",
                 prefix, pieces.cat, pieces.ttl, pieces.groupname, pieces.policyname, pieces.username, pieces.userip,
                 pieces.connectionip, pieces.qxphostname, pieces.protocol, pieces.dplanguage, error, denied,
                 pieces.url_key(), pieces.url_value());
    else
        denypage_format(url, sizeof url, "%scat=%s&dplanguage=%s&error=%d%s%s%s", prefix, pieces.cat, pieces.dplanguage, error,
                 denied, pieces.url_key(), pieces.url_value());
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
