// Module "denypage": downloads the deny page contents ("denypages") and the deny-page rules
// ("dprules") into every policy object, checks the rule sets and picks a content for a denied
// request. Owns each policy object's contents, rule sets and rules, and the host name
// captured at start-up for the deny page URLs.
#include "denypage.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "patterns.h"
#include "protocols.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "webdb.h"

// Turns two downloaded tables into linked per-policy structures and walks them to answer which
// page a denied request gets. Contents must be loaded before rules, because each rule that needs a
// page resolves its dpid to a pointer into the content tree. Rules are pushed to the front of a
// list of sets, so evaluation runs in reverse of the order in which rows arrive, and validation
// then requires a default set at the very end. The captured host name is process-wide rather than
// per policy, and is replaced only on a start-up load.
#define DENYPAGE_UNKNOWN_CONTENT_NAME "unknown named deny page content"
#define DENYPAGE_UNKNOWN_RULE_NAME "unknown named deny page rule"
#define DENYPAGE_HTTP_PROTOCOL "http"
#define DENYPAGE_TCP 6

// Columns are the name in the rule table, the type, whether a dpid is required and whether
// categories are required. Group and policy rows require neither, because their page comes from
// the request's group or group policy; a default row needs a page but matches without categories.
const dprule_type_map dprule_type_names[4] = {
    {"global", DENYPAGE_RULE_TYPE_GLOBAL, 1, 1},
    {"group", DENYPAGE_RULE_TYPE_GROUP, 0, 0},
    {"policy", DENYPAGE_RULE_TYPE_POLICY, 0, 0},
    {"default", DENYPAGE_RULE_TYPE_DEFAULT, 1, 0},
};

namespace {

// Set on the start-up load before any request is served, freed at shutdown.
char *denypage_captured_hostname = nullptr;
// Its form in deny page URLs, made once with it: every deny page URL carries it.
char *denypage_captured_hostname_encoded = nullptr;
size_t denypage_captured_hostname_encoded_length = 0;

// Clearing the pointers and the length together keeps them consistent and lets this run again
// without freeing twice.
void denypage_hostname_release(void)
{
    free(denypage_captured_hostname);
    denypage_captured_hostname = nullptr;
    free(denypage_captured_hostname_encoded);
    denypage_captured_hostname_encoded = nullptr;
    denypage_captured_hostname_encoded_length = 0;
}

denypage_content_tree *denypage_tree(QuorvexPolicy *policy)
{
    return policy ? static_cast<denypage_content_tree *>(policy->denypage_content_tree) : nullptr;
}

bool denypage_given(const char *text)
{
    return text && text[0];
}

// A URL that can stand as it is in a "Location:" header and a one-line reply: no control byte,
// blank or DEL.
bool denypage_url_printable(const char *url)
{
    // Bytes are read as unsigned so that those from 0x80 up pass the test; as a signed char, 0xC3
    // would be -61 and count as below 0x21.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++) {
        if (*p < 0x21 || *p == 0x7f)
            return false;
    }
    return true;
}

// The page's own URL as kept, or none: an http(s) URL of at least 9 characters; a bare host
// gets a root path.
char *denypage_content_url(int dpid, const char *url, bool *failed)
{
    *failed = false;
    if (!url || strlen(url) < 9 || (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0))
        return nullptr;
    // An unprintable URL is not a failure: the flag stays false, so the page is still created,
    // only without its own URL.
    if (!denypage_url_printable(url)) {
        qxlog_send(QXLOG_ERROR, "denypage_content_new: ignoring url for dpid %d\n", dpid);
        return nullptr;
    }
    bool has_path = strchr(url + 8, '/') != nullptr;
    size_t len = strlen(url);
    char *copy = static_cast<char *>(malloc(len + (has_path ? 1 : 2)));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, url, len);
    if (!has_path)
        copy[len++] = '/';
    copy[len] = 0;
    return copy;
}

