// Module "kap": start-up settings of the client-filter sign-on variant and its listener.
#include "kap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config.h"
#include "qxlog.h"
#include "vantor.h"

kap_settings kap_config = {};

namespace {

bool kap_config_loaded = false;

void kap_read_boolean(configuration *config, const char *key, kap_setting *setting)
{
    int value = 0;
    if (config_parse_boolean(config, key, &value) == 0) {
        setting->set = 1;
        setting->value = value;
    }
}

}  // namespace

int kap_parse_kap_append(const char *value, int32_t *bits)
{
    if (!value || !bits)
        return 1;
    if (strcmp(value, "domain") == 0) {
        *bits |= KAP_APPEND_DOMAIN;
        return 0;
    }
    if (strcmp(value, "policyserver") == 0) {
        *bits |= KAP_APPEND_POLICYSERVER;
        return 0;
    }
    return 1;
}

void kap_config_read_once(configuration *config)
{
    if (kap_config_loaded)
        return;
    kap_config_loaded = true;
    kap_config = kap_settings{};
    kap_read_boolean(config, "kap_auth_redirect_enabled", &kap_config.kap_auth_redirect_enabled);
    kap_read_boolean(config, "kap_auth_redirect_clean_windows_username",
                     &kap_config.kap_auth_redirect_clean_windows_username);
    int count = 0;
    char **tokens = config_parse_tokens_index(config, "kap_append", &count, 0);
    if (tokens) {
        // The key without values counts as set to nothing.
        kap_config.kap_append.set = 1;
        kap_config.kap_append.value = 0;
        for (int i = 1; i < count; i++)
            if (kap_parse_kap_append(tokens[i], &kap_config.kap_append.value) != 0)
                qxlog_send(QXLOG_ERROR, "kap_append had invalid option '%s'\n", tokens[i]);
    }
}

void kap_config_reset(void)
{
    kap_config_loaded = false;
    kap_config = kap_settings{};
}

int32_t kap_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (onstartup)
        kap_config_read_once(config);
    return 0;
}

char *kap_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out;
    if (kap_config.kap_append.set) {
        out += "kap_append ";
        if (kap_config.kap_append.value & KAP_APPEND_DOMAIN)
            out += " domain";
        if (kap_config.kap_append.value & KAP_APPEND_POLICYSERVER)
            out += " policyserver";
        out += "\n";
    }
    int enabled = kap_config.kap_auth_redirect_enabled.set ? kap_config.kap_auth_redirect_enabled.value : 0;
    int clean = kap_config.kap_auth_redirect_clean_windows_username.set
                    ? kap_config.kap_auth_redirect_clean_windows_username.value
                    : 1;
    out += "kap_auth_redirect_enabled " + std::to_string(enabled) + "\n";
    out += "kap_auth_redirect_clean_windows_username " + std::to_string(clean) + "\n";
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

void kap_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (onshutdown)
        kap_config_reset();
}

int kap_process(Connection *conn)
{
    return thinclient_process_wrapper(conn, kap_process_func);
}
