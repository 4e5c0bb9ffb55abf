// The part-typed list set and its two request operations: the generic check that executes the
// matching entry's action, and the category lookup of category-only sets. Runs on request
// threads under the policy read lock and writes only into the request.
#include "listlookup.h"

#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "category.h"
#include "config.h"
#include "policy_neighbours.h"
#include "qxlog.h"
#include "lookup_lists.h"
#include "traceurl.h"
#include "urllist_action.h"

namespace {

constexpr char listlookup_part_letters[] = "TUPARSD";

// Trace formats per part: with the action's name and the entry, and with the entry alone.
constexpr const char *listlookup_action_formats[URLLIST_LISTS_NUM] = {
    "type|%s|%s", "url|%s|%s", "proto|%s|%s", "agent|%s|%s", "referrer|%s|%s", "src|%s|%s", "data|%s|%s"};
constexpr const char *listlookup_entry_formats[URLLIST_LISTS_NUM] = {"type|%s",     "url|%s", "proto|%s", "agent|%s",
                                                                     "referrer|%s", "src|%s", "data|%s"};

char *listlookup_format(const char *format, const char *one, const char *two)
{
    char *text = nullptr;
    int rc = two != nullptr ? asprintf(&text, format, one, two) : asprintf(&text, format, one);
    if (rc < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void listlookup_trace(policy_request *request, int trace_point, char *text, char *extra, int result, const cat_t *cats)
{
    if (request->traceurl_list == nullptr) {
        free(text);
        free(extra);
        return;
    }
    traceurl_append(request->traceurl_list, trace_point, text, extra, result, cats);
}

// One part's lookup. 0 on a hit (data and, when `matched` is given, the entry's text handed
// back), 1 on a miss. `text` receives what the entry's action works on.
int listlookup_part(URLLIST *list, int part, policy_request *request, URLLIST_ITEM_DATA **data, char **matched,
                    const char **text)
{
    *text = nullptr;
    switch (part) {
    case URLLIST_FOR_TYPE:
        return matched ? urllist_lookup_num_diag(list, request->type, data, matched)
                       : urllist_lookup_num_data(list, request->type, data);
    case URLLIST_FOR_URL:
    case URLLIST_FOR_PROTO: {
        bool url = part == URLLIST_FOR_URL;
        URLLIST_EXPLODED_URL *eu = url ? request->exploded_url : request->exploded_proto_url;
        if (eu != nullptr) {
            int rc = matched ? urllist_lookup_diag(list, eu, data, matched) : urllist_lookup_data(list, eu, data);
            if (rc == 0) {
                *text = url ? request->request_url : request->protocol_url;
                return 0;
            }
        }
        // The URL as it was before its IPv6 host was replaced.
        URLLIST_EXPLODED_URL *v6 = url ? request->exploded_ipv6_url : request->exploded_ipv6_proto_url;
        if (v6 == nullptr)
            return 1;
        int rc = matched ? urllist_lookup_diag_urlonly(list, v6, data, matched)
                         : urllist_lookup_data_urlonly(list, v6, data);
        if (rc == 0)
            *text = v6->url;
        return rc;
    }
    case URLLIST_FOR_AGENT:
    case URLLIST_FOR_DATA: {
        bool agent = part == URLLIST_FOR_AGENT;
        const char *value = agent ? request->user_agent : request->data;
        if (value == nullptr)
            return 1;
        char **nocase = agent ? &request->nocase_user_agent : &request->nocase_data;
        int rc = matched ? urllist_lookup_string_diag(list, value, nocase, data, matched)
                         : urllist_lookup_string_data(list, value, nocase, data);
        if (rc == 0)
            *text = value;
        return rc;
    }
    case URLLIST_FOR_REF:
    case URLLIST_FOR_SRC: {
        URLLIST_EXPLODED_URL *eu = part == URLLIST_FOR_REF ? request->exploded_referrer_url : request->exploded_src_url;
        if (eu == nullptr)
            return 1;
        int rc = matched ? urllist_lookup_diag(list, eu, data, matched) : urllist_lookup_data(list, eu, data);
        if (rc == 0)
            *text = part == URLLIST_FOR_REF ? request->referrer : eu->url;
        return rc;
    }
    default:
        return 1;
    }
}

void listlookup_drop_exploded(URLLIST_EXPLODED_URL **url)
{
    urllist_free_urllist_exploded_url(*url);
    *url = nullptr;
}

// A rewrite of a part other than the URL: the new text replaces the part's text and what was
// derived from the old one, so later parts and later checks see the new text.
void listlookup_replace_part(policy_request *request, int part, char *new_text)
{
    switch (part) {
    case URLLIST_FOR_PROTO:
        listlookup_drop_exploded(&request->exploded_proto_url);
        free(request->protocol_url);
        request->protocol_url = new_text;
        return;
    case URLLIST_FOR_AGENT:
        free(request->nocase_user_agent);
        request->nocase_user_agent = nullptr;
        free(request->user_agent);
        request->user_agent = new_text;
        return;
    case URLLIST_FOR_REF:
        listlookup_drop_exploded(&request->exploded_referrer_url);
        free(request->referrer);
        request->referrer = new_text;
        return;
    case URLLIST_FOR_DATA:
        free(request->nocase_data);
        request->nocase_data = nullptr;
        free(request->data);
        request->data = new_text;
        return;
    default:
        free(new_text);
        return;
    }
}

// The lines of a header edit joined by ";".
char *listlookup_join_headers(char **headers)
{
    std::string joined;
    for (char **line = headers; line != nullptr && *line != nullptr; line++) {
        if (!joined.empty())
            joined += ';';
        joined += *line;
    }
    return strdup(joined.c_str());
}

struct listlookup_check {
    policy_request *request;
    QuorvexPolicy *policy;
    int result_cat;
    int trace_point;
    int depth;
    int respond;
    bool tracing;
};

// Allow or deny ends the check.
int listlookup_final(const listlookup_check &check, char *text, int result)
{
    policy_request *request = check.request;
    category_add_number(request->log_cats, static_cast<uint32_t>(check.result_cat));
    listlookup_trace(request, check.trace_point, text, nullptr, result, request->log_cats);
    if (!check.respond)
        return result;
    return policy_current_calls()->policy_response_formulate(request, check.policy, result, nullptr);
}

// Applies one entry's action (part `part`, `text` its trace text, taken over). -1 to go on,
// else the check's result. `is_default`: a rewrite by the set's default entry has no effect.
int listlookup_apply(const listlookup_check &check, const URLLIST_ITEM_DATA *data, int part, const char *part_text,
                     const char *entry, bool is_default)
{
    policy_request *request = check.request;
    char *new_text = nullptr;
    char **headers = nullptr;
    int action = urllist_action_process_action(data, request->log_cats, part_text, &new_text, &headers);
    if (action == URLLIST_ACTION_RESULT_NOTHING)
        return POLICY_REQUEST_CONTINUE;
    char *text = check.tracing ? listlookup_format(listlookup_action_formats[part],
                                                   urllist_action_name(data), entry != nullptr ? entry : "")
                               : nullptr;
    switch (action) {
    case URLLIST_ACTION_RESULT_ALLOW:
        return listlookup_final(check, text, POLICY_REQUEST_ALLOW);
    case URLLIST_ACTION_RESULT_DENY:
        category_add_number(request->denied_cats, static_cast<uint32_t>(check.result_cat));
        return listlookup_final(check, text, POLICY_REQUEST_DENY);
    case URLLIST_ACTION_RESULT_CATEGORY:
        listlookup_trace(request, check.trace_point, text, nullptr, POLICY_REQUEST_NEWCAT, request->log_cats);
        if (check.tracing) {
            char *keyword = nullptr;
            if (searchkeywords_lookup_diag(request, check.policy, &keyword) == 0)
                listlookup_trace(request, TRACE_SEARCHKEYWORDSLIST, keyword, nullptr, TRACEURL_HIT, request->log_cats);
            else
                listlookup_trace(request, TRACE_SEARCHKEYWORDSLIST, keyword, nullptr, TRACEURL_MISS, nullptr);
        } else {
            searchkeywords_lookup(request, check.policy);
        }
        return POLICY_REQUEST_CONTINUE;
    case URLLIST_ACTION_RESULT_NEWTEXT:
        if (is_default || part == URLLIST_FOR_TYPE || part == URLLIST_FOR_SRC) {
            free(new_text);
            listlookup_trace(request, check.trace_point, text, nullptr, POLICY_REQUEST_NEWURL, request->log_cats);
            return POLICY_REQUEST_CONTINUE;
        }
        if (part == URLLIST_FOR_URL) {
            category_add_number(request->log_cats, static_cast<uint32_t>(check.result_cat));
            category_add_number(request->denied_cats, static_cast<uint32_t>(check.result_cat));
            // The redirect is always written, so a caller without the respond flag still has it.
            int formulated = policy_current_calls()->policy_response_formulate(request, check.policy,
                                                                                POLICY_REQUEST_NEWURL, new_text);
            if (check.tracing)
                listlookup_trace(request, check.trace_point, text, new_text, POLICY_REQUEST_NEWURL, request->log_cats);
            else
                free(new_text);
            return check.respond ? formulated : POLICY_REQUEST_NEWURL;
        }
        listlookup_trace(request, check.trace_point, text, check.tracing ? strdup(new_text) : nullptr,
                         POLICY_REQUEST_NEWURL, request->log_cats);
        listlookup_replace_part(request, part, new_text);
        return POLICY_REQUEST_CONTINUE;
    case URLLIST_ACTION_RESULT_HEADERS:
        policy_add_header(request, headers);
        listlookup_trace(request, check.trace_point, text, check.tracing ? listlookup_join_headers(headers) : nullptr,
                         POLICY_REQUEST_NEWHDR, request->log_cats);
        free(headers);
        return POLICY_REQUEST_CONTINUE;
    case URLLIST_ACTION_RESULT_LIST: {
        URLLIST_ITEM_DATA *entry_data = const_cast<URLLIST_ITEM_DATA *>(data);
        char *id = nullptr;
        if (check.tracing && asprintf(&id, "%u", static_cast<unsigned>(auxlists_get_listid(entry_data))) < 0)
            id = nullptr;
        listlookup_trace(request, check.trace_point, text, id, POLICY_REQUEST_NEWLIST, request->log_cats);
        return auxlists_checkurl(request, check.policy, entry_data, check.result_cat, check.depth, check.respond);
    }
    default:
        free(text);
        free(new_text);
        return POLICY_REQUEST_CONTINUE;
    }
}

}  // namespace

int listlookup_part_index(const char *part)
{
    if (part == nullptr || part[0] == '\0')
        return URLLIST_FOR_URL;
    const char *found = strchr(listlookup_part_letters, part[0]);
    return found != nullptr ? static_cast<int>(found - listlookup_part_letters) : URLLIST_FOR_URL;
}

void listlookup_set_get(void *const *slots, URLLIST **lists)
{
    for (int i = 0; i < URLLIST_LISTS_NUM; i++)
        lists[i] = slots != nullptr ? static_cast<URLLIST *>(slots[i]) : nullptr;
}

int listlookup_set_new(URLLIST **lists)
{
    for (int i = 0; i < URLLIST_LISTS_NUM; i++) {
        lists[i] = urllist_with_charset_initialize(URLLIST_FLAG_NO_DEF_ACTION, "UTF-8");
        if (lists[i] == nullptr) {
            listlookup_set_free(lists);
            return -1;
        }
    }
    return 0;
}

void listlookup_set_free(URLLIST **lists)
{
    for (int i = 0; i < URLLIST_LISTS_NUM; i++) {
        if (lists[i] != nullptr)
            urllist_terminate(lists[i]);
        lists[i] = nullptr;
    }
}

void listlookup_slots_free(void **slots)
{
    if (slots == nullptr)
        return;
    for (int i = 0; i < URLLIST_LISTS_NUM; i++) {
        if (slots[i] != nullptr)
            urllist_terminate(static_cast<URLLIST *>(slots[i]));
        slots[i] = nullptr;
    }
}

void listlookup_set_finish(URLLIST **lists, void **slots, StatsListTypes *block, int *loaded, int *total)
{
    for (int i = 0; i < URLLIST_LISTS_NUM; i++) {
        if (lists[i] != nullptr && lists[i]->loaded_count <= 0) {
            urllist_terminate(lists[i]);
            lists[i] = nullptr;
        }
        if (lists[i] != nullptr) {
            if (block != nullptr)
                stats_add_urllist_stats(block, lists[i]);
            *loaded += lists[i]->loaded_count;
            *total += lists[i]->total_count;
        }
        slots[i] = lists[i];
    }
}

void listlookup_set_ttl(policy_request *request, int64_t ttl)
{
    if (request->bvn_url != nullptr)
        request->bvn_url->ttl = ttl;
}

namespace {

// Most list sets of a policy have no list at all: such a set needs neither the request's parts
// nor a walk over its slots, and a walk would skip every slot (tracing included).
bool listlookup_lists_empty(URLLIST *const *lists)
{
    return listlookup_set_empty(reinterpret_cast<const void *const *>(lists));
}

}  // namespace

int listlookup_checkurl_set(URLLIST **lists, policy_request *request, QuorvexPolicy *policy, int result_cat,
                            int trace_point, int depth, int respond)
{
    if (lists == nullptr || request == nullptr || listlookup_lists_empty(lists))
        return POLICY_REQUEST_CONTINUE;
    policy_prepare_request_parts(request, lists);
    listlookup_check check{request, policy, result_cat, trace_point, depth, respond, request->traceurl_list != nullptr};
    bool matched = false;
    URLLIST_ITEM_DATA *default_data = nullptr;
    for (int part = 0; part < URLLIST_LISTS_NUM; part++) {
        URLLIST *list = lists[part];
        if (list == nullptr)
            continue;
        if (default_data == nullptr)
            default_data = urllist_get_default_data(list);
        URLLIST_ITEM_DATA *data = nullptr;
        char *entry = nullptr;
        const char *text = nullptr;
        if (listlookup_part(list, part, request, &data, check.tracing ? &entry : nullptr, &text) != 0) {
            free(entry);
            if (check.tracing)
                listlookup_trace(request, trace_point, listlookup_format(listlookup_action_formats[part], "", ""),
                                 nullptr, TRACEURL_MISS, nullptr);
            continue;
        }
        matched = true;
        int rc = listlookup_apply(check, data, part, text, entry, false);
        free(entry);
        if (rc != POLICY_REQUEST_CONTINUE)
            return rc;
    }
    if (matched || default_data == nullptr)
        return POLICY_REQUEST_CONTINUE;
    return listlookup_apply(check, default_data, URLLIST_FOR_URL, request->request_url, "*", true);
}

int listlookup_category_set(URLLIST **lists, policy_request *request, int64_t ttl, int trace_point)
{
    if (lists == nullptr || request == nullptr || listlookup_lists_empty(lists))
        return 1;
    policy_prepare_request_parts(request, lists);
    bool tracing = trace_point > 0 && request->traceurl_list != nullptr;
    bool matched = false;
    bool categorized = false;
    URLLIST_ITEM_DATA *default_data = nullptr;
    for (int part = 0; part < URLLIST_LISTS_NUM; part++) {
        URLLIST *list = lists[part];
        if (list == nullptr)
            continue;
        if (default_data == nullptr)
            default_data = urllist_get_default_data(list);
        URLLIST_ITEM_DATA *data = nullptr;
        char *entry = nullptr;
        const char *text = nullptr;
        bool hit = listlookup_part(list, part, request, &data, tracing ? &entry : nullptr, &text) == 0 &&
                   urllist_action_get_category(data, request->log_cats) != 0;
        if (hit) {
            listlookup_set_ttl(request, ttl);
            matched = true;
            if (part == URLLIST_FOR_URL)
                categorized = true;
        }
        if (tracing) {
            listlookup_trace(request, trace_point,
                             listlookup_format(listlookup_entry_formats[part], hit && entry ? entry : "", nullptr),
                             nullptr, hit ? TRACEURL_HIT : TRACEURL_MISS, hit ? request->log_cats : nullptr);
        }
        free(entry);
    }
    if (!matched && default_data != nullptr && urllist_action_get_category(default_data, request->log_cats) != 0) {
        listlookup_set_ttl(request, ttl);
        if (lists[URLLIST_FOR_URL] != nullptr && default_data == urllist_get_default_data(lists[URLLIST_FOR_URL]))
            categorized = true;
        if (tracing)
            listlookup_trace(request, trace_point, strdup("url|*"), nullptr, TRACEURL_HIT, request->log_cats);
    }
    return categorized ? 0 : 1;
}

int listlookup_category_slots_set(void *const *slots, policy_request *request, int64_t ttl, int trace_point)
{
    if (slots == nullptr)
        return 1;
    URLLIST *lists[URLLIST_LISTS_NUM];
    listlookup_set_get(slots, lists);
    return listlookup_category_set(lists, request, ttl, trace_point);
}

int listlookup_filter_match(const char *filename, const char *listname, const char *error_text)
{
    if (filename == nullptr || listname == nullptr)
        return 0;
    std::string expression = std::string("^") + listname + "_[0-9]+_.*\\.dat$";
    regex_t re;
    if (regcomp(&re, expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        qxlog_send(QXLOG_ERROR, "%s\n", error_text);
        return 0;
    }
    int match = regexec(&re, filename, 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

listlookup_entry_row listlookup_read_entry_row(int count, char **fields)
{
    auto field = [&](int i) -> const char * { return i < count ? fields[i] : nullptr; };
    return {field(0), field(1), field(2), field(3), field(4), field(5), field(6)};
}

time_t listlookup_entry_row::ttl() const
{
    return expiry != nullptr ? static_cast<time_t>(strtoll(expiry, nullptr, 10)) : -1;
}

int listlookup_filename_setting(configuration *config, const char *key, const char *fallback, const char *what,
                                int log, char **filename)
{
    free(*filename);
    *filename = nullptr;
    if (config_parse_string(config, key, filename) == 0 && *filename != nullptr)
        return 0;
    *filename = strdup(fallback);
    if (*filename == nullptr) {
        qxlog_send(log, "Failed to create %s filename\n", what);
        return 1;
    }
    return 0;
}

char *listlookup_filename_dump(const char *key, const char *value)
{
    char *out = nullptr;
    if (asprintf(&out, "%s %s\n", key, value) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}