// The comparison is exact and case-sensitive; a name outside the table gives none, which makes
// denypage_rule_new refuse the rule.
const dprule_type_map *denypage_rule_type_lookup(const char *name)
{
    for (const dprule_type_map &row : dprule_type_names) {
        if (strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

// Decimal numbers separated by ","; empty items skipped; ends at the first other character.
int denypage_parse_cats(cat_t *set, const char *text)
{
    // For example "12,,7x,9" adds 12 and 7, stops at the "x" and still returns 0, so the 9 is not
    // added. Only a failing category_add_number gives -1, which the caller treats as running out
    // of memory.
    const char *p = text;
    while (*p) {
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p < '0' || *p > '9')
            break;
        unsigned long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<unsigned long>(*p - '0');
            // Clamping after each digit keeps the value within 32 bits, so with a 64-bit unsigned
            // long the next multiplication cannot wrap. 4294967296 is stored as 4294967295 rather
            // than as 0.
            if (n > UINT32_MAX)
                n = UINT32_MAX;
            p++;
        }
        if (category_add_number(set, static_cast<uint32_t>(n)) < 0)
            return -1;
    }
    return 0;
}

// 1 when one number is in both ascending sets: each number of the smaller set is searched for
// in the larger one.
bool denypage_cats_meet(const cat_t *rule, const cat_t *denied)
{
    // Absent or empty sets never meet, so a request without denied categories passes over every
    // global rule.
    if (!rule || !denied || rule->num == 0 || denied->num == 0)
        return false;
    const cat_t *small = rule->num <= denied->num ? rule : denied;
    const cat_t *large = small == rule ? denied : rule;
    for (uint32_t i = 0; i < small->num; i++) {
        if (category_search(large, small->catnums[i]) != 0)
            return true;
    }
    return false;
}

// Needed for pages reached through a group or group policy. Pages reached through a rule were
// already checked for being enabled when the rule was loaded.
bool denypage_content_usable(const denypage_content *content)
{
    return content && content->enabled;
}

// Runs one download; 0, or -1 with the failure logged under the table's display name.
int denypage_download(const char *api, libwebdb_load_callback callback, denypage_load_callback_data *data,
                      const char *what)
{
    libwebdb_object *obj = webdb_open_api(api, callback, data);
    if (!obj) {
        qxlog_send(QXLOG_ERROR, "Loading %s failed, could not init webdb\n", what);
        return -1;
    }
    if (webdb_download(obj) != 0) {
        // The error text is fetched and logged before the object is freed, since it may belong to
        // that object.
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading %s failed: %s\n", what, error ? error : "");
        libwebdb_free(obj);
        return -1;
    }
    libwebdb_free(obj);
    return 0;
}

}  // namespace

// ---- Module operations ----

int32_t denypage_config_initialize(int32_t onstartup, configuration *, QuorvexPolicy *policy, void *)
{
    // Captured only at start-up, so later policy loads leave the name and the pointers handed out
    // for it unchanged. A missing host name fails the start-up before the policy is looked at.
    if (onstartup && denypage_hostname_capture() != 0)
        return 1;
    if (!policy)
        return 1;
    if (denypage_load(policy) != 0)
        return 1;
    // Validation runs after both tables are in, because the position of the default set is known
    // only once the last rule has been added.
    return denypage_rules_validate(policy) != 0 ? 1 : 0;
}

char *denypage_config_dump(configuration *, QuorvexPolicy *)
{
    // A heap copy even though the text is constant, so the result can be released with free like
    // any other allocated text; none when memory runs out.
    char *out = strdup("# no file configuration\n");
    if (!out)
        qxlog_memory_error();
    return out;
}

void denypage_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    // The host name is shared by all policy objects, so it goes only at shutdown, while contents
    // and rules go with each policy that is terminated.
    if (onshutdown)
        denypage_hostname_release();
    if (policy) {
        // Contents may go before the rules that point to them, because denypage_rule_free does not
        // follow the dpcontent pointer.
        denypage_content_tree_free(policy);
        denypage_rules_free(policy);
    }
}

