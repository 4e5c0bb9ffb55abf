// In-process requests for list checks: one policy_request made as a front-end makes it, with
// the client address, protocol URL, group policy categories and trace a case needs, and a
// recorder standing in for the decision response so a check's answer can be read back.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "category.h"
#include "category_sets.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "qxnet.h"
#include "traceurl.h"

namespace qxtest {

struct ListRequestOptions {
    const char *client = "10.1.2.3";      // null: no client address
    const char *protocol_url = nullptr;   // scheme, destination address and port
    CategoryNumbers policy_cats;          // the group policy's categories
    CategoryNumbers log_cats;             // categories the request already has
    bool traced = false;
};

class ListRequest {
public:
    ListRequest(const char *url, const ListRequestOptions &o = {})
    {
        qx_ipaddr ip{};
        if (o.client)
            qxnet_aton(o.client, &ip);
        policy_request_init_event(&req, "test", 0, nullptr, url, nullptr, nullptr, HTTP_GET, 0, 0,
                                  o.client ? &ip : nullptr, nullptr, nullptr, DENYPAGE_RESPONSE_NONE, nullptr, 0);
        if (o.protocol_url)
            req.protocol_url = strdup(o.protocol_url);
        if (!req.policy_cats)
            req.policy_cats = category_new();
        for (uint32_t n : o.policy_cats)
            category_add_number(req.policy_cats, n);
        for (uint32_t n : o.log_cats)
            category_add_number(req.log_cats, n);
        if (o.traced) {
            trace = traceurl_tracelist_init();
            policy_request_init_traceurl(&req, trace);
        }
    }
    ~ListRequest()
    {
        policy_request_free(&req);
        traceurl_destroy(trace);
    }
    ListRequest(const ListRequest &) = delete;
    ListRequest &operator=(const ListRequest &) = delete;

    policy_request req{};
    traceurl_list *trace = nullptr;
};

// Installs a decision response that records its call and answers ret + 100, and a portal
// redirect that records its error code and answers 2, for the life of the object.
class FormulateRecorder {
public:
    FormulateRecorder()
    {
        calls_ = *policy_default_calls();
        calls_.policy_response_formulate = record;
        calls_.policy_auth_redirect = redirect;
        policy_set_calls(&calls_);
        count() = 0;
        url().clear();
        redirect_error() = -1;
    }
    ~FormulateRecorder() { policy_set_calls(nullptr); }
    FormulateRecorder(const FormulateRecorder &) = delete;
    FormulateRecorder &operator=(const FormulateRecorder &) = delete;

    static int &count()
    {
        static int n = 0;
        return n;
    }
    // The deny page URL of the last call ("" for none).
    static std::string &url()
    {
        static std::string u;
        return u;
    }

    // The error code of the last portal redirect; -1 when none ran.
    static int &redirect_error()
    {
        static int e = -1;
        return e;
    }

private:
    static int redirect(policy_request *, QuorvexPolicy *, int, int errcode)
    {
        redirect_error() = errcode;
        return 2;
    }
    static int record(policy_request *, QuorvexPolicy *, int ret, const char *denypage_url)
    {
        count()++;
        url() = denypage_url ? denypage_url : "";
        return ret + 100;
    }
    policy_calls calls_{};
};

}  // namespace qxtest
