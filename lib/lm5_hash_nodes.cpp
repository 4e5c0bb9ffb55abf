// The hash, filter and multi-writer node types of the log graph: one class, one packet handler
// that relinks a batch into per-channel sub-lists and puts the caller's links back afterwards,
// and one chooser per type. Packets arrive on the logger thread; multi-writer connections may
// also arrive from a reload on the configuration thread.
#include "lm5_hash_nodes.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <new>
#include <string>

#include "config.h"
#include "http_method.h"
#include "lm5_pkt_f_log_entries.h"
#include "mdburl.h"
#include "qxlog.h"
#include "qxnet.h"

namespace {

struct set_operation {
    const char *name;
    int value;
};

const set_operation kSetOperations[] = {
    {"set_match", 0}, {"set_no_match", 1}, {"set_superset", 2}, {"set_subset", 3}, {"set_exact_match", 4},
};

const char *text_or_dash(const char *text)
{
    return text != nullptr ? text : "-";
}

// The substring a group or user hash reads.
int substring_hash(const char *text, int buckets, const qxd_lm5_substring_type *sub)
{
    size_t len = strlen(text);
    if (sub != nullptr) {
        if (sub->offset >= 0) {
            size_t drop = static_cast<size_t>(sub->offset) < len ? static_cast<size_t>(sub->offset) : len;
            text += drop;
            len -= drop;
        } else {
            size_t keep = static_cast<size_t>(-static_cast<long long>(sub->offset));
            if (len > keep) {
                text += len - keep;
                len = keep;
            }
        }
        if (sub->length > 0 && static_cast<size_t>(sub->length) < len)
            len = static_cast<size_t>(sub->length);
    }
    return static_cast<int>(mdburl_poolid(text, len, buckets));
}

bool category_in(const cat_t *set, uint32_t number)
{
    return category_has_number(set, number) == CATEGORY_PRESENT;
}

// Every number of `inner` is in `outer`.
bool category_all_in(const cat_t *inner, const cat_t *outer)
{
    for (uint32_t i = 0; i < inner->num; i++)
        if (!category_in(outer, inner->catnums[i]))
            return false;
    return true;
}

bool category_any_in(const cat_t *one, const cat_t *two)
{
    for (uint32_t i = 0; i < one->num; i++)
        if (category_in(two, one->catnums[i]))
            return true;
    return false;
}

// Numbers separated by commas, leading blanks skipped; stops at any other character.
void category_filter_parse(const char *text, cat_t *set)
{
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        bool digits = false;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value <= UINT32_MAX)
                value = value * 10 + static_cast<uint64_t>(*p - '0');
            digits = true;
            p++;
        }
        if (digits && value <= UINT32_MAX)
            category_add_number(set, static_cast<uint32_t>(value));
        if (*p != ',')
            return;
        p++;
    }
}

int make_text(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int make_text(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vasprintf(out, fmt, ap);
    va_end(ap);
    if (n < 0) {
        *out = nullptr;
        return -1;
    }
    return n;
}

qxd_lm5_hash_nodes_type *record_new(lm5_node_type *node, int kind, qxd_lm5_hash_nodes_hash_func hash_func)
{
    auto *priv = new (std::nothrow) qxd_lm5_hash_nodes_type();
    if (priv == nullptr)
        return nullptr;
    priv->node = node;
    priv->isfilternode = kind == QXD_LM5_HASH_NODES_FILTER ? 1 : 0;
    priv->hash_func = hash_func;
    priv->kind = kind;
    priv->required_downcount.store(0);
    priv->connected_downcount.store(0);
    return priv;
}

// Sends one sub-list; 0 when the next node took it.
int send_list(qxd_lm5_hash_nodes_type *priv, logger_entry *head, size_t count, int channel)
{
    lm5_packet_type packet{};
    if (qxd_lm5_pkt_f_log_entries(&packet, head, count, 0) != 0)
        return -1;
    int rc = lm5_graph_send_packet(priv->graph, priv->node, &packet, channel);
    lm5_graph_free_packet(priv->graph, priv->node, &packet);
    return rc;
}

const lm5_node_config_type kLimits = {1, 1, -1, -1, 2};

}  // namespace

// ---- Choosers ----

