// Scripted and recording neighbours of the decision procedure (through its calls table), an
// in-memory policy object with group g1 and group policy p1 installed as the active policy, the
// recording request logger, and a request record re-initialised per case. One PolicyWorld at a
// time.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "category_sets.h"
#include "configmanager.h"
#include "logger.h"
#include "logger_recording.h"
#include "lookup.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "traceurl.h"

namespace qxtest {

// What the fakes answer. Checks not named in `results` answer -1 (0 for the answers that are
// counts or flags). Every call is recorded in order under its short name.
struct PolicyScript {
    // Keys are the short names that table() hands to answer() and quiet(). A present key wins
    // whatever its value, also 0 or -1; a misspelt key has no effect and leaves the fallback
    // written at that call.
    std::map<std::string, int> results;
    // Added by both the plain and the tracing lookup entry while real_lookup is false.
    CategoryNumbers lookup_cats;           // added to log_cats by the walk
    // Switches both lookup entries of the table. The name "lookup" is recorded either way, so
    // checks on the order of calls hold for both kinds of walk.
    bool real_lookup = false;              // run the built walk instead
    // Needs a response buffer in the request; left empty, the buffer stays emptied as plain_log
    // leaves it.
    std::string deny_url;                  // written by the response on a deny
    // Cut to the number of names the caller asks for. With no names the answer is a null list, not
    // an empty one.
    std::vector<std::string> rdns_names;   // answered for any address
    // Entries are erased as they are handed out, so a script is used up; after the last one the
    // answer is null.
    std::vector<std::string> embedded;     // answered once each, in order
    // Checked before embedded, which is then not consumed.
    bool embedded_forever = false;         // always a new URL
    // For a request whose logging mode lets it be logged, a value such as -1 makes plain_log
    // report failure. plain_formulate then turns an allow into a deny, unless the bypass-list
    // category is among log_cats.
    int log_result = 0;                    // logger_request_log answer when not 0 (the logger is skipped)
    // When set, its return value replaces results["groupclient"], while the call is still
    // recorded. Whatever it captures by reference must live as long as the fakes are called.
    std::function<int(policy_request *)> chain;   // groupclient_module_lookup
    // Works as chain does, in place of results["bypass"].
    std::function<int(policy_request *)> bypass;  // filterbypasslist_checkurl
    std::vector<std::vector<int>> auth_redirects;  // arguments (response, errcode) seen
};

// Installs its table of calls for as long as it lives. The table's functions capture nothing and
// find the script through the static pointer current(), so two instances must not live at once:
// the second would take over the pointer, and destroying either would clear it for both.
class PolicyFakes {
public:
    PolicyScript script;
    // Filled by answer() and by the embedded, rdns, formulate and auth_redirect entries. Log calls
    // and the three not_empty questions leave no name here.
    std::vector<std::string> order;

    PolicyFakes()
    {
        // Set before the table goes in, because the table's functions use this pointer without
        // checking it.
        current() = this;
        policy_set_calls(&table());
    }
    ~PolicyFakes()
    {
        // The reverse of the constructor: the table is taken out first, so no call through it can
        // meet a null pointer.
        policy_set_calls(nullptr);
        current() = nullptr;
    }
    // current() holds this object's address, and a copy's destructor would clear it while the
    // original is still in use.
    PolicyFakes(const PolicyFakes &) = delete;
    PolicyFakes &operator=(const PolicyFakes &) = delete;

