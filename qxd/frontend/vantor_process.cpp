// Client-filter request processing of the "thinclient" listener.
#include "vantor_process.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "category.h"
#include "configmanager.h"
#include "kap.h"
#include "localnetworkdetection.h"
#include "policy.h"
#include "policy_neighbours.h"
#include "policy_response.h"
#include "qxlog.h"
#include "urlstr.h"
#include "userlogin.h"
#include "vantor_getconfig.h"

namespace {

const char *or_dash(const char *text)
{
    return text && text[0] ? text : "-";
}

const char *brand_webadmin_url(const vantorRequest *request)
{
    const vantorBrandSettings *brand = request->brand_settings;
    return brand && brand->vantor_webadmin_url ? brand->vantor_webadmin_url : "";
}

const char *brand_login(const vantorRequest *request)
{
    const vantorBrandSettings *brand = request->brand_settings;
    return brand && brand->vantor_login ? brand->vantor_login : "";
}

// The text after "http://" and the host's "/", or null.
const char *url_path(const char *url)
{
    const char *scheme = url ? strstr(url, "http://") : nullptr;
    if (!scheme)
        return nullptr;
    const char *slash = strchr(scheme + 7, '/');
    return slash ? slash + 1 : nullptr;
}

// Answers the Base64 form of the configuration text: 2, or 1 when no buffer can be had.
int answer_base64(vantorResponse *response, const char *text)
{
    size_t size = (strlen(text) + 1) * 4 / 3 + 5;
    char *buffer = static_cast<char *>(malloc(size));
    if (!buffer) {
        qxlog_memory_error();
        return 1;
    }
    if (base64_encode(text, buffer, size) < 0) {
        free(buffer);
        return 1;
    }
    free(response->responseURL);
    response->responseURL = buffer;
    return 2;
}

// The language text an event URL carries after its version, or null when it has none.
bool url_has_lang(const char *url)
{
    const char *path = url_path(url);
    if (!path)
        return false;
    const char *slash = strchr(path, '/');
    return slash && slash[1];
}

}  // namespace

// ---- Policy request of one agent request ----

namespace vantor_detail {

// The policy request of one client-filter request with its response buffer.
struct policy_call {
    policy_request preq{};
    std::unique_ptr<char[]> buffer{new char[VANTOR_RESPONSE_BUFFER_SIZE]()};
    bool live = false;

    policy_call() = default;
    policy_call(const policy_call &) = delete;
    policy_call &operator=(const policy_call &) = delete;
    ~policy_call() { release(); }

    void init(const char *protocol, const vantorRequest *request, const char *username)
    {
        policy_request_init_event(&preq, protocol, 0, nullptr, request->requestURL, nullptr, nullptr, HTTP_NONE, -1, 0,
                                  &request->ipaddr, &request->ipaddr, username, DENYPAGE_RESPONSE_HTTP_URL,
                                  buffer.get(), VANTOR_RESPONSE_BUFFER_SIZE);
        policy_request_init_connection_tcp_info(&preq, nullptr, request->destIP ? request->destIP : "-",
                                                request->destPort, request->destProtocol);
        preq.policy_loop_disabled = 1;
        live = true;
    }
    void release()
    {
        if (live)
            policy_request_free(&preq);
        live = false;
    }
    // Logs the request as allowed (category 102) or denied (category 101) without a policy.
    void log(int allowed)
    {
        if (allowed) {
            category_add_number(preq.log_cats, CAT_FILTER_BYPASS_LIST);
            policy_response_formulate(&preq, nullptr, 1, nullptr);
        } else {
            category_add_number(preq.log_cats, CAT_UNAUTHORIZED_ACCESS);
            category_add_number(preq.denied_cats, CAT_UNAUTHORIZED_ACCESS);
            policy_response_formulate(&preq, nullptr, 2, nullptr);
        }
    }
};

}  // namespace vantor_detail

using vantor_detail::policy_call;

// ---- Small steps ----

void vantor_parseLang(const char *code, char *output, size_t size)
{
    if (!output || size <= 5)
        return;
    static const struct {
        const char *code;
        const char *locale;
    } table[] = {{"es", "es_ES"}, {"ar", "ar_SA"}, {"ja", "ja_JP"}, {"pt", "pt_PT"},
                 {"fr", "fr_FR"}, {"de", "de_DE"}, {"el", "el_GR"}};
    const char *locale = "en_US";
    for (const auto &entry : table)
        if (code && strcmp(code, entry.code) == 0)
            locale = entry.locale;
    vantor_set_field(output, size, locale);
}