int qxd_lm5_hash_nodes_grp_hash(logger_entry *entry, int buckets, void *filter)
{
    return substring_hash(text_or_dash(entry->group), buckets, static_cast<qxd_lm5_substring_type *>(filter));
}

int qxd_lm5_hash_nodes_username_hash(logger_entry *entry, int buckets, void *filter)
{
    return substring_hash(text_or_dash(entry->user), buckets, static_cast<qxd_lm5_substring_type *>(filter));
}

int qxd_lm5_hash_nodes_url_hash(logger_entry *entry, int buckets, void *)
{
    const char *url = text_or_dash(entry->url);
    return static_cast<int>(mdburl_poolid(url, strlen(url), buckets));
}

int qxd_lm5_hash_nodes_ip_hash(logger_entry *entry, int buckets, void *filter)
{
    const uint8_t *bytes = entry->ip.addr.ip6;
    int length = entry->ip.family == AF_INET6 ? 16 : 4;
    auto *mask = static_cast<qxd_lm5_ip_mask_type *>(filter);
    unsigned long sum = 0;
    if (mask == nullptr || mask->whole_bytes * 8 + (8 - mask->bits) >= length * 8) {
        for (int i = 0; i < length; i++)
            sum += bytes[i];
    } else if (mask->whole_bytes >= 0 && mask->bits <= 8) {
        // A negative mask_size leaves whole_bytes below 0 or bits above 8: nothing is summed.
        for (int i = 0; i < mask->whole_bytes; i++)
            sum += bytes[i];
        if (mask->bits < 8)
            sum += static_cast<unsigned>(bytes[mask->whole_bytes]) >> mask->bits;
    }
    return buckets > 0 ? static_cast<int>(sum % static_cast<unsigned long>(buckets)) : -1;
}

int qxd_lm5_hash_nodes_denied_hash(logger_entry *entry, int buckets, void *)
{
    if (buckets == 1)
        return 0;
    return entry->status != 0 ? 1 : 0;
}

int qxd_lm5_hash_nodes_type_hash(logger_entry *entry, int buckets, void *)
{
    return buckets > 0 ? entry->type % buckets : -1;
}

int qxd_lm5_hash_nodes_grp_filter(logger_entry *entry, int, void *filter)
{
    return strcmp(text_or_dash(entry->group), static_cast<const char *>(filter)) == 0 ? 0 : 1;
}

int qxd_lm5_hash_nodes_username_filter(logger_entry *entry, int, void *filter)
{
    return strcmp(text_or_dash(entry->user), static_cast<const char *>(filter)) == 0 ? 0 : 1;
}

int qxd_lm5_hash_nodes_ip_filter(logger_entry *entry, int, void *filter)
{
    return qxnet_compare(static_cast<const qx_ipaddr *>(filter), &entry->ip) == 0 ? 0 : 1;
}

int qxd_lm5_hash_nodes_denied_filter(logger_entry *entry, int, void *filter)
{
    int want_denied = *static_cast<int *>(filter);
    if (want_denied)
        return entry->status == 1 ? 0 : 1;
    return entry->status == 0 ? 0 : 1;
}

int qxd_lm5_hash_nodes_url_filter(logger_entry *entry, int, void *filter)
{
    auto *data = static_cast<qxd_lm5_url_filter_data *>(filter);
    return strncmp(text_or_dash(entry->url), data->url, static_cast<size_t>(data->len)) == 0 ? 0 : 1;
}

int qxd_lm5_hash_nodes_type_filter(logger_entry *entry, int, void *filter)
{
    return entry->type == *static_cast<int *>(filter) ? 0 : 1;
}

int qxd_lm5_hash_nodes_category_filter(logger_entry *entry, int, void *filter)
{
    auto *data = static_cast<qxd_lm5_category_filter_data *>(filter);
    const cat_t *mine = data->cats;
    const cat_t *cats = entry->cats;
    bool match = false;
    switch (data->operation) {
    case 0:
        match = cats == nullptr || category_any_in(cats, mine);
        break;
    case 1:
        match = cats != nullptr && !category_any_in(cats, mine);
        break;
    case 2:
        match = cats != nullptr && mine->num <= cats->num && category_all_in(mine, cats);
        break;
    case 3:
        match = cats != nullptr && cats->num > 0 && cats->num <= mine->num && category_all_in(cats, mine);
        break;
    case 4:
        match = cats == nullptr || (cats->num == mine->num && category_all_in(cats, mine));
        break;
    default:
        qxlog_send(QXLOG_ERROR, "qxd_lm5_hash_nodes_category_filter: unknown set operation %d\n", data->operation);
        return 1;
    }
    return match ? 0 : 1;
}

