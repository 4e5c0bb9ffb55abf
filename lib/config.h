// Configuration store, file reader and typed getters. A store holds the lines of one load,
// keyed by their first token (byte order, lines of one key in the order they were added); the
// process-wide persistent lines (from the command line) open every new store. The getters give
// the configuration file its value syntax. Getters return 0 when the target was set and 1 when
// the key, line or value is missing or malformed, leaving the target untouched (unless noted).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "qxnet.h"

// The store of one load; opaque, handed around by pointer.
typedef struct configuration configuration;

// One stored line.
typedef struct configuration_item {
    char **tokens;        // the line split at every blank, key first, ended by a null entry
    char *tokens_line;    // owned copy of the line; the blanks became terminators
    int32_t token_count;  // tokens, key included; at least 1
    char *line;           // owned copy of the text after the first blank; null for a key-only line
} configuration_item;

// Failure modes of config_parse_failure.
#define CONFIG_FAIL_DENYPAGE 1
#define CONFIG_FAIL_SHUTDOWN 2
#define CONFIG_FAIL_ALLOW 3

#define CONFIG_DEFAULT_PTHREAD_STACKSIZE 2097152

// Deepest chain of "include" lines below the file read first; a deeper include is skipped.
#define CONFIG_INCLUDE_MAX_DEPTH 16

// ---- Store ----

// New store already holding every persistent line; null when memory fails.
configuration *config_configuration_create(void);
void config_configuration_free(configuration *conf);  // null allowed

// Reads the file into the store ("include" lines read other files in place). 1 when the file
// cannot be read (logged) or memory fails while adding a line.
int config_configuration_readfile(configuration *conf, const char *filename);
// Reads the file named by an include line: as given, else next to `filename` (the including
// file). Nothing is done (result 0) for a line without a file name or a file found nowhere.
int config_configuration_process_include(configuration *conf, const char *line, const char *filename);

