// The layer-7 pattern set of one flow tracker: per transport protocol an ordered list of
// expressions, matched against a flow's payload copy to name its protocol, and the URLs and
// names of every report that does not come from the detection engine. The set is reloaded by
// the configuration thread while workers analyse under its lock.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "flow.h"
#include "protocol_info.h"
#include "regexp.h"
#include "tuple.h"
#include "user_fake.h"

#define MAX_PATTERN_LEN 8192
#define PATTERN_NAME_LEN 32

#define PROTO_FLAG_UNKNOWN 1
#define PROTO_FLAG_CONNECT 2
#define PROTO_FLAG_DNS 3

typedef pthread_mutex_t qx_mutex_t;

enum PATTERN_PROTOCOLS {
    PATTERN_PROTO_NORMAL = 0,
    PATTERN_PROTO_HTTP = 1,
    PATTERN_PROTO_RTSP = 2,
    PATTERN_PROTO_DNS = 3,
};

enum pattern_response {
    PATTERN_MATCH = 0,
    PATTERN_NOMATCH = 1,
};

enum pattern_tokens {
    PATTERN_NAME = 0,
    PATTERN_EXP = 1,
    PATTERN_ID = 2,
    PATTERN_PROTO = 3,
    PATTERN_MAX = 4,
};

extern const char *const pattern_token_names[PATTERN_MAX];

struct pattern {
    list_head list;
    unsigned int id;
    char name[PATTERN_NAME_LEN + 1];
    struct {
        uint64_t pcnt;  // matches
        uint64_t bcnt;  // payload bytes of the matched analyses
    } counters;
    qx_regexp *preg;  // owned
};

struct qx_pattern_instance {
    int https_mangling;
    list_head pattern_tcp;
    list_head pattern_udp;
    pattern *pattern_http;
    pattern *pattern_sslmisc;
    pattern *pattern_rtspmedia;
    qx_mutex_t pattern_mutex;  // lists, shortcuts, switches and pattern counters
    char connect_enabled;
    char unknown_enabled;
    char dns_enabled;
    qx_counter_t pattern_analyze_packets;
    qx_counter_t pattern_analyze_nodata;
    qx_counter_t pattern_analyze_nopatterns;
    qx_counter_t pattern_analyze_classified;
    qx_counter_t pattern_extract_protocol_error;
    qx_counter_t pattern_filter_https;  // not maintained
};

// Empty lists, the lock, and the counters entered in the statistics registry. 0.
int pattern_init(qx_pattern_instance *instance, int https_mangling);
// The TCP list for 6, the UDP list for 17, else null.
list_head *pattern_get_list(qx_pattern_instance *instance, int protocol);
int pattern_add_flag(qx_pattern_instance *instance, int flag, int value);
// 0, or -1 (bad name, expression or id, no list for the protocol, or no memory).
int pattern_add(qx_pattern_instance *instance, unsigned int id, const char *name, int protocol,
                const char *expression);
// 0, or -1 when no pattern has that name.
int pattern_del(qx_pattern_instance *instance, const char *name);
// Counters and ids of every pattern, as text into buffer (at most size bytes); the length written.
int pattern_show(qx_pattern_instance *instance, char *buffer, size_t size);
// Adds (four lines) or deletes (one line) a pattern given as text; see the source.
int pattern_store(qx_pattern_instance *instance, const char *buffer, size_t size);
// PATTERN_MATCH with record->pattern set, or PATTERN_NOMATCH. The caller holds the lock.
int pattern_analyze_buffer(qx_pattern_instance *instance, qx_info *record);
// The URL (and for some kinds the name) of a report into proto_info; the URL length, or for the
// HTTP kind the bytes stored. preg is not used. The caller holds the lock.
int pattern_extract_protocol(qx_pattern_instance *instance, qx_regexp *preg, int kind, const char *protocol,
                             const qx_conntrack_tuple *key, const char *sni, char *text,
                             pattern_protocol_info *proto_info);
// Exchanges lists and shortcuts of a set built aside with the live one, under the live lock;
// switches and counters stay. The old patterns are then in built, for pattern_unload.
void pattern_swap(qx_pattern_instance *live, qx_pattern_instance *built);
// Frees every pattern; switches and counters stay.
void pattern_unload(qx_pattern_instance *instance);
// pattern_unload, and the counters leave the registry.
void pattern_exit(qx_pattern_instance *instance);
// pattern_exit, and the lock is destroyed.
void pattern_instance_destroy(qx_pattern_instance *instance);
void pattern_instance_lock(qx_pattern_instance *instance);
void pattern_instance_unlock(qx_pattern_instance *instance);

// A heap copy of text with "\xHH" escapes decoded (free with free()), or null.
char *pre_process(const char *text);
// 0-15 for a hexadecimal digit; any other byte prints an error and gives 0.
int hex2dec(char c);
