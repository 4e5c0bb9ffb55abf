// Live log sessions: each session keeps, in memory, the latest lines of one log that pass its
// query and hands them over when sampled; a session not sampled for a minute expires.
// A session set holds the sessions of one log under unique names, in insertion order.
#pragma once

#include <regex.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#define LOGSESSION_SET_UNLOCKED 0
#define LOGSESSION_SET_LOCKED 1

// Longest record rendering kept by a session's scratch buffer.
#define LOGSESSION_MAX_LINE_SIZE 1048576
// Transmit buffer of a remote-administration connection that carries samples.
#define LOGSESSION_MAX_BUFFER (51 * LOGSESSION_MAX_LINE_SIZE)
// Seconds a session may go unsampled before the set's flush drops it.
#define LOGSESSION_TIMEOUT 60

struct logsession_t;

// Callbacks of a set whose lines are binary records (the request log); all may be absent.
// free: releases a session's query data.
typedef void (*logsession_query_free_func)(void *query_data);
// match: 0 when the record passes the query.
typedef int (*logsession_query_match_func)(void *query_data, const void *record);
// to-text: renders the record as one text line into buf (at most size bytes with the
// terminating zero); returns the length of the text, negative on failure.
typedef int (*logsession_query_totext_func)(char *buf, size_t size, const void *record, void *query_data);
// compare output: 0 when two sessions' query data render records identically.
typedef int (*logsession_query_cmp_output_func)(void *query_data_a, void *query_data_b);

// A session's text filter: a line passes when it matches the match expression (if any) and
// does not match the negate expression (if any). At least one half is present.
struct logsession_filter {
    std::string regstr_match;
    regex_t *regexp_match = nullptr;
    std::string regstr_negate;
    regex_t *regexp_negate = nullptr;
};

struct logsession_set_t {
    logsession_query_free_func query_binary_data_free_func = nullptr;
    logsession_query_match_func query_binary_data_match_func = nullptr;
    logsession_query_totext_func query_binary_data2text_func = nullptr;
    logsession_query_cmp_output_func query_binary_data_cmp_output_func = nullptr;
    // Sessions in insertion order, and an index by exact name. The set owns the sessions.
    std::list<logsession_t *> sessions;
    std::unordered_map<std::string, std::list<logsession_t *>::iterator> session_index;
    // Read without the lock by the request log, so that an entry offered to a set without
    // sessions costs one load.
    std::atomic<int> size{0};
    int locked_set = LOGSESSION_SET_UNLOCKED;
    std::mutex lock;
};

struct logsession_t {
    logsession_set_t *set = nullptr;
    std::string name;
    logsession_filter *filter = nullptr;
    void *query_binary_data = nullptr;  // released through the set's free callback
    int max_entries = 0;
    int buffer_size = 0;
    unsigned int overflow = 0;
    int pointer = 0;
    int count = 0;
    time_t last_time = 0;
    int locked_session = 0;
    std::mutex lock;
    std::unique_ptr<char[]> record_buff;  // LOGSESSION_MAX_LINE_SIZE bytes
    std::vector<std::string> entries;     // ring of max_entries lines
};

// Lines taken out of a session by one sample, oldest first; freed by logsession_sample_destroy.
struct logsession_sample_t {
    unsigned int size = 0;
    unsigned int overflow = 0;
    std::vector<std::string> entries;
};

// One session that passed an offered line or record, with the text it should store.
struct logsession_match {
    logsession_t *session;
    const char *text;
    size_t length;
};

// Set operations. Every operation given no set fails, returns none, or returns 0.
logsession_set_t *logsession_set_create(int locked, logsession_query_free_func free_func,
                                        logsession_query_match_func match_func,
                                        logsession_query_totext_func totext_func,
                                        logsession_query_cmp_output_func cmp_func);
void logsession_set_destroy(logsession_set_t *set);
// 0, or -1 when the name exists or the session cannot be made. The set owns query_data from
// the call on, also when the call fails.
int logsession_set_add(logsession_set_t *set, const char *name, const char *query, void *query_data,
                       int max_entries, int buffer_size);
int logsession_set_remove(logsession_set_t *set, const char *name);
logsession_sample_t *logsession_set_sample(logsession_set_t *set, const char *name);
// Drops the sessions not sampled within LOGSESSION_TIMEOUT seconds of the shared clock.
void logsession_set_flush(logsession_set_t *set);
// The returned session stays valid only until it is removed or expired.
logsession_t *logsession_set_find(logsession_set_t *set, const char *name);
int logsession_set_get_count(logsession_set_t *set);
void logsession_set_insert(logsession_set_t *set, const char *line, int length);
void logsession_set_insert_binary(logsession_set_t *set, const void *record);
// Used by the two insert operations under the set lock; the caller holds that lock.
std::vector<logsession_match> logsession_set_matches(logsession_set_t *set, const char *line, int length);
std::vector<logsession_match> logsession_set_matches_binary(logsession_set_t *set, const void *record);

// Sessions and filters.
logsession_t *logsession_create(logsession_set_t *set, const char *name, const char *query, void *query_data,
                                int max_entries, int buffer_size, int locked);
void logsession_destroy(logsession_t *session);
logsession_sample_t *logsession_sample(logsession_t *session);
void logsession_sample_destroy(logsession_sample_t *sample);
void logsession_insert(logsession_t *session, const char *text, int length);

// Values of the query tokens that begin with key (such as "filter="), or none.
logsession_filter *logsession_filter_create(const char *query, const char *key);
// Heap text of the values joined by the delimiter (caller frees with free()), or none.
char *logsession_filter_string(const char *query, const char *key, const char *delimiter);
// 0 when the text passes, 1 when it is rejected.
int logsession_filter_run(const logsession_filter *filter, const char *text);
void logsession_filter_free(logsession_filter *filter);