    // Compares whole names: "safesearch" does not match a recorded "safesearch_diag". Some plain
    // and detailed entries share one name, "checkcats" and "lookup" among them, and cannot be told
    // apart here.
    bool called(const std::string &name) const
    {
        for (const std::string &c : order)
            if (c == name)
                return true;
        return false;
    }
    int count(const std::string &name) const
    {
        int n = 0;
        for (const std::string &c : order)
            n += c == name ? 1 : 0;
        return n;
    }

private:
    // Returned by reference so that the constructor and destructor can assign it. As the static of
    // a member function defined in the class, it is one pointer for the whole program, without a
    // definition in a source file.
    static PolicyFakes *&current()
    {
        static PolicyFakes *fakes = nullptr;
        return fakes;
    }
    // Records the name first, so a call that ends with the fallback shows in order as well.
    static int answer(const char *name, int fallback)
    {
        PolicyFakes *f = current();
        f->order.push_back(name);
        auto it = f->script.results.find(name);
        return it != f->script.results.end() ? it->second : fallback;
    }
    // Same as answer() but without the record, so asking whether a list is empty does not disturb
    // a test's expected order.
    static int quiet(const char *name, int fallback)
    {
        PolicyFakes *f = current();
        auto it = f->script.results.find(name);
        return it != f->script.results.end() ? it->second : fallback;
    }
    // Hands out a strdup copy that nothing here frees; it belongs to whoever receives it. The call
    // is recorded even when no URL is left.
    static char *next_embedded()
    {
        PolicyFakes *f = current();
        f->order.push_back("embedded");
        // Never reset, so generated URLs differ over the whole run; a test cannot count on
        // starting with inner1.
        static int counter = 0;
        if (f->script.embedded_forever)
            return strdup(("http://inner" + std::to_string(++counter) + ".example/").c_str());
        if (f->script.embedded.empty())
            return nullptr;
        std::string url = f->script.embedded.front();
        f->script.embedded.erase(f->script.embedded.begin());
        return strdup(url.c_str());
    }
    static string_list_type *names(qx_ipaddr *, int most)
    {
        PolicyFakes *f = current();
        f->order.push_back("rdns");
        if (f->script.rdns_names.empty())
            return nullptr;
        string_list_type *list = string_list_initialize_size(256, 8);
        // Stops at the shorter of the script and the caller's limit: three names with a limit of 2
        // give two.
        for (size_t i = 0; i < f->script.rdns_names.size() && static_cast<int>(i) < most; i++)
            string_list_add(list, f->script.rdns_names[i].c_str(), nullptr);
        return list;
    }
    // The response as the decision's tests specify it: logged by the request's logging mode (a
    // failed log denies with the logger-error category unless bypassed), 2 for a deny or a new
    // URL, else 1; nothing counted and no answer written (the deny page tests cover those).
    static bool plain_log(policy_request *request, QuorvexPolicy *policy, int ret)
    {
        // Emptied before logging, so text from an earlier pass cannot be taken for this answer.
        // Requests initialised without a buffer carry null and 0, hence both tests.
        if (request->response_buffer != nullptr && request->response_buffer_size > 0)
            request->response_buffer[0] = '\0';
        // True means nothing went wrong: a request whose mode keeps it out of the log counts as
        // logged. The logger is reached through the current calls, not directly, so that
        // log_result takes effect.
        return !policy_can_log(request, ret) || policy_current_calls()->logger_request_log(request, policy, ret) == 0;
    }
    static int plain_formulate(policy_request *request, QuorvexPolicy *policy, int ret)
    {
        // Done before plain_log, so the logger already sees the denied categories of a deny that
        // named none itself.
        if (ret == POLICY_REQUEST_DENY && category_empty(request->denied_cats) == CATEGORY_IS_EMPTY)
            category_copy(request->denied_cats, request->log_cats);
        if (!plain_log(request, policy, ret) &&
            category_has_number(request->log_cats, CAT_FILTER_BYPASS_LIST) != CATEGORY_PRESENT) {
            category_set_number(request->denied_cats, CAT_QXLOGGER_ERROR);
            ret = POLICY_REQUEST_DENY;
        }
        // A new URL is folded into the deny answer here, so callers of this function see two
        // results, not three.
        return ret == POLICY_REQUEST_DENY || ret == POLICY_REQUEST_NEWURL ? POLICY_REQUEST_DENY : POLICY_REQUEST_ALLOW;
    }
    static int plain_auth_redirect(policy_request *request, QuorvexPolicy *policy)
    {
        // Unlike plain_formulate, a failed log cannot change the result, which is a deny anyway,
        // and the bypass-list category is not consulted.
        if (!plain_log(request, policy, POLICY_REQUEST_DENY))
            category_set_number(request->denied_cats, CAT_QXLOGGER_ERROR);
        return POLICY_REQUEST_DENY;
    }
    static int formulate(policy_request *request, QuorvexPolicy *policy, int ret, const char *)
    {
        PolicyFakes *f = current();
        f->order.push_back("formulate");
        int result = plain_formulate(request, policy, ret);
        // Has to follow plain_formulate, whose plain_log empties the buffer. snprintf cuts the URL
        // to the buffer and ends it with a zero byte: a 512-byte response holds at most 511
        // characters.
        if (result == POLICY_REQUEST_DENY && !f->script.deny_url.empty() && request->response_buffer != nullptr)
            snprintf(request->response_buffer, static_cast<size_t>(request->response_buffer_size), "%s",
                     f->script.deny_url.c_str());
        return result;
    }
    static int log(policy_request *request, QuorvexPolicy *policy, int mode)
    {
        PolicyFakes *f = current();
        // Returning here means that no entry reaches the recording logger, so
        // PolicyWorld::entries() shows none for this request.
        if (f->script.log_result != 0)
            return f->script.log_result;
        return logger_request_log(request, policy, mode);
    }
    static const policy_calls &table()
    {
        // Filled by position, so the entries must stay in the order of the members of
        // policy_calls. Neighbouring entries often have the same signature, and the compiler would
        // accept two of them swapped.
        static const policy_calls calls = {
            [](policy_request *) { return 1; },
            [](policy_request *, QuorvexPolicy *) { return answer("eventtype", -1); },
            [](const char *, int) -> char * { return nullptr; },
            [](policy_request *, QuorvexPolicy *) { return answer("action", -1); },
            [](policy_request *r, QuorvexPolicy *, int) {
                // Recorded before the hook is asked; with a hook set, the scripted number is
                // looked up and then ignored.
                int fallback = answer("bypass", -1);
                return current()->script.bypass ? current()->script.bypass(r) : fallback;
            },
            [] { return answer("database", 0); },
            [](policy_request *, QuorvexPolicy *) { return answer("iwf", -1); },
            [](policy_request *, QuorvexPolicy *) { return answer("clfd", -1); },
            [](policy_request *, QuorvexPolicy *) { return answer("ctiru", -1); },
            [](QuorvexPolicy *) { return quiet("iwf_not_empty", 0); },
            [](QuorvexPolicy *) { return quiet("clfd_not_empty", 0); },
            [](QuorvexPolicy *) { return quiet("ctiru_not_empty", 0); },
            [](policy_request *, QuorvexPolicy *) { return answer("system", -1); },
            [](policy_request *, QuorvexPolicy *) { return answer("safesearch", -1); },
            [](policy_request *, QuorvexPolicy *, char **) { return answer("safesearch_diag", -1); },
            [](policy_request *, QuorvexPolicy *) { return answer("local", -1); },
            [](policy_request *, QuorvexPolicy *) { return answer("shared", -1); },
            [](policy_request *) { return answer("disable", -1); },
            [](policy_request *, char **detail) {
                *detail = strdup("disable-entry");
                // The detail is set whatever the answer, whereas the checkcats entry below sets
                // one only on a hit.
                return answer("disable_diag", -1);
            },
            [](policy_request *) { return answer("disable_policy", -1); },
            [](policy_request *, char **) { return answer("disable_policy_diag", -1); },
            [](policy_request *) { return answer("checkcats", 0); },
            [](policy_request *, char **detail) {
                int r = answer("checkcats", 0);
                if (r != 0)
                    *detail = strdup("override-entry");
                return r;
            },
            [](policy_request *, QuorvexPolicy *) { return next_embedded(); },
            [](policy_request *, QuorvexPolicy *, char **detail) {
                // A detail is allocated only together with a URL, so a null answer leaves nothing
                // for the caller to free.
                char *url = next_embedded();
                if (url != nullptr)
                    *detail = strdup("embedded-rule");
                return url;
            },
            [](policy_request *) { return answer("mapping", 0); },
            names,
            [](const char *, const char *, qx_ipaddr *) { return answer("rdns_bind", -1); },
            [](const char *, const char *) { return answer("rdns_prepopulate", -1); },
            [](URLLIST_EXPLODED_URL *) { answer("dnscapt", 0); },
            [](policy_request *r, groupclient_module_list *, QuorvexPolicy *) {
                int fallback = answer("groupclient", 0);
                return current()->script.chain ? current()->script.chain(r) : fallback;
            },
            [](POLICY_GP *) { answer("timesegment", 0); },
            [](QuorvexPolicy *, const char *, int) -> USER_LOGIN * {
                // The address of order merely serves as a non-null pointer and must not be read as
                // a USER_LOGIN. The usergroup entry after it ignores its arguments.
                return answer("userlogin", 0) != 0 ? reinterpret_cast<USER_LOGIN *>(&current()->order) : nullptr;
            },
            [](POLICY_GP *, USER_LOGIN *) { return answer("usergroup", 0); },
            [](policy_request *r, QuorvexPolicy *p) -> int32_t {
                // Called for the record alone; its number is dropped. The real walk's result is
                // passed on, a scripted walk answers 0.
                answer("lookup", 0);
                if (current()->script.real_lookup)
                    return lookup_url(r, p);
                for (uint32_t c : current()->script.lookup_cats)
                    category_add_number(r->log_cats, c);
                return 0;
            },
            [](policy_request *r, QuorvexPolicy *p, traceurl_list *list) {
                // The scripted branch adds categories but no trace items; tests that expect items
                // from the walk need real_lookup.
                answer("lookup", 0);
                if (current()->script.real_lookup) {
                    lookup_url_trace(r, p, list);
                    return;
                }
                for (uint32_t c : current()->script.lookup_cats)
                    category_add_number(r->log_cats, c);
            },
            formulate,
            [](policy_request *r, QuorvexPolicy *p, int response, int errcode) {
                current()->order.push_back("auth_redirect");
                current()->script.auth_redirects.push_back({response, errcode});
                return plain_auth_redirect(r, p);
            },
            log,
        };
        return calls;
    }
};

// Group g1 (id 1, logmode 8) with policy p1 as its active group policy, the default group of an
// in-memory policy object that is the active policy while the world lives. The recording logger
// runs; the settings are restored at the end.
class PolicyWorld {
public:
    POLICY_GP g1{};
    POLICY_TP p1{};
    QuorvexPolicy policy{};
    // Declared after the group, policy and policy object, so it is destroyed before them. The body
    // of ~PolicyWorld still runs with the fakes installed.
    PolicyFakes fakes;

