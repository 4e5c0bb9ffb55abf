// Module "denypage": the deny page contents and the ordered deny-page rules of every policy
// object, rule selection for a denied request, and the answers written for decided requests
// (deny page URL or content, HTTPS text or CONNECT line, portal redirect, allow echo).
// Owns the contents, rule sets and rules of each policy object and the captured host name.
#pragma once

#include <stdint.h>

#include <map>

#include "category.h"
#include "policy.h"

struct configuration;
struct QuorvexPolicy;
struct protocols_denypacket;

#define DENYPAGE_CONTENTS_API "denypages"
#define DENYPAGE_RULES_API "dprules"

// One deny page, kept in the policy's content tree under its dpid.
typedef struct denypage_content {
    int dpid;
    char *name;                        // owned
    char *type;                        // owned: name of the http deny packet template
    protocols_denypacket *denypacket;  // belongs to the policy's protocol definitions
    char *url;                         // owned: the page's own URL, or none
    // The length of url as loaded, for as long as url is the text it was measured of.
    const char *url_measured;
    size_t url_length;
    int enabled;
    int monitor_only;
    int cgi_arguments;
} denypage_content;

// policy->denypage_content_tree: contents by dpid, owning them.
struct denypage_content_tree {
    std::map<int, denypage_content *> contents;
};

typedef enum dprule_type {
    DENYPAGE_RULE_TYPE_GLOBAL = 1,
    DENYPAGE_RULE_TYPE_GROUP = 2,
    DENYPAGE_RULE_TYPE_POLICY = 3,
    DENYPAGE_RULE_TYPE_DEFAULT = 4,
} dprule_type;

typedef struct dprule_type_map {
    const char *name;
    dprule_type type;
    int dpid_required;
    int cats_required;
} dprule_type_map;

extern const dprule_type_map dprule_type_names[4];

typedef struct denypage_rule {
    int id;
    char *name;                   // owned
    int prio;
    int dpid;                     // -1 without content
    denypage_content *dpcontent;  // the content, or none
    dprule_type type;
    cat_t *cat;                   // owned; empty for types that take none
    struct denypage_rule *next;   // next rule of the same set
} denypage_rule;

// policy->denypage_rules: the first set in the order of evaluation.
typedef struct denypage_ruleset {
    dprule_type type;
    cat_t *cat;              // owned: union of the categories of its rules
    denypage_rule *rules;    // owned
    struct denypage_ruleset *next;
} denypage_ruleset;

typedef struct denypage_load_callback_data {
    int loaded;
    int total;
    QuorvexPolicy *policy;
} denypage_load_callback_data;

// ---- Module operations ----
int32_t denypage_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *denypage_config_dump(configuration *config, QuorvexPolicy *policy);
void denypage_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Captures HOSTNAME for the deny page URLs; 1 (logged) when it is not set.
int denypage_hostname_capture(void);
// The captured host name, or none.
const char *denypage_hostname(void);
// The captured host name as deny page URLs carry it (and its length), or none.
const char *denypage_hostname_encoded(size_t *length);
// A heap copy of a name encoded as deny page URLs carry names, and its length; none when memory
// runs out.
char *denypage_encode_name(const char *name, size_t *length);
// The same for a text encoded as deny page URLs carry group and user names.
char *denypage_encode_value(const char *text, size_t *length);

// ---- Contents and rules ----
denypage_content *denypage_content_new(QuorvexPolicy *policy, int dpid, const char *name, const char *type,
                                       const char *url, int enabled, int monitor_only, int cgi_arguments);
// 0, or -1 when the dpid is already present (or memory runs out); the tree takes the content on 0.
int denypage_content_add(QuorvexPolicy *policy, denypage_content *content);
denypage_content *denypage_content_find(QuorvexPolicy *policy, int dpid);
void denypage_content_free(denypage_content *content);
// Frees the content tree with every content.
void denypage_content_tree_free(QuorvexPolicy *policy);

denypage_rule *denypage_rule_new(QuorvexPolicy *policy, int id, const char *name, int prio, const char *dpid,
                                 const char *type, const char *cats);
void denypage_rule_free(denypage_rule *rule);
// 0 (the rule belongs to the policy's rule sets), or -1 when a new set cannot be made.
int denypage_rule_add(QuorvexPolicy *policy, denypage_rule *rule);
// 0 when the rule sets may be used, 1 otherwise.
int denypage_rules_validate(QuorvexPolicy *policy);
void denypage_rules_free(QuorvexPolicy *policy);
// The content for a denied request and the id of the rule that chose it; none (logged) when the
// walk ends without a choice.
denypage_content *denypage_rule_process(policy_request *request, QuorvexPolicy *policy, const cat_t *denied_cats,
                                        int *ruleid);

// 0 when both tables were loaded and the rules are valid.
int denypage_load(QuorvexPolicy *policy);
int denypage_content_load_callback(void *data, char **fields);
int denypage_rule_load_callback(void *data, char **fields);

// ---- Answers ----
// The final decision (1 allow, 2 deny) with its answer written into the request's buffer as
// its response bits allow; the decision unchanged without a policy.
int denypage_response_formulate(policy_request *request, QuorvexPolicy *policy, int decision,
                                const char *denypage_url);
// 2 with the portal redirect written; -1 with nothing written without a policy or portal.
int denypage_auth_redirect(policy_request *request, QuorvexPolicy *policy, int decision, int error);
void denypage_https_process(policy_request *request, QuorvexPolicy *policy);
void denypage_allow_process(policy_request *request);