int vantor_parseVersion(const char *url, char *version, size_t version_size, char *lang, size_t lang_size)
{
    const char *path = url_path(url);
    if (!path || !version || version_size == 0)
        return 1;
    vantor_set_field(version, version_size, path);
    char *slash = strchr(version, '/');
    const char *code = nullptr;
    if (slash) {
        *slash = 0;
        code = slash + 1;
    }
    if (lang)
        vantor_parseLang(code, lang, lang_size);
    return 0;
}

int vantor_parseUserPassword(vantorRequest *request, vantorResponse *response)
{
    char *actions = response->cookie.customAction;
    if (strstr(actions, "userpassword?"))
        return 0;
    const char *path = url_path(request->requestURL);
    if (!path || !path[0])
        return 1;
    size_t path_len = strlen(path);
    size_t actions_len = strlen(actions);
    if (path_len > 128 || path_len + actions_len + 16 > sizeof(response->cookie.customAction))
        return 1;
    std::string joined = actions;
    if (!joined.empty())
        joined += "&";
    joined += "userpassword?";
    joined += path;
    vantor_set_field(response->cookie.customAction, joined.c_str());
    return 0;
}

int vantor_setGlobalUninstallPassword(vantorRequest *request, vantorResponse *response)
{
    const vantorBrandSettings *brand = request->brand_settings;
    if (!brand || !brand->cfGlobalUninstallPassword || !brand->cfGlobalUninstallPassword[0])
        return 1;
    vantor_set_field(response->cookie.uninst, brand->cfGlobalUninstallPassword);
    return 0;
}

void vantor_setClientName(vantorRequest *request, vantorResponse *response, const USER_LOGIN *account)
{
    if (!account)
        return;
    if (request->appevent == VANTOR_EVENT_SCREENSAVER) {
        if (account->screensaver)
            response->cookie.clientName[0] = 0;
        return;
    }
    if (request->appevent == 0 || request->appevent == 48)
        return;
    switch (account->profilestart) {
    case 2:
        vantor_set_field(response->cookie.clientName, request->cookie.profilestart);
        break;
    case 3:
        break;
    case 1: {
        std::string name = std::string(response->cookie.masterAccount) + "|" + (account->dfclient ? account->dfclient : "");
        vantor_set_field(response->cookie.clientName, name.c_str(), 127);
        break;
    }
    default:
        response->cookie.clientName[0] = 0;
        break;
    }
}

int vantor_secretRequest(vantorRequest *request, vantorResponse *response, const char *extra)
{
    vantor_encodeCookie(response);
    std::string url = std::string(brand_webadmin_url(request)) + "/" + brand_login(request) + "/?srid=" +
                      response->cookie.encodedSecret;
    if (request->appevent == 0) {
        char *encoded = urlencode(request->requestURL ? request->requestURL : "");
        if (!encoded) {
            qxlog_memory_error();
            return 2;
        }
        url += "&url=";
        url += encoded;
        free(encoded);
    }
    if (extra) {
        url += "&";
        url += extra;
    }
    free(response->responseURL);
    response->responseURL = strdup(url.c_str());
    if (!response->responseURL)
        qxlog_memory_error();
    return 2;
}

int vantor_secretLogin(vantorRequest *request, vantorResponse *response, int localnetwork_mode)
{
    if (localnetwork_mode == LOCALNETWORKDETECTION_KAP)
        return kap_secretLogin(request, response);
    std::string url = std::string(brand_webadmin_url(request)) + "/" + brand_login(request) + "/";
    return vantor_answer_copy(response, url.c_str()) == 2 ? 2 : -1;
}