namespace {

int multiwriter_lookup(const char *text, int buckets, void *filter)
{
    if (text == nullptr)
        return 0;
    auto *map = static_cast<qxd_lm5_multiwriter_map_type *>(filter);
    auto it = map->channels.find(text);
    if (it == map->channels.end() || it->second <= 0 || it->second >= buckets)
        return 0;
    return it->second;
}

}  // namespace

int qxd_lm5_multiwriter_group_select(logger_entry *entry, int buckets, void *filter)
{
    return multiwriter_lookup(entry->group, buckets, filter);
}

int qxd_lm5_multiwriter_tag_select(logger_entry *entry, int buckets, void *filter)
{
    return multiwriter_lookup(entry->tag, buckets, filter);
}

int qxd_lm5_multiwriter_type_select(logger_entry *entry, int buckets, void *filter)
{
    if (entry->type == 0)
        return 0;
    return multiwriter_lookup(policyevent_ntoa(entry->type), buckets, filter);
}

// ---- Class slots ----

int qxd_lm5_hash_nodes_hash_init(lm5_node_type *node, void *settings, void **private_data)
{
    auto *cfg = static_cast<qxd_lm5_hash_nodes_config_type *>(settings);
    qxd_lm5_hash_nodes_type *priv = record_new(node, QXD_LM5_HASH_NODES_HASH, cfg->hash_func);
    if (priv == nullptr)
        return -1;
    if (cfg->hash_func == qxd_lm5_hash_nodes_ip_hash) {
        int mask_size = 0;
        if (config_module_parse_int(cfg->config, node->name, "mask_size", &mask_size) == 0) {
            auto *mask = static_cast<qxd_lm5_ip_mask_type *>(malloc(sizeof(qxd_lm5_ip_mask_type)));
            char *text = nullptr;
            if (mask == nullptr || config_module_parse_string(cfg->config, node->name, "mask_size", &text) != 0) {
                free(mask);
                qxd_lm5_hash_nodes_free(priv);
                return -1;
            }
            mask->whole_bytes = mask_size / 8;
            mask->bits = 8 - mask_size % 8;
            priv->filter = mask;
            priv->filter_string = text;
        }
    } else if (cfg->hash_func == qxd_lm5_hash_nodes_grp_hash || cfg->hash_func == qxd_lm5_hash_nodes_username_hash) {
        int value = 0;
        auto substring = [&]() -> qxd_lm5_substring_type * {
            if (priv->filter == nullptr)
                priv->filter = calloc(1, sizeof(qxd_lm5_substring_type));
            return static_cast<qxd_lm5_substring_type *>(priv->filter);
        };
        if (config_module_parse_int(cfg->config, node->name, "substring_length", &value) == 0) {
            qxd_lm5_substring_type *sub = substring();
            if (sub == nullptr) {
                qxd_lm5_hash_nodes_free(priv);
                return -1;
            }
            sub->length = value < 0 ? 0 : value;
        }
        if (config_module_parse_int(cfg->config, node->name, "substring_offset", &value) == 0) {
            qxd_lm5_substring_type *sub = substring();
            if (sub == nullptr) {
                qxd_lm5_hash_nodes_free(priv);
                return -1;
            }
            sub->offset = value;
        }
    }
    *private_data = priv;
    return 0;
}