int denypage_hostname_capture(void)
{
    // Releasing first avoids a leak when captured again, but it also invalidates pointers returned
    // earlier, and a failed capture leaves no name at all.
    denypage_hostname_release();
    const char *host = getenv("HOSTNAME");
    if (!host) {
        qxlog_send(QXLOG_ERROR, "policy: could not get HOSTNAME");
        return 1;
    }
    denypage_captured_hostname = strdup(host);
    // Encoding is tried only if the plain copy succeeded. A failure of either one releases both,
    // so callers see both forms or neither.
    denypage_captured_hostname_encoded =
        denypage_captured_hostname ? denypage_encode_name(host, &denypage_captured_hostname_encoded_length) : nullptr;
    if (!denypage_captured_hostname_encoded) {
        denypage_hostname_release();
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

const char *denypage_hostname(void)
{
    return denypage_captured_hostname;
}

const char *denypage_hostname_encoded(size_t *length)
{
    *length = denypage_captured_hostname_encoded_length;
    return denypage_captured_hostname_encoded;
}

// ---- Contents ----

denypage_content *denypage_content_new(QuorvexPolicy *policy, int dpid, const char *name, const char *type,
                                       const char *url, int enabled, int monitor_only, int cgi_arguments)
{
    // A missing name is replaced because it serves only as a label here, while a missing type is
    // refused because it selects the deny packet template.
    if (!name) {
        qxlog_send(QXLOG_ERROR, "denypage_content_new: no name specified for dpid %d\n", dpid);
        name = DENYPAGE_UNKNOWN_CONTENT_NAME;
    }
    if (!type) {
        qxlog_send(QXLOG_ERROR, "denypage_content_new: no type specified for dpid %d\n", dpid);
        return nullptr;
    }
    qxdpatterns *patterns = policy ? static_cast<qxdpatterns *>(policy->patterns) : nullptr;
    // The template is borrowed from these protocol definitions, so they must be loaded before the
    // contents and outlive them.
    if (!patterns || !patterns->table) {
        qxlog_send(QXLOG_ERROR, "denypage_content_new: could not lock patterns for dpid %d\n", dpid);
        return nullptr;
    }
    protocols_item *http = protocols_lookup_protocolname(patterns->table, DENYPAGE_TCP, DENYPAGE_HTTP_PROTOCOL);
    if (!http) {
        qxlog_send(QXLOG_ERROR, "denypage_content_new: could not lookup protocol http\n");
        return nullptr;
    }
    protocols_denypacket *dp = protocols_denypackets_getbyname(http->denypackets, type);
    if (!dp) {
        qxlog_send(QXLOG_ERROR,
                   "denypage_content_new: could not find protocols denypacket type %s for dpid %d name %s, using default\n",
                   type, dpid, name);
        // An unknown type falls back to the protocol's default template, but content->type keeps
        // the requested name. The page is refused only when there is no default either.
        dp = protocols_denypackets_getdefault(http->denypackets);
        if (!dp) {
            qxlog_send(QXLOG_ERROR,
                       "denypage_content_new: could not find protocols denypacket default for dpid %d name %s, using default\n",
                       dpid, name);
            return nullptr;
        }
    }
    // Zero-filled memory means that a content abandoned halfway has null pointers for the texts
    // not yet made, so denypage_content_free can take it in any state.
    auto *content = static_cast<denypage_content *>(calloc(1, sizeof(denypage_content)));
    bool url_failed = false;
    if (content) {
        content->dpid = dpid;
        content->name = strdup(name);
        content->type = strdup(type);
        content->denypacket = dp;
        content->url = denypage_content_url(dpid, url, &url_failed);
        if (content->url) {
            // The same pointer is kept twice as a mark that the length is valid. The answer code
            // uses url_length only while url equals url_measured, and otherwise measures the text
            // again, so a changed url needs no other upkeep.
            content->url_measured = content->url;
            content->url_length = strlen(content->url);
        }
        content->enabled = enabled;
        content->monitor_only = monitor_only;
        content->cgi_arguments = cgi_arguments;
    }
    // One check covers every allocation above. A url that is merely absent or ignored passes,
    // because url_failed is set only when its copy could not be made.
    if (!content || !content->name || !content->type || url_failed) {
        qxlog_memory_error();
        denypage_content_free(content);
        return nullptr;
    }
    return content;
}

int denypage_content_add(QuorvexPolicy *policy, denypage_content *content)
{
    if (!policy || !content)
        return -1;
    denypage_content_tree *tree = denypage_tree(policy);
    // The tree is made on the first content, so a policy without contents has no tree and lookups
    // in it find nothing.
    if (!tree) {
        tree = new (std::nothrow) denypage_content_tree;
        if (!tree) {
            qxlog_memory_error();
            return -1;
        }
        policy->denypage_content_tree = tree;
    }
    try {
        // emplace does not replace an existing entry: a second content with the same dpid gives
        // -1, the first stays, and the caller still owns the rejected one.
        return tree->contents.emplace(content->dpid, content).second ? 0 : -1;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
}

denypage_content *denypage_content_find(QuorvexPolicy *policy, int dpid)
{
    denypage_content_tree *tree = denypage_tree(policy);
    if (!tree)
        return nullptr;
    auto it = tree->contents.find(dpid);
    return it == tree->contents.end() ? nullptr : it->second;
}

// The denypacket is left alone because it belongs to the protocol definitions; url_measured is
// only another pointer to url and must not be freed as well.
void denypage_content_free(denypage_content *content)
{
    if (!content)
        return;
    free(content->name);
    free(content->type);
    free(content->url);
    free(content);
}

void denypage_content_tree_free(QuorvexPolicy *policy)
{
    denypage_content_tree *tree = denypage_tree(policy);
    if (!tree)
        return;
    // Every rule's dpcontent dangles after this loop, so the rules must be freed or reloaded
    // before the policy serves a request again.
    for (auto &entry : tree->contents)
        denypage_content_free(entry.second);
    delete tree;
    policy->denypage_content_tree = nullptr;
}

// ---- Rules ----

denypage_rule *denypage_rule_new(QuorvexPolicy *policy, int id, const char *name, int prio, const char *dpid,
                                 const char *type, const char *cats)
{
    if (!name) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: no name specified for rule id %d\n", id);
        name = DENYPAGE_UNKNOWN_RULE_NAME;
    }
    if (!type) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: invalid type specified for rule id %d\n", id);
        return nullptr;
    }
    const dprule_type_map *row = denypage_rule_type_lookup(type);
    if (!row) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: Unknown type %s specific for rule id %d name %s\n", type, id, name);
        return nullptr;
    }
    // Superfluous input is dropped and the rule kept, while missing required input refuses the
    // rule. A group row with categories "5" therefore loads with an empty set, but a global row
    // without categories does not load.
    if (!row->cats_required && denypage_given(cats)) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: The rule id %d name %s of type %s has a category but none will be used\n",
                   id, name, type);
        cats = nullptr;
    } else if (row->cats_required && !denypage_given(cats)) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: The rule id %d name %s of type %s requires a category but none specified\n",
                   id, name, type);
        return nullptr;
    }
    // The dpid follows the same scheme. Once past it, a non-null dpid means exactly that the type
    // needs a page.
    if (!row->dpid_required && denypage_given(dpid)) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: The rule id %d name %s of type %s has a dpid but none will be used\n",
                   id, name, type);
        dpid = nullptr;
    } else if (row->dpid_required && !denypage_given(dpid)) {
        qxlog_send(QXLOG_ERROR, "denypage_rule_new: The rule id %d name %s of type %s requires a dpid but none specified\n",
                   id, name, type);
        return nullptr;
    }
    denypage_content *content = nullptr;
    int dpid_number = -1;
    // Group and policy rules skip this and keep -1 and no content. atoi reads leading digits only,
    // so "12abc" looks up 12 and a text without digits looks up 0.
    if (dpid) {
        dpid_number = atoi(dpid);
        content = denypage_content_find(policy, dpid_number);
        if (!content) {
            qxlog_send(QXLOG_ERROR, "denypage_rule_new: could not find dpid %d for rule id %d name %s\n", dpid_number,
                       id, name);
            return nullptr;
        }
    }
    auto *rule = static_cast<denypage_rule *>(calloc(1, sizeof(denypage_rule)));
    if (rule) {
        rule->id = id;
        rule->name = strdup(name);
        rule->prio = prio;
        rule->dpid = dpid_number;
        rule->dpcontent = content;
        rule->type = row->type;
        rule->cat = category_new();
    }
    // Without categories the parser is not called and the set stays empty. Anything half built is
    // handed to denypage_rule_free, which accepts null.
    if (!rule || !rule->name || !rule->cat || (cats && denypage_parse_cats(rule->cat, cats) != 0)) {
        qxlog_memory_error();
        denypage_rule_free(rule);
        return nullptr;
    }
    return rule;
}

