// Client-filter request processing, the steps that need no policy: language and version of an
// event URL, the user-password action, the profile name after an event, the sign-in redirect,
// the answers to the web administration pages, first-time login, the sign-on variant's
// domain-user-group event and the debug lines.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "debug_stderr.h"
#include "kap.h"
#include "qxtest.h"
#include "urlstr.h"
#include "userlogin.h"
#include "vantor.h"
#include "vantor_process.h"

namespace {

const char kWebadmin[] = "http://127.0.0.1:8080/acme";
const char kLogin[] = "acmelogin";

// One request with a brand of its own and the response as the decoder leaves it.
struct Call {
    vantorRequest request;
    vantorResponse response;
    std::string url;

    explicit Call(const std::string &u, const vantorSecret &token = vantorSecret{})
        : url(u)
    {
        request.requestURL = url.c_str();
        request.cookie = token;
        vantorSecret copy = token;
        vantor_encodeSecret(request.cookie.encodedSecret, sizeof(request.cookie.encodedSecret), &copy);
        request.brand_copy.vantor_webadmin_url = const_cast<char *>(kWebadmin);
        request.brand_copy.vantor_login = const_cast<char *>(kLogin);
        request.brand_copy.vantor_webadmin_url_len = (int32_t)strlen(kWebadmin);
        request.brand_copy.vantor_login_len = (int32_t)strlen(kLogin);
        request.brand_copy.vantor_firsttimelogin_redirect = VANTOR_FIRSTTIME_REDIRECT;
        request.brand_settings = &request.brand_copy;
        response.cookie = request.cookie;
    }
    ~Call() { free(response.responseURL); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    std::string answer() const { return response.responseURL ? response.responseURL : "(none)"; }
};

vantorSecret token(const char *session, const char *master, const char *client)
{
    vantorSecret t{};
    snprintf(t.sessionID, sizeof(t.sessionID), "%s", session);
    snprintf(t.masterAccount, sizeof(t.masterAccount), "%s", master);
    snprintf(t.clientName, sizeof(t.clientName), "%s", client);
    snprintf(t.version, sizeof(t.version), "1.0-acme");
    snprintf(t.lang, sizeof(t.lang), "en_US");
    return t;
}

std::string encode(vantorSecret t)
{
    char out[VANTOR_ENCODEDSECRET_SIZE];
    vantor_encodeSecret(out, sizeof(out), &t);
    return out;
}

vantorSecret decode(const std::string &text)
{
    vantorSecret t{};
    vantor_decodeSecret(&t, text.c_str());
    return t;
}

// The token inside a sign-in redirect's "srid=".
vantorSecret srid_of(const std::string &url)
{
    size_t at = url.find("srid=");
    if (at == std::string::npos)
        return vantorSecret{};
    std::string rest = url.substr(at + 5);
    return decode(rest.substr(0, rest.find('&')));
}

TEST(VantorParse, LanguageAndVersion)
{
    const std::vector<std::pair<const char *, const char *>> langs = {
        {"es", "es_ES"}, {"ar", "ar_SA"}, {"ja", "ja_JP"}, {"pt", "pt_PT"}, {"fr", "fr_FR"},
        {"de", "de_DE"}, {"el", "el_GR"}, {"", "en_US"},   {"xx", "en_US"}, {"en", "en_US"},
    };
    for (const auto &c : langs) {
        SCOPED_TRACE(c.first);
        char out[6] = "?????";
        vantor_parseLang(c.first, out, sizeof(out));
        EXPECT_STREQ(out, c.second);
        char version[64] = {};
        char lang[16] = {};
        std::string url = std::string("http://start.app.events.test/2.0-acme/") + c.first;
        ASSERT_EQ(vantor_parseVersion(url.c_str(), version, sizeof(version), lang, sizeof(lang)), 0);
        EXPECT_STREQ(version, "2.0-acme");
        EXPECT_STREQ(lang, c.second);
    }
    char version[64] = "x";
    char lang[16] = {};
    EXPECT_EQ(vantor_parseVersion("http://start.app.events.test", version, sizeof(version), lang, sizeof(lang)), 1);
    EXPECT_EQ(vantor_parseVersion("start.app.events.test/1.0/en", version, sizeof(version), lang, sizeof(lang)), 1);
    // No language part: English; the version is cut to its buffer.
    ASSERT_EQ(vantor_parseVersion("http://h/1.0-acme", version, sizeof(version), lang, sizeof(lang)), 0);
    EXPECT_STREQ(version, "1.0-acme");
    EXPECT_STREQ(lang, "en_US");
    char small[4];
    ASSERT_EQ(vantor_parseVersion("http://h/1.0-acme/de", small, sizeof(small), nullptr, 0), 0);
    EXPECT_STREQ(small, "1.0");
}

TEST(VantorUserPassword, PathLimitAndJoining)
{
    std::string p128(128, 'p');
    std::string p129(129, 'p');
    struct Case {
        std::string path;
        const char *before;
        int rc;
        std::string after;
    };
    const std::vector<Case> cases = {
        {p128, "", 0, "userpassword?" + p128},
        {"x?y=1", "scan", 0, "scan&userpassword?x?y=1"},
        {p129, "", 1, ""},
        {p129, "scan", 1, "scan"},
        {"new", "userpassword?old", 0, "userpassword?old"},
        {"", "", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 10) + " " + c.before);
        Call call("http://userpassword.events.test/" + c.path);
        snprintf(call.response.cookie.customAction, sizeof(call.response.cookie.customAction), "%s", c.before);
        EXPECT_EQ(vantor_parseUserPassword(&call.request, &call.response), c.rc);
        EXPECT_EQ(std::string(call.response.cookie.customAction), c.after);
    }
    // An action that would overflow the token's field is refused.
    Call full("http://userpassword.events.test/abc");
    std::string long_action(1010, 'a');
    snprintf(full.response.cookie.customAction, sizeof(full.response.cookie.customAction), "%s", long_action.c_str());
    EXPECT_EQ(vantor_parseUserPassword(&full.request, &full.response), 1);
    EXPECT_EQ(std::string(full.response.cookie.customAction), long_action);
}

TEST(VantorClientName, AfterEvents)
{
    char deskA[] = "deskA";
    struct Case {
        const char *name;
        int appevent;
        int profilestart;
        int screensaver;
        const char *after;
    };
    const std::vector<Case> cases = {
        {"profilestart 1", VANTOR_EVENT_START, 1, 0, "prof1|deskA"},
        {"profilestart 2", VANTOR_EVENT_START, 2, 0, "tokenstart"},
        {"profilestart 3", VANTOR_EVENT_START, 3, 0, "kept"},
        {"profilestart 0", VANTOR_EVENT_START, 0, 0, ""},
        {"screen saver with screensaver", VANTOR_EVENT_SCREENSAVER, 1, 1, ""},
        {"screen saver without", VANTOR_EVENT_SCREENSAVER, 0, 0, "kept"},
        {"no event", 0, 0, 0, "kept"},
        {"web administration", 48, 0, 0, "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vantorSecret t = token("77", "prof1", "kept");
        snprintf(t.profilestart, sizeof(t.profilestart), "tokenstart");
        Call call("http://start.app.events.test/1.0-acme/en", t);
        call.request.appevent = c.appevent;
        USER_LOGIN account{};
        account.profilestart = c.profilestart;
        account.screensaver = c.screensaver;
        account.dfclient = deskA;
        vantor_setClientName(&call.request, &call.response, &account);
        EXPECT_STREQ(call.response.cookie.clientName, c.after);
    }
    // The default client name stays within 127 characters.
    std::string longclient(300, 'c');
    Call call("http://start.app.events.test/1.0-acme/en", token("77", "prof1", "kept"));
    call.request.appevent = VANTOR_EVENT_START;
    USER_LOGIN account{};
    account.profilestart = 1;
    account.dfclient = longclient.data();
    vantor_setClientName(&call.request, &call.response, &account);
    EXPECT_EQ(strlen(call.response.cookie.clientName), 127u);
}

TEST(VantorSignIn, RedirectCarriesTokenUrlAndExtra)
{
    {
        Call call("http://example.com/", token("1234", "master1", ""));
        EXPECT_EQ(vantor_secretRequest(&call.request, &call.response, nullptr), 2);
        std::string expect = std::string(kWebadmin) + "/" + kLogin + "/?srid=" + call.response.cookie.encodedSecret +
                             "&url=http%3a%2f%2fexample%2ecom%2f";
        EXPECT_EQ(call.answer(), expect);
        EXPECT_STREQ(srid_of(call.answer()).masterAccount, "master1");
        EXPECT_EQ(call.response.systemFlag, 1);  // no profile
    }
    {
        Call call("http://logout.events.test/1.0/en", token("1234", "master1", "g1"));
        call.request.appevent = VANTOR_EVENT_LOGOUT;
        EXPECT_EQ(vantor_secretRequest(&call.request, &call.response, "a=b"), 2);
        EXPECT_EQ(call.answer(), std::string(kWebadmin) + "/" + kLogin + "/?srid=" +
                                     call.response.cookie.encodedSecret + "&a=b");
    }
    {
        Call call("http://login.events.test/", token("1234", "master1", "g1"));
        EXPECT_EQ(vantor_secretLogin(&call.request, &call.response, 0), 2);
        EXPECT_EQ(call.answer(), "http://127.0.0.1:8080/acme/acmelogin/");
        free(call.response.responseURL);
        call.response.responseURL = nullptr;
        EXPECT_EQ(vantor_secretLogin(&call.request, &call.response, 1), 2);
        EXPECT_EQ(call.answer(), "http://127.0.0.1:8080/acme/kaplogin/?version=1.0-acme");
    }
}

TEST(VantorWebAdmin, AnswersToTheAdministrationPages)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    const std::string mine = encode(token("1234", "master1", "g1"));
    vantorSecret other_account = token("1234", "master2", "g1");
    vantorSecret other_session = token("999", "master1", "g1");
    vantorSecret portal = token("1234", "master9", "p9");
    snprintf(portal.guid, sizeof(portal.guid), "guid9");
    snprintf(portal.profilestart, sizeof(portal.profilestart), "ps9");
    snprintf(portal.customAction, sizeof(portal.customAction), "act9");
    snprintf(portal.lang, sizeof(portal.lang), "de_DE");
    const std::string base = std::string(kWebadmin);
    struct Case {
        const char *name;
        std::string url;
        vantorSecret tok;
        int rc;
        std::string log;     // a line that must be logged, or ""
        std::string suffix;  // how the answer ends, or "" for no answer
    };
    const std::vector<Case> cases = {
        {"srid equal", base + "/?srid=" + mine + "&x=1", token("1234", "master1", "g1"), 1, "", ""},
        {"srid other account", base + "/?srid=" + encode(other_account) + "&x=1", token("1234", "master1", "g1"), 2,
         "vantor_secretResponse: missmatch, session=(****,master1,g1) url=(****,master2,g1)!", "&x=1"},
        {"srspid other session", base + "/?srspid=" + encode(other_session) + "&url=abc",
         token("1234", "master1", "g1"), 2, "vantor_secretResponse: Session ID did not match!", ""},
        {"no session id", base + "/?srid=" + mine, vantorSecret{}, 2,
         "vantor_secretResponse: sessionID not set on client", ""},
        {"login path with query", base + "/" + kLogin + "/?a=b", token("1234", "master1", "g1"), 2, "", "&a=b"},
        {"login path at the end", base + "/" + kLogin, token("1234", "master1", "g1"), 2, "", ""},
        {"other page", base + "/help.html", token("1234", "master1", "g1"), 1, "", ""},
        {"longer login name", base + "/" + kLogin + "x", token("1234", "master1", "g1"), 1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Call call(c.url, c.tok);
        call.request.appevent = 48;
        qxtest::StderrCapture err;
        int rc = vantor_secretResponse(&call.request, &call.response);
        std::string log = err.text();
        EXPECT_EQ(rc, c.rc);
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("1234"), std::string::npos) << "session id logged: " << log;
        if (rc == 2) {
            std::string answer = call.answer();
            ASSERT_EQ(answer.rfind(base + "/" + kLogin + "/?srid=", 0), 0u) << answer;
            EXPECT_EQ(answer.find("&url="), std::string::npos);  // an event: no url parameter
            if (!c.suffix.empty()) {
                EXPECT_EQ(answer.substr(answer.size() - c.suffix.size()), c.suffix);
            } else {
                EXPECT_EQ(answer.find('&'), std::string::npos) << answer;
            }
        } else {
            EXPECT_EQ(call.response.responseURL, nullptr);
            EXPECT_STREQ(decode(call.response.cookie.encodedSecret).masterAccount, "master1");
        }
    }
    // Same session in "srspid=": the seven fields are copied and a new session id is made.
    Call call(base + "/?srspid=" + encode(portal) + "&x=1&url=abc", token("1234", "master1", "g1"));
    call.request.appevent = 48;
    EXPECT_EQ(vantor_secretResponse(&call.request, &call.response), 2);
    std::string answer = call.answer();
    EXPECT_EQ(answer.substr(answer.size() - 8), "&url=abc");
    vantorSecret got = srid_of(answer);
    EXPECT_STREQ(got.masterAccount, "master9");
    EXPECT_STREQ(got.clientName, "p9");
    EXPECT_STREQ(got.guid, "guid9");
    EXPECT_STREQ(got.profilestart, "ps9");
    EXPECT_STREQ(got.customAction, "act9");
    EXPECT_STREQ(got.lang, "de_DE");
    EXPECT_STREQ(got.version, "1.0-acme");
    EXPECT_STRNE(got.sessionID, "1234");
    EXPECT_NE(got.sessionID[0], 0);
}

TEST(VantorFirstTimeLogin, Modes)
{
    struct Case {
        int mode;
        bool master;
        int rc;
        int log;
        bool redirect;
    };
    // Modes 3 and 4 hand over to the sign-on variant, which (with no policy loaded) allows.
    const std::vector<Case> cases = {
        {1, true, 2, 1, true},   {1, false, 1, 0, false}, {2, true, 2, 1, true},  {2, false, 2, 1, true},
        {3, true, 1, 0, false},  {3, false, 1, 0, false}, {4, true, 2, 1, true},  {4, false, 1, 0, false},
        {0, false, 2, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.master ? " with master" : " without master"));
        Call call("http://example.com/", token("55", c.master ? "master1" : "", ""));
        call.request.brand_copy.vantor_firsttimelogin_redirect = c.mode;
        int log = 7;
        int rc = vantor_firsttime_login(&call.request, &call.response, &log);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(call.response.responseURL != nullptr, c.redirect);
        if (c.mode == 1 && !c.master) {
            EXPECT_STREQ(decode(call.response.cookie.encodedSecret).sessionID, "55");
        }
    }
}

