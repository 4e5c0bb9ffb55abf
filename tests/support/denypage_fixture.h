// Deny page fixtures of in-process tests: a policy object with the protocol definitions of
// tests/data/protocols/deny_templates.xml and the deny page settings, and the request R of the
// deny page answer table (one page, dpid 3, chosen by its default rule, id 7). Header-only:
// only tests that link the daemon's library include it.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "denypage.h"
#include "patterns.h"
#include "policy.h"
#include "protocols.h"
#include "qxnet.h"
#include "qxpolicy.h"

namespace qxtest {

inline std::string templates_path()
{
    return std::string(QX_SOURCE_DIR) + "/tests/data/protocols/deny_templates.xml";
}

// A policy object with the template file's protocol definitions and the deny page settings.
struct DenyPolicy {
    QuorvexPolicy policy{};
    DenyPolicy()
    {
        auto *patterns = new qxdpatterns;
        patterns->table = protocols_init(templates_path().c_str());
        policy.patterns = patterns;
        policy.deny_page_http = strdup("http://deny.test/block");
        policy.deny_page_https = strdup("https://deny.test");
        policy.deny_page_https_host = strdup("deny.test:443");
        policy.deny_page_request_url_length = 1024;
        policy.deny_page_send_full_info = 1;
    }
    ~DenyPolicy()
    {
        denypage_rules_free(&policy);
        denypage_content_tree_free(&policy);
        patterns_config_free(static_cast<qxdpatterns *>(policy.patterns));
        for (char *text : {policy.deny_page_http, policy.deny_page_https, policy.deny_page_https_host,
                           policy.auth_portal_url, policy.auth_dispatcher_url})
            free(text);
    }
    void set(char *QuorvexPolicy::*field, const char *value)
    {
        free(policy.*field);
        policy.*field = value ? strdup(value) : nullptr;
    }
    denypage_content *content(int dpid, const char *type = "page", const char *url = nullptr, int enabled = 1,
                              int monitor = 0, int cgi = 1)
    {
        denypage_content *c = denypage_content_new(&policy, dpid, "c", type, url, enabled, monitor, cgi);
        if (c && denypage_content_add(&policy, c) != 0) {
            denypage_content_free(c);
            return nullptr;
        }
        return c;
    }
    bool rule(int id, const char *type, const char *dpid, const char *cats)
    {
        denypage_rule *r = denypage_rule_new(&policy, id, ("r" + std::to_string(id)).c_str(), 1, dpid, type, cats);
        if (!r)
            return false;
        if (r->dpcontent && !r->dpcontent->enabled) {
            denypage_rule_free(r);
            return true;
        }
        return denypage_rule_add(&policy, r) == 0;
    }
    std::vector<int> order() const
    {
        std::vector<int> ids;
        for (auto *set = static_cast<denypage_ruleset *>(policy.denypage_rules); set; set = set->next)
            for (denypage_rule *r = set->rules; r; r = r->next)
                ids.push_back(r->id);
        return ids;
    }
};

// The request R of the answer table: one deny page (dpid 3) with its default rule (id 7).
struct AnswerFixture : DenyPolicy {
    POLICY_GP group{};
    POLICY_TP tp{};
    policy_request req{};
    std::vector<char> buffer;
    std::string groupname = "Staff A";
    std::string policyname = "p1";
    denypage_content *page = nullptr;

    AnswerFixture()
    {
        setenv("HOSTNAME", "qxtest", 1);
        denypage_hostname_capture();
        page = content(3, "page");
        rule(7, "default", "3", nullptr);
        group.id = 2;
        group.groupname = groupname.data();
        tp.name = policyname.data();
    }
    ~AnswerFixture() { policy_request_free(&req); }
    // A fresh request with these bits; change then runs before the call.
    void init(dpresponse bits, int size = 16384, const char *url = "http://example.com/p?q=1", int https = 0,
              _method_t method = HTTP_GET)
    {
        policy_request_free(&req);
        buffer.assign(size > 0 ? static_cast<size_t>(size) : 1, '\x55');
        qx_ipaddr client{}, conn{};
        qxnet_aton("10.0.0.1", &client);
        qxnet_aton("127.0.0.1", &conn);
        policy_request_init_event(&req, "squid30", 0, nullptr, url, nullptr, nullptr, method, 0, https, &client, &conn,
                                  "bob.s", bits, buffer.data(), size);
        req.log_username = "bob.s";
        req.policy_dplanguage = "en";
        req.group = &group;
        req.grouppolicy = &tp;
        category_add_number(req.denied_cats, 5);
        category_add_number(req.denied_cats, 12);
        if (req.bvn_url)
            req.bvn_url->ttl = -100;
    }
    std::string answer() const { return std::string(buffer.data()); }
    // The group and policy names encoded the way a loaded policy keeps them.
    void names_encoded_at_load()
    {
        size_t length = 0;
        char *text = denypage_encode_value(group.groupname, &length);
        groupname_query.assign(text, length);
        free(text);
        text = denypage_encode_name(tp.name, &length);
        policyname_query.assign(text, length);
        free(text);
        group.groupname_query = groupname_query.data();
        group.groupname_query_length = groupname_query.size();
        tp.name_query = policyname_query.data();
        tp.name_query_length = policyname_query.size();
    }
    std::string groupname_query;
    std::string policyname_query;
    void use_template(const char *name)
    {
        auto *patterns = static_cast<qxdpatterns *>(policy.patterns);
        page->denypacket = protocols_denypackets_getbyname(
            protocols_lookup_protocolname(patterns->table, 6, "http")->denypackets, name);
    }
};

// The text with its first `from` replaced.
inline std::string with(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    return at == std::string::npos ? "<" + from + " not found>" : text.replace(at, from.size(), to);
}

}  // namespace qxtest
