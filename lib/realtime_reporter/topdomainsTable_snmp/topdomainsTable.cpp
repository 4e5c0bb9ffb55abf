// topdomainsTable: registration with a container table and a cache handler, the hooks that
// load at most ten ranks from the top-k set under its lock, and the column values. Everything
// here runs under the agent lock (the agent thread, or callers through snmp_lib_agent_call).
#include "topdomainsTable.h"

#include <stdio.h>
#include <string.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/mfd.h>

#include "qxlog.h"
#include "snmp_lib.h"

// Serves the highest-ranked domains of a top-k set as a read-only SNMP table. Registration builds
// a container and a handler chain around it; a request first passes the cache, which copies ranks
// from the set into the container when its copy is stale, then has its row looked up and its
// column written from that copy. The top-k lock is therefore held during a load, not while
// requests are answered. The registration, the container and the context pointer sit in one shared
// structure that init fills and shutdown empties. Until a set is named here, a load leaves the
// table empty.
topdomainsTable_data_type topdomainsTable_user_context = {nullptr, 0};

namespace {

typedef struct topdomainsTable_data_s {
    char topdomainsDomain[TOPDOMAINSTABLE_DOMAIN_SIZE];
    // Length without the closing NUL, so at most 127.
    size_t topdomainsDomain_len;
    uint64_t topdomainsAccessCount;
} topdomainsTable_data;

// A row of the container: the index record must come first.
typedef struct topdomainsTable_rowreq_ctx_s {
    netsnmp_index oid_idx;
    // oid_idx.oids points at this array inside the same block, so a row must stay where it was
    // allocated; a bytewise copy would still point into the old row.
    oid oid_tmp[1];
    uint32_t topdomainsRank;
    topdomainsTable_data data;
} topdomainsTable_rowreq_ctx;

// A value's OID is this prefix, then 1 for the entry, the column and the rank: the domain of rank
// 3 ends in .1.2.3.
const oid topdomainsTable_oid[] = {1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 1, 1, 2, 24};
constexpr size_t topdomainsTable_oid_size = sizeof(topdomainsTable_oid) / sizeof(topdomainsTable_oid[0]);

struct topdomainsTable_interface {
    // Non-null only while the table is registered; init and shutdown both decide by it.
    netsnmp_handler_registration *reginfo;
    // Owned here and not by the handlers that use it, so topdomainsTable_release_container has to
    // free it.
    netsnmp_container *container;
    topdomainsTable_data_type *user_context;
};
topdomainsTable_interface topdomainsTable_if = {nullptr, nullptr, nullptr};

#define TOPDOMAINSTABLE_DEBUG(hook) DEBUGMSGTL(("verbose:topdomainsTable:" hook, "called\n"))

void topdomainsTable_init_data(topdomainsTable_data_type *context)
{
    TOPDOMAINSTABLE_DEBUG("topdomainsTable_init_data");
    topdomainsTable_if.user_context = context;
}

// The container sorts and finds rows by oid_idx, so this has to run before the row is inserted.
int topdomainsTable_indexes_set(topdomainsTable_rowreq_ctx *row, uint32_t rank)
{
    TOPDOMAINSTABLE_DEBUG("topdomainsTable_indexes_set");
    row->topdomainsRank = rank;
    row->oid_tmp[0] = rank;
    row->oid_idx.oids = row->oid_tmp;
    row->oid_idx.len = 1;
    return MFD_SUCCESS;
}

void topdomainsTable_row_free(void *row, void *context)
{
    (void)context;
    free(row);
}

// Copies the ranks into the container, highest count first. Without a context or a set it succeeds
// with no rows.
int topdomainsTable_container_load(netsnmp_container *container)
{
    TOPDOMAINSTABLE_DEBUG("topdomainsTable_container_load");
    topdomainsTable_data_type *context = topdomainsTable_if.user_context;
    if (context == nullptr || context->topk == nullptr)
        return MFD_SUCCESS;
    topk_type *topk = context->topk;
    // Held over the whole loop: a counting call in between could reorder the positions or free the
    // string that topk_get_counter returned.
    topk_set_lock(topk, 1);
    for (size_t p = 0; p < topk_num_counters(topk) && p < context->max_counters; p++) {
        auto *row = static_cast<topdomainsTable_rowreq_ctx *>(calloc(1, sizeof(topdomainsTable_rowreq_ctx)));
        if (row == nullptr) {
            snmp_log(LOG_ERR, "memory allocation failed\n");
            // The early return must release the lock too. Rows inserted so far stay in the
            // container until it is next cleared.
            topk_set_lock(topk, 0);
            return MFD_RESOURCE_UNAVAILABLE;
        }
        if (topdomainsTable_indexes_set(row, static_cast<uint32_t>(p + 1)) != MFD_SUCCESS) {
            snmp_log(LOG_ERR, "error setting index while loading topdomainsTable data.\n");
            free(row);
            continue;
        }
        uint64_t count = 0;
        const char *domain = topk_get_counter(topk, p, &count);
        int len = snprintf(row->data.topdomainsDomain, sizeof(row->data.topdomainsDomain), "%s", domain);
        // snprintf returns the length the whole domain needs, so 127 fits and 128 would be cut. An
        // empty domain gives 0 and is left out as well. Ranks are not closed up: if position 1 is
        // skipped, the table holds ranks 1 and 3 but no 2.
        if (len <= 0 || len >= TOPDOMAINSTABLE_DOMAIN_SIZE) {
            snmp_log(LOG_ERR, "error copying string from counter: %d\n", len);
            free(row);
            continue;
        }
        row->data.topdomainsDomain_len = static_cast<size_t>(len);
        row->data.topdomainsAccessCount = count;
        // An inserted row belongs to the container; a refused one is still ours to free.
        if (CONTAINER_INSERT(container, row) != 0)
            free(row);
    }
    topk_set_lock(topk, 0);
    return MFD_SUCCESS;
}

int topdomainsTable_cache_load(netsnmp_cache *cache, void *magic)
{
    (void)cache;
    return topdomainsTable_container_load(static_cast<netsnmp_container *>(magic));
}

// Empties the container but keeps it, since the next load fills the same one again.
void topdomainsTable_cache_free(netsnmp_cache *cache, void *magic)
{
    (void)cache;
    CONTAINER_CLEAR(static_cast<netsnmp_container *>(magic), topdomainsTable_row_free, nullptr);
}

// On entry value and value_len describe the caller's buffer; on success they give the domain and
// its length without a NUL. When the buffer is null or too small a new block is returned instead,
// which the caller must free.
int topdomainsDomain_get(const topdomainsTable_rowreq_ctx *row, char **value, size_t *value_len)
{
    TOPDOMAINSTABLE_DEBUG("topdomainsDomain_get");
    if (*value == nullptr || *value_len < row->data.topdomainsDomain_len) {
        *value = static_cast<char *>(malloc(row->data.topdomainsDomain_len));
        if (*value == nullptr) {
            snmp_log(LOG_ERR, "could not allocate memory\n");
            return MFD_ERROR;
        }
    }
    *value_len = row->data.topdomainsDomain_len;
    memcpy(*value, row->data.topdomainsDomain, row->data.topdomainsDomain_len);
    return MFD_SUCCESS;
}

int topdomainsTable_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                            netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    (void)handler;
    (void)reginfo;
    // Only reads are answered; other modes pass through without touching a request.
    if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT)
        return SNMP_ERR_NOERROR;
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
        if (request->processed)
            continue;
        auto *row = static_cast<topdomainsTable_rowreq_ctx *>(netsnmp_container_table_row_extract(request));
        netsnmp_table_request_info *info = netsnmp_extract_table_info(request);
        // A GET without a row is answered as a missing instance. A GETNEXT without one is left
        // unanswered, so that the agent can go on to what follows the table.
        if (row == nullptr || info == nullptr) {
            if (reqinfo->mode == MODE_GET)
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
            continue;
        }
        switch (info->colnum) {
        case 1: {
            // The library copies the value into the varbind, so a local variable is enough here
            // and in the other columns.
            u_int rank = row->topdomainsRank;
            snmp_set_var_typed_value(request->requestvb, ASN_GAUGE, &rank, sizeof(rank));
            break;
        }
        case 2: {
            char buffer[TOPDOMAINSTABLE_DOMAIN_SIZE];
            char *value = buffer;
            size_t value_len = sizeof(buffer);
            if (topdomainsDomain_get(row, &value, &value_len) != MFD_SUCCESS) {
                netsnmp_set_request_error(reqinfo, request, SNMP_ERR_GENERR);
                break;
            }
            snmp_set_var_typed_value(request->requestvb, ASN_OCTET_STR, value, value_len);
            // A changed pointer means topdomainsDomain_get allocated a block; the local buffer
            // must not be freed.
            if (value != buffer)
                free(value);
            break;
        }
        case 3: {
            TOPDOMAINSTABLE_DEBUG("topdomainsAccessCount_get");
            // An SNMP Counter32 holds 32 bits, so the count wraps: 4294967301 is served as 5.
            u_int count = static_cast<u_int>(row->data.topdomainsAccessCount & 0xffffffffu);
            snmp_set_var_typed_value(request->requestvb, ASN_COUNTER, &count, sizeof(count));
            break;
        }
        default:
            netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
            break;
        }
    }
    return SNMP_ERR_NOERROR;
}

