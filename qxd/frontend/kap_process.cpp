// Client-filter sign-on variant: requests of agents whose users are known from the
// workstation's own sign-on, decided for the reported user and group.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "category.h"
#include "kap.h"
#include "policy.h"
#include "policy_response.h"
#include "qxlog.h"
#include "urlstr.h"
#include "vantor_getconfig.h"
#include "vantor_process.h"

namespace {

const char *url_path(const char *url)
{
    const char *scheme = url ? strstr(url, "http://") : nullptr;
    if (!scheme)
        return nullptr;
    const char *slash = strchr(scheme + 7, '/');
    return slash ? slash + 1 : nullptr;
}

}  // namespace

void kap_append_name(vantorResponse *response, const char *name)
{
    if (!response || !name || !name[0])
        return;
    char *field = response->cookie.dugClientName;
    char *at = strchr(field, '@');
    if (at)
        *at = 0;
    std::string joined = std::string(field) + "@" + name;
    vantor_set_field(response->cookie.dugClientName, joined.c_str());
}

int kap_parseDomainUserGroup(int kap_variant, vantorRequest *request, vantorResponse *response)
{
    const char *path = url_path(request->requestURL);
    if (!path)
        return 1;
    std::string text(path, strnlen(path, 2047));
    // domain|group|user|policy server; missing parts are absent, empty ones empty.
    const char *parts[4] = {};
    std::string pieces[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t bar = text.find('|', start);
        pieces[i] = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        parts[i] = pieces[i].c_str();
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    const char *domain = parts[0];
    const char *group = parts[1];
    const char *user = parts[2];
    const char *server = parts[3];

    const vantorBrandSettings *brand = request->brand_settings;
    vantorBrandSettings none{};
    if (!brand)
        brand = &none;
    vantorSecret &out = response->cookie;
    if (brand->kap_auth_redirect_enabled && brand->kap_auth_redirect_clean_windows_username) {
        out.dugClientName[0] = 0;
        out.authRedirectUsernameSource = 0;
    } else if (!(brand->kap_auth_redirect_enabled && brand->kap_auth_redirect_override_dug &&
                 request->cookie.authRedirectUsernameSource) &&
               user && user[0]) {
        out.authRedirectUsernameSource = 0;
        vantor_set_field(out.dugClientName, user, 255);
        if ((brand->kap_append & KAP_APPEND_DOMAIN) && domain)
            kap_append_name(response, domain);
        if ((brand->kap_append & KAP_APPEND_POLICYSERVER) && server)
            kap_append_name(response, server);
        if (kap_variant) {
            vantor_set_field(out.masterAccount, out.dugClientName, 64);
            vantor_set_field(out.clientName, out.dugClientName, 255);
        }
    }
    vantor_set_field(out.dugGroupName, group ? group : "", 255);
    qxlog_send(QXLOG_DEBUG, "parseDomainUserGroup: domain=%s username=%s group=%s\n", domain ? domain : "",
               user ? user : "", group ? group : "");
    return 0;
}

int kap_secretLogin(vantorRequest *request, vantorResponse *response)
{
    const vantorBrandSettings *brand = request->brand_settings;
    if (!brand || !brand->vantor_webadmin_url)
        return 1;
    std::string url = std::string(brand->vantor_webadmin_url) + "/kaplogin/?version=" + request->cookie.version;
    return vantor_answer_copy(response, url.c_str());
}

int kap_eventCheck(vantorRequest *request, vantorResponse *response, policy_request *)
{
    int event = vantor_event_number(request->requestURL);
    if (event == 0)
        return -1;
    request->appevent = event;
    switch (event) {
    case VANTOR_EVENT_START: {
        char lang[VANTOR_LANG_SIZE] = {};
        vantor_parseVersion(request->requestURL, response->cookie.version, sizeof(response->cookie.version), lang,
                            sizeof(lang));
        if (!request->cookie.lang[0])
            vantor_set_field(response->cookie.lang, lang);
        response->cookie.customAction[0] = 0;
        vantor_encodeCookie(response);
        return 1;
    }
    case VANTOR_EVENT_DOMAINUSERGROUP:
        kap_parseDomainUserGroup(1, request, response);
        vantor_encodeCookie(response);
        return 1;
    case VANTOR_EVENT_LOGIN: {
        int answer = kap_secretLogin(request, response);
        vantor_set_field(response->cookie.encodedSecret, "-");
        return answer;
    }
    case VANTOR_EVENT_GETCONFIG: {
        char version[VANTOR_VERSION_SIZE] = {};
        char lang[VANTOR_LANG_SIZE] = {};
        if (request->cookie.lang[0]) {
            vantor_set_field(lang, request->cookie.lang);
            vantor_set_field(version, request->cookie.version);
        } else {
            vantor_parseVersion(request->requestURL, version, sizeof(version), lang, sizeof(lang));
        }
        char *text = vantor_getconfig(lang, version);
        int answer;
        if (text) {
            size_t size = (strlen(text) + 1) * 4 / 3 + 5;
            char *buffer = static_cast<char *>(malloc(size));
            if (buffer && base64_encode(text, buffer, size) >= 0) {
                free(response->responseURL);
                response->responseURL = buffer;
                answer = 2;
            } else {
                if (!buffer)
                    qxlog_memory_error();
                free(buffer);
                answer = 1;
            }
            free(text);
        } else {
            answer = kap_secretLogin(request, response) == 2 ? 2 : 1;
        }
        vantor_set_field(response->cookie.encodedSecret, "-");
        return answer;
    }
    case VANTOR_EVENT_GETPROFILE:
        vantor_set_field(response->cookie.encodedSecret, "-");
        return vantor_answer_copy(response, request->cookie.dugClientName[0] ? request->cookie.dugClientName : "-");
    case VANTOR_EVENT_GETACCOUNT:
        vantor_set_field(response->cookie.encodedSecret, "-");
        return vantor_answer_copy(response, request->cookie.masterAccount[0] ? request->cookie.masterAccount : "-");
    default:
        return -1;
    }
}

int kap_process_func(const char *protocol, vantorRequest *request, vantorResponse *response)
{
    if (!request || !response)
        return 1;
    request->appevent = 0;
    response->systemFlag = 0;
    vantor_decodeCookie(request, response);
    vantor_getBrandSettings(request);
    vantor_setGlobalUninstallPassword(request, response);

    std::unique_ptr<char[]> buffer(new char[VANTOR_RESPONSE_BUFFER_SIZE]());
    policy_request preq{};
    const char *user = request->cookie.dugClientName[0] ? request->cookie.dugClientName : "-";
    policy_request_init_event(&preq, protocol, 0, nullptr, request->requestURL, nullptr, nullptr, HTTP_NONE, -1, 0,
                              &request->ipaddr, &request->ipaddr, user, DENYPAGE_RESPONSE_HTTP_URL, buffer.get(),
                              VANTOR_RESPONSE_BUFFER_SIZE);
    policy_request_init_connection_tcp_info(&preq, nullptr, request->destIP ? request->destIP : "-", request->destPort,
                                            request->destProtocol);
    policy_request_init_groupPol(&preq, request->cookie.dugGroupName[0] ? request->cookie.dugGroupName : nullptr,
                                 nullptr);
    const vantorBrandSettings *brand = request->brand_settings;
    if (brand && brand->kap_auth_redirect_enabled) {
        policy_request_authredirect_enabled(&preq, 1);
        if (request->cookie.authRedirectUsernameSource)
            policy_request_authredirect_username_source(&preq);
    }
    preq.policy_loop_disabled = 1;

    int result = kap_eventCheck(request, response, &preq);
    if (result == -1) {
        result = policy_request_process(&preq);
        if (result == POLICY_REQUEST_DENY)
            vantor_answer_copy(response, buffer.get());
        if (preq.authPortalUsername && preq.authPortalUsername[0]) {
            vantor_set_field(response->cookie.dugClientName, sizeof(response->cookie.dugClientName), preq.authPortalUsername,
                      255);
            response->cookie.authRedirectUsernameSource = 1;
        }
        vantor_encodeCookie(response);
    } else {
        category_add_number(preq.log_cats, CAT_FILTER_BYPASS_LIST);
        policy_response_formulate(&preq, nullptr, 1, nullptr);
    }
    policy_request_free(&preq);
    vantor_debug(request, response);
    return result;
}