    PolicyWorld()
    {
        // Copied before anything is started, so that the destructor also undoes what a test
        // changes in the settings.
        saved_ = policy_config;
        cats_ = make_category_set({});
        g1.id = 1;
        // The field is a plain char pointer; the literal behind it must be neither written nor
        // freed.
        g1.groupname = const_cast<char *>("g1");
        g1.logmode = GROUP_LOG_ALL;
        g1.active_grouppolicy.store(&p1);
        p1.name = const_cast<char *>("p1");
        p1.id = 1;
        p1.cat = cats_.get();
        policy.defaultGroup = &g1;
        // The recorder is shared by all tests; without the reset, entries() would include those of
        // an earlier world.
        LoggerRecorder::get().reset();
        {
            // Keeps the logger's start-up output off the terminal and shows it when the start
            // fails. The block ends the capture, so later output is not swallowed.
            StderrCapture quiet;
            EXPECT_EQ(logger_test_start({"logger_identifier qx1"}), 0) << quiet.text();
        }
        // Comes last, when group, policy, categories and logger are ready for a request.
        EXPECT_EQ(configmanager_set(&policy), nullptr);
    }
    ~PolicyWorld()
    {
        // The active policy is a member of this object, so it is withdrawn before the members are
        // destroyed.
        configmanager_set(nullptr);
        logger_test_stop();
        policy_config = saved_;
    }
    PolicyWorld(const PolicyWorld &) = delete;
    PolicyWorld &operator=(const PolicyWorld &) = delete;