int vantor_secretResponse(vantorRequest *request, vantorResponse *response)
{
    if (!request->cookie.sessionID[0]) {
        qxlog_send(QXLOG_DEBUG, "vantor_secretResponse: sessionID not set on client\n");
        return vantor_secretRequest(request, response, nullptr);
    }
    const char *url = request->requestURL ? request->requestURL : "";
    std::string webadmin = brand_webadmin_url(request);
    const char *at = webadmin.empty() ? nullptr : strstr(url, webadmin.c_str());
    if (at) {
        const char *after = at + webadmin.size();
        if (strncmp(after, "/?srspid=", 9) == 0) {
            std::string token(after + 9, strnlen(after + 9, 8191));
            std::string extra;
            bool have_extra = false;
            size_t amp = token.find('&');
            if (amp != std::string::npos) {
                size_t url_at = token.find("url=", amp + 1);
                if (url_at != std::string::npos) {
                    extra = token.substr(url_at);
                    have_extra = true;
                }
                token.resize(amp);
            }
            vantorSecret decoded{};
            vantor_decodeSecret(&decoded, token.c_str());
            if (strcmp(decoded.sessionID, request->cookie.sessionID) != 0) {
                qxlog_send(QXLOG_DEBUG, "vantor_secretResponse: Session ID did not match!\n");
                return vantor_secretRequest(request, response, nullptr);
            }
            vantorSecret &out = response->cookie;
            out.sessionID[0] = 0;
            vantor_set_field(out.masterAccount, decoded.masterAccount);
            vantor_set_field(out.clientName, decoded.clientName);
            vantor_set_field(out.uninst, decoded.uninst);
            vantor_set_field(out.guid, decoded.guid);
            vantor_set_field(out.profilestart, decoded.profilestart);
            vantor_set_field(out.lang, decoded.lang);
            vantor_set_field(out.customAction, decoded.customAction);
            return vantor_secretRequest(request, response, have_extra ? extra.c_str() : nullptr);
        }
        if (strncmp(after, "/?srid=", 7) == 0) {
            std::string token(after + 7, strnlen(after + 7, 8191));
            std::string extra;
            bool have_extra = false;
            size_t amp = token.find('&');
            if (amp != std::string::npos) {
                extra = token.substr(amp + 1);
                have_extra = true;
                token.resize(amp);
            }
            vantorSecret decoded{};
            vantor_decodeSecret(&decoded, token.c_str());
            const vantorSecret &mine = request->cookie;
            if (strcmp(decoded.sessionID, mine.sessionID) != 0 || strcmp(decoded.masterAccount, mine.masterAccount) != 0 ||
                strcmp(decoded.clientName, mine.clientName) != 0) {
                qxlog_send(QXLOG_DEBUG, "vantor_secretResponse: missmatch, session=(%s,%s,%s) url=(%s,%s,%s)!\n", "****",
                           mine.masterAccount, mine.clientName, "****", decoded.masterAccount, decoded.clientName);
                return vantor_secretRequest(request, response, have_extra ? extra.c_str() : nullptr);
            }
            vantor_encodeCookie(response);
            return 1;
        }
    }
    if (!at) {
        vantor_encodeCookie(response);
        return 1;
    }
    const char *login = brand_login(request);
    const char *found = login[0] ? strstr(at + webadmin.size(), login) : nullptr;
    if (found) {
        const char *rest = found + strlen(login);
        if (*rest == '/' || *rest == 0) {
            const char *query = strchr(rest, '?');
            return vantor_secretRequest(request, response, query ? query + 1 : nullptr);
        }
    }
    vantor_encodeCookie(response);
    return 1;
}

int vantor_firsttime_login(vantorRequest *request, vantorResponse *response, int *log)
{
    int mode = request->brand_settings ? request->brand_settings->vantor_firsttimelogin_redirect : 0;
    if (response->cookie.masterAccount[0] && mode != VANTOR_FIRSTTIME_KAPNOPROFILE) {
        *log = 1;
        return vantor_secretRequest(request, response, nullptr);
    }
    switch (mode) {
    case VANTOR_FIRSTTIME_ALLOW:
        vantor_encodeCookie(response);
        *log = 0;
        return 1;
    case VANTOR_FIRSTTIME_KAPNOPROFILE:
    case VANTOR_FIRSTTIME_KAP:
        *log = 0;
        return kap_process_func("kap", request, response);
    default:
        *log = 1;
        return vantor_secretRequest(request, response, nullptr);
    }
}

int vantor_validateRequest(vantorRequest *request, vantorResponse *response, int *log)
{
    bool start_set_lang = false;
    if (request->appevent == VANTOR_EVENT_START) {
        char lang[VANTOR_LANG_SIZE] = {};
        vantor_parseVersion(request->requestURL, response->cookie.version, sizeof(response->cookie.version), lang,
                            sizeof(lang));
        if (!request->cookie.lang[0]) {
            vantor_set_field(response->cookie.lang, lang);
            start_set_lang = true;
        }
    }
    if (request->appevent == 48)
        return vantor_secretResponse(request, response);
    if (request->appevent == VANTOR_EVENT_LOGOUT) {
        response->cookie.clientName[0] = 0;
        return vantor_secretRequest(request, response, nullptr);
    }
    if (request->profileOkay)
        return vantor_firsttime_login(request, response, log);
    if (start_set_lang) {
        vantor_encodeCookie(response);
        return 1;
    }
    return -1;
}