int qxd_lm5_hash_nodes_filter_init(lm5_node_type *node, void *settings, void **private_data)
{
    auto *cfg = static_cast<qxd_lm5_hash_nodes_config_type *>(settings);
    qxd_lm5_hash_nodes_type *priv = record_new(node, QXD_LM5_HASH_NODES_FILTER, cfg->hash_func);
    if (priv == nullptr)
        return -1;
    char *text = nullptr;
    if (config_module_parse_string(cfg->config, node->name, "filter", &text) != 0 || text == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_hash_nodes_filter_init: %s->filter config is missing or invalid\n",
                   node->name);
        qxd_lm5_hash_nodes_free(priv);
        return -1;
    }
    priv->filter_string = text;
    qxd_lm5_hash_nodes_hash_func f = cfg->hash_func;
    bool alloc_failed = false;
    auto fail = [&](const char *fmt) {
        qxlog_send(QXLOG_ERROR, fmt, text);
        qxd_lm5_hash_nodes_free(priv);
        return -1;
    };
    if (f == qxd_lm5_hash_nodes_grp_filter || f == qxd_lm5_hash_nodes_username_filter) {
        priv->filter = strdup(text);
        alloc_failed = priv->filter == nullptr;
    } else if (f == qxd_lm5_hash_nodes_ip_filter) {
        auto *ip = static_cast<qx_ipaddr *>(calloc(1, sizeof(qx_ipaddr)));
        if (ip != nullptr && qxnet_aton(text, ip) != 0) {
            free(ip);
            return fail("qxd_lm5_hash_nodes_filter_init: '%s' is a bad ip filter\n");
        }
        priv->filter = ip;
        alloc_failed = ip == nullptr;
    } else if (f == qxd_lm5_hash_nodes_denied_filter) {
        int value;
        if (strcmp(text, "denied") == 0)
            value = 1;
        else if (strcmp(text, "allowed") == 0)
            value = 0;
        else
            return fail("qxd_lm5_hash_nodes_filter_init: '%s' is a bad denied filter\n");
        auto *flag = static_cast<int *>(malloc(sizeof(int)));
        if (flag != nullptr)
            *flag = value;
        priv->filter = flag;
        alloc_failed = flag == nullptr;
    } else if (f == qxd_lm5_hash_nodes_url_filter) {
        auto *data = static_cast<qxd_lm5_url_filter_data *>(malloc(sizeof(qxd_lm5_url_filter_data)));
        if (data != nullptr) {
            data->len = static_cast<int>(strlen(text));
            data->url = strdup(text);
            if (data->url == nullptr) {
                free(data);
                data = nullptr;
            }
        }
        if (data != nullptr)
            priv->filter_destroy_func = [](void *p) {
                free(static_cast<qxd_lm5_url_filter_data *>(p)->url);
                free(p);
            };
        priv->filter = data;
        alloc_failed = data == nullptr;
    } else if (f == qxd_lm5_hash_nodes_type_filter) {
        int event = policyevent_aton(text);
        if (event < 0)
            return fail("qxd_lm5_hash_nodes_filter_init: unknown policy event type '%s'\n");
        auto *value = static_cast<int *>(malloc(sizeof(int)));
        if (value != nullptr)
            *value = event;
        priv->filter = value;
        alloc_failed = value == nullptr;
    } else if (f == qxd_lm5_hash_nodes_category_filter) {
        auto *data =
            static_cast<qxd_lm5_category_filter_data *>(calloc(1, sizeof(qxd_lm5_category_filter_data)));
        if (data == nullptr) {
            alloc_failed = true;
        } else {
            data->cats = category_new();
            if (data->cats == nullptr) {
                free(data);
                qxlog_send(QXLOG_ERROR,
                           "qxd_lm5_hash_nodes_filter_init: category set stucture could not be allocated\n");
                qxd_lm5_hash_nodes_free(priv);
                return -1;
            }
            priv->filter = data;
            priv->filter_destroy_func = qxd_lm5_category_filter_destroy;
            category_filter_parse(text, data->cats);
            if (data->cats->num == 0) {
                qxlog_send(QXLOG_ERROR, "qxd_lm5_hash_nodes_filter_init: category set could not be loaded\n");
                qxd_lm5_hash_nodes_free(priv);
                return -1;
            }
            data->operation = 0;
            data->opstr = kSetOperations[0].name;
            const char *op = config_module_parse_string_index(cfg->config, node->name, "filter_set_operation", 0);
            if (op != nullptr) {
                bool known = false;
                for (const set_operation &s : kSetOperations)
                    if (strcmp(op, s.name) == 0) {
                        data->operation = s.value;
                        data->opstr = s.name;
                        known = true;
                    }
                if (!known)
                    qxlog_send(QXLOG_ERROR,
                               "qxd_lm5_hash_nodes_filter_init: %s->filter_set_operation '%s' is unknown, using "
                               "set_match\n",
                               node->name, op);
            }
        }
    } else {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_hash_nodes_filter_init: unknown filter type\n");
        qxd_lm5_hash_nodes_free(priv);
        return -1;
    }
    if (alloc_failed) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_hash_nodes_filter_init: memory allocation error\n");
        qxd_lm5_hash_nodes_free(priv);
        return -1;
    }
    *private_data = priv;
    return 0;
}

