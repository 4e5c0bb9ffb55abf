// Module "searchkeywords": the keyword table of each policy object and its lookup.
#include "searchkeywords.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "config.h"
#include "keywordlist.h"
#include "libwebdb.h"
#include "lookup_lists.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "stats_qxd.h"
#include "webdb.h"

namespace {

// Read at start-up only, each the whole text after its key.
struct searchkeywords_settings {
    char *search_keyword_prefix = nullptr;
    char *search_keyword_postfix = nullptr;
};

searchkeywords_settings searchkeywords_config;

constexpr uint32_t searchkeywords_new_url = 254;
constexpr uint32_t searchkeywords_search_category = 28;

void searchkeywords_free_data(void *data)
{
    category_free(static_cast<cat_t *>(data));
}

void searchkeywords_terminate(QuorvexPolicy *policy)
{
    keywordlist_terminate(static_cast<KEYWORDLIST_TABLE *>(policy->searchkeywords));
    policy->searchkeywords = nullptr;
}

// Decimal numbers separated by ","; empty items are skipped and the first other character
// ends the list.
void searchkeywords_parse_categories(const char *text, cat_t *cats)
{
    const char *p = text;
    while (*p != '\0') {
        if (*p == ',') {
            p++;
            continue;
        }
        if (!isdigit(static_cast<unsigned char>(*p)))
            break;
        unsigned long number = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            number = number * 10 + static_cast<unsigned long>(*p - '0');
            if (number > UINT32_MAX)
                number = UINT32_MAX;
            p++;
        }
        category_add_number(cats, static_cast<uint32_t>(number));
    }
}

int searchkeywords_check(void *arg, void *data)
{
    return cat_check(static_cast<const cat_t *>(arg), static_cast<const cat_t *>(data));
}

// The URL lowered with escapes decoded and blanks as "+", made once per exploded URL.
const char *searchkeywords_nocase_url(URLLIST_EXPLODED_URL *url)
{
    if (!url->nocase_url_done) {
        url->nocase_url_done = 1;
        if (url->url != nullptr) {
            url->nocaseURL = strdup(url->url);
            if (url->nocaseURL != nullptr)
                string_lowercase_url(url->nocaseURL);
        }
    }
    return url->nocaseURL;
}

int searchkeywords_load(QuorvexPolicy *policy)
{
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "Search Keywords: loading failed, invalid policy given.\n");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "Search Keywords Loading\n");
    searchkeywords_terminate(policy);
    policy->searchkeywords = keywordlist_initialize(searchkeywords_config.search_keyword_prefix,
                                                    searchkeywords_config.search_keyword_postfix,
                                                    searchkeywords_free_data);
    if (policy->searchkeywords == nullptr) {
        qxlog_send(QXLOG_ERROR, "Search Keywords: list initialization failed, unable to allocate memory.\n");
        return 1;
    }
    searchkeywords_load_callback_data data{0, 0, policy};
    libwebdb_object *obj = webdb_open_api_counted("searchkeywords", searchkeywords_load_callback, &data);
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Search Keywords: loading search keywords list failed, could not init webdb\n");
        searchkeywords_terminate(policy);
        return 1;
    }
    if (webdb_download(obj) != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Search Keywords: loading search keywords list failed: %s\n",
                   error != nullptr ? error : "");
        libwebdb_free(obj);
        searchkeywords_terminate(policy);
        return 1;
    }
    libwebdb_free(obj);
    qxlog_send(QXLOG_MESSAGE, "Search Keywords: Loaded %d of %d keywords\n", data.loaded, data.seen);
    g_stats_qxd.temp_load_vars.qxdGlobalKeywordCountValid = data.loaded;
    g_stats_qxd.temp_load_vars.qxdGlobalKeywordCountInValid = data.seen - data.loaded;
    return 0;
}

}  // namespace

int32_t searchkeywords_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        for (auto [key, value] : {std::pair{"search_keyword_prefix", &searchkeywords_config.search_keyword_prefix},
                                  std::pair{"search_keyword_postfix", &searchkeywords_config.search_keyword_postfix}}) {
            free(*value);
            *value = nullptr;
            if (config_parse_line(config, key, value) != 0) {
                free(*value);
                *value = nullptr;
            }
        }
    }
    if (policy == nullptr)
        return 0;
    return searchkeywords_load(policy);
}

