// The per-list pre-population setting and the list add callbacks of the reverse-DNS service.
#include "rdns_prepopulate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "config.h"
#include "qxlog.h"
#include "rdns.h"

namespace {

constexpr const char *rdns_prepopulate_words[] = {"none", "nonhttp", "all"};

// One report per callback family for the life of the process.
std::atomic<bool> rdns_dblist_reported{false};
std::atomic<bool> rdns_longlist_reported{false};

int rdns_list_add(std::atomic<bool> &reported, URLLIST_EXPLODED_URL *url, bool nonhttp, int long_part)
{
    if (url == nullptr || url->host == nullptr || url->host_length <= 0 || url->host[0] == '\0')
        return 0;
    if (nonhttp && url->scheme != nullptr && strcmp(url->scheme, "http") == 0)
        return 0;
    if (rdns_list_queue(url->host, url->host_length, long_part) != 0 && !reported.exchange(true))
        qxlog_send(QXLOG_ERROR, "rdns: rdns add called too soon!  error in module load order\n");
    return 0;
}

}  // namespace

int rdns_prepopulate_type_get(configuration *config, const char *name, rdns_prepopulate_type *var)
{
    char *value = nullptr;
    if (config_parse_string(config, name, &value) != 0 || value == nullptr || value[0] == '\0') {
        free(value);
        *var = RDNS_PREPOPULATE_NONHTTP;
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        if (strcmp(value, rdns_prepopulate_words[i]) == 0) {
            *var = static_cast<rdns_prepopulate_type>(i);
            free(value);
            return 0;
        }
    }
    qxlog_send(QXLOG_ERROR, "rdns: setting '%s' has invalid value '%s'\n", name, value);
    free(value);
    return 1;
}

char *rdns_prepopulate_type_dump(const char *name, rdns_prepopulate_type value, char *catstr)
{
    const char *word = value >= RDNS_PREPOPULATE_NONE && value <= RDNS_PREPOPULATE_ALL ? rdns_prepopulate_words[value]
                                                                                         : "error";
    char *out = nullptr;
    if (asprintf(&out, "%s%s %s\n", catstr != nullptr ? catstr : "", name, word) < 0) {
        qxlog_memory_error();
        out = nullptr;
    }
    free(catstr);
    return out;
}

int rdns_dblist_add_all(void *, URLLIST_EXPLODED_URL *url)
{
    return rdns_list_add(rdns_dblist_reported, url, false, 0);
}

int rdns_dblist_add_nonhttp(void *, URLLIST_EXPLODED_URL *url)
{
    return rdns_list_add(rdns_dblist_reported, url, true, 0);
}

int rdns_longlist_add_all(void *, URLLIST_EXPLODED_URL *url)
{
    return rdns_list_add(rdns_longlist_reported, url, false, 1);
}

int rdns_longlist_add_nonhttp(void *, URLLIST_EXPLODED_URL *url)
{
    return rdns_list_add(rdns_longlist_reported, url, true, 1);
}
