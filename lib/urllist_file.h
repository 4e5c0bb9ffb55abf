// URL list entry lines: reading list files and list text that arrives in pieces into a URL
// list, one entry line at a time under a hint that tells what the list holds, and a debugging
// dump of a list's URL tree. The dump owns one process-wide node stack and line buffer.
#pragma once

#include <stddef.h>

#include "urllist.h"

// The list-file manager passes the low byte of its own list hint.
#define URLLIST_FILE_LIST_HINTS 0xFF

// 0 (or any value not below): entries are categories.
#define URLLIST_FILE_HINT_ALL_DENY 1       // every entry denies
#define URLLIST_FILE_HINT_ALL_ALLOW 2      // every entry allows
#define URLLIST_FILE_HINT_ALLOW_DENY 3     // each entry allows or denies
#define URLLIST_FILE_HINT_ONLY_CATEGORY 4  // only category entries
#define URLLIST_FILE_HINT_ALL_URL 5        // every entry is a URL with categories

// Longest line the piecewise reader takes (1 MiB); no entry line comes near it.
#define URLLIST_BUFFER_LINE_MAX (1u << 20)

// Entry lines: up to four fields separated by single blanks (item, type, action, arguments);
// the fourth keeps the rest of the line. Every entry read from a line never expires.

// 0 once the file was read (refused entries are logged and skipped); URLLIST_ERROR_NULL for a
// missing list or name; URLLIST_ERROR_FILE when the file cannot be opened (nothing added);
// URLLIST_ERROR_MEMORY when a line cannot be split (the entries added so far stay). A last
// line without "\n" is not read (one warning per file).
int urllist_add_file(URLLIST *list, const char *filename, int hint);

// Adds the complete lines of *pending followed by `text`. *pending (malloc'ed, may start null)
// and *pending_size (bytes allocated, starts 0) are kept by the caller between calls and handed
// back unchanged (the block also records how much of it is text); the unfinished last line stays
// in *pending. A "\r" before a "\n" stays in the line. The caller frees *pending.
// A line longer than URLLIST_BUFFER_LINE_MAX bytes, finished or not, is refused with one error
// line and dropped up to its line end (later pieces of it are dropped too), and the lines around
// it are read as usual. 0; URLLIST_ERROR_MEMORY for such a line, for a line that cannot be split
// (it stays pending) and for a pending text that cannot grow (kept as it was, the piece not
// taken); URLLIST_ERROR_NULL for a missing argument.
int urllist_add_buffer(URLLIST *list, const char *text, char **pending, size_t *pending_size, int hint);

// Adds one entry line (split in place). 0, also when the entry was refused (it is logged);
// URLLIST_ERROR_MEMORY when the line cannot be split; URLLIST_ERROR_NULL for a missing argument.
int urllist_add_line(URLLIST *list, char *line, int hint);

// Writes the URL tree below the list's root to standard output as hash texts, one line per
// entry. One dump at a time (dumps are serialised). It first links the nodes whose linking was
// deferred, so it changes the list: not while another thread adds to it or searches it.
void urllist_dump(URLLIST *list);

// The dump's node stack (at most 8192 entries; a push onto a full stack is dropped). A push
// records the length of the line being built; a pop restores it.
void urllist_dump_push(URLLIST_ITEM *node);
URLLIST_ITEM *urllist_dump_pop(void);
int urllist_dump_empty(void);  // 1 when the stack is empty