char *searchkeywords_config_dump(configuration *, QuorvexPolicy *)
{
    const char *prefix = searchkeywords_config.search_keyword_prefix;
    const char *postfix = searchkeywords_config.search_keyword_postfix;
    char *out = nullptr;
    if (asprintf(&out, "%s%s%s%s%s%s", prefix ? "search_keyword_prefix " : "", prefix ? prefix : "", prefix ? "\n" : "",
                 postfix ? "search_keyword_postfix " : "", postfix ? postfix : "", postfix ? "\n" : "") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void searchkeywords_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy != nullptr)
        searchkeywords_terminate(policy);
    if (onshutdown) {
        free(searchkeywords_config.search_keyword_prefix);
        free(searchkeywords_config.search_keyword_postfix);
        searchkeywords_config = searchkeywords_settings{};
    }
}

int cat_check(const cat_t *policy_cats, const cat_t *keyword_cats)
{
    if (policy_cats == nullptr || keyword_cats == nullptr)
        return 1;
    return category_match(policy_cats, keyword_cats) == CATEGORY_MATCH ? 1 : 0;
}

int searchkeywords_load_callback(void *arg, int count, char **fields, const int *)
{
    auto *data = static_cast<searchkeywords_load_callback_data *>(arg);
    if (data == nullptr || data->policy == nullptr || data->policy->searchkeywords == nullptr || fields == nullptr)
        return 1;
    auto field = [count, fields](int i) -> const char * { return i < count ? fields[i] : nullptr; };
    cat_t *cats = category_new();
    if (cats == nullptr) {
        qxlog_send(QXLOG_ERROR, "Search Keywords: keyword load failed, could not allocate memory\n");
        searchkeywords_terminate(data->policy);
        return 1;
    }
    data->seen++;
    const char *keyword = field(0);
    const char *categories = field(1);
    const char *restriction = field(2);
    if (keyword == nullptr || keyword[0] == '\0' || categories == nullptr || categories[0] == '\0' ||
        restriction == nullptr || restriction[0] == '\0') {
        qxlog_send(QXLOG_ERROR, "Search Keywords: corrupt search keyword skipped. keyword='%s' category='%s'\n",
                   keyword != nullptr ? keyword : "(null)", categories != nullptr ? categories : "(null)");
        category_free(cats);
        return 0;
    }
    searchkeywords_parse_categories(categories, cats);
    int restricted = strncmp(restriction, "NO", 2) == 0 ? 0 : 1;
    auto *table = static_cast<KEYWORDLIST_TABLE *>(data->policy->searchkeywords);
    int rc = keywordlist_add_keyword(table, keyword, cats, restricted, 0);
    if (rc == KEYWORDLIST_SUCCESS) {
        data->loaded++;
        return 0;
    }
    category_free(cats);
    if (rc == KEYWORDLIST_MEMORY_ERROR) {
        qxlog_send(QXLOG_ERROR, "Search Keywords: keyword load failed, could not allocate memory\n");
        searchkeywords_terminate(data->policy);
        return 1;
    }
    if (rc == KEYWORDLIST_DUPLICATE_ENTRY)
        qxlog_send(QXLOG_ERROR, "Search Keywords: keyword adding failed, duplicate keyword '%s'\n", keyword);
    else
        qxlog_send(QXLOG_ERROR, "Search Keywords: keyword adding failed, keyword list internal eror\n");
    return 0;
}

int searchkeywords_lookup(policy_request *request, QuorvexPolicy *policy)
{
    return searchkeywords_lookup_diag(request, policy, nullptr);
}

int searchkeywords_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry)
{
    if (request == nullptr || policy == nullptr || policy->searchkeywords == nullptr || request->search_keywords_done)
        return 1;
    if (!category_has_number(request->log_cats, searchkeywords_new_url) &&
        !category_has_number(request->log_cats, searchkeywords_search_category))
        return 1;
    if (request->exploded_url == nullptr)
        return 1;
    const char *text = searchkeywords_nocase_url(request->exploded_url);
    if (text == nullptr)
        return 1;
    request->search_keywords_done = 1;
    KEYWORDLIST_RESULT *hit = keywordlist_lookup(static_cast<const KEYWORDLIST_TABLE *>(policy->searchkeywords), text,
                                                 searchkeywords_check, request->policy_cats);
    if (hit == nullptr)
        return 1;
    if (entry != nullptr) {
        *entry = strdup(hit->item);
        for (char *p = *entry; p != nullptr && *p != '\0'; p++) {
            if (*p == ' ')
                *p = '+';
        }
    }
    category_combine(request->log_cats, static_cast<const cat_t *>(hit->data));
    return 0;
}
