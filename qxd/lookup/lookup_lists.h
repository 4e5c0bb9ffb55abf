// The list lookups of the policy lists that the categorisation walk runs, and their diagnostic
// twins. Each lookup takes (request, policy) and returns 0 when it categorised the request (its
// categories added to log_cats, and the key's ttl marker set where the list has one), else 1.
// A twin decides as its plain form; where it has an `entry` out-parameter it stores there a
// malloc'd copy of the entry that matched (the caller frees it; untouched without a match).
// A list that is not loaded never matches.
#pragma once

#include "policy.h"
#include "qxpolicy.h"

// File-extension list: 0 without an exploded URL; 1 when the URL has no extension or the
// extension is not listed; a listed extension adds its categories, sets ttl -300 and gives 0.
int bvnextlist_lookup(policy_request *request, QuorvexPolicy *policy);
int bvnextlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);

// Top-level-domain list: 0 without an exploded URL; a private host, or a domain not in a loaded
// list, adds 243, sets ttl -400 and gives 0; otherwise 1.
int bvntldlist_lookup(policy_request *request, QuorvexPolicy *policy);
int bvntldlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);

// Suggest list (ttl -100); the twin appends its own trace items.
int suggestlist_lookup(policy_request *request, QuorvexPolicy *policy);
int suggestlist_lookup_diag(policy_request *request, QuorvexPolicy *policy);

// GeoIP list (ttl 0).
int geoiplist_lookup(policy_request *request, QuorvexPolicy *policy);
int geoiplist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);
int geoiplist_not_empty(QuorvexPolicy *policy);

// Name-service protocol list (ttl 0).
int protocolbvnlist_lookup(policy_request *request, QuorvexPolicy *policy);
int protocolbvnlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);
int protocolbvnlist_not_empty(QuorvexPolicy *policy);

// Protocol list (ttl 0).
int protocollist_lookup(policy_request *request, QuorvexPolicy *policy);
int protocollist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);

// Category URL and override lists (ttl -100); the twin appends its own trace items.
int categoryurllist_lookup(policy_request *request, QuorvexPolicy *policy);
int categoryurllist_lookup_diag(policy_request *request, QuorvexPolicy *policy);

// Preemptive list (ttl -250).
int preemptivelist_lookup(policy_request *request, QuorvexPolicy *policy);
int preemptivelist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);
int preeemptivelist_not_empty(QuorvexPolicy *policy);

// Master list (ttl -200).
int masterlist_lookup(policy_request *request, QuorvexPolicy *policy);
int masterlist_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);
int masterlist_not_empty(QuorvexPolicy *policy);

// Search keywords: once per request, when log_cats holds 254 or 28, adds the categories of the
// keyword found in the URL; the ttl is not changed. The twin's entry writes blanks as "+".
int searchkeywords_lookup(policy_request *request, QuorvexPolicy *policy);
int searchkeywords_lookup_diag(policy_request *request, QuorvexPolicy *policy, char **entry);