// dpcontent is not freed here: it belongs to the content tree, and several rules may share one
// page.
void denypage_rule_free(denypage_rule *rule)
{
    if (!rule)
        return;
    free(rule->name);
    category_free(rule->cat);
    free(rule);
}

int denypage_rule_add(QuorvexPolicy *policy, denypage_rule *rule)
{
    if (!policy || !rule)
        return -1;
    auto *first = static_cast<denypage_ruleset *>(policy->denypage_rules);
    // Only the front set is considered, so rules share a set when rows of one type arrive in a
    // row. Rows default, policy, global 7, global 8 give the sets global (8, 7), policy, default;
    // a global row arriving after a group row would start a second global set.
    if (!first || !first->rules || first->type != rule->type) {
        auto *set = static_cast<denypage_ruleset *>(calloc(1, sizeof(denypage_ruleset)));
        if (set)
            set->cat = category_new();
        if (!set || !set->cat) {
            qxlog_memory_error();
            free(set);
            return -1;
        }
        set->type = rule->type;
        set->next = first;
        policy->denypage_rules = set;
        first = set;
    }
    // Insertion at the front makes the last loaded rule the first one tried. The order of arrival
    // alone decides this; prio is stored but not compared.
    rule->next = first->rules;
    first->rules = rule;
    // The set's union has to include this rule's numbers, because denypage_rule_process skips a
    // whole global set whose union misses the denied categories.
    category_combine(first->cat, rule->cat);
    return 0;
}

