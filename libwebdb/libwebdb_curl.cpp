// Transport and answer parser of the download client: one POST through the curl multi
// interface driven by poll() (interruptible through an exit descriptor), and the incremental
// parser of the length-prefixed answer records with their MD5 trailer.
#include <curl/curl.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libwebdb.h"
#include "qxlog.h"

namespace {

constexpr int LIBWEBDB_CURL_MAX_LOOPS = 128;
constexpr unsigned char LIBWEBDB_NULL_FIELD = 0x17;
constexpr unsigned char LIBWEBDB_TRAILER_MARK = 0x04;
constexpr int LIBWEBDB_MD5_HEX = 32;

enum class prefix_status { complete, incomplete };

// Reads a length prefix at buf[pos] inside buf[0..end). A long form wider than 4 bytes, or a
// length past INT_MAX, can never describe a record we hold, so it reads as incomplete.
prefix_status libwebdb_read_prefix(const unsigned char *buf, int pos, int end, int *header, int *length)
{
    if (pos >= end)
        return prefix_status::incomplete;
    unsigned char b = buf[pos];
    if (b < 0x80) {
        *header = 1;
        *length = b;
        return prefix_status::complete;
    }
    int n = b & 0x7f;
    if (n > 4 || pos + 1 + n > end)
        return prefix_status::incomplete;
    uint32_t len = 0;
    for (int i = 0; i < n; i++)
        len = (len << 8) | buf[pos + 1 + i];
    if (len > static_cast<uint32_t>(INT_MAX))
        return prefix_status::incomplete;
    *header = 1 + n;
    *length = static_cast<int>(len);
    return prefix_status::complete;
}

// A complete record at pos: its header size and content length.
bool libwebdb_record_at(const unsigned char *buf, int pos, int end, int *header, int *length)
{
    if (libwebdb_read_prefix(buf, pos, end, header, length) != prefix_status::complete)
        return false;
    return *length <= end - pos - *header;
}

bool libwebdb_is_hex(const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++) {
        if (!isxdigit(p[i]))
            return false;
    }
    return true;
}

// The trailer is exactly one field: 0x04 and 32 hex digits, or for the length-aware callback
// form 0x04 0x04 and 32 hex digits. Anything else is a row, however it begins.
const unsigned char *libwebdb_trailer_digest(const libwebdb_parser *parser, const unsigned char *content,
                                             int length)
{
    int marks = parser->load_qxup2d_callback ? 2 : 1;
    int field = marks + LIBWEBDB_MD5_HEX;
    if (length != 1 + field || content[0] != field)
        return nullptr;
    for (int i = 0; i < marks; i++) {
        if (content[1 + i] != LIBWEBDB_TRAILER_MARK)
            return nullptr;
    }
    const unsigned char *digest = content + 1 + marks;
    return libwebdb_is_hex(digest, LIBWEBDB_MD5_HEX) ? digest : nullptr;
}

bool libwebdb_parser_reserve(libwebdb_parser *parser, size_t scratch, size_t fields)
{
    if (parser->scratch_size < scratch) {
        char *grown = static_cast<char *>(realloc(parser->scratch, scratch));
        if (!grown)
            return false;
        parser->scratch = grown;
        parser->scratch_size = scratch;
    }
    if (parser->fields_capacity < fields) {
        char **f = static_cast<char **>(realloc(parser->fields, fields * sizeof(char *)));
        if (!f)
            return false;
        parser->fields = f;
        int *l = static_cast<int *>(realloc(parser->lengths, fields * sizeof(int)));
        if (!l)
            return false;
        parser->lengths = l;
        parser->fields_capacity = fields;
    }
    return true;
}

