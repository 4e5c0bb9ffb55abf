// Module "searchkeywords": keywords from the administration server that give categories to a
// URL by the words it contains, for URLs no list categorised (254) or in category 28. One
// keyword table per policy object; the boundary texts are process-wide start-up settings.
#pragma once

#include <stdint.h>

#include "category.h"

struct configuration;
struct QuorvexPolicy;

int32_t searchkeywords_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *searchkeywords_config_dump(configuration *config, QuorvexPolicy *policy);
void searchkeywords_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// 1 when either set is missing or they share a category, else 0: a keyword counts only for a
// request whose policy has one of its categories.
int cat_check(const cat_t *policy_cats, const cat_t *keyword_cats);

// Load counters of one download.
typedef struct searchkeywords_load_callback_data {
    int loaded;
    int seen;
    QuorvexPolicy *policy;
} searchkeywords_load_callback_data;

// Download row callback: keyword, categories, restriction ("NO...": matches anywhere).
int searchkeywords_load_callback(void *data, int count, char **fields, const int *lengths);