int denypage_rules_validate(QuorvexPolicy *policy)
{
    int defaults = 0;
    int groups = 0;
    int policies = 0;
    int invalid = 0;
    // Sets are counted, not rules, so adjacent rows of one type count once. A null policy has no
    // sets and is reported as invalid for want of a default.
    for (auto *set = policy ? static_cast<denypage_ruleset *>(policy->denypage_rules) : nullptr; set; set = set->next) {
        if (!set->rules) {
            qxlog_send(QXLOG_ERROR, "denypage_rules_validate: Found a ruleset with no rules\n");
            invalid = 1;
        }
        switch (set->type) {
        case DENYPAGE_RULE_TYPE_DEFAULT:
            defaults++;
            // The walk stops at a default set, so sets behind it could never be reached. Because
            // sets are added at the front, a default set is last only if its row was loaded before
            // those of other types.
            if (set->next) {
                qxlog_send(QXLOG_ERROR, "denypage_rules_validate: default rule was not last rule loaded!\n");
                invalid = 1;
            }
            break;
        case DENYPAGE_RULE_TYPE_GROUP:
            groups++;
            break;
        case DENYPAGE_RULE_TYPE_POLICY:
            policies++;
            break;
        case DENYPAGE_RULE_TYPE_GLOBAL:
            break;
        default:
            qxlog_send(QXLOG_ERROR, "denypage_rules_validate: Unknown rule type %d found\n", static_cast<int>(set->type));
            invalid = 1;
            break;
        }
    }
    // Without a default set a request could pass every other set and end with no page, so this
    // makes the rule sets unusable.
    if (defaults != 1) {
        qxlog_send(QXLOG_ERROR, "denypage_rules_validate: Found %d default rules.  We must have 1 at the end of rule set!\n",
                   defaults);
        invalid = 1;
    }
    // Surplus group or policy sets are only logged. A repeated set looks at the same page of the
    // request again, so it cannot change which page is chosen.
    if (groups > 1)
        qxlog_send(QXLOG_ERROR,
                   "denypage_rules_validate: Found %d group process rules.  You can only have up to 1 rule of this type\n",
                   groups);
    if (policies > 1)
        qxlog_send(QXLOG_ERROR,
                   "denypage_rules_validate: Found %d policy process rules.  You can only have up to 1 rule of this type\n",
                   policies);
    return invalid;
}