// Splits one row record into 0-terminated field copies and hands it to the callback.
int libwebdb_parser_deliver(libwebdb_parser *parser, const unsigned char *content, int length)
{
    // Each field takes at least its one prefix byte, so a record holds at most `length` fields.
    if (!libwebdb_parser_reserve(parser, static_cast<size_t>(length) * 2 + 1,
                                 static_cast<size_t>(length) + 1 + LIBWEBDB_FIELDS_NULL_PAD)) {
        qxlog_memory_error();
        libwebdb_set_error(parser->obj, "Could not allocate buffer memory to parse response");
        return 1;
    }
    int count = 0;
    int pos = 0;
    size_t out = 0;
    while (pos < length) {
        int header = 0;
        int flen = 0;
        if (libwebdb_read_prefix(content, pos, length, &header, &flen) != prefix_status::complete ||
            flen > length - pos - header) {
            libwebdb_set_error(parser->obj, "Corrupted string");
            return 1;
        }
        const unsigned char *bytes = content + pos + header;
        if (flen == 1 && bytes[0] == LIBWEBDB_NULL_FIELD) {
            parser->fields[count] = nullptr;
            parser->lengths[count] = 0;
        } else {
            char *copy = parser->scratch + out;
            memcpy(copy, bytes, static_cast<size_t>(flen));
            copy[flen] = 0;
            out += static_cast<size_t>(flen) + 1;
            parser->fields[count] = copy;
            parser->lengths[count] = flen;
        }
        count++;
        pos += header + flen;
    }
    for (int i = count; i <= count + LIBWEBDB_FIELDS_NULL_PAD; i++) {
        parser->fields[i] = nullptr;
        parser->lengths[i] = 0;
    }
    int rc = 0;
    if (parser->load_counted_callback)
        rc = parser->load_counted_callback(parser->load_callback_data, count, parser->fields, parser->lengths);
    else if (parser->load_qxup2d_callback)
        rc = parser->load_qxup2d_callback(parser->load_callback_data, parser->fields, parser->lengths);
    else if (parser->load_callback)
        rc = parser->load_callback(parser->load_callback_data, parser->fields);
    if (rc != 0) {
        if (parser->obj)
            parser->obj->callback_refused = 1;
        char text[96];
        snprintf(text, sizeof(text), "Callback returned non-zero return value of %d", rc);
        libwebdb_set_error(parser->obj, text);
        return 1;
    }
    return 0;
}

void libwebdb_md5_hex(MD5_CTX *ctx, char *out)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5_Final(digest, ctx);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LENGTH; i++) {
        out[i * 2] = hex[digest[i] >> 4];
        out[i * 2 + 1] = hex[digest[i] & 0x0f];
    }
    out[MD5_DIGEST_LENGTH * 2] = 0;
}

// ---- Transfer ----

struct libwebdb_transfer {
    std::vector<pollfd> sockets;
};