    // p1's categories and rule.
    void rule(int default_deny, const CategoryNumbers &cats)
    {
        p1.defaultDeny = static_cast<int8_t>(default_deny);
        // Replacing cats_ leaves p1.cat pointing at the former set until the next line, so the two
        // assignments belong together.
        cats_ = make_category_set(cats);
        p1.cat = cats_.get();
    }
    // The entries logged so far.
    static std::vector<RecordedEntry> entries()
    {
        // Flushed first, so that entries logged just before the call have reached the recorder.
        logger_flush();
        return LoggerRecorder::get().entries(LOGGER_POLICY_HANDLER);
    }

private:
    policy_settings saved_;
    // Owns the set that p1.cat points to.
    CategorySet cats_;
};

// One request as a front-end keeps it, with a response buffer; freed at the end.
class DecisionRequest {
public:
    policy_request req{};
    // The request record keeps a pointer to this array, which is one reason why the object cannot
    // be copied.
    char response[512] = {};

    explicit DecisionRequest(const char *url, dpresponse options = DENYPAGE_RESPONSE_NONE,
                             const char *client = "10.0.0.9")
    {
        qx_ipaddr ip{};
        EXPECT_EQ(qxnet_aton(client, &ip), 0);
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0, &ip, nullptr,
                                  nullptr, options, response, sizeof(response));
    }
    ~DecisionRequest()
    {
        // The record may refer to the trace list, so the record goes first.
        policy_request_free(&req);
        traceurl_destroy(trace_);
    }
    DecisionRequest(const DecisionRequest &) = delete;
    DecisionRequest &operator=(const DecisionRequest &) = delete;

