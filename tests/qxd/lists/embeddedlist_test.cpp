// Module "embeddedlist" in-process: rules pull the wrapped URL out plainly, URL- or
// Base64-decoded; an empty result, the request URL itself or a decoded text with control bytes
// is no inner URL; the switch turns every lookup off.
#include "embeddedlist.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "config.h"
#include "list_request.h"
#include "pcrelist.h"
#include "qxpolicy.h"
#include "urllist.h"

namespace {

// Sets the switch by initialising the module from a configuration with one line. No policy is
// passed, because the switch belongs to the module and acts on lookups in a policy built
// beforehand.
void set_disabled(bool disabled)
{
    configuration *config = config_configuration_create();
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config_configuration_add_line(config, "embeddedlist_disabled %d", disabled ? 1 : 0), 0);
    EXPECT_EQ(embeddedlist_config_initialize(1, config, nullptr, nullptr), 0);
    config_configuration_free(config);
}

class Embedded : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_disabled(false);
        list_ = urllist_initialize(URLLIST_FLAG_NONE);
        ASSERT_NE(list_, nullptr);
        // A rule holds the URL, a pattern, the replacement and the decoding: 0 for none, 1 for
        // URL, 2 for Base64. The loop copies each line because the parser is handed a writable
        // buffer.
        for (std::string line : {"http://wrap.test/ ^.*[?&]u=([^&]*).*$ $1 1", "http://b64.test/ ^.*[?&]t=([^&]*).*$ $1 2",
                                 "http://plain.test/ ^.*[?&]p=([^&]*).*$ $1 0", "http://x.test/ ^.*[?&]p=([^&]*).*$ $1x 0",
                                 "http://dollar.test/ ^.*[?&]p=([^&]*).*$ $x$1 0", "http://same.test/ ^(.*)$ $1 0"})
            ASSERT_EQ(pcrelist_embeddedlist_add_line(list_, line.data()), 0) << line;
        policy_.g_embeddedlist = list_;
    }
    void TearDown() override
    {
        embeddedlist_config_terminate(1, &policy_);
        // The switch outlives the fixture, so a test that turned it on must not leave it on.
        set_disabled(false);
    }

    QuorvexPolicy policy_{};
    URLLIST *list_ = nullptr;
};

TEST_F(Embedded, InnerUrlByRule)
{
    struct Case {
        const char *url;
        const char *inner;  // null: none
    };
    // The capture stops at the next "&", so "&z=1" is dropped. In the replacement "$x" is no group
    // number and stays as text. "%0D%0A" decodes to control bytes, and same.test captures the
    // request URL itself, so neither yields a result.
    const Case cases[] = {
        {"http://wrap.test/r?u=http%3A%2F%2Finner.test%2F", "http://inner.test/"},
        {"http://b64.test/r?t=aHR0cDovL2lubmVyLnRlc3Qv", "http://inner.test/"},
        {"http://plain.test/r?p=http://inner.test/&z=1", "http://inner.test/"},
        {"http://x.test/r?p=http://inner.test/", "http://inner.test/x"},
        {"http://dollar.test/r?p=http://inner.test/", "$xhttp://inner.test/"},
        {"http://wrap.test/r?u=", nullptr},
        {"http://wrap.test/r?u=http%3A%2F%2Finner.test%2F%0D%0A", nullptr},
        {"http://same.test/r", nullptr},
        {"http://nomatch.test/r?u=http%3A%2F%2Finner.test%2F", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        qxtest::ListRequest r(c.url);
        char *inner = embeddedlist_lookup(&r.req, &policy_);
        // Two null pointers compare equal here, which covers the cases without an inner URL. The
        // returned text belongs to the caller.
        EXPECT_STREQ(inner, c.inner);
        free(inner);
        char *detail = nullptr;
        // The reporting variant must agree with the plain lookup and explain each hit.
        inner = embeddedlist_lookup_diag(&r.req, &policy_, &detail);
        EXPECT_STREQ(inner, c.inner);
        if (c.inner) {
            EXPECT_NE(detail, nullptr);
        }
        free(inner);
        free(detail);
    }
}

TEST_F(Embedded, DisabledFindsNothing)
{
    set_disabled(true);
    // This URL gives an inner URL while the switch is off, so the null result comes from the
    // switch.
    qxtest::ListRequest r("http://wrap.test/r?u=http%3A%2F%2Finner.test%2F");
    EXPECT_EQ(embeddedlist_lookup(&r.req, &policy_), nullptr);
    char *dump = embeddedlist_config_dump(nullptr, &policy_);
    EXPECT_STREQ(dump, "embeddedlist_filename \n");
    free(dump);
}

}  // namespace