void denypage_rules_free(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    auto *set = static_cast<denypage_ruleset *>(policy->denypage_rules);
    while (set) {
        // Both loops read the next pointer before freeing the element that holds it.
        denypage_ruleset *next_set = set->next;
        for (denypage_rule *rule = set->rules; rule;) {
            denypage_rule *next = rule->next;
            denypage_rule_free(rule);
            rule = next;
        }
        category_free(set->cat);
        free(set);
        set = next_set;
    }
    policy->denypage_rules = nullptr;
}

// The first set that yields a page wins, and ruleid may be null when the caller does not need the
// id. Group and policy sets are passed over when the request has no enabled page for them, which
// leaves the choice to a later set.
denypage_content *denypage_rule_process(policy_request *request, QuorvexPolicy *policy, const cat_t *denied_cats,
                                        int *ruleid)
{
    for (auto *set = policy ? static_cast<denypage_ruleset *>(policy->denypage_rules) : nullptr; set; set = set->next) {
        if (!set->rules)
            continue;
        switch (set->type) {
        case DENYPAGE_RULE_TYPE_GLOBAL:
            // One test against the union spares testing each rule when nothing can match. With a
            // union of 3, 7, 9 and 7 denied, the rules are then tried in order and the first one
            // holding 7 decides.
            if (!denypage_cats_meet(set->cat, denied_cats))
                break;
            for (denypage_rule *rule = set->rules; rule; rule = rule->next) {
                if (denypage_cats_meet(rule->cat, denied_cats)) {
                    if (ruleid)
                        *ruleid = rule->id;
                    return rule->dpcontent;
                }
            }
            break;
        case DENYPAGE_RULE_TYPE_GROUP:
            if (request && request->group && denypage_content_usable(request->group->dpcontent)) {
                // The page comes from the request's group, so the rule serves only to place this
                // step in the order and to supply an id, taken from the head of the set.
                if (ruleid)
                    *ruleid = set->rules->id;
                return request->group->dpcontent;
            }
            break;
        case DENYPAGE_RULE_TYPE_POLICY:
            // A group policy page counts only if the request also has a group; otherwise the walk
            // moves on.
            if (request && request->group && request->grouppolicy &&
                denypage_content_usable(request->grouppolicy->dpcontent)) {
                if (ruleid)
                    *ruleid = set->rules->id;
                return request->grouppolicy->dpcontent;
            }
            break;
        case DENYPAGE_RULE_TYPE_DEFAULT:
            // No condition and no look at the categories: reaching this set always ends the walk
            // with the page of its first rule.
            if (ruleid)
                *ruleid = set->rules->id;
            return set->rules->dpcontent;
        }
    }
    // ruleid is left untouched here, so a caller has to initialise it, as
    // denypage_response_formulate does with 0.
    qxlog_send(QXLOG_ERROR, "denypage_rule_process: unknown state reached.  Critical issue!\n");
    return nullptr;
}

// ---- Loading ----

