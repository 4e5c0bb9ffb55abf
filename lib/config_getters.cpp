// Typed configuration getters: the value syntax of the configuration file (integers, booleans,
// sizes and times with unit words, addresses, host names, failure modes, thread stack sizes and
// thread placement), their module-scoped twins, and the dump lines of the same values.
#include "config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "qxlog.h"

namespace {

struct unit_factor {
    const char *name;
    long long factor;
};

// Bytes per size unit word. "m" is mega here; there is no word "tib".
const unit_factor config_size_units[] = {
    {"k", 1000LL}, {"kb", 1000LL}, {"kbs", 1000LL}, {"kilo", 1000LL}, {"kilos", 1000LL},
    {"kbyte", 1000LL}, {"kbytes", 1000LL}, {"kilobyte", 1000LL}, {"kilobytes", 1000LL},
    {"kbit", 125LL}, {"kbits", 125LL}, {"kilobit", 125LL}, {"kilobits", 125LL},
    {"kib", 1024LL}, {"kibs", 1024LL}, {"kibyte", 1024LL}, {"kibytes", 1024LL},
    {"kibibyte", 1024LL}, {"kibibytes", 1024LL},
    {"kibit", 128LL}, {"kibits", 128LL}, {"kibibit", 128LL}, {"kibibits", 128LL},
    {"m", 1000000LL}, {"mb", 1000000LL}, {"mbs", 1000000LL}, {"meg", 1000000LL}, {"megs", 1000000LL},
    {"mbyte", 1000000LL}, {"mbytes", 1000000LL}, {"megabyte", 1000000LL}, {"megabytes", 1000000LL},
    {"mbit", 125000LL}, {"mbits", 125000LL}, {"megabit", 125000LL}, {"megabits", 125000LL},
    {"mib", 1048576LL}, {"mibs", 1048576LL}, {"mibyte", 1048576LL}, {"mibytes", 1048576LL},
    {"mebibyte", 1048576LL}, {"mebibytes", 1048576LL},
    {"mibit", 131072LL}, {"mibits", 131072LL}, {"mebibit", 131072LL}, {"mebibits", 131072LL},
    {"g", 1000000000LL}, {"gb", 1000000000LL}, {"gbs", 1000000000LL}, {"gig", 1000000000LL},
    {"gigs", 1000000000LL}, {"gbyte", 1000000000LL}, {"gbytes", 1000000000LL},
    {"gigabyte", 1000000000LL}, {"gigabytes", 1000000000LL},
    {"gbit", 125000000LL}, {"gbits", 125000000LL}, {"gigabit", 125000000LL}, {"gigabits", 125000000LL},
    {"gib", 1073741824LL}, {"gibs", 1073741824LL}, {"gibyte", 1073741824LL}, {"gibytes", 1073741824LL},
    {"gibibyte", 1073741824LL}, {"gibibytes", 1073741824LL},
    {"gibit", 134217728LL}, {"gibits", 134217728LL}, {"gibibit", 134217728LL}, {"gibibits", 134217728LL},
    {"t", 1000000000000LL}, {"tb", 1000000000000LL}, {"tbs", 1000000000000LL},
    {"tera", 1000000000000LL}, {"teras", 1000000000000LL}, {"tbyte", 1000000000000LL},
    {"tbytes", 1000000000000LL}, {"terabyte", 1000000000000LL}, {"terabytes", 1000000000000LL},
    {"tbit", 125000000000LL}, {"tbits", 125000000000LL}, {"terabit", 125000000000LL},
    {"terabits", 125000000000LL},
    {"teb", 1099511627776LL}, {"tebs", 1099511627776LL}, {"tebyte", 1099511627776LL},
    {"tebytes", 1099511627776LL}, {"tebibyte", 1099511627776LL}, {"tebibytes", 1099511627776LL},
    {"tebit", 137438953472LL}, {"tebits", 137438953472LL}, {"tebibit", 137438953472LL},
    {"tebibits", 137438953472LL},
};

// Milliseconds per time unit word. "m" is minutes here.
const unit_factor config_time_units[] = {
    {"ms", 1}, {"msec", 1}, {"msecs", 1}, {"msecond", 1}, {"mseconds", 1}, {"millis", 1},
    {"millisec", 1}, {"millisecond", 1}, {"milliseconds", 1},
    {"s", 1000}, {"sec", 1000}, {"secs", 1000}, {"second", 1000}, {"seconds", 1000},
    {"m", 60000}, {"min", 60000}, {"mins", 60000}, {"minute", 60000}, {"minutes", 60000},
    {"h", 3600000}, {"hour", 3600000}, {"hours", 3600000},
    {"d", 86400000}, {"day", 86400000}, {"days", 86400000},
};

struct scheduler_name {
    const char *name;
    int scheduler;
};

const scheduler_name config_schedulers[] = {
    {"SCHED_OTHER", 0},
    {"SCHED_FIFO", 1},
    {"SCHED_RR", 2},
    {"SCHED_BATCH", 3},
};

const char *const config_true_words[] = {"yes", "y", "on", "true"};
const char *const config_false_words[] = {"no", "n", "off", "false"};

template <size_t N>
long long config_unit_lookup(const unit_factor (&table)[N], const char *name)
{
    if (!name)
        return 0;
    for (const unit_factor &u : table) {
        if (strcasecmp(u.name, name) == 0)
            return u.factor;
    }
    return 0;
}

template <size_t N>
bool config_word_in(const char *const (&words)[N], const char *text)
{
    for (const char *w : words) {
        if (strcasecmp(w, text) == 0)
            return true;
    }
    return false;
}

// The value token of line `index` of the key: null when the line is missing, has a single
// token or an empty first value (as after two blanks).
const char *config_value(configuration *conf, const char *key, int index = 0)
{
    int count = 0;
    char **tokens = config_parse_tokens_index(conf, key, &count, index);
    if (!tokens || count < 2 || tokens[1][0] == '\0')
        return nullptr;
    return tokens[1];
}

// The leading decimal number of a text (optional sign), as atoll reads it but saturating
// instead of overflowing; 0 when there are no digits.
long long config_leading_number(const char *text)
{
    return strtoll(text, nullptr, 10);
}

// A whole token as a base-10 number with an optional sign. False when anything else is in the
// token or the number does not fit.
bool config_whole_number(const char *text, long long *out)
{
    const char *digits = (*text == '+' || *text == '-') ? text + 1 : text;
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0')
        return false;
    *out = n;
    return true;
}

char *config_heap_copy(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        qxlog_memory_error();
    return copy;
}

char *config_heap_string(const std::string &text)
{
    return config_heap_copy(text.c_str());
}

// Builds "<module>-><setting>"; false (nothing to read) when either is missing or memory fails.
bool config_module_key(const char *module, const char *setting, std::string &key)
{
    if (!module || !setting)
        return false;
    try {
        key.assign(module);
        key += "->";
        key += setting;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

bool config_join_key(const char *first, const char *second, std::string &key)
{
    try {
        key.assign(first);
        key += second;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

// Reads a number with an optional unit word, glued to it ("10k") or in a later token
// ("10 k"). `lookup` gives the unit's factor; `divisor` scales it (1000 turns milliseconds into
// seconds, so the millisecond words give 0 and fail). A product that does not fit 64 bits is
// malformed rather than wrapped.
int config_parse_unit_value(configuration *conf, const char *key, long long (*lookup)(const char *),
                            long long divisor, long long *out)
{
    int count = 0;
    char **tokens = config_parse_tokens_index(conf, key, &count, 0);
    if (!tokens || count < 2)
        return 1;
    std::string number;
    try {
        number.assign(tokens[1]);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    const char *unit = nullptr;
    if (const char *glued = config_parse_find_name(number.c_str())) {
        size_t at = static_cast<size_t>(glued - number.c_str());
        unit = tokens[1] + at;
        number.resize(at);
    } else {
        for (int i = 2; i < count; i++) {
            if (tokens[i][0] != '\0') {
                unit = tokens[i];
                break;
            }
        }
    }
    long long factor = 1;
    if (unit)
        factor = lookup(unit) / divisor;
    if (factor == 0)
        return 1;
    errno = 0;
    long long n = strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return 1;
    long long product;
    if (__builtin_mul_overflow(n, factor, &product))
        return 1;
    *out = product;
    return 0;
}

}  // namespace

// ---- Unit words ----

long long config_parse_size_name(const char *name)
{
    return config_unit_lookup(config_size_units, name);
}

long long config_parse_msec_name(const char *name)
{
    return config_unit_lookup(config_time_units, name);
}

const char *config_parse_find_name(const char *number)
{
    if (!number)
        return nullptr;
    const char *p = number;
    if (*p == '-') {
        p++;
        if (*p < '0' || *p > '9')
            return nullptr;
    }
    while (*p >= '0' && *p <= '9')
        p++;
    return *p ? p : nullptr;
}

// ---- Plain getters ----

char *config_parse_string_index(configuration *conf, const char *key, int index)
{
    return const_cast<char *>(config_value(conf, key, index));
}

int config_parse_tokens(configuration *conf, const char *key, char ***tokens)
{
    char **found = config_parse_tokens_index(conf, key, nullptr, 0);
    if (!found || !tokens)
        return 1;
    *tokens = found;
    return 0;
}

int config_parse_token_count(configuration *conf, const char *key, int *count)
{
    int n = 0;
    if (!count || !config_parse_tokens_index(conf, key, &n, 0))
        return 1;
    *count = n;
    return 0;
}

int config_parse_string(configuration *conf, const char *key, char **value)
{
    const char *v = config_value(conf, key);
    if (!v || !value)
        return 1;
    char *copy = config_heap_copy(v);
    if (!copy)
        return 1;
    *value = copy;
    return 0;
}

int config_parse_line(configuration *conf, const char *key, char **value)
{
    int count = 0;
    char **tokens = config_parse_tokens_index(conf, key, &count, 0);
    if (!tokens || count < 2 || !value)
        return 1;
    // The tokens were cut at every blank, so joining them with blanks gives the text back.
    std::string line;
    try {
        for (int i = 1; i < count; i++) {
            if (i > 1)
                line += ' ';
            line += tokens[i];
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    char *copy = config_heap_string(line);
    if (!copy)
        return 1;
    *value = copy;
    return 0;
}

int config_parse_longlong(configuration *conf, const char *key, long long *value)
{
    const char *v = config_value(conf, key);
    long long n;
    if (!v || !value || !config_whole_number(v, &n))
        return 1;
    *value = n;
    return 0;
}

int config_parse_int(configuration *conf, const char *key, int *value)
{
    const char *v = config_value(conf, key);
    long long n;
    // A number that does not fit is malformed: keeping its low bits would turn a large value
    // into an unrelated small one.
    if (!v || !value || !config_whole_number(v, &n) || n < INT32_MIN || n > INT32_MAX)
        return 1;
    *value = static_cast<int>(n);
    return 0;
}

int config_parse_boolean(configuration *conf, const char *key, int *value)
{
    const char *v = config_value(conf, key);
    if (!v || !value)
        return 1;
    if (config_word_in(config_true_words, v))
        *value = 1;
    else if (config_word_in(config_false_words, v))
        *value = 0;
    else
        *value = config_leading_number(v) != 0 ? 1 : 0;
    return 0;
}

int config_parse_size(configuration *conf, const char *key, long long *value)
{
    if (!value)
        return 1;
    return config_parse_unit_value(conf, key, config_parse_size_name, 1, value);
}

int config_parse_msec(configuration *conf, const char *key, long long *value)
{
    if (!value)
        return 1;
    return config_parse_unit_value(conf, key, config_parse_msec_name, 1, value);
}

int config_parse_sec(configuration *conf, const char *key, int *value)
{
    long long n;
    if (!value || config_parse_unit_value(conf, key, config_parse_msec_name, 1000, &n) != 0)
        return 1;
    if (n < INT32_MIN || n > INT32_MAX)
        return 1;
    *value = static_cast<int>(n);
    return 0;
}

int config_parse_ipaddr(configuration *conf, const char *key, qx_ipaddr *value)
{
    const char *v = config_value(conf, key);
    if (!v || !value)
        return 1;
    // Parsed into a scratch value so that a refused address leaves the target as it was.
    qx_ipaddr ip;
    memset(&ip, 0, sizeof ip);
    char text[QXNET_IPV6_TEXT_SIZE];
    if (qxnet_aton(v, &ip) != 0 || !qxnet_ntop(&ip, text, sizeof text) || strcmp(text, v) != 0)
        return 1;
    *value = ip;
    return 0;
}

int config_get_envhostname(char **value)
{
    const char *host = getenv("HOSTNAME");
    if (!host || !value)
        return 1;
    char *copy = config_heap_copy(host);
    if (!copy)
        return 1;
    *value = copy;
    return 0;
}

int config_parse_string_hostname(configuration *conf, const char *key, char **value)
{
    if (!value)
        return 1;
    const char *v = config_value(conf, key);
    if (!v || strcmp(v, "$HOSTNAME") == 0)
        return config_get_envhostname(value);
    static const char ipaddr_prefix[] = "$IPADDR_";
    if (strncmp(v, ipaddr_prefix, sizeof ipaddr_prefix - 1) == 0) {
        struct in_addr addr;
        char text[INET_ADDRSTRLEN];
        if (qxif_get_ipv4_addr(v + sizeof ipaddr_prefix - 1, &addr) != 0 ||
            !inet_ntop(AF_INET, &addr, text, sizeof text)) {
            char buf[128];
            const char *reason = strerror_r(errno, buf, sizeof buf);
            qxlog_send(QXLOG_ERROR,
                       "config: couldnt convert ipaddr for '%s' = '%s': %s.  Expected valid ipv4 device name\n",
                       key, v, reason);
            return 1;
        }
        char *copy = config_heap_copy(text);
        if (!copy)
            return 1;
        *value = copy;
        return 0;
    }
    char *copy = config_heap_copy(v);
    if (!copy)
        return 1;
    *value = copy;
    return 0;
}

int config_parse_denypagehost(configuration *conf, char **value)
{
    return config_parse_string_hostname(conf, "deny_page_host", value);
}

int config_parse_failure(configuration *conf, const char *module, int *value)
{
    if (!value)
        return 0;
    if (!module) {
        *value = 1;
        return 0;
    }
    std::string key;
    const char *v = nullptr;
    if (config_join_key(module, "_failure", key))
        v = config_value(conf, key.c_str());
    if (!v)
        v = config_value(conf, "failure");
    if (v && strcasecmp(v, "shutdown") == 0)
        *value = CONFIG_FAIL_SHUTDOWN;
    else if (v && strcasecmp(v, "denypage") == 0)
        *value = CONFIG_FAIL_DENYPAGE;
    else
        *value = CONFIG_FAIL_ALLOW;
    return 0;
}

int config_parse_thread_stacksize(configuration *conf, const char *module, size_t *value)
{
    if (!value)
        return 1;
    const char *v = nullptr;
    std::string key;
    if (module && config_join_key(module, "_thread_stacksize", key)) {
        v = config_value(conf, key.c_str());
        if (!v)
            v = config_value(conf, "thread_stacksize");
    }
    if (!v) {
        *value = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
        return 1;
    }
    *value = static_cast<size_t>(config_leading_number(v));
    return 0;
}

int config_parse_cpuinfo(configuration *conf, const char *prefix, qxcpuinfo *info)
{
    if (!info)
        return 0;
    if (!prefix)
        prefix = "";
    std::string key;
    int count = 0;
    char **tokens = nullptr;
    if (config_join_key(prefix, "thread_affinity", key))
        tokens = config_parse_tokens_index(conf, key.c_str(), &count, 0);
    if (tokens && count > 1) {
        for (int i = 1; i < count; i++) {
            const char *t = tokens[i];
            if (t[0] == '\0')
                continue;
            if (strcasecmp(t, "ALL") == 0) {
                info->affinity_all = 1;
                break;
            }
            long long cpu = config_leading_number(t);
            if (cpu < 0 || cpu > 1024)
                continue;
            info->affinity_all = 0;
            if (cpu < 1024)
                CPU_SET(static_cast<int>(cpu), &info->affinity_set);
        }
    }
    if (info->affinity_all) {
        for (int cpu = 0; cpu < 1024; cpu++)
            CPU_SET(cpu, &info->affinity_set);
    }
    int priority;
    if (config_join_key(prefix, "thread_priority", key) && config_parse_int(conf, key.c_str(), &priority) == 0) {
        info->priority = priority;
        info->priority_set = 1;
    }
    const char *scheduler = nullptr;
    if (config_join_key(prefix, "thread_scheduler", key))
        scheduler = config_value(conf, key.c_str());
    if (scheduler) {
        for (const scheduler_name &s : config_schedulers) {
            if (strcasecmp(s.name, scheduler) == 0) {
                info->scheduler = s.scheduler;
                info->scheduler_set = 1;
                break;
            }
        }
    }
    return 0;
}

// ---- Module-scoped twins ----

char **config_module_parse_tokens_index(configuration *conf, const char *module, const char *setting,
                                        int *count, int index)
{
    std::string key;
    return config_module_key(module, setting, key) ? config_parse_tokens_index(conf, key.c_str(), count, index)
                                                   : nullptr;
}

char *config_module_parse_string_index(configuration *conf, const char *module, const char *setting, int index)
{
    std::string key;
    return config_module_key(module, setting, key) ? config_parse_string_index(conf, key.c_str(), index)
                                                   : nullptr;
}

// The twins that return a result code differ only in the getter they call.
#define CONFIG_MODULE_TWIN(name, type)                                                                    \
    int config_module_parse_##name(configuration *conf, const char *module, const char *setting, type *value) \
    {                                                                                                     \
        std::string key;                                                                                  \
        if (!config_module_key(module, setting, key))                                                     \
            return 1;                                                                                     \
        return config_parse_##name(conf, key.c_str(), value);                                            \
    }

CONFIG_MODULE_TWIN(tokens, char **)
CONFIG_MODULE_TWIN(token_count, int)
CONFIG_MODULE_TWIN(string, char *)
CONFIG_MODULE_TWIN(line, char *)
CONFIG_MODULE_TWIN(longlong, long long)
CONFIG_MODULE_TWIN(int, int)
CONFIG_MODULE_TWIN(boolean, int)
CONFIG_MODULE_TWIN(size, long long)
CONFIG_MODULE_TWIN(msec, long long)
CONFIG_MODULE_TWIN(sec, int)
CONFIG_MODULE_TWIN(ipaddr, qx_ipaddr)
CONFIG_MODULE_TWIN(string_hostname, char *)

#undef CONFIG_MODULE_TWIN

// ---- Dump lines ----

char *config_dump_ipaddr(const char *name, const qx_ipaddr *ip)
{
    char text[QXNET_IPV6_TEXT_SIZE];
    if (!name || !ip || !qxnet_ntop(ip, text, sizeof text))
        return nullptr;
    char *out = nullptr;
    if (asprintf(&out, "%s %s\n", name, text) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

char *config_dump_thread_stacksize(const char *module, size_t size)
{
    if (!module)
        return nullptr;
    char *out = nullptr;
    if (asprintf(&out, "%s_thread_stacksize %zu\n", module, size) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

char *config_dump_cpuinfo(const char *prefix, const qxcpuinfo *info)
{
    if (!info)
        return nullptr;
    if (!prefix)
        prefix = "";
    std::string out;
    try {
        out += prefix;
        out += "thread_affinity";
        if (info->affinity_all) {
            out += " ALL";
        } else {
            for (int cpu = 0; cpu < 1024; cpu++) {
                if (CPU_ISSET(cpu, &info->affinity_set)) {
                    out += ' ';
                    out += std::to_string(cpu);
                }
            }
        }
        out += '\n';
        if (info->priority_set) {
            out += prefix;
            out += "thread_priority ";
            out += std::to_string(info->priority);
            out += '\n';
        }
        if (info->scheduler_set) {
            const char *name = "SCHED_OTHER";
            for (const scheduler_name &s : config_schedulers) {
                if (s.scheduler == info->scheduler)
                    name = s.name;
            }
            out += prefix;
            out += "thread_scheduler ";
            out += name;
            out += '\n';
        }
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
    return config_heap_string(out);
}