int vantor_validateProfile(vantorRequest *request, vantorResponse *response, policy_request *preq)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy)
        return 0;
    int result = 0;
    if (systemlist_checkurl(preq, policy) == POLICY_REQUEST_ALLOW) {
        configmanager_policy_readunlock(policy);
        return 3;
    }
    if (filterbypasslist_checkurl(preq, policy, 0) != POLICY_REQUEST_CONTINUE)
        request->appevent = 48;
    vantorSecret &out = response->cookie;
    if (!request->cookie.masterAccount[0]) {
        qxlog_send(QXLOG_DEBUG, "Vantor: Account not yet set (install)\n");
        out.masterAccount[0] = 0;
        out.clientName[0] = 0;
        vantor_setGlobalUninstallPassword(request, response);
        configmanager_policy_readunlock(policy);
        return 1;
    }
    // The account lives in the policy generation: everything needed is copied while locked.
    const USER_LOGIN *account = userlogin_find(policy, request->cookie.masterAccount, USERLOGIN_CLASS_USER);
    if (!account) {
        qxlog_send(QXLOG_MESSAGE, "Vantor: Account %s does not exist in Quorvex database, Logout!\n",
                   request->cookie.masterAccount);
        out.masterAccount[0] = 0;
        out.clientName[0] = 0;
        thinclient_clearUninstallPassword(out.uninst, sizeof(out.uninst));
        vantor_setGlobalUninstallPassword(request, response);
        configmanager_policy_readunlock(policy);
        return 1;
    }
    const vantorBrandSettings *brand = request->brand_settings;
    if (brand && brand->cfGlobalUninstallPasswordOverrideAll)
        vantor_setGlobalUninstallPassword(request, response);
    else if (account->cfPassword[0])
        vantor_set_field(out.uninst, account->cfPassword);
    if (userlogin_expired(account)) {
        qxlog_send(QXLOG_MESSAGE, "Vantor: Account %s has expired, Logout!\n", request->cookie.masterAccount);
        out.clientName[0] = 0;
        result = 1;
    } else if (userlogin_disabled(account)) {
        qxlog_send(QXLOG_MESSAGE, "Vantor: Account %s is temporary blocked Logout!\n", request->cookie.masterAccount);
        out.clientName[0] = 0;
        result = 1;
    } else if (!request->cookie.clientName[0] || request->appevent != 0) {
        if (!request->cookie.clientName[0])
            qxlog_send(QXLOG_DEBUG, "Vantor: Client name is not set (profile not logged in)\n");
        else
            qxlog_send(QXLOG_DEBUG, "Vantor: App event occured %d\n", request->appevent);
        vantor_setClientName(request, response, account);
        result = 1;
    }
    configmanager_policy_readunlock(policy);
    return result;
}

int vantor_eventCheck(vantorRequest *request, vantorResponse *response, policy_request *, int localnetwork_mode)
{
    int event = vantor_event_number(request->requestURL);
    if (event == 0)
        return -1;
    request->appevent = event;
    switch (event) {
    case VANTOR_EVENT_USERPASSWORD:
        vantor_parseUserPassword(request, response);
        return vantor_secretRequest(request, response, nullptr);
    case VANTOR_EVENT_DOMAINUSERGROUP:
        kap_parseDomainUserGroup(0, request, response);
        vantor_encodeCookie(response);
        return 1;
    case VANTOR_EVENT_LOGIN:
        vantor_set_field(response->cookie.encodedSecret, "-");
        return vantor_secretLogin(request, response, localnetwork_mode);
    case VANTOR_EVENT_GETCONFIG: {
        char version[VANTOR_VERSION_SIZE] = {};
        char lang[VANTOR_LANG_SIZE] = {};
        vantor_parseVersion(request->requestURL, version, sizeof(version), lang, sizeof(lang));
        if (!url_has_lang(request->requestURL))
            vantor_set_field(lang, request->cookie.lang);
        char *text = vantor_getconfig(lang, version);
        int answer;
        if (text) {
            answer = answer_base64(response, text);
            free(text);
        } else {
            answer = vantor_secretLogin(request, response, localnetwork_mode);
        }
        vantor_set_field(response->cookie.encodedSecret, "-");
        return answer;
    }
    case VANTOR_EVENT_GETPROFILE:
        vantor_set_field(response->cookie.encodedSecret, "-");
        return vantor_answer_copy(response, or_dash(request->cookie.clientName));
    case VANTOR_EVENT_GETACCOUNT:
        vantor_set_field(response->cookie.encodedSecret, "-");
        return vantor_answer_copy(response, or_dash(request->cookie.masterAccount));
    default:
        return -1;
    }
}

