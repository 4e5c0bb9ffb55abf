// Regular-expression lists: files of URL rewrite rules (a URL pattern, a regular expression,
// its replacement and a decoding choice) loaded into a URL list as URL entries whose action
// is a regular-expression rewrite.
#pragma once

#include "urllist.h"

// Adds one rule line (split in place) to the list; a URL list result code.
typedef int (*pcrelist_add_line_fn)(URLLIST *list, char *line);

// Reads the rule file line by line through `add_line`. `loaded_count` and `total_count` (may
// be null) are incremented, never reset: every rule line counts in the total, each added one
// in the loaded count. Malformed lines are logged and skipped. 0 when the whole file was read;
// -1 for a missing argument, a file that cannot be read, or a line that failed otherwise (the
// caller then frees the partly filled list). A last line without "\n" is not read.
int pcrelist_add_file(URLLIST *list, const char *filename, pcrelist_add_line_fn add_line, int *loaded_count,
                      int *total_count);

// Embedded-URL rule "pattern regex replacement decoding": decoding "0" gives action "R", "1"
// "Ru" (URL-decode the result), anything else "Rb" (Base64-decode the result).
// 0 when added; URLLIST_ERROR_ACTION (-9) for a line without exactly four non-empty fields;
// URLLIST_ERROR_MEMORY (-2); otherwise the result of urllist_add.
int pcrelist_embeddedlist_add_line(URLLIST *list, char *line);

// Rewrite rule: the same four fields, always action "R" (the fourth is required, not used).
int pcrelist_rewritelist_add_line(URLLIST *list, char *line);
