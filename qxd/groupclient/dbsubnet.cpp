// Group-client module "dbsubnet": clients by subnet or address range.
#include "dbsubnet.h"

#include <stdlib.h>
#include <string.h>

#include "group.h"
#include "groupclient_client.h"
#include "groupclient_tables.h"
#include "qxlog.h"

namespace {

void dbsubnet_client_free(void *client)
{
    groupclient_module_groupclient_free(static_cast<groupclient *>(client));
}

void dbsubnet_table_free(void *table)
{
    iplist_terminate(static_cast<iphead *>(table));
}

const groupclient_table_load_spec dbsubnet_load_spec = {"dbsubnet", DBSUBNET_API, dbsubnet_load_callback};

// The mask of a prefix length in the address's family.
void dbsubnet_cidr_mask(int family, int cidr, qx_ipaddr *mask)
{
    memset(mask, 0, sizeof(*mask));
    mask->family = family;
    if (family == AF_INET) {
        mask->addr.ip = cidr == 0 ? 0 : htonl(0xffffffffU << (32 - cidr));
        return;
    }
    for (int i = 0; i < 16; i++) {
        int bits = cidr - i * 8;
        mask->addr.ip6[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    }
}

bool dbsubnet_same_address(const qx_ipaddr *a, const qx_ipaddr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->addr.ip == b->addr.ip;
    return memcmp(a->addr.ip6, b->addr.ip6, 16) == 0;
}

}  // namespace

int dbsubnet_row_prefixes(const char *address_text, const char *netmask_text, const char *range_end_text,
                          qx_ipaddr *address, qx_ipaddr *mask, std::vector<ip_cidr> *prefixes)
{
    prefixes->clear();
    if (address_text == nullptr || qxnet_aton(address_text, address) != 0)
        return DBSUBNET_PREFIX_BAD_ADDRESS;
    if (range_end_text != nullptr && range_end_text[0] != '\0') {
        qx_ipaddr last;
        if (qxnet_aton(range_end_text, &last) != 0)
            return DBSUBNET_PREFIX_BAD_RANGE_END;
        std::vector<ip_cidr> slots(MAX_SUBNETS_IN_RANGE);
        int n = iplist_iprange_to_subnets(address, &last, slots.data(), MAX_SUBNETS_IN_RANGE);
        if (n <= 0)
            return DBSUBNET_PREFIX_CONVERSION;
        slots.resize(static_cast<size_t>(n));
        for (ip_cidr &slot : slots)
            dbsubnet_cidr_mask(slot.ip.family, slot.cidr, &slot.subnet);
        *mask = slots.front().subnet;
        *prefixes = std::move(slots);
        return DBSUBNET_PREFIX_OK;
    }
    if (netmask_text == nullptr || qxnet_aton(netmask_text, mask) != 0)
        return DBSUBNET_PREFIX_BAD_MASK;
    if (mask->family != address->family)
        return DBSUBNET_PREFIX_BAD_NETMASK;
    int cidr = qxnet_netmask_to_cidr(netmask_text);
    if (cidr < 0)
        return DBSUBNET_PREFIX_BAD_NETMASK;
    // The length counts only the leading ones: a mask with holes (255.0.255.0) is refused.
    qx_ipaddr exact;
    dbsubnet_cidr_mask(mask->family, cidr, &exact);
    if (!dbsubnet_same_address(&exact, mask))
        return DBSUBNET_PREFIX_BAD_NETMASK;
    ip_cidr prefix;
    memset(&prefix, 0, sizeof(prefix));
    prefix.ip = *address;
    prefix.subnet = *mask;
    prefix.cidr = cidr;
    prefixes->push_back(prefix);
    return DBSUBNET_PREFIX_OK;
}

groupclient_module *dbsubnet_module_init(void)
{
    return groupclient_module_init(DBSUBNET_MODULE_NAME, dbsubnet_config_initialize, dbsubnet_config_update,
                                   dbsubnet_config_dump, dbsubnet_config_terminate, dbsubnet_table_free,
                                   dbsubnet_lookup);
}

int dbsubnet_config_initialize(groupclient_module *module, int, configuration *, QuorvexPolicy *policy, void *)
{
    if (groupclient_module_server_load(module) != 0)
        return 1;
    return dbsubnet_load(module, policy, 0) != 0 ? 1 : 0;
}

int dbsubnet_config_update(groupclient_module *module, QuorvexPolicy *policy, void *)
{
    return dbsubnet_load(module, policy, 1) != 0 ? 1 : 0;
}

char *dbsubnet_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    return nullptr;
}

void dbsubnet_config_terminate(groupclient_module *, int, QuorvexPolicy *) {}

int dbsubnet_load(groupclient_module *module, QuorvexPolicy *policy, int incremental)
{
    dbsubnet_load_callback_data data{};
    return groupclient_module_table_load(&dbsubnet_load_spec, module, policy, incremental, &data);
}

