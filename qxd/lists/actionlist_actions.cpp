// The action-list actions and the authorisation-code exchange. Answers travel in URLs, which
// request and proxy logs keep: an answer is taken only within an hour of the code it answers,
// "apply_settings" takes each answer once, and the wizard's credentials are never logged.
#include "actionlist_actions.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "actionlist.h"
#include "configmanager.h"
#include "policy.h"
#include "policy_cookie.h"
#include "policy_neighbours.h"
#include "policy_response.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "urllist.h"
#include "urlstr.h"
#include "userlogin.h"

namespace {

// Bit 16 set once the process code (low 16 bits) is fixed.
constexpr uint32_t actionlist_code_set = 0x10000;
std::atomic<uint32_t> actionlist_process_code{0};

// Answers "apply_settings" took, by stamp, with the time they were taken.
std::mutex actionlist_used_lock;
std::map<uint16_t, time_t> actionlist_used_answers;

constexpr size_t actionlist_authcode_size = ACTIONLIST_AUTHCODE_MAX + 1;
constexpr int actionlist_cookie_text_max = 1023;

uint16_t actionlist_clock()
{
    return static_cast<uint16_t>(current_time.load() & 0xffff);
}

uint32_t actionlist_fix_process_code()
{
    uint32_t code = actionlist_process_code.load();
    if (code & actionlist_code_set)
        return code & 0xffff;
    uint16_t drawn = 0;
    if (getrandom(&drawn, sizeof(drawn), 0) != static_cast<ssize_t>(sizeof(drawn)))
        return UINT32_MAX;
    uint32_t expected = 0;
    // Concurrent first issues agree on one value: the first writer wins.
    actionlist_process_code.compare_exchange_strong(expected, actionlist_code_set | drawn);
    return actionlist_process_code.load() & 0xffff;
}

int actionlist_formulate(policy_request *request, QuorvexPolicy *policy, int ret, const char *url)
{
    return policy_current_calls()->policy_response_formulate(request, policy, ret, url);
}

bool actionlist_has_cgi(const char *url, const char *name)
{
    return urlstr_contains_cgi(url, name) == 0;
}

// The URL with the values of "password", "xauthcode" and "session" replaced by "***", for the
// logs: a wizard session token switches the daemon's mode.
std::string actionlist_masked_url(const char *url)
{
    std::string out(url);
    size_t query = out.find('?');
    if (query == std::string::npos)
        return out;
    for (const char *name : {"password", "xauthcode", "session"}) {
        std::string key = std::string(name) + "=";
        for (size_t at = out.find(key, query); at != std::string::npos; at = out.find(key, at + 1)) {
            if (out[at - 1] != '?' && out[at - 1] != '&')
                continue;
            size_t start = at + key.size();
            size_t end = out.find('&', start);
            out.replace(start, end == std::string::npos ? std::string::npos : end - start, "***");
        }
    }
    return out;
}

// Writes text into the response buffer; false when there is none or it does not fit.
bool actionlist_respond(policy_request *request, const std::string &text)
{
    if (!request->response_buffer || request->response_buffer_size <= 0 ||
        text.size() >= static_cast<size_t>(request->response_buffer_size))
        return false;
    memcpy(request->response_buffer, text.c_str(), text.size() + 1);
    return true;
}

// The answer read from the URL's "xauthcode" and checked; empty text when refused.
bool actionlist_url_answer_ok(const char *url, int single_use)
{
    char answer[actionlist_authcode_size];
    if (urlstr_get_cgi_buffer(answer, sizeof(answer), url, "xauthcode") != 0)
        return false;
    return actionlist_actions_check_authcode_at(answer, actionlist_clock(), single_use) == 0;
}

// The decoded cookie text up to its first line feed, or none when it holds another control byte.
bool actionlist_cookie_text_clean(std::string &text)
{
    text = text.substr(0, text.find('\n'));
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

int actionlist_actions_load_defaults(void)
{
    if (actionlist_add_action(actionlist_actions_apply_settings, "apply_settings") != 0 ||
        actionlist_add_action(actionlist_actions_mini_config, "mini_config") != 0 ||
        actionlist_add_action(actionlist_actions_set_cookie, "set_cookie") != 0 ||
        actionlist_add_action(actionlist_actions_auth_portal, "auth_portal") != 0)
        return -1;
    return 0;
}

int actionlist_actions_get_authcode(char *buffer, size_t size)
{
    uint32_t code = actionlist_fix_process_code();
    if (code == UINT32_MAX || !buffer)
        return -1;
    int n = snprintf(buffer, size, "%05u%05u%s", code, static_cast<unsigned>(actionlist_clock()),
                     ACTIONLIST_AUTHCODE_ISSUE_MARKER);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int actionlist_actions_check_authcode(const char *answer)
{
    return actionlist_actions_check_authcode_at(answer, actionlist_clock(), 0);
}

int actionlist_actions_check_authcode_at(const char *answer, uint16_t clock, int single_use)
{
    uint32_t code = actionlist_process_code.load();
    if (!(code & actionlist_code_set) || !answer || strlen(answer) > ACTIONLIST_AUTHCODE_MAX)
        return 1;
    size_t prefix = strlen(ACTIONLIST_AUTHCODE_ANSWER_PREFIX);
    if (strncmp(answer, ACTIONLIST_AUTHCODE_ANSWER_PREFIX, prefix) != 0)
        return 1;
    const char *digits = answer + prefix;
    for (int i = 0; i < 10; i++)
        if (!isdigit(static_cast<unsigned char>(digits[i])))
            return 1;
    unsigned long process = strtoul(std::string(digits, 5).c_str(), nullptr, 10);
    unsigned long stamp = strtoul(std::string(digits + 5, 5).c_str(), nullptr, 10);
    if (strcmp(digits + 10, ACTIONLIST_AUTHCODE_ANSWER_MARKER) != 0 || process != (code & 0xffff) || stamp > 0xffff)
        return 1;
    // The clock wraps every 18.2 hours: the age is taken modulo 2^16.
    if (static_cast<uint16_t>(clock - static_cast<uint16_t>(stamp)) > ACTIONLIST_AUTHCODE_WINDOW)
        return 1;
    if (!single_use)
        return 0;
    std::lock_guard<std::mutex> hold(actionlist_used_lock);
    time_t now = current_time.load();
    for (auto it = actionlist_used_answers.begin(); it != actionlist_used_answers.end();)
        it = now - it->second > ACTIONLIST_AUTHCODE_WINDOW ? actionlist_used_answers.erase(it) : std::next(it);
    if (!actionlist_used_answers.emplace(static_cast<uint16_t>(stamp), now).second)
        return 1;
    return 0;
}

int actionlist_actions_apply_settings(policy_request *request, QuorvexPolicy *policy, const char *)
{
    const char *url = request->request_url;
    if (!url)
        return POLICY_REQUEST_CONTINUE;
    if (strstr(url, "act=group")) {
        if (!actionlist_url_answer_ok(url, 1)) {
            qxlog_send(QXLOG_ERROR,
                       "actionlist_actions: attempt to apply settings with invalid or missing authcode (%s).  apply "
                       "settings will not take effect\n",
                       actionlist_masked_url(url).c_str());
        } else if (configmanager_queue_command("reloadall", nullptr, nullptr, nullptr, nullptr) != 0) {
            qxlog_send(QXLOG_ERROR, "actionlist_actions: error occured while trying to apply settings\n");
        }
        return POLICY_REQUEST_CONTINUE;
    }
    if (strstr(url, "authcode="))
        return POLICY_REQUEST_CONTINUE;
    char code[actionlist_authcode_size];
    char *target = actionlist_actions_get_authcode(code, sizeof(code)) == 0 ? urlstr_add_cgi(url, "authcode", code)
                                                                             : nullptr;
    if (!target) {
        qxlog_send(QXLOG_ERROR, "actionlist_actions: applysettings error appending auth\n");
        return POLICY_REQUEST_CONTINUE;
    }
    int ret = actionlist_formulate(request, policy, POLICY_REQUEST_DENY, target);
    free(target);
    return ret;
}

int actionlist_actions_mini_config(policy_request *request, QuorvexPolicy *policy, const char *param)
{
    const char *url = request->request_url;
    if (!url)
        return POLICY_REQUEST_CONTINUE;
    char code[actionlist_authcode_size];
    if (actionlist_actions_get_authcode(code, sizeof(code)) != 0) {
        qxlog_send(QXLOG_ERROR, "actionlist_actions: miniconfig error appending auth\n");
        return actionlist_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);
    }
    char *target = nullptr;
    if (!actionlist_has_cgi(url, "authcode") && !actionlist_has_cgi(url, "xauthcode")) {
        target = urlstr_add_cgi(url, "authcode", code);
    } else if (!actionlist_has_cgi(url, "xauthcode")) {
        if (actionlist_has_cgi(url, "session") && actionlist_has_cgi(url, "waiting"))
            target = miniconfig_check_waiting(url, code);
    } else if (!actionlist_url_answer_ok(url, 0)) {
        qxlog_send(QXLOG_ERROR,
                   "actionlist_actions: attempt to do configuration with invalid authcode (%s).  configuration will "
                   "be ignored\n",
                   actionlist_masked_url(url).c_str());
    } else if (actionlist_has_cgi(url, "session") &&
               (actionlist_has_cgi(url, "remotemode") || actionlist_has_cgi(url, "localmode"))) {
        target = miniconfig_process_configuration(url, code);
    } else if (!actionlist_has_cgi(url, "username") || !actionlist_has_cgi(url, "password")) {
        qxlog_send(QXLOG_ERROR, "actionlist_actions: miniconf url?: '%s'\n", actionlist_masked_url(url).c_str());
    } else if (!param || param[0] == '\0') {
        qxlog_send(QXLOG_ERROR,
                   "actionlist_actions: config credentials can't proceed without user class in actionlist.dat (line "
                   "matching miniconfig action must have something the end: admin, sysop, or user)\n");
    } else {
        int classes = strcasecmp(param, "admin") == 0   ? USERLOGIN_CLASS_ADMIN
                      : strcasecmp(param, "sysop") == 0 ? USERLOGIN_CLASS_ADMIN | USERLOGIN_CLASS_SYSOP
                      : strcasecmp(param, "user") == 0
                          ? USERLOGIN_CLASS_ADMIN | USERLOGIN_CLASS_SYSOP | USERLOGIN_CLASS_USER
                          : 0;
        if (classes == 0)
            qxlog_send(QXLOG_ERROR, "actionlist_actions: config credentials can't proceed. Invalid user class.  "
                                    "Should be: user, admin, or sysop\n");
        else
            target = miniconfig_process_credentials(url, code, classes, policy);
    }
    // The wizard's URLs carry a password, an answer and a session: the request log gets them masked.
    std::string masked = actionlist_masked_url(url);
    request->log_url_masked = masked.c_str();
    int ret = target ? actionlist_formulate(request, policy, POLICY_REQUEST_DENY, target)
                     : actionlist_formulate(request, policy, POLICY_REQUEST_ALLOW, nullptr);
    request->log_url_masked = nullptr;
    free(target);
    return ret;
}

int actionlist_actions_set_cookie(policy_request *request, QuorvexPolicy *policy, const char *)
{
    const char *url = request->request_url;
    const char *key = url ? strstr(url, "quorvex=") : nullptr;
    if (!key || key == url || (key[-1] != '?' && key[-1] != '&'))
        return POLICY_REQUEST_CONTINUE;
    const char *value = key + strlen("quorvex=");
    size_t value_len = strcspn(value, "&");
    if (value_len == 0)
        return POLICY_REQUEST_CONTINUE;
    const char *rest = value + value_len;
    int errcode = 0;
    std::string text;
    char *decoded = value_len < POLICY_COOKIE_BUFSIZE ? policy_decode_cookie(value, static_cast<int>(value_len)) : nullptr;
    if (decoded) {
        text = decoded;
        free(decoded);
    }
    unsigned long long stamp = 0;
    // The text becomes a header: a line break or another control byte in it is no valid cookie.
    if (text.empty() || !actionlist_cookie_text_clean(text) || !isdigit(static_cast<unsigned char>(text[0])) ||
        text.find_first_of(" \t") == std::string::npos) {
        errcode = 2;
    } else {
        stamp = strtoull(text.c_str(), nullptr, 10);
        if (policy_auth_redirect_replay_ttl_check(static_cast<time_t>(stamp)) != 0)
            errcode = 1;
    }
    if (errcode) {
        int ret = policy_current_calls()->policy_auth_redirect(request, policy, 1, errcode);
        return ret == POLICY_REQUEST_DENY ? POLICY_REQUEST_DENY : POLICY_REQUEST_CONTINUE;
    }
    std::string cookie = text.substr(text.find_first_of(" \t") + 1);
    const POLICY_GP *group = request->group;
    char *mangled = nullptr;
    if (group && (group->auth_redirect_mangle_domain || group->auth_redirect_override_domain ||
                  group->auth_redirect_lowercase_username))
        mangled = actionlist_mangle_username_cookie(request, cookie.c_str());
    if (mangled) {
        cookie = mangled;
        free(mangled);
    }
    std::string location(url, static_cast<size_t>(key - 1 - url));
    // The rest of the query keeps its "?" when the cookie parameter was the first one.
    if (key[-1] == '?' && rest[0] == '&')
        location.append("?").append(rest + 1);
    else
        location.append(rest);
    std::string answer;
    if (request->denypage_response & DENYPAGE_RESPONSE_CONTENT) {
        answer = "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + location + "\r\nSet-Cookie: " + cookie +
                 "\r\nP3P:CP=\"INT NAV UNI\"\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    } else {
        answer = location;
        if (!request->authPortalUsername)
            actionlist_action_get_portal_username(request, cookie.c_str());
    }
    return actionlist_respond(request, answer) ? POLICY_REQUEST_DENY : POLICY_REQUEST_CONTINUE;
}

int actionlist_actions_auth_portal(policy_request *request, QuorvexPolicy *policy, const char *)
{
    const char *url = request->request_url;
    const char *arg = url ? strstr(url, "&url=") : nullptr;
    if (!request->authRedirectUsernameSource || !arg || strstr(url, "&denied=on") ||
        !(request->denypage_response & DENYPAGE_RESPONSE_CONTENT))
        return POLICY_REQUEST_CONTINUE;
    arg += strlen("&url=");
    std::string raw(arg, strcspn(arg, "&"));
    char *decoded = raw.empty() ? nullptr : qxurldecode(raw.c_str());
    if (!decoded)
        return POLICY_REQUEST_CONTINUE;
    std::string target = decoded;
    free(decoded);
    // The return URL goes into a Location header: no control byte, blank or non-web scheme.
    for (unsigned char c : target)
        if (c < 0x21 || c == 0x7f)
            return POLICY_REQUEST_CONTINUE;
    size_t sep = target.find("://");
    if (sep == std::string::npos)
        return POLICY_REQUEST_CONTINUE;
    std::string scheme = target.substr(0, sep);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0)
        return POLICY_REQUEST_CONTINUE;
    size_t host_start = sep + 3;
    size_t host_end;
    if (target[host_start] == '[') {
        host_end = target.find(']', host_start);
        if (host_end == std::string::npos)
            return POLICY_REQUEST_CONTINUE;
        host_end++;
    } else {
        host_end = target.find_first_of("/?:#", host_start);
        if (host_end == std::string::npos)
            host_end = target.size();
    }
    std::string host = target.substr(host_start, host_end - host_start);
    if (host.empty())
        return POLICY_REQUEST_CONTINUE;
    struct in_addr v4;
    bool address = host[0] == '[' || inet_pton(AF_INET, host.c_str(), &v4) == 1;
    std::string domain = host;
    if (!address) {
        URLLIST *suffixes = policy ? static_cast<URLLIST *>(policy->publicsuffixlist) : nullptr;
        if (suffixes) {
            size_t keep = 2;
            std::string probe = target.substr(0, host_end);
            if (URLLIST_EXPLODED_URL *eu = urllist_explode_charset(probe.c_str(), nullptr, 0, 0, nullptr)) {
                URLLIST_ITEM_DATA *data = nullptr;
                if (urllist_lookup_data(suffixes, eu, &data) == 0 && data)
                    keep = reinterpret_cast<uintptr_t>(urllist_action_get_raw_data(data)) + 1;
                urllist_free_urllist_exploded_url(eu);
            }
            size_t at = host.size();
            for (size_t labels = 0; labels < keep && at != std::string::npos && at > 0; labels++)
                at = host.rfind('.', at - 1);
            domain = at == std::string::npos || at == 0 ? host : host.substr(at + 1);
        } else if (strncasecmp(host.c_str(), "www.", 4) == 0) {
            domain = host.substr(4);
        }
    }
    long expiry = 0;
    if (request->cookie) {
        if (const char *e = strstr(request->cookie, "quorvexexpire="))
            expiry = strtol(e + strlen("quorvexexpire="), nullptr, 10);
    }
    char *user = policy_encode_cookie(request->request_username);
    if (!user)
        return POLICY_REQUEST_CONTINUE;
    unsigned long now = static_cast<unsigned long>(current_time.load());
    char text[actionlist_cookie_text_max + 1];
    const char *dot = address ? "" : ".";
    int n;
    if (expiry != 0) {
        time_t when = static_cast<time_t>(expiry);
        struct tm tm;
        char date[64];
        gmtime_r(&when, &tm);
        strftime(date, sizeof(date), "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
        n = snprintf(text, sizeof(text), "%lu quorvex=%s; expires=%s; path=/; domain=%s%s;\n", now, user, date, dot,
                     domain.c_str());
    } else {
        n = snprintf(text, sizeof(text), "%lu quorvex=%s; path=/; domain=%s%s;\n", now, user, dot, domain.c_str());
    }
    free(user);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        return POLICY_REQUEST_CONTINUE;
    char *value = policy_encode_cookie(text);
    if (!value)
        return POLICY_REQUEST_CONTINUE;
    char join = target.find('?', host_end) != std::string::npos ? '&' : '?';
    std::string answer = "HTTP/1.0 302 Moved\r\nContent-Length: 0\r\nLocation: " + target + join + "quorvex=" + value +
                         "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    free(value);
    return actionlist_respond(request, answer) ? POLICY_REQUEST_DENY : POLICY_REQUEST_CONTINUE;
}

void actionlist_action_get_portal_username(policy_request *request, const char *cookie)
{
    const char *key = cookie ? strstr(cookie, "quorvex=") : nullptr;
    if (!key)
        return;
    const char *value = key + strlen("quorvex=");
    char *name = policy_decode_cookie_username(value, static_cast<int>(strcspn(value, "; \n")));
    if (!name)
        return;
    name[strcspn(name, "; \n")] = '\0';
    free(request->authPortalUsername);
    request->authPortalUsername = name;
}

char *actionlist_mangle_username_cookie(policy_request *request, const char *cookie)
{
    actionlist_action_get_portal_username(request, cookie);
    if (!request->authPortalUsername)
        return nullptr;
    std::string name = request->authPortalUsername;
    const POLICY_GP *group = request->group;
    bool override_domain = group && group->auth_redirect_override_domain;
    bool lowercase = group && group->auth_redirect_lowercase_username;
    if (override_domain || lowercase || name.find('\\') != std::string::npos) {
        std::string user = name, domain;
        bool had_at = false;
        if (size_t bs = name.find('\\'); bs != std::string::npos) {
            domain = name.substr(0, bs);
            user = name.substr(bs + 1);
        } else if (size_t at = name.find('@'); at != std::string::npos) {
            user = name.substr(0, at);
            domain = name.substr(at + 1);
            had_at = true;
        }
        if (override_domain)
            domain = group->auth_redirect_domain ? group->auth_redirect_domain : "";
        if (lowercase)
            for (char &c : user)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (domain.empty())
            name = user;
        else if ((group && group->auth_redirect_mangle_domain) || had_at)
            name = user + "@" + domain;
        else
            name = domain + "\\" + user;
    } else if (!name.empty() && name.back() == '@') {
        name.pop_back();
    }
    char *copy = strdup(name.c_str());
    if (!copy)
        return nullptr;
    free(request->authPortalUsername);
    request->authPortalUsername = copy;
    const char *key = strstr(cookie, "quorvex=");
    char *encoded = key ? policy_encode_cookie(name.c_str()) : nullptr;
    if (!encoded)
        return nullptr;
    const char *value = key + strlen("quorvex=");
    std::string out(cookie, static_cast<size_t>(value - cookie));
    out += encoded;
    out += value + strcspn(value, "; \n");
    free(encoded);
    return strdup(out.c_str());
}