int libwebdb_curl_socket_cb(CURL *, curl_socket_t s, int what, void *userp, void *)
{
    auto *transfer = static_cast<libwebdb_transfer *>(userp);
    auto &socks = transfer->sockets;
    size_t i = 0;
    while (i < socks.size() && socks[i].fd != s)
        i++;
    if (what == CURL_POLL_REMOVE) {
        if (i < socks.size())
            socks.erase(socks.begin() + static_cast<long>(i));
        return 0;
    }
    short events = POLLERR;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
        events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
        events |= POLLOUT;
    try {
        if (i == socks.size())
            socks.push_back(pollfd{s, events, 0});
        else
            socks[i].events = events;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
    return 0;
}

// Drives the transfer until the library stops asking to be called again; false after an
// error (recorded on the object).
bool libwebdb_curl_drive(libwebdb_parser *parser, CURLM *multi, curl_socket_t s, int events, int *running,
                         const char *loop_error)
{
    for (int i = 0; i < LIBWEBDB_CURL_MAX_LOOPS; i++) {
        CURLMcode mc = curl_multi_socket_action(multi, s, events, running);
        if (mc == CURLM_CALL_MULTI_PERFORM)
            continue;
        if (mc != CURLM_OK) {
            libwebdb_set_error(parser->obj, curl_multi_strerror(mc));
            return false;
        }
        return true;
    }
    libwebdb_set_error(parser->obj, loop_error);
    return false;
}

long libwebdb_seconds_to_ms(int seconds)
{
    // A limit of 0 means none, as it does to curl.
    return seconds > 0 ? static_cast<long>(seconds) * 1000 : -1;
}

// 0 received, 2 failed (error recorded unless the exit descriptor ended it).
int libwebdb_curl_run(CURLM *multi, libwebdb_transfer *transfer, libwebdb_parser *parser, int exit_fd,
                      int io_timeout, int connect_timeout)
{
    int running = 0;
    if (!libwebdb_curl_drive(parser, multi, CURL_SOCKET_TIMEOUT, 0, &running,
                             "Internal error: curl infinite looping"))
        return 2;
    long transfer_ms = libwebdb_seconds_to_ms(io_timeout);
    long idle = transfer_ms >= 0 ? transfer_ms : libwebdb_seconds_to_ms(connect_timeout);
    std::vector<pollfd> fds;
    while (running > 0) {
        long timer = -1;
        curl_multi_timeout(multi, &timer);
        long wait = timer >= 0 ? timer : idle;
        if (wait > INT_MAX)
            wait = INT_MAX;
        try {
            fds = transfer->sockets;
            if (exit_fd >= 0)
                fds.push_back(pollfd{exit_fd, POLLIN, 0});
        } catch (const std::bad_alloc &) {
            qxlog_memory_error();
            libwebdb_set_error(parser->obj, "Could not allocate buffer memory to parse response");
            return 2;
        }
        int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            char buf[128];
            libwebdb_set_error(parser->obj, strerror_r(errno, buf, sizeof(buf)));
            return 2;
        }
        if (exit_fd >= 0 && (fds.back().revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            return 2;
        if (n == 0) {
            if (timer < 0) {
                // Nothing moved for the whole idle limit and curl had no timer of its own.
                libwebdb_set_error(parser->obj, "Web API transfer timed out");
                return 2;
            }
            if (!libwebdb_curl_drive(parser, multi, CURL_SOCKET_TIMEOUT, 0, &running,
                                     "Web API internal error: curl infinite looping"))
                return 2;
        } else {
            size_t nsock = exit_fd >= 0 ? fds.size() - 1 : fds.size();
            for (size_t i = 0; i < nsock; i++) {
                short re = fds[i].revents;
                if (!re)
                    continue;
                int ev = 0;
                if (re & POLLIN)
                    ev |= CURL_CSELECT_IN;
                if (re & POLLOUT)
                    ev |= CURL_CSELECT_OUT;
                if (re & (POLLERR | POLLHUP | POLLNVAL))
                    ev |= CURL_CSELECT_ERR;
                if (!libwebdb_curl_drive(parser, multi, fds[i].fd, ev, &running,
                                         "Web API internal error: curl infinite looping"))
                    return 2;
            }
        }
        idle = transfer_ms;
    }
    int pending = 0;
    CURLMsg *msg;
    int rc = 0;
    while ((msg = curl_multi_info_read(multi, &pending)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) {
            libwebdb_set_error(parser->obj, "Web API unknown curl result message");
            rc = 2;
        } else if (msg->data.result != CURLE_OK) {
            libwebdb_set_error(parser->obj, curl_easy_strerror(msg->data.result));
            rc = 2;
        }
    }
    return rc;
}

// True (with the error set) when the server answered with an HTTP error status.
bool libwebdb_curl_error_status(CURL *easy, libwebdb_object *obj)
{
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 400)
        return false;
    char text[64];
    snprintf(text, sizeof(text), "Web API answered with HTTP status %ld", status);
    libwebdb_set_error(obj, text);
    return true;
}

}  // namespace

int libwebdb_parser_init(libwebdb_parser *parser, libwebdb_load_callback callback,
                         libwebdb_load_qxup2d_callback qxup2d_callback, void *data, int realtime, int delayed,
                         libwebdb_cache *cache, libwebdb_object *obj)
{
    if (!parser)
        return -1;
    parser->last_load_position = 0;
    parser->load_callback = callback;
    parser->load_qxup2d_callback = qxup2d_callback;
    parser->load_counted_callback = obj ? obj->load_counted_callback : nullptr;
    parser->load_callback_data = data;
    parser->load_callback_realtime = realtime;
    parser->load_callback_delayed = delayed;
    parser->cache = cache;
    parser->obj = obj;
    MD5_Init(&parser->md5_ctx);
    memset(parser->md5_generated, 0, sizeof(parser->md5_generated));
    memset(parser->md5_received, 0x01, sizeof(parser->md5_received) - 1);
    parser->md5_received[sizeof(parser->md5_received) - 1] = 0;
    parser->md5_done = 0;
    return 0;
}