int dbsubnet_load_callback(void *data, int count, char **fields, const int *)
{
    auto *load = static_cast<dbsubnet_load_callback_data *>(data);
    load->total_count++;
    const char *clientid = groupclient_table_field(count, fields, 0);
    const char *groupid = groupclient_table_field(count, fields, 1);
    const char *address = groupclient_table_field(count, fields, 2);
    const char *netmask = groupclient_table_field(count, fields, 3);
    const char *username = groupclient_table_field(count, fields, 4);
    const char *categories = groupclient_table_field(count, fields, 5);
    const char *defaultdeny = groupclient_table_field(count, fields, 6);
    const char *range_end = groupclient_table_field(count, fields, 8);
    if (!clientid || !groupid || !address || !netmask || !username || !categories || !defaultdeny) {
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add clientid %s required information missing\n",
                   clientid ? clientid : "");
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load->policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, could not find group.\n", username,
                   address, netmask, groupid);
        return 0;
    }
    if (groupclient_table_username_check(username) != 0) {
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, username is invalid.\n", username,
                   address, netmask, groupid);
        return 0;
    }
    qx_ipaddr ip, mask;
    std::vector<ip_cidr> prefixes;
    switch (dbsubnet_row_prefixes(address, netmask, range_end, &ip, &mask, &prefixes)) {
    case DBSUBNET_PREFIX_OK:
        break;
    case DBSUBNET_PREFIX_BAD_ADDRESS:
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, invalid IP address.\n", username,
                   address, netmask, groupid);
        return 0;
    case DBSUBNET_PREFIX_BAD_RANGE_END:
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s-%s) to group %s, invalid IP address.\n", username,
                   address, range_end, groupid);
        return 0;
    case DBSUBNET_PREFIX_CONVERSION:
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s-%s) to group %s, subnet conversion error\n", username,
                   address, range_end, groupid);
        return 0;
    case DBSUBNET_PREFIX_BAD_MASK:
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, invalid subnet mask.\n", username,
                   address, netmask, groupid);
        return 0;
    default:
        qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, invalid netmask.\n", username,
                   address, netmask, groupid);
        return 0;
    }
    groupclient_table_optional optional;
    groupclient_table_optional_read(count, fields, 7, 9, 10, &optional);
    groupclient_load_note_row_time(load, optional.load_time);
    void **slot = groupclient_module_find_server_data_byusername(load->module, username);
    auto *table = static_cast<iphead *>(*slot);
    if (!table) {
        table = iplist_init(dbsubnet_client_free, groupclient_module_groupclient_iplist_match_func);
        if (!table) {
            qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, could not create lookup structure.\n",
                       username, address, netmask, groupid);
            return 1;
        }
        *slot = table;
    } else if (load->incremental) {
        for (ip_cidr &prefix : prefixes) {
            qx_ipaddr key = prefix.ip;
            iplist_delete_cidr(table, &key, prefix.cidr);
        }
        load->replaced_count++;
    }
    const bool single = prefixes.size() == 1 && (range_end == nullptr || range_end[0] == '\0');
    groupclient *last = nullptr;
    for (ip_cidr &prefix : prefixes) {
        groupclient *client = groupclient_module_groupclient_init(
            group, single ? &ip : &prefix.ip, single ? &mask : &prefix.subnet, username, categories, nullptr,
            optional.expiry, defaultdeny, strtol(clientid, nullptr, 10), optional.ext_stats);
        if (!client) {
            qxlog_send(QXLOG_ERROR, "DBSUBNET: Failed to add (%s %s:%s) to group %s, could not create client.\n",
                       username, address, netmask, groupid);
            return 0;
        }
        qx_ipaddr key = prefix.ip;
        int rc = iplist_add_cidr(table, &key, prefix.cidr, client);
        if (rc != IPLIST_SUCCESS) {
            groupclient_module_groupclient_free(client);
            qxlog_send(QXLOG_ERROR,
                       "DBSUBNET: Failed to add (%s %s:%s) to group %s, could not add client to lookup structure: %s\n",
                       username, address, netmask, groupid, groupclient_iplist_add_reason(rc, "Subnet already exists"));
            return 0;
        }
        last = client;
    }
    groupclient_load_count_stored(load, last, 0);
    return 0;
}

int dbsubnet_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *)
{
    void **slot = groupclient_module_find_server_data_byip(module, &request->request_context_ipaddr);
    auto *table = slot ? static_cast<iphead *>(*slot) : nullptr;
    if (!table)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    // The table's match test already skipped prefixes whose client is not valid now.
    auto *client = static_cast<groupclient *>(iplist_find_data(table, &request->request_ipaddr));
    POLICY_GP *group = client ? client->group.load() : nullptr;
    POLICY_TP *policy = group ? group->active_grouppolicy.load() : nullptr;
    if (!policy)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    return GROUPCLIENT_RETURN_SET(request, client, policy, GROUPCLIENT_ALLOW);
}