// The formatted text becomes one line, after the lines already held for its key.
int config_configuration_add_line(configuration *conf, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Every "\n"-separated piece of `text` becomes one line as it stands (no formatting); the text
// is cut in place. Stops with 1 at the first line that cannot be added.
int config_configuration_add_lines(configuration *conf, char *text);
// Removes every line of the key (first token of `line`) whose text after the key equals the
// rest of `line`. 0 when at least one was removed; 1 when the key is missing, nothing matched
// or memory failed.
int config_configuration_remove_line(configuration *conf, const char *line);

// Persistent lines. The list takes over the heap text (free()d by config_persistant_terminate);
// on a result of 1 (null text, no memory) the text stays the caller's.
int config_persistant_add_line(char *line);
void config_persistant_terminate(void);
// Adds every persistent line in registration order.
int config_configuration_readpersistant(configuration *conf);

// New item for one line; null when memory fails.
configuration_item *config_configuration_item_create(const char *line);
void config_configuration_item_free(configuration_item *item);  // null allowed

// ---- Getters ----
// Token arrays and texts returned by pointer belong to the store (valid until it is freed);
// the "heap text" getters hand back a copy the caller free()s.

// Tokens (key first) of line `index` of the key, and their count; null when there is no such line.
// The keys of the store that begin with prefix, in byte order.
std::vector<std::string> config_configuration_keys(configuration *conf, const char *prefix);
char **config_parse_tokens_index(configuration *conf, const char *key, int *count, int index);
// The value token of line `index`; null when the line or its value is missing.
char *config_parse_string_index(configuration *conf, const char *key, int index);
int config_parse_tokens(configuration *conf, const char *key, char ***tokens);
int config_parse_token_count(configuration *conf, const char *key, int *count);
int config_parse_string(configuration *conf, const char *key, char **value);  // heap text
// Heap text of everything after the key; 1 for a key-only line.
int config_parse_line(configuration *conf, const char *key, char **value);
int config_parse_longlong(configuration *conf, const char *key, long long *value);
// A decimal number that fits a signed 32-bit integer.
int config_parse_int(configuration *conf, const char *key, int *value);
int config_parse_boolean(configuration *conf, const char *key, int *value);
// Bytes, with an optional size unit glued to the number or in the next token.
int config_parse_size(configuration *conf, const char *key, long long *value);
// Milliseconds or seconds, with an optional time unit.
int config_parse_msec(configuration *conf, const char *key, long long *value);
int config_parse_sec(configuration *conf, const char *key, int *value);
// An IPv4 or IPv6 address written in its canonical text form.
int config_parse_ipaddr(configuration *conf, const char *key, qx_ipaddr *value);
// Heap text: "$IPADDR_<interface>" gives the interface's IPv4 address, "$HOSTNAME" and a
// missing key give the environment's HOSTNAME, anything else the value as written.
int config_parse_string_hostname(configuration *conf, const char *key, char **value);
int config_parse_denypagehost(configuration *conf, char **value);  // key "deny_page_host"
// "<module>_failure", else "failure": CONFIG_FAIL_*, CONFIG_FAIL_ALLOW when absent. Always 0.
int config_parse_failure(configuration *conf, const char *module, int *value);
// "<module>_thread_stacksize", else "thread_stacksize" (plain number). Without either the target
// becomes CONFIG_DEFAULT_PTHREAD_STACKSIZE and the result is 1.
int config_parse_thread_stacksize(configuration *conf, const char *module, size_t *value);
// "<prefix>thread_affinity", "<prefix>thread_priority", "<prefix>thread_scheduler". Always 0.
int config_parse_cpuinfo(configuration *conf, const char *prefix, qxcpuinfo *info);

// The same getters for the key "<module>-><setting>".
char **config_module_parse_tokens_index(configuration *conf, const char *module, const char *setting,
                                        int *count, int index);
char *config_module_parse_string_index(configuration *conf, const char *module, const char *setting,
                                       int index);
int config_module_parse_tokens(configuration *conf, const char *module, const char *setting, char ***tokens);
int config_module_parse_token_count(configuration *conf, const char *module, const char *setting, int *count);
int config_module_parse_string(configuration *conf, const char *module, const char *setting, char **value);
int config_module_parse_line(configuration *conf, const char *module, const char *setting, char **value);
int config_module_parse_longlong(configuration *conf, const char *module, const char *setting,
                                 long long *value);
int config_module_parse_int(configuration *conf, const char *module, const char *setting, int *value);
int config_module_parse_boolean(configuration *conf, const char *module, const char *setting, int *value);
int config_module_parse_size(configuration *conf, const char *module, const char *setting, long long *value);
int config_module_parse_msec(configuration *conf, const char *module, const char *setting, long long *value);
int config_module_parse_sec(configuration *conf, const char *module, const char *setting, int *value);
int config_module_parse_ipaddr(configuration *conf, const char *module, const char *setting,
                               qx_ipaddr *value);
int config_module_parse_string_hostname(configuration *conf, const char *module, const char *setting,
                                        char **value);

// ---- Helpers ----

// Heap copy of the environment's HOSTNAME: 0; 1 when it is unset.
int config_get_envhostname(char **value);
// Heap texts (free()) of dump lines; null when memory fails or the address cannot be printed.
char *config_dump_ipaddr(const char *name, const qx_ipaddr *ip);
char *config_dump_thread_stacksize(const char *module, size_t size);
char *config_dump_cpuinfo(const char *prefix, const qxcpuinfo *info);

// Bytes per size unit word, milliseconds per time unit word (case-insensitive); 0 for others.
long long config_parse_size_name(const char *name);
long long config_parse_msec_name(const char *name);
// The unit glued to a number ("10k" gives "k"): the text after an optional "-" and the digits;
// null when nothing follows them or a "-" is not followed by a digit.
const char *config_parse_find_name(const char *number);