int qxd_lm5_hash_nodes_multiwriter_init(lm5_node_type *node, void *settings, void **private_data)
{
    auto *cfg = static_cast<qxd_lm5_hash_nodes_config_type *>(settings);
    qxd_lm5_hash_nodes_type *priv = record_new(node, QXD_LM5_HASH_NODES_MULTIWRITER, cfg->hash_func);
    if (priv == nullptr)
        return -1;
    auto *map = new (std::nothrow) qxd_lm5_multiwriter_map_type();
    if (map == nullptr) {
        qxd_lm5_hash_nodes_free(priv);
        return -1;
    }
    priv->filter = map;
    priv->filter_destroy_func = [](void *p) { delete static_cast<qxd_lm5_multiwriter_map_type *>(p); };
    *private_data = priv;
    return 0;
}

void qxd_lm5_category_filter_destroy(void *filter)
{
    auto *data = static_cast<qxd_lm5_category_filter_data *>(filter);
    if (data == nullptr)
        return;
    category_free(data->cats);
    free(data);
}

void qxd_lm5_hash_nodes_free(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    if (priv == nullptr)
        return;
    free(priv->channel_entries);
    free(priv->filter_string);
    if (priv->filter != nullptr) {
        if (priv->filter_destroy_func != nullptr)
            priv->filter_destroy_func(priv->filter);
        else
            free(priv->filter);
    }
    delete priv;
}

int qxd_lm5_hash_nodes_add(void *private_data, lm5_graph_type *graph)
{
    static_cast<qxd_lm5_hash_nodes_type *>(private_data)->graph = graph;
    return 0;
}

void qxd_lm5_hash_nodes_remove(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    priv->graph = nullptr;
    free(priv->channel_entries);
    priv->channel_entries = nullptr;
    priv->downcount = 0;
}

namespace {

void note_connected(qxd_lm5_hash_nodes_type *priv, int channel)
{
    int seen = priv->connected_downcount.load();
    while (seen < channel + 1 && !priv->connected_downcount.compare_exchange_weak(seen, channel + 1)) {
    }
}

}  // namespace

int qxd_lm5_hash_nodes_connect(void *private_data, int direction, int channel, const char *)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    if (direction != LM5_NODE_CONNECT_DOWN || channel < 0)
        return 0;
    note_connected(priv, channel);
    if (priv->required_downcount.load() <= channel + 1) {
        int wanted = 2;
        while (wanted < channel + 1)
            wanted *= 2;
        priv->required_downcount.store(wanted);
    }
    return 0;
}

int qxd_lm5_hash_nodes_multiwriter_connect(void *private_data, int direction, int channel,
                                           const char *connection_name)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    if (direction != LM5_NODE_CONNECT_DOWN || channel < 0)
        return 0;
    if (channel != 0 && connection_name == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: connect without group or tag name\n", priv->node->name);
        return -1;
    }
    auto *map = static_cast<qxd_lm5_multiwriter_map_type *>(priv->filter);
    std::lock_guard<std::mutex> hold(map->lock);
    note_connected(priv, channel);
    // Only the atomic count is touched here: channel_entries and downcount belong to the logger
    // thread, which grows them at its next packet.
    if (priv->required_downcount.load() < channel + 1)
        priv->required_downcount.store(channel + 1);
    if (connection_name != nullptr) {
        try {
            map->channels[connection_name] = channel;
        } catch (...) {
            qxlog_send(QXLOG_ERROR, "%s: memory error\n", priv->node->name);
            return -1;
        }
    }
    return 0;
}