void vantor_debug(vantorRequest *request, vantorResponse *response)
{
    if (!qxlog_debug_enabled())
        return;
    // Session ids and uninstall digests would let a log reader act as the agent: never printed.
    const vantorSecret &in = request->cookie;
    qxlog_send(QXLOG_DEBUG, "vantor_debug: request=(%s,****,%s,%s,****,%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,%s)\n",
               or_dash(request->requestURL), in.masterAccount, in.clientName, in.guid, in.version, in.profilestart,
               in.lang, in.customAction, in.dugClientName, or_dash(request->destIP), or_dash(request->destPort),
               or_dash(request->destProtocol), in.authRedirectUsernameSource, in.dugGroupName);
    const vantorSecret &out = response->cookie;
    qxlog_send(QXLOG_DEBUG, "vantor_debug: response=(%s,****,%s,%s,****,%s,%s,%s,%s,%s,%s,%d,%s)\n",
               or_dash(response->responseURL), out.masterAccount, out.clientName, out.guid, out.version,
               out.profilestart, out.lang, out.customAction, out.dugClientName, out.authRedirectUsernameSource,
               out.dugGroupName);
    qxlog_send(QXLOG_DEBUG, "vantor_debug: response.systemFlag == %d\n", response->systemFlag);
}

int vantor_process_func(const char *protocol, vantorRequest *request, vantorResponse *response)
{
    if (!request || !response)
        return 1;
    request->appevent = 0;
    vantor_decodeCookie(request, response);
    vantor_getBrandSettings(request);
    response->systemFlag = request->brand_settings ? request->brand_settings->vantor_systemflag_default : 0;

    policy_call call;
    call.init(protocol, request, request->cookie.clientName);
    int mode = request->localnetwork_mode;

    const char *webadmin = brand_webadmin_url(request);
    size_t webadmin_len = request->brand_settings ? (size_t)request->brand_settings->vantor_webadmin_url_len : 0;
    const char *url = request->requestURL ? request->requestURL : "";
    if (webadmin_len == 0 || strncmp(url, webadmin, webadmin_len) != 0) {
        int event = vantor_eventCheck(request, response, &call.preq, mode);
        if (event != -1) {
            call.log(1);
            vantor_debug(request, response);
            return event;
        }
    } else {
        request->appevent = 48;
    }

    if (mode == LOCALNETWORKDETECTION_KAP) {
        call.release();
        return kap_process_func("kap", request, response);
    }
    if (mode == LOCALNETWORKDETECTION_ALLOW)
        return 1;

    request->profileOkay = vantor_validateProfile(request, response, &call.preq);
    if (request->profileOkay == 3)
        return 1;

    int log = 1;
    int result = vantor_validateRequest(request, response, &log);
    if (result == -1) {
        int decision = policy_request_process(&call.preq);
        const vantorBrandSettings *brand = request->brand_settings;
        if (brand && brand->vantor_validate_group &&
            (!call.preq.group || strcmp(call.preq.group->groupname ? call.preq.group->groupname : "",
                                        response->cookie.clientName) != 0)) {
            qxlog_send(QXLOG_ERROR,
                       "Client Filter requested lookup for group %s but was assigned to group %s. Change "
                       "vantor_validate_group to disable check in configuration file.\n",
                       response->cookie.clientName,
                       call.preq.group && call.preq.group->groupname ? call.preq.group->groupname : "(no group found)");
            response->cookie.clientName[0] = 0;
            call.release();
            return vantor_secretRequest(request, response, nullptr);
        }
        if (decision == POLICY_REQUEST_DENY) {
            // The agent keeps its own token: it is not re-encoded.
            // Out of memory leaves the answer without a URL, which the transport allows.
            vantor_answer_copy(response, call.buffer.get());
            call.release();
            return 2;
        }
        vantor_encodeCookie(response);
        call.release();
        vantor_debug(request, response);
        return decision;
    }

    if (log) {
        const char *name = request->cookie.clientName[0]     ? request->cookie.clientName
                           : request->cookie.masterAccount[0] ? request->cookie.masterAccount
                                                               : "-";
        policy_request_init_logname(&call.preq, name);
        call.log(result == 1);
    }
    vantor_debug(request, response);
    return result;
}

void vantor_set_field(char *field, size_t field_size, const char *text, size_t max)
{
    if (!field || field_size == 0)
        return;
    if (!text)
        text = "";
    size_t n = strnlen(text, field_size - 1);
    if (n > max)
        n = max;
    memcpy(field, text, n);
    field[n] = 0;
}

int vantor_answer_copy(vantorResponse *response, const char *text)
{
    free(response->responseURL);
    response->responseURL = strdup(text);
    if (!response->responseURL) {
        qxlog_memory_error();
        return 1;
    }
    return 2;
}
