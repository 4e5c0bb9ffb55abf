// URL list entry lines: the list-file reader, the reader of list text given in pieces, the
// reading of one entry line under a list hint, and the debugging dump of a list's URL tree.
// The dump owns the process-wide node stack and line buffer below; one dump runs at a time.
#include "urllist_file.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        urllist_action_dump_action(node->data, action, sizeof(action));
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
    size_t held = *pending != nullptr ? strlen(*pending) : 0;
    size_t added = text != nullptr ? strlen(text) : 0;
    size_t needed = held + added + 1;
    if (*pending_size < needed) {
        // Doubling keeps many small pieces of one long line from costing a copy each.
        size_t size = *pending_size * 2 > needed ? *pending_size * 2 : needed;
        char *grown = static_cast<char *>(realloc(*pending, size));
        if (grown == nullptr) {
            qxlog_memory_error();
            return URLLIST_ERROR_MEMORY;
        }
        if (*pending == nullptr)
            grown[0] = '\0';
        *pending = grown;
        *pending_size = size;
    }
    char *buffer = *pending;
    if (added > 0)
        memcpy(buffer + held, text, added);
    buffer[held + added] = '\0';

    char *start = buffer;
    int rc = 0;
    for (;;) {
        char *nl = strchr(start, '\n');
        if (nl == nullptr)
            break;
        *nl = '\0';
        if (!skipped_line(start) && urllist_add_line(list, start, hint) == URLLIST_ERROR_MEMORY) {
            // The line was left whole: keep it pending with what follows so nothing is lost.
            *nl = '\n';
            rc = URLLIST_ERROR_MEMORY;
            break;
        }
        start = nl + 1;
    }
    memmove(buffer, start, strlen(start) + 1);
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
