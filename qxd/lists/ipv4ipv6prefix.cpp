// Module "ipv4ipv6prefix": loads the prefix list of a policy generation.
#include "ipv4ipv6prefix.h"

#include "iplist.h"
#include "libwebdb.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "webdb.h"

namespace {

struct ipv4ipv6prefix_load_data {
    iphead *list;
    int loaded;
    int total;
};

int ipv4ipv6prefix_load_callback(void *data, int count, char **fields, const int *)
{
    ipv4ipv6prefix_load_data *load = static_cast<ipv4ipv6prefix_load_data *>(data);
    load->total++;
    const char *prefix = count > 0 ? fields[0] : nullptr;
    if (prefix == nullptr)
        return 0;
    // Every entry carries the same non-null marker: only presence matters.
    static int present = 1;
    int rc = iplist_add_string(load->list, prefix, &present);
    if (rc == 0) {
        load->loaded++;
        return 0;
    }
    qxlog_send(QXLOG_ERROR, "IPv4 in IPv6 Prefixes failed to add prefix %s\n", prefix);
    return rc == IPLIST_ERR_TREE || rc == IPLIST_ERR_NOMEM ? 1 : 0;
}

void ipv4ipv6prefix_free(QuorvexPolicy *policy)
{
    if (policy->ipv4ipv6prefix != nullptr) {
        iplist_terminate(policy->ipv4ipv6prefix);
        policy->ipv4ipv6prefix = nullptr;
    }
}

}  // namespace

int ipv4ipv6prefix_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "IPv4 in IPv6 Prefixes Loading\n");
    ipv4ipv6prefix_free(policy);
    ipv4ipv6prefix_load_data load{iplist_init(nullptr, nullptr), 0, 0};
    if (load.list == nullptr) {
        qxlog_memory_error();
        return -1;
    }
    policy->ipv4ipv6prefix = load.list;
    libwebdb_object *obj = webdb_open_api_counted("ipv4_in_ipv6_prefix", ipv4ipv6prefix_load_callback, &load);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading IPv4 in IPv6 Prefixes failed, could not init webdb\n");
        ipv4ipv6prefix_free(policy);
        return -1;
    }
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading IPv4 in IPv6 Prefixes failed: %s\n", error != nullptr ? error : "");
        libwebdb_free(obj);
        ipv4ipv6prefix_free(policy);
        return -1;
    }
    libwebdb_free(obj);
    if (load.loaded == 0)
        ipv4ipv6prefix_free(policy);
    qxlog_send(QXLOG_MESSAGE, "IPv4 in IPv6 Prefixes Loaded %d of %d IPv6 prefixes\n", load.loaded, load.total);
    return 0;
}

int32_t ipv4ipv6prefix_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (policy == nullptr)
        return 0;
    return ipv4ipv6prefix_load(policy) != 0 ? 1 : 0;
}

void ipv4ipv6prefix_config_terminate(int32_t, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        ipv4ipv6prefix_free(policy);
}