int qxd_lm5_hash_nodes_packet(void *private_data, lm5_packet_type *packet)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    const char *name = priv->node->name;
    logger_entry *entries = nullptr;
    size_t count = 0;
    qxd_lm5_pkt_f_log_entries_extract(packet, &entries, &count);

    if (entries == nullptr || count == 0) {
        for (int c = 0; c < priv->downcount; c++)
            send_list(priv, nullptr, 0, c);
        return 0;
    }

    int required = priv->required_downcount.load();
    if (priv->downcount < required) {
        auto *grown = static_cast<qxd_lm5_hash_node_channel *>(calloc(static_cast<size_t>(required),
                                                                       sizeof(qxd_lm5_hash_node_channel)));
        if (grown == nullptr) {
            qxlog_send(QXLOG_ERROR, "%s: memory error\n", name);
            return -1;
        }
        free(priv->channel_entries);
        priv->channel_entries = grown;
        priv->downcount = required;
    }
    for (int c = 0; c < priv->downcount; c++)
        priv->channel_entries[c] = qxd_lm5_hash_node_channel{nullptr, nullptr, 0};

    auto **links = static_cast<logger_entry **>(malloc(2 * count * sizeof(logger_entry *)));
    if (links == nullptr) {
        qxlog_send(QXLOG_ERROR, "%s: memory error\n", name);
        return -1;
    }
    size_t recorded = 0;
    auto restore = [&]() {
        for (size_t i = 0; i < recorded; i++)
            links[2 * i]->next = links[2 * i + 1];
    };

    // Hash choosers spread over a power of two of buckets; with fewer writers connected, the
    // buckets without one fold back onto the connected channels rather than losing entries.
    int connected = priv->connected_downcount.load();
    size_t delivered = 0;
    auto *map = priv->kind == QXD_LM5_HASH_NODES_MULTIWRITER ? static_cast<qxd_lm5_multiwriter_map_type *>(priv->filter)
                                                              : nullptr;
    {
        std::unique_lock<std::mutex> hold;
        if (map != nullptr)
            hold = std::unique_lock<std::mutex>(map->lock);
        for (logger_entry *e = entries; e != nullptr;) {
            if (recorded >= count) {
                restore();
                free(links);
                qxlog_send(QXLOG_ERROR, "%s: received a packet where entry count does not match length of linked list\n",
                           name);
                return -1;
            }
            logger_entry *next = e->next;
            links[2 * recorded] = e;
            links[2 * recorded + 1] = next;
            recorded++;
            e->next = nullptr;
            int c = priv->hash_func(e, priv->downcount, priv->filter);
            if (c < 0 || c >= priv->downcount) {
                if (!priv->isfilternode || c > 1)
                    qxlog_send(QXLOG_ERROR, "%s: recieved an invalid response from hash function: %d\n", name, c);
            } else if (priv->isfilternode && c == 1 && connected < 2) {
                // Keeping only the matching entries is what a filter without channel 1 is for.
                delivered++;
            } else {
                if (priv->kind == QXD_LM5_HASH_NODES_HASH && connected > 0 && c >= connected) {
                    int folded = c % connected;
                    if (!priv->reported_unconnected_bucket) {
                        priv->reported_unconnected_bucket = 1;
                        qxlog_send(QXLOG_ERROR, "%s: hash bucket %d has no down connection, its entries go to channel %d\n",
                                   name, c, folded);
                    }
                    c = folded;
                }
                qxd_lm5_hash_node_channel &ch = priv->channel_entries[c];
                if (ch.head == nullptr)
                    ch.head = e;
                else
                    ch.tail->next = e;
                ch.tail = e;
                ch.count++;
            }
            e = next;
        }
    }

    for (int c = 0; c < priv->downcount; c++) {
        qxd_lm5_hash_node_channel &ch = priv->channel_entries[c];
        if (ch.count == 0)
            continue;
        if (send_list(priv, ch.head, ch.count, c) == 0)
            delivered += ch.count;
    }
    restore();
    free(links);
    return delivered == count ? 0 : -1;
}