// Frees the rows before the container that lists them. Clearing the pointer makes a second call do
// nothing.
void topdomainsTable_release_container(void)
{
    if (topdomainsTable_if.container != nullptr) {
        CONTAINER_CLEAR(topdomainsTable_if.container, topdomainsTable_row_free, nullptr);
        CONTAINER_FREE(topdomainsTable_if.container);
        topdomainsTable_if.container = nullptr;
    }
}

// The cache of the registration: 60 seconds, released only by the next load or the withdrawal.
netsnmp_mib_handler *topdomainsTable_container_init(netsnmp_container *container)
{
    TOPDOMAINSTABLE_DEBUG("topdomainsTable_container_init");
    if (container == nullptr) {
        snmp_log(LOG_ERR, "bad container param to topdomainsTable_container_init\n");
        return nullptr;
    }
    netsnmp_cache *cache = netsnmp_cache_create(TOPDOMAINSTABLE_CACHE_TIMEOUT, topdomainsTable_cache_load,
                                                topdomainsTable_cache_free, topdomainsTable_oid, topdomainsTable_oid_size);
    if (cache == nullptr) {
        snmp_log(LOG_ERR, "bad cache param to topdomainsTable_container_init\n");
        return nullptr;
    }
    // The load and free hooks get this pointer back as magic and cast it to the container.
    cache->magic = container;
    cache->flags |= NETSNMP_CACHE_DONT_AUTO_RELEASE | NETSNMP_CACHE_DONT_INVALIDATE_ON_SET;
    netsnmp_mib_handler *handler = netsnmp_cache_handler_get(cache);
    if (handler == nullptr) {
        // The handler does not own the cache yet, so it is freed directly; after the ownership
        // call below, freeing the handler covers both.
        netsnmp_cache_free(cache);
        return nullptr;
    }
    netsnmp_cache_handler_owns_cache(handler);
    return handler;
}

}  // namespace