void libwebdb_parser_release(libwebdb_parser *parser)
{
    if (!parser)
        return;
    free(parser->scratch);
    free(parser->fields);
    free(parser->lengths);
    parser->scratch = nullptr;
    parser->fields = nullptr;
    parser->lengths = nullptr;
    parser->scratch_size = 0;
    parser->fields_capacity = 0;
}

int libwebdb_parser_validate_firstline(libwebdb_parser *parser)
{
    if (!parser || !parser->cache || !parser->cache->memory)
        return 1;
    const auto *buf = reinterpret_cast<const unsigned char *>(parser->cache->memory);
    int header = 0;
    int length = 0;
    if (!libwebdb_record_at(buf, 0, parser->cache->size, &header, &length) || length < 1)
        return 1;
    return (buf[header] == 0x01 && buf[header + length - 1] == 0x01) ? 0 : 1;
}

int libwebdb_parser_callback(libwebdb_parser *parser)
{
    if (!parser || !parser->cache || !parser->cache->memory)
        return 1;
    const auto *buf = reinterpret_cast<const unsigned char *>(parser->cache->memory);
    const int end = parser->cache->size;
    int header = 0;
    int length = 0;
    if (parser->last_load_position == 0) {
        if (!libwebdb_record_at(buf, 0, end, &header, &length))
            return 0;
        const unsigned char *content = buf + header;
        if (length < 1 || content[0] != 0x01) {
            libwebdb_set_error(parser->obj, "API call did not return valid response.  First line was corrupted: "
                                            "first character invalid.");
            return 1;
        }
        if (content[length - 1] != 0x01) {
            libwebdb_set_error(parser->obj, "API call did not return valid response.  First line was corrupted: "
                                            "last character invalid.");
            return 1;
        }
        char *info = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (!info) {
            qxlog_memory_error();
            libwebdb_set_error(parser->obj, "Could not allocate buffer memory to parse response");
            return 1;
        }
        memcpy(info, content, static_cast<size_t>(length));
        info[length] = 0;
        libwebdb_set_configinfo(parser->obj, info);
        parser->last_load_position = header + length;
        if (!parser->load_callback && !parser->load_qxup2d_callback && !parser->load_counted_callback)
            return 0;
        MD5_Update(&parser->md5_ctx, buf, static_cast<size_t>(parser->last_load_position));
    }
    if (!parser->load_callback && !parser->load_qxup2d_callback && !parser->load_counted_callback)
        return 0;
    while (libwebdb_record_at(buf, parser->last_load_position, end, &header, &length)) {
        const unsigned char *record = buf + parser->last_load_position;
        const unsigned char *content = record + header;
        const unsigned char *digest = parser->md5_done ? nullptr : libwebdb_trailer_digest(parser, content, length);
        if (digest) {
            memcpy(parser->md5_received, digest, LIBWEBDB_MD5_HEX);
            parser->md5_received[LIBWEBDB_MD5_HEX] = 0;
            libwebdb_md5_hex(&parser->md5_ctx, parser->md5_generated);
            parser->md5_done = 1;
        } else {
            if (!parser->md5_done)
                MD5_Update(&parser->md5_ctx, record, static_cast<size_t>(header + length));
            if (libwebdb_parser_deliver(parser, content, length) != 0)
                return 1;
        }
        parser->last_load_position += header + length;
    }
    return 0;
}

int libwebdb_parser_callback_completed(libwebdb_parser *parser)
{
    if (!parser || !parser->cache || !parser->cache->memory || parser->cache->size == 0 ||
        parser->last_load_position == 0) {
        if (parser)
            libwebdb_set_error(parser->obj, "Parser: nothing was available to parse");
        return 1;
    }
    if (parser->last_load_position != parser->cache->size) {
        libwebdb_set_error(parser->obj, "Parser: unable to parse the complete buffer");
        return 1;
    }
    if (strncmp(parser->md5_generated, parser->md5_received, sizeof(parser->md5_generated)) != 0) {
        libwebdb_set_error(parser->obj, "Parser: MD5 checksum did not match");
        return 1;
    }
    return 0;
}