TEST(KapDomainUserGroup, NamesAndGroups)
{
    struct Case {
        const char *name;
        std::string path;
        int append;
        int redirect, clean, override_dug, token_source;
        const char *dug;    // dugClientName after
        const char *group;  // dugGroupName after
        int rc;
    };
    const std::vector<Case> cases = {
        {"plain", "CORP|staff|bob|ps1", 0, 0, 1, 0, 0, "bob", "staff", 0},
        {"domain", "CORP|staff|bob|ps1", KAP_APPEND_DOMAIN, 0, 1, 0, 0, "bob@CORP", "staff", 0},
        {"policy server", "CORP|staff|bob|ps1", KAP_APPEND_POLICYSERVER, 0, 1, 0, 0, "bob@ps1", "staff", 0},
        {"both: the server only", "CORP|staff|bob|ps1", KAP_APPEND_DOMAIN | KAP_APPEND_POLICYSERVER, 0, 1, 0, 0,
         "bob@ps1", "staff", 0},
        {"domain missing", "|staff|bob", KAP_APPEND_DOMAIN, 0, 1, 0, 0, "bob", "staff", 0},
        {"no group", "CORP", 0, 0, 1, 0, 0, "prev", "", 0},
        {"clean user name", "CORP|staff|bob|ps1", KAP_APPEND_DOMAIN, 1, 1, 0, 1, "", "staff", 0},
        {"override keeps redirect name", "CORP|staff|bob|ps1", 0, 1, 0, 1, 1, "prev", "staff", 0},
        {"override without the flag", "CORP|staff|bob|ps1", 0, 1, 0, 1, 0, "bob", "staff", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vantorSecret t{};
        snprintf(t.dugClientName, sizeof(t.dugClientName), "prev");
        snprintf(t.dugGroupName, sizeof(t.dugGroupName), "oldgroup");
        t.authRedirectUsernameSource = c.token_source;
        Call call("http://domainusergroup.events.test/" + c.path, t);
        call.request.brand_copy.kap_append = c.append;
        call.request.brand_copy.kap_auth_redirect_enabled = c.redirect;
        call.request.brand_copy.kap_auth_redirect_clean_windows_username = c.clean;
        call.request.brand_copy.kap_auth_redirect_override_dug = c.override_dug;
        EXPECT_EQ(kap_parseDomainUserGroup(1, &call.request, &call.response), c.rc);
        EXPECT_STREQ(call.response.cookie.dugClientName, c.dug);
        EXPECT_STREQ(call.response.cookie.dugGroupName, c.group);
        if (strcmp(c.dug, "prev") != 0 && c.dug[0]) {
            EXPECT_STREQ(call.response.cookie.masterAccount, c.dug);
            EXPECT_STREQ(call.response.cookie.clientName, c.dug);
            EXPECT_EQ(call.response.cookie.authRedirectUsernameSource, 0);
        }
    }
    // No path: nothing changes.
    vantorSecret t{};
    snprintf(t.dugGroupName, sizeof(t.dugGroupName), "oldgroup");
    Call call("http://domainusergroup.events.test", t);
    EXPECT_EQ(kap_parseDomainUserGroup(1, &call.request, &call.response), 1);
    EXPECT_STREQ(call.response.cookie.dugGroupName, "oldgroup");
    // The main processing's form leaves the account and profile alone.
    Call main_call("http://domainusergroup.events.test/CORP|staff|bob", token("1", "master1", "g1"));
    EXPECT_EQ(kap_parseDomainUserGroup(0, &main_call.request, &main_call.response), 0);
    EXPECT_STREQ(main_call.response.cookie.dugClientName, "bob");
    EXPECT_STREQ(main_call.response.cookie.masterAccount, "master1");
    EXPECT_STREQ(main_call.response.cookie.clientName, "g1");
}

TEST(KapAppendName, CutsAtTheFirstAtAndStaysInTheField)
{
    vantorResponse response;
    snprintf(response.cookie.dugClientName, sizeof(response.cookie.dugClientName), "bob@OLD@X");
    kap_append_name(&response, "NEW");
    EXPECT_STREQ(response.cookie.dugClientName, "bob@NEW");
    kap_append_name(&response, "");
    kap_append_name(&response, nullptr);
    EXPECT_STREQ(response.cookie.dugClientName, "bob@NEW");
    std::string longname(300, 'd');
    kap_append_name(&response, longname.c_str());
    EXPECT_EQ(strlen(response.cookie.dugClientName), 255u);
    EXPECT_EQ(std::string(response.cookie.dugClientName).rfind("bob@d", 0), 0u);
}

TEST(VantorDebug, ThreeLinesWithoutSecrets)
{
    qxtest::DebugToStderr debug;
    ASSERT_TRUE(debug.ready());
    vantorSecret t = token("424242", "master1", "g1");
    snprintf(t.uninst, sizeof(t.uninst), "SECRETDIGEST==");
    Call call("http://example.com/", t);
    call.response.systemFlag = 1;
    qxtest::StderrCapture err;
    vantor_debug(&call.request, &call.response);
    std::string log = err.text();
    EXPECT_NE(log.find("vantor_debug: request=(http://example.com/,****,master1,g1,****,"), std::string::npos) << log;
    EXPECT_NE(log.find("vantor_debug: response=(-,****,master1,g1,****,"), std::string::npos) << log;
    EXPECT_NE(log.find("vantor_debug: response.systemFlag == 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("424242"), std::string::npos);
    EXPECT_EQ(log.find("SECRETDIGEST"), std::string::npos);
}

}  // namespace
