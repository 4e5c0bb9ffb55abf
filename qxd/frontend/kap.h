// Module "kap": the start-up settings of the client-filter sign-on variant (what is appended to
// reported user names, the authentication redirect switches), which override the brands'
// values, and the process operation of the "kap" listener. The settings are written only at
// start-up and read by every worker afterwards.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct vantorRequest;
struct vantorResponse;

// Bits of kap_append.
#define KAP_APPEND_DOMAIN 1
#define KAP_APPEND_POLICYSERVER 2

// A configured value: set is 0 while the key is absent (the brand's value applies).
typedef struct kap_setting {
    int32_t set;
    int32_t value;
} kap_setting;

typedef struct kap_settings {
    kap_setting kap_append;                                // not set
    kap_setting kap_auth_redirect_enabled;                 // not set (dumped as 0)
    kap_setting kap_auth_redirect_clean_windows_username;  // not set (dumped as 1)
} kap_settings;

// The settings read at start-up; zero until then.
extern kap_settings kap_config;

int32_t kap_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *kap_config_dump(configuration *config, QuorvexPolicy *policy);
void kap_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Reads the three keys into kap_config once per start-up, for whichever of "vantor" and "kap"
// loads first, so each bad value is logged once. kap_config_reset forgets them (at shutdown).
void kap_config_read_once(configuration *config);
void kap_config_reset(void);

// "domain" sets KAP_APPEND_DOMAIN, "policyserver" KAP_APPEND_POLICYSERVER: 0; any other value
// leaves *bits unchanged: 1.
int kap_parse_kap_append(const char *value, int32_t *bits);

// The "kap" listener's process operation: the client-filter transport with kap_process_func.
int kap_process(Connection *conn);
// Decides one request of the sign-on variant (decision code).
int kap_process_func(const char *protocol, vantorRequest *request, vantorResponse *response);
