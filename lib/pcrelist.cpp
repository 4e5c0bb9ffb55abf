// Regular-expression lists: the rule-file reader and the two rule-line readers (embedded-URL
// rules and plain rewrite rules). Each rule becomes a URL entry with a rewrite action.
#include "pcrelist.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "file_buffer.h"
#include "qxlog.h"
#include "qxstring.h"

namespace {

// A rule is exactly four fields with a blank between each: an empty field (two blanks in a
// row, or a blank at either end) would shift the regular expression and its replacement.
bool rule_fields_valid(const char *line)
{
    int blanks = 0;
    const char *previous = line;
    for (const char *p = line; *p != '\0'; p++) {
        if (*p != ' ')
            continue;
        if (p == previous)
            return false;
        blanks++;
        previous = p + 1;
    }
    return blanks == 3 && *previous != '\0';
}

const char *embedded_action(const char *decoding)
{
    if (decoding[0] == '0')
        return "R";
    if (decoding[0] == '1')
        return "Ru";
    return "Rb";
}

int rule_add_line(URLLIST *list, char *line, bool embedded)
{
    if (list == nullptr || line == nullptr)
        return URLLIST_ERROR_NULL;
    if (!rule_fields_valid(line)) {
        qxlog_send(QXLOG_WARNING, "Rewrite URL list: Skip invalid entry '%s'\n", line);
        return URLLIST_ERROR_ACTION;
    }
    char **fields = string_explode(line, ' ');
    if (fields == nullptr) {
        qxlog_memory_error();
        return URLLIST_ERROR_MEMORY;
    }
    std::string args;
    try {
        args.reserve(strlen(fields[1]) + strlen(fields[2]) + 1);
        args.append(fields[1]).append(" ").append(fields[2]);
    } catch (const std::bad_alloc &) {
        free(fields);
        qxlog_memory_error();
        return URLLIST_ERROR_MEMORY;
    }
    const char *action = embedded ? embedded_action(fields[3]) : "R";
    int rc = urllist_add(list, fields[0], "U", action, args.c_str(), 0);
    free(fields);
    return rc;
}

}  // namespace

int pcrelist_embeddedlist_add_line(URLLIST *list, char *line)
{
    return rule_add_line(list, line, true);
}

int pcrelist_rewritelist_add_line(URLLIST *list, char *line)
{
    return rule_add_line(list, line, false);
}

int pcrelist_add_file(URLLIST *list, const char *filename, pcrelist_add_line_fn add_line, int *loaded_count,
                      int *total_count)
{
    if (list == nullptr || filename == nullptr || add_line == nullptr)
        return -1;
    char *text = file_read_all(filename);
    if (text == nullptr) {
        qxlog_send(QXLOG_ERROR, "PCRE LIST: could not open file %s for reading\n", filename);
        return -1;
    }
    int result = 0;
    char *cursor = text;
    char *line;
    while ((line = file_read_all_string(&cursor)) != nullptr) {
        if (line[0] == '\0' || line[0] == '#')
            continue;
        if (total_count != nullptr)
            (*total_count)++;
        // The line function cuts the line; messages name it whole.
        char *copy = strdup(line);
        if (copy == nullptr) {
            qxlog_memory_error();
            result = -1;
            break;
        }
        int rc = add_line(list, line);
        if (rc == 0) {
            if (loaded_count != nullptr)
                (*loaded_count)++;
        } else if (rc == URLLIST_ERROR_ACTION || rc == URLLIST_ERROR_URLEXPLODE) {
            qxlog_send(QXLOG_WARNING, "PCRE List load: Skip Malformed URL entry '%s'\n", copy);
        } else {
            qxlog_send(QXLOG_ERROR, "PCRE List load: Could not add to URL list for '%s'\n", copy);
            free(copy);
            result = -1;
            break;
        }
        free(copy);
    }
    if (result == 0)
        file_warn_unterminated(filename, cursor);
    free(text);
    return result;
}