size_t libwebdb_download_curl_data_append(char *data, size_t size, size_t nmemb, void *userp)
{
    auto *parser = static_cast<libwebdb_parser *>(userp);
    size_t total = size * nmemb;
    if (total > static_cast<size_t>(INT_MAX) ||
        libwebdb_cache_append(parser->cache, data, static_cast<int>(total)) != 0)
        return total == 0 ? 1 : 0;
    if (parser->load_callback_realtime && !parser->load_callback_delayed) {
        if (parser->last_load_position == 0 && libwebdb_parser_validate_firstline(parser) != 0)
            return total;
        if (libwebdb_parser_callback(parser) != 0)
            return total == 0 ? 1 : 0;
    }
    return total;
}

int libwebdb_download_message(const char *url, libwebdb_parser *parser, const char *message)
{
    libwebdb_object *obj = parser ? parser->obj : nullptr;
    if (message) {
        libwebdb_set_error(obj, message);
        return 1;
    }
    libwebdb_cache *cache = parser ? parser->cache : nullptr;
    if (!cache || !cache->memory || cache->size == 0) {
        char *clean = libwebdb_url_strip_userinfo(url ? url : "");
        const char *shown = clean ? clean : "";
        size_t len = strlen(shown) + 32;
        char *text = static_cast<char *>(malloc(len));
        if (text) {
            snprintf(text, len, "Nothing from %s", shown);
            libwebdb_set_error(obj, text);
            free(text);
        } else {
            qxlog_memory_error();
            libwebdb_set_error(obj, "Nothing from the server");
        }
        free(clean);
        return 1;
    }
    if (cache->size >= 8 && memcmp(cache->memory, "NOUPDATE", 8) == 0)
        return 0;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(cache->size) + 1));
    if (!text) {
        qxlog_memory_error();
        libwebdb_set_error(obj, "libwebdb_download_url could not allocate memory for error message");
        return 1;
    }
    for (int i = 0; i < cache->size; i++) {
        unsigned char c = static_cast<unsigned char>(cache->memory[i]);
        text[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : ' ';
    }
    text[cache->size] = 0;
    libwebdb_set_error(obj, text);
    free(text);
    return 1;
}

int libwebdb_download_curl(const char *url, const char *postdata, libwebdb_parser *parser, int exit_fd,
                           int io_timeout, int connect_timeout, const char *credentials)
{
    if (!url || !parser || !parser->cache)
        return 2;
    libwebdb_object *obj = parser->obj;
    CURL *easy = curl_easy_init();
    if (!easy) {
        libwebdb_set_error(obj, "Web API failed to initialize download");
        return 2;
    }
    const char *body = postdata ? postdata : "";
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(body)));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, libwebdb_download_curl_data_append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, parser);
    // Certificates and host names are always checked; there is deliberately no switch.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (io_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(io_timeout));
    if (connect_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
    if (credentials && *credentials) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERPWD, credentials);
    }
    CURLM *multi = curl_multi_init();
    if (!multi) {
        curl_easy_cleanup(easy);
        libwebdb_set_error(obj, "Web API failed to initialize download");
        return 2;
    }
    libwebdb_transfer transfer;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, libwebdb_curl_socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &transfer);
    CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) {
        libwebdb_set_error(obj, curl_multi_strerror(added));
        curl_multi_cleanup(multi);
        curl_easy_cleanup(easy);
        return 2;
    }
    libwebdb_cache_empty(parser->cache);

    int result = libwebdb_curl_run(multi, &transfer, parser, exit_fd, io_timeout, connect_timeout);
    if (result == 0) {
        libwebdb_cache *cache = parser->cache;
        if (!cache->memory || cache->size == 0) {
            libwebdb_download_message(url, parser, nullptr);
            result = 2;
        } else if (libwebdb_parser_validate_firstline(parser) != 0) {
            result = libwebdb_download_message(url, parser, nullptr) == 0 ? 1 : 2;
        } else if (libwebdb_curl_error_status(easy, obj)) {
            // A server that reports an error has not given the table, however well-formed the
            // body: taking it would replace the loader's rows with whatever the body holds.
            result = 2;
        } else if (parser->load_callback_delayed) {
            result = 0;
        } else {
            if (!parser->load_callback_realtime && libwebdb_parser_callback(parser) != 0) {
                libwebdb_set_error(obj, "Web API failed to parse download config");
                result = 2;
            } else if (libwebdb_parser_callback_completed(parser) != 0) {
                result = 2;
            } else {
                libwebdb_cache_serialize(cache);
            }
        }
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return result;
}
