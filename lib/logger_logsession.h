// Request-log sessions: the session set of the log "request", the session queries that select
// entries and choose the columns and the form (text line or JSON object), and the rendering of an
// entry. The set lives from the logger's start to its shutdown and is fed by the logger thread.
#pragma once

#include <stddef.h>

#include <functional>
#include <set>
#include <string>

#include "category.h"
#include "logger_entry.h"
#include "logsession.h"

// Columns of the rendering table (row 0 is empty).
#define LOGGER_LOGSESSION_COLUMNS 21

// The caller's expansion of a query value: a new heap text (malloc; the session frees it), or
// none. Remote administration resolves the name "user" into the groups an administrator sees.
typedef char *(*logger_logsession_expand_func)(const char *name, const char *value);

// A text filter's verdict for the last subject it was run on (the logger thread's memory: group
// names and the denied flag repeat from entry to entry).
struct logger_logsession_verdict {
    std::string subject;
    int verdict = 0;
    bool known = false;
};

// Query data of one session; owned by the session set, released by logger_logsession_query_free.
struct logger_logsession_filters {
    logsession_filter *groupfilter = nullptr;
    logsession_filter *clientnamefilter = nullptr;
    logsession_filter *clientipaddressfilter = nullptr;
    logsession_filter *deniedflag = nullptr;
    logsession_filter *eventtype = nullptr;
    cat_t *cats = nullptr;
    cat_t *negcats = nullptr;
    std::set<std::string, std::less<>> *groups = nullptr;  // visible groups ("user="), or none
    char *groupsstr = nullptr;                             // the expansion's text (malloc)
    char *output_fields = nullptr;                         // column numbers, zero-ended (malloc), or none
    int json = 0;
    // One per text filter above, in the same order.
    logger_logsession_verdict last_verdict[5];

    logger_logsession_filters() = default;
    logger_logsession_filters(const logger_logsession_filters &) = delete;
    logger_logsession_filters &operator=(const logger_logsession_filters &) = delete;
    ~logger_logsession_filters();
};

// ---- The logger's calls ----
// Creates the session set (once; the logger's start-up).
void logger_logsession_init(void);
// Destroys the set and every session (the logger's shutdown).
void logger_logsession_terminate(void);
// Expires sessions not sampled for more than 60 seconds.
void logger_logsession_flush(void);
// Offers one entry to the sessions; one load when no session is open.
void logger_logsession_insert(logger_entry *entry);

// ---- Remote administration's calls ----
// 0, or -1 when there is no set (logging disabled, not started or shut down), the query is
// invalid, the expansion cannot be stored, memory runs out or the name is taken.
int logger_logsession_create(const char *name, const char *query, int max_entries, int buffer_size,
                             logger_logsession_expand_func expand);
// 0, also when there is no such session or no set.
int logger_logsession_destroy(const char *name);
// The lines collected since the last sample (freed with logsession_sample_destroy), or none.
logsession_sample_t *logger_logsession_sample(const char *name);

// ---- Query data and the set's callbacks ----
// Parses a query: 0 with *out the query data, or none when the query selects nothing and asks
// for the default columns as text; -1 when a token has no known key or memory runs out.
int logger_logsession_query_parse(const char *query, logger_logsession_expand_func expand,
                                  logger_logsession_filters **out);
void logger_logsession_query_free(void *query_data);
// 0 when the entry passes the query, 1 when it is rejected.
int logger_logsession_entry_match(void *query_data, const void *entry);
// Renders the entry into buf (size bytes with the terminating zero): the length of the text,
// always below size. A text line always ends with a newline.
int logger_logsession_entry2text(char *buf, size_t size, const void *entry, void *query_data);
// 0 when two sessions render an entry identically (same columns and form).
int logger_logsession_cmp_output(void *query_data_a, void *query_data_b);