// Returns 0 also when the agent does not accept the module name, and 1 also when the table is
// already registered.
int init_topdomainsTable(void)
{
    DEBUGMSGTL(("verbose:topdomainsTable:init_topdomainsTable", "called\n"));
    if (!should_init("topdomainsTable"))
        return 0;
    if (topdomainsTable_if.reginfo != nullptr)
        return 1;
    topdomainsTable_init_data(&topdomainsTable_user_context);
    // The names are tried in turn: a container type of this table's own, then the general table
    // container.
    netsnmp_container *container = netsnmp_container_find("topdomainsTable:table_container");
    netsnmp_table_registration_info *table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    netsnmp_handler_registration *reginfo = netsnmp_create_handler_registration(
        "topdomainsTable", topdomainsTable_handler, topdomainsTable_oid, topdomainsTable_oid_size, HANDLER_CAN_RONLY);
    if (container == nullptr || table_info == nullptr || reginfo == nullptr) {
        snmp_log(LOG_ERR, "error creating topdomainsTable registration\n");
        if (container != nullptr)
            CONTAINER_FREE(container);
        free(table_info);
        if (reginfo != nullptr)
            netsnmp_handler_registration_free(reginfo);
        return 1;
    }
    // From here on the failure paths free the container through topdomainsTable_release_container.
    topdomainsTable_if.container = container;
    // One index, the rank, matching the single sub-identifier that topdomainsTable_indexes_set
    // stores.
    netsnmp_table_helper_add_indexes(table_info, ASN_GAUGE, 0);
    table_info->min_column = 1;
    table_info->max_column = 3;
    netsnmp_mib_handler *container_handler =
        netsnmp_container_table_handler_get(table_info, container, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
    netsnmp_mib_handler *cache_handler = topdomainsTable_container_init(container);
    netsnmp_mib_handler *table_handler = netsnmp_get_table_handler(table_info);
    if (container_handler == nullptr || cache_handler == nullptr || table_handler == nullptr) {
        snmp_log(LOG_ERR, "error creating topdomainsTable handlers\n");
        if (container_handler != nullptr)
            netsnmp_handler_free(container_handler);
        if (cache_handler != nullptr)
            netsnmp_handler_free(cache_handler);
        if (table_handler != nullptr)
            netsnmp_handler_free(table_handler);
        // The table info now holds an index list, so the plain free used above would no longer
        // release all of it.
        netsnmp_table_registration_info_free(table_info);
        netsnmp_handler_registration_free(reginfo);
        topdomainsTable_release_container();
        return 1;
    }
    // Must come after the failure branch, which frees the table info itself; from here it goes
    // with the handler.
    netsnmp_handler_owns_table_info(table_handler);
    // Chain: table helper, cache, container lookup, the column values.
    netsnmp_inject_handler(reginfo, container_handler);
    // Each injected handler goes to the front of the chain, so the last one injected runs first.
    // The cache has to run ahead of the container lookup, or the lookup would search rows not yet
    // loaded.
    netsnmp_inject_handler(reginfo, cache_handler);
    netsnmp_inject_handler(reginfo, table_handler);
    int rc = netsnmp_register_handler(reginfo);
    if (rc != MIB_REGISTERED_OK) {
        qxlog_send(QXLOG_ERROR, rc == MIB_REGISTRATION_FAILED ? "SNMP: Failed to Register %s\n"
                                                              : "SNMP: Duplicate Bind %s\n",
                   "topdomainsTable");
        topdomainsTable_release_container();
        return 1;
    }
    topdomainsTable_if.reginfo = reginfo;
    if (snmp_lib_get_debug())
        qxlog_send(QXLOG_DEBUG, "SNMP: Registered %s\n", "topdomainsTable");
    return 0;
}

void shutdown_topdomainsTable(void)
{
    DEBUGMSGTL(("verbose:topdomainsTable:shutdown_topdomainsTable", "called\n"));
    // Withdrawn first, because the handlers and the cache hooks still refer to the container
    // released below.
    if (topdomainsTable_if.reginfo != nullptr) {
        netsnmp_unregister_handler(topdomainsTable_if.reginfo);
        topdomainsTable_if.reginfo = nullptr;
    }
    topdomainsTable_release_container();
    topdomainsTable_if.user_context = nullptr;
}

int topdomainsTable_registered(void) { return topdomainsTable_if.reginfo != nullptr ? 1 : 0; }
