// Request-log session queries from administrators and entries from any client: the query parser,
// matching and both renderings must stay inside the session's buffer, and a text line must end
// with its newline.
// Input: two bytes of buffer size (16 to 4096), one byte of entry flags (0x08: through a set), the query up to the first
// newline, then the entry's texts separated by newlines (url, user, group, agent, referrer,
// categories, data, policy).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "logger_logsession.h"
#include "qxlog.h"

namespace {

char *fuzz_expand(const char *, const char *value)
{
    // Some names, some empty items: the caller's text is split at commas.
    return strdup(value[0] != '\0' && value[0] != 'x' ? "g,,G,-" : "");
}

// Renders with an exact-size heap buffer so that the sanitizer sees any write past it.
void fuzz_render(const logger_entry *entry, logger_logsession_filters *q, size_t size)
{
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr)
        return;
    int len = logger_logsession_entry2text(buf, size, entry, q);
    bool json = q != nullptr && q->json != 0;
    if (len < 0 || static_cast<size_t>(len) >= size || strlen(buf) != static_cast<size_t>(len))
        abort();
    if (!json && (len == 0 || buf[len - 1] != '\n' || memchr(buf, '\n', static_cast<size_t>(len)) != buf + len - 1))
        abort();
    free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 1 << 16)
        return 0;
    size_t buffer_size = 16 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 4081);
    uint8_t flags = data[2];
    std::string rest(reinterpret_cast<const char *>(data + 3), size - 3);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = rest.find('\n', start);
        parts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // The query and the texts are C strings.
    for (std::string &part : parts)
        part = part.c_str();

    logger_entry *entry = logger_logger_entry_new();
    if (entry == nullptr)
        return 0;
    entry->time = 1700000000 + flags;
    entry->status = flags & 1;
    entry->type = (flags >> 1) & 15;
    entry->http_method = flags >> 3;
    entry->ip.family = (flags & 0x80) ? AF_INET6 : ((flags & 0x40) ? 0 : AF_INET);
    entry->ip.addr.ip = 0x0302010a;
    if (flags & 0x20) {
        entry->cats = category_new();
        if (entry->cats != nullptr)
            category_atob(entry->cats, parts.size() > 6 ? parts[6].c_str() : "");
    }
    char **fields[] = {&entry->url,      &entry->user,       &entry->group, &entry->user_agent,
                       &entry->referrer, &entry->all_catstr, &entry->data,  &entry->policy};
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]) && i + 1 < parts.size(); i++)
        *fields[i] = strdup(parts[i + 1].c_str());
    if (entry->all_catstr != nullptr)
        entry->catstr = strdup(entry->all_catstr);

    const char *query = parts[0].c_str();
    logger_logsession_filters *q = nullptr;
    if (logger_logsession_query_parse(query, (flags & 0x10) ? fuzz_expand : nullptr, &q) == 0) {
        logger_logsession_entry_match(q, entry);
        fuzz_render(entry, q, buffer_size);
        // The other form of the same columns.
        logger_logsession_filters *other = q;
        logger_logsession_filters defaults;
        if (other == nullptr)
            other = &defaults;
        other->json = !other->json;
        fuzz_render(entry, other, buffer_size);
        other->json = !other->json;

        // The whole path through a set: the line filter of the query, the shared rendering and
        // the shortening for the session's buffer. Sessions hold a megabyte of scratch each, so
        // only some inputs take it.
        logsession_set_t *set = nullptr;
        if (flags & 0x08)
            set = logsession_set_create(LOGSESSION_SET_LOCKED, logger_logsession_query_free,
                                        logger_logsession_entry_match, logger_logsession_entry2text,
                                        logger_logsession_cmp_output);
        if (set != nullptr) {
            logger_logsession_filters *copy = nullptr;
            if (logger_logsession_query_parse(query, nullptr, &copy) == 0)
                logsession_set_add(set, "a", query, copy, 2, static_cast<int>(buffer_size));
            logsession_set_add(set, "b", nullptr, nullptr, 2, static_cast<int>(buffer_size));
            logsession_set_insert_binary(set, entry);
            for (const char *name : {"a", "b"}) {
                logsession_sample_t *sample = logsession_set_sample(set, name);
                if (sample == nullptr)
                    continue;
                // The set stores a rendering as it is while it is not longer than the buffer.
                for (const std::string &line : sample->entries) {
                    if (line.size() > buffer_size)
                        abort();
                }
                logsession_sample_destroy(sample);
            }
            logsession_set_destroy(set);
        }
        logger_logsession_query_free(q);
    }
    logger_logger_entry_free(entry);
    return 0;
}