int qxd_lm5_hash_nodes_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_hash_nodes_type *>(private_data);
    const char *name = priv->node->name;
    *text = nullptr;
    if (priv->isfilternode) {
        if (priv->hash_func == qxd_lm5_hash_nodes_category_filter) {
            auto *data = static_cast<qxd_lm5_category_filter_data *>(priv->filter);
            return make_text(text, "%s->filter %s\n%s->filter_set_operation %s", name, priv->filter_string, name,
                             data->opstr);
        }
        return make_text(text, "%s->filter %s\n", name, priv->filter_string);
    }
    if (priv->hash_func == qxd_lm5_hash_nodes_ip_hash && priv->filter != nullptr)
        return make_text(text, "%s->mask_size %s\n", name, priv->filter_string);
    if ((priv->hash_func == qxd_lm5_hash_nodes_grp_hash || priv->hash_func == qxd_lm5_hash_nodes_username_hash) &&
        priv->filter != nullptr) {
        auto *sub = static_cast<qxd_lm5_substring_type *>(priv->filter);
        return make_text(text, "%s->substring_offset %d\n%s->substring_length %d\n", name, sub->offset, name,
                         sub->length);
    }
    return -1;
}

// ---- Factories ----

int qxd_lm5_hash_nodes_generic_init(lm5_node_type *node, const char *name, configuration *config, int kind,
                                    qxd_lm5_hash_nodes_hash_func hash_func)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    switch (kind) {
    case QXD_LM5_HASH_NODES_HASH:
        f.create_func = qxd_lm5_hash_nodes_hash_init;
        break;
    case QXD_LM5_HASH_NODES_FILTER:
        f.create_func = qxd_lm5_hash_nodes_filter_init;
        break;
    default:
        f.create_func = qxd_lm5_hash_nodes_multiwriter_init;
        break;
    }
    f.destroy_func = qxd_lm5_hash_nodes_free;
    f.add_func = qxd_lm5_hash_nodes_add;
    f.remove_func = qxd_lm5_hash_nodes_remove;
    f.connect_func =
        kind == QXD_LM5_HASH_NODES_MULTIWRITER ? qxd_lm5_hash_nodes_multiwriter_connect : qxd_lm5_hash_nodes_connect;
    f.packet_handler_func = qxd_lm5_hash_nodes_packet;
    f.config_dump_func = qxd_lm5_hash_nodes_dump;
    qxd_lm5_hash_nodes_config_type settings{config, hash_func};
    lm5_node_config_type limits = kLimits;
    return lm5_node_init(node, &settings, name, &f, &limits) == 0 ? 0 : -1;
}

#define QXD_LM5_HASH_NODES_FACTORY(factory, kind, chooser)                                \
    int factory(lm5_node_type *node, const char *name, configuration *config)             \
    {                                                                                     \
        return qxd_lm5_hash_nodes_generic_init(node, name, config, kind, chooser);        \
    }

QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_grp_init, QXD_LM5_HASH_NODES_HASH, qxd_lm5_hash_nodes_grp_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_ip_init, QXD_LM5_HASH_NODES_HASH, qxd_lm5_hash_nodes_ip_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_username_init, QXD_LM5_HASH_NODES_HASH,
                           qxd_lm5_hash_nodes_username_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_denied_init, QXD_LM5_HASH_NODES_HASH, qxd_lm5_hash_nodes_denied_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_url_init, QXD_LM5_HASH_NODES_HASH, qxd_lm5_hash_nodes_url_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_type_init, QXD_LM5_HASH_NODES_HASH, qxd_lm5_hash_nodes_type_hash)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_grp_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_grp_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_ip_filter_init, QXD_LM5_HASH_NODES_FILTER, qxd_lm5_hash_nodes_ip_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_username_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_username_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_denied_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_denied_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_url_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_url_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_type_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_type_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_category_filter_init, QXD_LM5_HASH_NODES_FILTER,
                           qxd_lm5_hash_nodes_category_filter)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_grp_multiwriter_init, QXD_LM5_HASH_NODES_MULTIWRITER,
                           qxd_lm5_multiwriter_group_select)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_tag_multiwriter_init, QXD_LM5_HASH_NODES_MULTIWRITER,
                           qxd_lm5_multiwriter_tag_select)
QXD_LM5_HASH_NODES_FACTORY(qxd_lm5_hash_nodes_type_multiwriter_init, QXD_LM5_HASH_NODES_MULTIWRITER,
                           qxd_lm5_multiwriter_type_select)