    // Attaches a trace list.
    void trace()
    {
        // Call it once and before the request is decided: a second call would lose the first list,
        // and earlier steps leave no items.
        trace_ = traceurl_tracelist_init();
        policy_request_init_traceurl(&req, trace_);
    }
    // Holds copies of the list's texts, with null turned into an empty string, so items can be
    // compared with plain literals.
    struct Item {
        int32_t source;
        int32_t result;
        std::string newurl;
        std::string item;
        CategoryNumbers cats;
    };
    std::vector<Item> items() const
    {
        std::vector<Item> out;
        // Without a call to trace() the loop does not start and the result is empty.
        for (const traceurl_item *i = trace_ != nullptr ? trace_->head : nullptr; i != nullptr; i = i->next)
            out.push_back({i->source, i->result, i->newurl != nullptr ? i->newurl : "",
                           i->item != nullptr ? i->item : "", category_numbers(i->cat)});
        return out;
    }
    // The items of one trace point.
    std::vector<Item> items(int32_t source) const
    {
        std::vector<Item> out;
        for (const Item &i : items())
            if (i.source == source)
                out.push_back(i);
        return out;
    }
    CategoryNumbers log_cats() const { return category_numbers(req.log_cats); }
    CategoryNumbers denied_cats() const { return category_numbers(req.denied_cats); }
    CategoryNumbers policy_cats() const { return category_numbers(req.policy_cats); }

private:
    traceurl_list *trace_ = nullptr;
};

}  // namespace qxtest