int denypage_content_load_callback(void *data, char **fields)
{
    auto *load = static_cast<denypage_load_callback_data *>(data);
    // Counted before any check, so the row numbers in the log start at 1 and the total includes
    // rejected rows.
    load->total++;
    // dpid, enabled and monitor_only are required; a short row has them NULL.
    if (!fields || !fields[0] || !fields[4] || !fields[5]) {
        qxlog_send(QXLOG_ERROR, "Deny Page Content: incomplete row %d\n", load->total);
        return -1;
    }
    int dpid = atoi(fields[0]);
    // A row without this column gets 1, so its deny page URL carries query arguments.
    int cgi = fields[6] ? atoi(fields[6]) : 1;
    denypage_content *content = denypage_content_new(load->policy, dpid, fields[1], fields[2], fields[3],
                                                     atoi(fields[4]), atoi(fields[5]), cgi);
    if (!content)
        return -1;
    if (denypage_content_add(load->policy, content) != 0) {
        qxlog_send(QXLOG_ERROR, "Deny Page Content: Could not insert dpid %d into lookup tree\n", dpid);
        // A refused content never entered the tree, so it is still owned here and must be freed.
        denypage_content_free(content);
        return -1;
    }
    load->loaded++;
    return 0;
}

int denypage_rule_load_callback(void *data, char **fields)
{
    auto *load = static_cast<denypage_load_callback_data *>(data);
    load->total++;
    // Only the id and the priority are insisted on here, because atoi needs a text. The name,
    // dpid, type and categories may be NULL, and denypage_rule_new judges them.
    if (!fields || !fields[0] || !fields[2]) {
        qxlog_send(QXLOG_ERROR, "Deny Page Rules: incomplete row %d\n", load->total);
        return -1;
    }
    denypage_rule *rule = denypage_rule_new(load->policy, atoi(fields[0]), fields[1], atoi(fields[2]), fields[3],
                                            fields[4], fields[5]);
    if (!rule)
        return -1;
    // A rule whose page is disabled is left out without counting as an error, so the summary can
    // read 4 of 5. If it was the only default rule, denypage_rules_validate later fails for lack
    // of one.
    if (rule->dpcontent && !rule->dpcontent->enabled) {
        qxlog_send(QXLOG_MESSAGE, "Deny Page Rule Disabled: id %d name %s\n", rule->id, rule->name);
        denypage_rule_free(rule);
        return 0;
    }
    if (denypage_rule_add(load->policy, rule) != 0) {
        qxlog_send(QXLOG_MESSAGE, "Deny Page Rule Failed to add to ruleset: id %d name %s\n", rule->id, rule->name);
        denypage_rule_free(rule);
        return -1;
    }
    load->loaded++;
    return 0;
}

int denypage_load(QuorvexPolicy *policy)
{
    if (!policy)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Deny Page Content Loading\n");
    // Both structures are emptied first, so a reload does not collide with old dpids or add to old
    // sets. The policy must not be serving requests meanwhile, as its previous contents and rules
    // are gone from here on.
    denypage_content_tree_free(policy);
    denypage_rules_free(policy);
    denypage_load_callback_data data{0, 0, policy};
    // A failed download returns at once and keeps the rows added so far in the policy; they are
    // released by the next load or by denypage_config_terminate.
    if (denypage_download(DENYPAGE_CONTENTS_API, denypage_content_load_callback, &data, "Deny Page Content") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Deny Page Content Loaded %d of %d pages\n", data.loaded, data.total);
    // The counters start again so that the rule summary and its row numbers do not include the
    // contents.
    data = denypage_load_callback_data{0, 0, policy};
    qxlog_send(QXLOG_MESSAGE, "Deny Page Rules Loading\n");
    if (denypage_download(DENYPAGE_RULES_API, denypage_rule_load_callback, &data, "Deny Page Rules") != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Deny Page Rules Loaded %d of %d pages\n", data.loaded, data.total);
    return 0;
}
