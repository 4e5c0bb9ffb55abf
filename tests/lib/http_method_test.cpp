/*
 * Checks two pairs of conversions, between request method names and numbers and between policy
 * event names and numbers. Compile-time assertions pin selected numbers first, because the loops
 * further down walk those ranges by value. Table-driven cases cover odd input such as null, short
 * or wrongly cased text. Two loops then turn each number in range into its name and back, so a
 * name known to only one direction shows up. The tests share no state and can run in any order.
 */
#include "http_method.h"

#include <gtest/gtest.h>

#include <string>

namespace {

static_assert(HTTP_GET == 1 && HTTP_BASELINE_CONTROL == 33 && HTTP_UPDATEREDIRECTREF == 47);
static_assert(HTTP_VERSION_CONTROL == 48 && HTTP_OTHER == 49 && HTTP_ENUM_END == 50);
// The count of 49 includes value 0, so the last index is 48 and a loop up to it stops before
// HTTP_OTHER at 49.
static_assert(HTTP_METHODS_NUM == 49 && HTTP_METHODS_MAX_INDEX == 48);
static_assert(PREQ_POLICY == 0 && PREQ_BANDWIDTH_INT == 2 && PREQ_UNKNOWN_PROTO == 7);
static_assert(PREQ_KEYWORD == 8 && PREQ_NUM == 9 && PREQ_MAX_NUMBER == 8);

TEST(HttpMethodAtoe, MethodAtTheStartOfTheText)
{
    struct Case {
        const char *text;
        _method_t expected;
    } cases[] = {
        {"GET / HTTP/1.1", HTTP_GET},
        {"GET", HTTP_GET},
        {"GETS", HTTP_OTHER},            // the name must end at a non-letter
        {"", HTTP_OTHER},
        {nullptr, HTTP_OTHER},
        {"POST1", HTTP_POST},            // a digit ends the name
        {"PUT\thttp://x/", HTTP_PUT},
        {"MKCOL/", HTTP_MKCOL},
        {"LOCK-x", HTTP_LOCK},
        {"GET\xc3\xa9", HTTP_GET},       // a non-ASCII byte is not a letter
        {"get", HTTP_OTHER},             // case matters
        {"Get", HTTP_OTHER},
        {"GE", HTTP_OTHER},              // shorter than any name
        {"UPDATEREDIRECTREF x", HTTP_UPDATEREDIRECTREF},
        {"UPDATE /x", HTTP_UPDATE},
        {"UPDATEX", HTTP_OTHER},
        {"PROPFINDX", HTTP_OTHER},
        {"PROPPATCH /", HTTP_PROPPATCH},
        {"BASELINE-CONTROL /", HTTP_BASELINE_CONTROL},
        {"VERSION-CONTROL", HTTP_VERSION_CONTROL},
        {"CONNECT host:443 HTTP/1.1", HTTP_CONNECT},
        {"NONE", HTTP_OTHER},            // no table row reads as HTTP_NONE
        {"OTHER", HTTP_OTHER},
        {"UNKNOWN", HTTP_OTHER},
        {"XGET", HTTP_OTHER},            // no table for X
        {" GET", HTTP_OTHER},
        {"1GET", HTTP_OTHER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_method_atoe(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(HttpMethodAtoe, EveryPrintedNameRoundTrips)
{
    for (int m = HTTP_GET; m <= HTTP_METHODS_MAX_INDEX; m++) {
        _method_t method = static_cast<_method_t>(m);
        const char *name = http_method_etoa(method);
        EXPECT_EQ(http_method_atoe(name), method) << name;
        // The second form puts a space and a path after the name, as in a request line, and the
        // parser has to stop at the space. The temporary string lives until the end of the full
        // expression, so its c_str() stays valid during the call.
        EXPECT_EQ(http_method_atoe((std::string(name) + " /index.html").c_str()), method) << name;
        // Names in the table use "_" where the enumeration has it only for "-".
        EXPECT_STREQ(name, http_method_names[m]);
    }
}

TEST(HttpMethodEtoa, NamesByValue)
{
    struct Case {
        int method;
        const char *expected;
    } cases[] = {
        {HTTP_NONE, "NONE"},
        {HTTP_GET, "GET"},
        {HTTP_PURGE, "PURGE"},
        {HTTP_BASELINE_CONTROL, "BASELINE-CONTROL"},
        {HTTP_UPDATEREDIRECTREF, "UPDATEREDIRECTREF"},
        {HTTP_VERSION_CONTROL, "VERSION-CONTROL"},
        {HTTP_OTHER, "UNKNOWN"},
        {HTTP_ENUM_END, "UNKNOWN"},
        {63, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(http_method_etoa(static_cast<_method_t>(c.method)), c.expected) << c.method;
    // The table row for HTTP_OTHER reads OTHER, yet the function returns UNKNOWN for it, so the
    // two are not interchangeable at that index.
    EXPECT_STREQ(http_method_names[HTTP_OTHER], "OTHER");
}

// Letter case is ignored and text after the fourth character does not count: "BAND" and
// "bandwagon" both give PREQ_BANDWIDTH. All four must agree, so "poll" is refused although it
// starts like "policy".
TEST(HttpMethodPolicyEvent, NameToNumberByFirstFourLetters)
{
    struct Case {
        const char *name;
        int expected;
    } cases[] = {
        {"policy", PREQ_POLICY},
        {"auth", PREQ_AUTH},
        {"aut", -1},                 // shorter than four characters
        {"", -1},
        {nullptr, -1},
        {"Interim-update", PREQ_BANDWIDTH_INT},
        {"Bandwidth", PREQ_BANDWIDTH},
        {"BAND", PREQ_BANDWIDTH},
        {"bandwagon", PREQ_BANDWIDTH},
        {"VIRUS", PREQ_VIRUS},
        {"decr", PREQ_DECRYPT},
        {"Connection", PREQ_CONNECT},
        {"unknown_protocol", PREQ_UNKNOWN_PROTO},
        {"KeyWords", PREQ_KEYWORD},
        {"poll", -1},
        {"xyz1", -1},
        {" auth", -1},
        {"???", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(policyevent_aton(c.name), c.expected) << (c.name ? c.name : "(null)");
}

TEST(HttpMethodPolicyEvent, NumberToName)
{
    const char *names[PREQ_NUM] = {"policy",  "bandwidth", "interim", "virus",  "auth",
                                   "decrypt", "connect",   "unknown", "keyword"};
    for (int event = 0; event < PREQ_NUM; event++) {
        EXPECT_STREQ(policyevent_ntoa(event), names[event]);
        // Reading a name back works because the nine names differ within their first four letters.
        EXPECT_EQ(policyevent_aton(policyevent_ntoa(event)), event);
    }
    // The fallback text has only three characters, so feeding it back gives -1 and not an event.
    for (int event : {-1, PREQ_NUM, 100, -1000})
        EXPECT_STREQ(policyevent_ntoa(event), "???") << event;
}

}  // namespace
