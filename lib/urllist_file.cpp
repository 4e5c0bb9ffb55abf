// URL list entry lines: the list-file reader, the reader of list text given in pieces, the
// reading of one entry line under a list hint, and the debugging dump of a list's URL tree.
// The dump owns the process-wide node stack and line buffer below; one dump runs at a time.
#include "urllist_file.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <mutex>

#include "file_buffer.h"
#include "qxlog.h"
#include "qxstring.h"

namespace {

// Entries read from lines never expire.
constexpr time_t line_ttl = -1;

bool skipped_line(const char *line)
{
    return line[0] == '\0' || line[0] == '#';
}

// A line of two fields (or three under the digit rule): the value decides or is the categories.
int add_value_line(URLLIST *list, const char *item, const char *value, int hint)
{
    int rc;
    switch (hint) {
    case URLLIST_FILE_HINT_ALL_DENY:
        rc = urllist_add(list, item, nullptr, "D", nullptr, line_ttl);
        break;
    case URLLIST_FILE_HINT_ALL_ALLOW:
        rc = urllist_add(list, item, nullptr, "A", nullptr, line_ttl);
        break;
    case URLLIST_FILE_HINT_ALLOW_DENY:
        rc = urllist_add(list, item, nullptr, value[0] == '1' ? "A" : "D", nullptr, line_ttl);
        break;
    case URLLIST_FILE_HINT_ALL_URL:
        rc = urllist_add(list, item, "U", "C", value, line_ttl);
        break;
    default:
        rc = urllist_add_category_string(list, item, nullptr, value, line_ttl);
        break;
    }
    if (rc < 0)
        qxlog_send(QXLOG_ERROR, "urllist_add_file: failed to add url '%s' with categories '%s'\n", item, value);
    return rc;
}

bool allow_or_deny(const char *action)
{
    return action[0] == 'A' || action[0] == 'D';
}

int add_typed_line(URLLIST *list, const char *item, const char *type, const char *action, int hint)
{
    const char *used = action;
    switch (hint) {
    case URLLIST_FILE_HINT_ALL_DENY:
        used = "D";
        break;
    case URLLIST_FILE_HINT_ALL_ALLOW:
        used = "A";
        break;
    case URLLIST_FILE_HINT_ALLOW_DENY:
        if (!allow_or_deny(action))
            return 0;
        break;
    case URLLIST_FILE_HINT_ONLY_CATEGORY:
        return 0;
    default:
        break;
    }
    int rc = urllist_add(list, item, type, used, nullptr, line_ttl);
    if (rc < 0)
        qxlog_send(QXLOG_ERROR, "urllist_add_file: failed to add item '%s' type: '%s' action: '%s'\n", item, type,
                   action);
    return rc;
}

int add_full_line(URLLIST *list, const char *item, const char *type, const char *action, const char *args,
                   int hint)
{
    const char *used = action;
    const char *used_args = args;
    switch (hint) {
    case URLLIST_FILE_HINT_ALL_DENY:
        used = "D";
        used_args = nullptr;
        break;
    case URLLIST_FILE_HINT_ALL_ALLOW:
        used = "A";
        used_args = nullptr;
        break;
    case URLLIST_FILE_HINT_ALLOW_DENY:
        if (!allow_or_deny(action))
            return 0;
        break;
    case URLLIST_FILE_HINT_ONLY_CATEGORY:
        if (action[0] != 'C')
            return 0;
        break;
    default:
        break;
    }
    int rc = urllist_add(list, item, type, used, used_args, line_ttl);
    if (rc < 0)
        qxlog_send(QXLOG_ERROR, "urllist_add_file: failed to add item '%s' type: '%s' action: '%s %s'\n", item,
                   type, action, args);
    return rc;
}

// ---- piecewise reader ----------------------------------------------------------------------------

// Without the cap a line end that never comes would grow the pending text without bound.
constexpr size_t buffer_line_max = URLLIST_BUFFER_LINE_MAX;

// The pending block ends with a record of the pending text's length, so a call costs only its
// own bytes instead of measuring and rescanning what is pending. Two values are marks:
// pending_skip (the rest of a refused line is being dropped; the text is empty) and
// pending_unknown (the text may hold line ends: measure it and scan it all). A block without a
// plausible record is measured as well.
constexpr size_t pending_record = sizeof(size_t);
constexpr size_t pending_unknown = SIZE_MAX;
constexpr size_t pending_skip = SIZE_MAX - 1;

struct pending_state {
    size_t held = 0;     // bytes of pending text
    size_t scanned = 0;  // leading bytes of it known to hold no line end
    bool skipping = false;
};

pending_state pending_read(const char *pending, size_t size)
{
    pending_state state;
    if (pending == nullptr)
        return state;
    if (size > pending_record) {
        size_t record;
        memcpy(&record, pending + size - pending_record, pending_record);
        if (record == pending_skip && pending[0] == '\0') {
            state.skipping = true;
            return state;
        }
        if (record < size - pending_record && pending[record] == '\0') {
            state.held = record;
            state.scanned = record;
            return state;
        }
    }
    state.held = strlen(pending);
    return state;
}

void buffer_refuse_line()
{
    qxlog_send(QXLOG_ERROR, "urllist_add_buffer: line longer than %zu bytes refused\n", buffer_line_max);
}

// ---- dump state ---------------------------------------------------------------------------------

constexpr int dump_stack_size = 8192;
constexpr size_t dump_buffer_size = 16384;
constexpr size_t dump_action_size = 1024;

struct dump_entry {
    URLLIST_ITEM *node;
    size_t idx;
};

dump_entry stack[dump_stack_size];
int stack_idx = 0;
char urllist_dump_buffer[dump_buffer_size];
size_t urllist_dump_idx = 0;
std::mutex dump_lock;

// Appends to the line being built; text that does not fit is cut off.
void dump_append(const char *format, const char *text)
{
    if (urllist_dump_idx >= dump_buffer_size - 1)
        return;
    size_t room = dump_buffer_size - urllist_dump_idx;
    int n = snprintf(urllist_dump_buffer + urllist_dump_idx, room, format, text);
    if (n < 0)
        return;
    urllist_dump_idx += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

// The line is built scheme first and host labels top-level domain first; it is written with
// the labels in their usual order.
void dump_write_line(FILE *out)
{
    const char *line = urllist_dump_buffer;
    size_t length = urllist_dump_idx;
    const char *sep = static_cast<const char *>(memmem(line, length, "://", 3));
    if (sep == nullptr) {
        fwrite(line, 1, length, out);
        return;
    }
    fprintf(out, "%.*s://", static_cast<int>(sep - line), line);
    const char *host = sep + 3;
    const char *end = line + length;
    const char *host_end = host;
    while (host_end < end && *host_end != ':' && *host_end != '/')
        host_end++;
    // Labels each end with "."; walk them from the last to the first.
    const char *label_end = host_end;
    if (label_end > host && label_end[-1] == '.')
        label_end--;
    bool first = true;
    while (label_end > host) {
        const char *label_start = label_end;
        while (label_start > host && label_start[-1] != '.')
            label_start--;
        fprintf(out, "%s%.*s", first ? "" : ".", static_cast<int>(label_end - label_start), label_start);
        first = false;
        label_end = label_start > host ? label_start - 1 : host;
    }
    fwrite(host_end, 1, static_cast<size_t>(end - host_end), out);
}

void dump_hash_text(const myhash_t *hash, char *text)
{
    urllist_hash2str(hash, text, 17);
    text[16] = '\0';
}

void dump_query_head(FILE *out, const URLLIST_QUERY_TREE *head, const char *marker)
{
    if (head == nullptr)
        return;
    char text[17];
    char action[dump_action_size];
    for (const URLLIST_QUERY_ITEM *item : head->querylist) {
        if (item == nullptr || item->data == nullptr)
            continue;
        dump_write_line(out);
        for (size_t i = 0; i < item->queryelements; i++) {
            dump_hash_text(&item->hash[i], text);
            fprintf(out, "?%s", text);
        }
        urllist_action_dump_action(item->data, action, sizeof(action));
        fprintf(out, marker, action);
    }
}

void dump_node(FILE *out, const URLLIST *list, URLLIST_ITEM *node)
{
    char text[17];
    dump_hash_text(&node->hash, text);
    switch (node->itemtype) {
    case UP_PROTO:
        dump_append("%s://", text);
        break;
    case UP_HOST:
        dump_append("%s.", text);
        break;
    case UP_PORT:
        dump_append(":%s", text);
        break;
    case UP_PATH:
        dump_append("/%s", text);
        break;
    case UP_QUERY:
        dump_append("?%s", text);
        break;
    default:
        break;
    }
    if (node->data != nullptr) {
        char action[dump_action_size];
        dump_write_line(out);
        urllist_action_dump_action(urllist_node_data(list, node), action, sizeof(action));
        fprintf(out, " Uh %s\n", action);
    }
    dump_query_head(out, urllist_node_queryhead(list, node, 0), " Uh %s\n");
    dump_query_head(out, urllist_node_queryhead(list, node, 1), " Uch %s\n");
}

}  // namespace

// ---- entry lines ---------------------------------------------------------------------------------

int urllist_add_line(URLLIST *list, char *line, int hint)
{
    if (list == nullptr || line == nullptr)
        return URLLIST_ERROR_NULL;
    int num = 0;
    char **fields = string_explode_limit(line, ' ', 4, &num);
    if (fields == nullptr) {
        qxlog_memory_error();
        return URLLIST_ERROR_MEMORY;
    }
    int rc = 0;
    switch (num) {
    case 2:
        rc = add_value_line(list, fields[0], fields[1], hint);
        break;
    case 3:
        if (isdigit(static_cast<unsigned char>(fields[1][0])))
            rc = add_value_line(list, fields[0], fields[2], hint);
        else
            rc = add_typed_line(list, fields[0], fields[1], fields[2], hint);
        break;
    case 4:
        rc = add_full_line(list, fields[0], fields[1], fields[2], fields[3], hint);
        break;
    default:  // the item alone says nothing
        break;
    }
    free(fields);
    // A refused line is logged and passed over, but an entry lost for memory would leave the
    // list short without a word: that stops the reader like a line that cannot be split.
    return rc == URLLIST_ERROR_MEMORY ? URLLIST_ERROR_MEMORY : 0;
}

int urllist_add_file(URLLIST *list, const char *filename, int hint)
{
    if (list == nullptr || filename == nullptr)
        return URLLIST_ERROR_NULL;
    file_buffer *fb = file_buffer_open(filename);
    if (fb == nullptr)
        return URLLIST_ERROR_FILE;
    int rc = 0;
    while (file_buffer_read_string(fb) == 0) {
        if (skipped_line(fb->line))
            continue;
        rc = urllist_add_line(list, fb->line, hint);
        if (rc == URLLIST_ERROR_MEMORY)
            break;
        rc = 0;
    }
    file_buffer_close(fb);
    return rc;
}

int urllist_add_buffer(URLLIST *list, const char *text, char **pending, size_t *pending_size, int hint)
{
    if (list == nullptr || pending == nullptr || pending_size == nullptr)
        return URLLIST_ERROR_NULL;
    if (*pending == nullptr)
        *pending_size = 0;
    pending_state state = pending_read(*pending, *pending_size);
    const char *in = text != nullptr ? text : "";
    size_t added = strlen(in);
    int rc = 0;
    if (state.skipping) {
        const char *nl = static_cast<const char *>(memchr(in, '\n', added));
        if (nl == nullptr)
            return URLLIST_ERROR_MEMORY;
        rc = URLLIST_ERROR_MEMORY;
        added -= static_cast<size_t>(nl + 1 - in);
        in = nl + 1;
    }
    // The unfinished line this piece leaves; when it is too long, its part in this piece is
    // not taken in.
    const char *last_nl = added > 0 ? static_cast<const char *>(memrchr(in, '\n', added)) : nullptr;
    size_t tail = last_nl != nullptr ? added - static_cast<size_t>(last_nl + 1 - in) : added;
    size_t unfinished = tail;
    if (last_nl == nullptr) {
        const char *held_nl = state.scanned < state.held
                                  ? static_cast<const char *>(memrchr(*pending + state.scanned, '\n',
                                                                      state.held - state.scanned))
                                  : nullptr;
        unfinished += held_nl != nullptr ? state.held - static_cast<size_t>(held_nl + 1 - *pending) : state.held;
    }
    bool refuse_tail = unfinished > buffer_line_max;
    if (refuse_tail)
        added -= tail;

    size_t needed = state.held + added + 1 + pending_record;
    if (*pending_size < needed) {
        // Geometric growth: a long line in many small pieces costs each piece only its bytes.
        size_t size = *pending_size * 2 > needed ? *pending_size * 2 : needed;
        char *grown = static_cast<char *>(realloc(*pending, size));
        if (grown == nullptr) {
            qxlog_memory_error();
            return URLLIST_ERROR_MEMORY;
        }
        *pending = grown;
        *pending_size = size;
    }
    char *buffer = *pending;
    char *end = buffer + state.held + added;
    if (added > 0)
        memcpy(buffer + state.held, in, added);
    *end = '\0';

    char *start = buffer;
    char *from = buffer + state.scanned;
    bool split_failed = false;
    for (;;) {
        char *nl = static_cast<char *>(memchr(from, '\n', static_cast<size_t>(end - from)));
        if (nl == nullptr)
            break;
        if (static_cast<size_t>(nl - start) > buffer_line_max) {
            buffer_refuse_line();
            rc = URLLIST_ERROR_MEMORY;
        } else {
            *nl = '\0';
            if (!skipped_line(start) && urllist_add_line(list, start, hint) == URLLIST_ERROR_MEMORY) {
                // The line was left whole: keep it pending with what follows so nothing is lost.
                *nl = '\n';
                rc = URLLIST_ERROR_MEMORY;
                split_failed = true;
                break;
            }
        }
        start = nl + 1;
        from = start;
    }
    size_t rest = static_cast<size_t>(end - start);
    size_t record = split_failed ? pending_unknown : rest;
    if (refuse_tail) {
        buffer_refuse_line();
        rc = URLLIST_ERROR_MEMORY;
        if (!split_failed) {
            rest = 0;
            record = pending_skip;
        }
    }
    memmove(buffer, start, rest);
    buffer[rest] = '\0';
    memcpy(buffer + *pending_size - pending_record, &record, pending_record);
    return rc;
}

// ---- dump ------------------------------------------------------------------------------------------

void urllist_dump_push(URLLIST_ITEM *node)
{
    if (stack_idx >= dump_stack_size)
        return;
    stack[stack_idx].node = node;
    stack[stack_idx].idx = urllist_dump_idx;
    stack_idx++;
}

URLLIST_ITEM *urllist_dump_pop(void)
{
    if (stack_idx == 0)
        return nullptr;
    stack_idx--;
    urllist_dump_idx = stack[stack_idx].idx;
    return stack[stack_idx].node;
}

int urllist_dump_empty(void)
{
    return stack_idx == 0 ? 1 : 0;
}

void urllist_dump(URLLIST *list)
{
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> guard(dump_lock);
    // The dump walks every tree in sibling order.
    urllist_settle_links(list);
    FILE *out = stdout;
    stack_idx = 0;
    urllist_dump_idx = 0;
    if (list->root.child != nullptr)
        urllist_dump_push(urllist_node(list, list->root.child));
    while (!urllist_dump_empty()) {
        URLLIST_ITEM *node = urllist_dump_pop();
        if (node == nullptr)
            continue;
        if (node->low != nullptr)
            urllist_dump_push(urllist_node(list, node->low));
        if (node->high != nullptr)
            urllist_dump_push(urllist_node(list, node->high));
        dump_node(out, list, node);
        if (node->child != nullptr)
            urllist_dump_push(urllist_node(list, node->child));
        if (URLLIST_ITEM *nocase = urllist_node_nocase_child(list, node))
            urllist_dump_push(nocase);
    }
    fflush(out);
}
