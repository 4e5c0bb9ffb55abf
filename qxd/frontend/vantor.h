// Module "vantor": the client-filter agents' settings and brands. Reads the client-filter keys
// at start-up (the configuration-file record, the sign-in paths per brand, the event list),
// downloads the brand settings into every policy generation, and finds a request's brand.
// Also the records of one client-filter request and its answer, and the transport of the
// "thinclient" and "kap" listeners (vantor_transport.cpp).
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "libwebdb.h"
#include "qxnet.h"
#include "vantor_secret.h"

struct configuration;
struct QuorvexPolicy;
struct Connection;
struct iphead;

#define VANTOR_DEFAULT_WEBADMIN_URL "http://$HOST:8080/webadmin"
#define VANTOR_DEFAULT_LOGIN "clientlogin"
#define VANTOR_DEFAULT_BRAND "default"
#define VANTOR_DEFAULT_EVENT_DOMAIN "events.qxd.invalid"
#define VANTOR_DEFAULT_PROTOCOL_CHECK_SUFFIX ".pcheck.qxd.invalid"
#define VANTOR_DEFAULT_SETTINGS_API "vantordefaultsettings"
#define VANTOR_BRAND_SETTINGS_API "vantorbrandsettings"

// First-time login modes (0, an unrecognised value, acts as VANTOR_FIRSTTIME_REDIRECT).
#define VANTOR_FIRSTTIME_UNKNOWN 0
#define VANTOR_FIRSTTIME_ALLOW 1
#define VANTOR_FIRSTTIME_REDIRECT 2
#define VANTOR_FIRSTTIME_KAPNOPROFILE 3
#define VANTOR_FIRSTTIME_KAP 4

// Event numbers of the agents' event URLs.
#define VANTOR_EVENT_START 1
#define VANTOR_EVENT_STOP 2
#define VANTOR_EVENT_USERPASSWORD 3
#define VANTOR_EVENT_SCREENSAVER 4
#define VANTOR_EVENT_DOMAINUSERGROUP 5
#define VANTOR_EVENT_LOGIN 8
#define VANTOR_EVENT_GETCONFIG 16
#define VANTOR_EVENT_LOGOUT 24
#define VANTOR_EVENT_GETPROFILE 32
#define VANTOR_EVENT_GETACCOUNT 40

// One brand. A record of a generation owns its texts and network list, except those it still
// shares with the generation's "default" record (the same pointer), which that record frees.
typedef struct vantorBrandSettings {
    char *vantor_webadmin_url;  // without trailing "/"
    char *vantor_login;         // without leading "/"
    int32_t vantor_webadmin_url_len;
    int32_t vantor_login_len;
    int32_t vantor_firsttimelogin_redirect;  // 2
    int32_t vantor_validate_group;           // 1
    int32_t vantor_systemflag_default;       // 0
    int32_t kap_append;                      // KAP_APPEND_* bits, 0
    int32_t kap_auth_redirect_enabled;       // 0
    int32_t kap_auth_redirect_clean_windows_username;  // 1
    int32_t kap_auth_redirect_override_dug;  // 0
    char *cfGlobalUninstallPassword;         // Base64 of the MD5 digest, or null; never logged
    int32_t cfGlobalUninstallPasswordOverrideAll;  // 0
    iphead *localnetworkdetection_network;   // or null
} vantorBrandSettings;

// A generation's brands by name (policy->vantor_settings).
typedef std::map<std::string, vantorBrandSettings *> vantor_settings_map;

// One client-filter request. The transport fills it; the brand lookup copies the brand's values
// into the request's own storage, so nothing points into a policy generation afterwards.
typedef struct vantorRequest {
    const char *requestURL = nullptr;          // not owned
    char IPAddress[QXNET_IPV6_TEXT_SIZE] = {};  // the agent's address as text
    qx_ipaddr ipaddr{};                         // the agent's address
    const char *destIP = nullptr;
    const char *destPort = nullptr;
    const char *destProtocol = nullptr;
    vantorSecret cookie{};
    int32_t appevent = 0;
    int32_t profileOkay = 0;
    vantorBrandSettings *brand_settings = nullptr;  // null, or &brand_copy
    // Set by vantor_getBrandSettings.
    vantorBrandSettings brand_copy{};
    std::string brand_webadmin_url;
    std::string brand_login;
    std::string brand_uninstall_password;
    int32_t localnetwork_mode = 0;  // the agent's local-network mode under its brand
} vantorRequest;

typedef struct vantorResponse {
    char *responseURL = nullptr;  // heap text owned by the response, or null
    vantorSecret cookie{};
    int32_t systemFlag = 0;
} vantorResponse;

// Processing function of a listener: decision code, 2 when the reply carries the response URL.
typedef int (*thinclient_process_func_t)(const char *protocol, vantorRequest *request, vantorResponse *response);

// Settings of the configuration file, written at start-up only.
typedef struct vantor_conf_settings {
    char *vantor_deny_page_host;
    int32_t webadmin_url_set;     // vantor_webadmin_url differs from the default text
    int32_t firsttimelogin_set;
    int32_t validate_group_set;
    int32_t systemflag_set;
    std::string vantor_event_domain = VANTOR_DEFAULT_EVENT_DOMAIN;
    std::string vantor_protocol_check_suffix = VANTOR_DEFAULT_PROTOCOL_CHECK_SUFFIX;
} vantor_conf_settings;

extern vantor_conf_settings vantor_config;
// The configuration-file record, for requests that name no brand.
extern vantorBrandSettings conf_brand_settings;

// ---- Module operations ----
int32_t vantor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *vantor_config_dump(configuration *config, QuorvexPolicy *policy);
void vantor_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Downloads the brands into policy->vantor_settings: 0, or -1 (logged).
int vantor_load(QuorvexPolicy *policy);
// Sets request->brand_settings to a copy of the request's brand record (and its
// localnetwork_mode), found by the text after the first "-" of the token's version.
void vantor_getBrandSettings(vantorRequest *request);
// The brand record of a generation, or null.
const vantorBrandSettings *vantor_settings_find(QuorvexPolicy *policy, const char *brand);

int vantor_parse_boolean(const char *text);
// 1 to 4, or 0 after the error message.
int vantor_parse_firsttimelogin_redirect(const char *text);

// Builds and frees the event list of vantor_config.vantor_event_domain.
int vantor_initialize(void);
void vantor_terminate(void);
// The event number of a URL (the event host with any path), or 0.
int vantor_event_number(const char *url);

// Replaces the download of one API (null: the administration server), for tests that feed rows.
typedef int (*vantor_download_t)(const char *api, const char *argument, libwebdb_load_counted_callback callback,
                                 void *data);
void vantor_set_download(vantor_download_t download);

// ---- Transport ----
int vantor_process(Connection *conn);
int vantor_process_func(const char *protocol, vantorRequest *request, vantorResponse *response);
// 0 reply written, 1 error reply written, 2 request incomplete (nothing written).
int thinclient_process_wrapper(Connection *conn, thinclient_process_func_t func);
// Writes the error reply (in the HTTP envelope when http is set) and empties the receive buffer. 1.
int thinclient_parse_error(Connection *conn, int http);
// Decodes the request's token and copies it whole into the response.
void vantor_decodeCookie(vantorRequest *request, vantorResponse *response);
// Sets systemFlag to 1 when the token names neither profile nor client, then encodes the token
// into its own encodedSecret.
void vantor_encodeCookie(vantorResponse *response);
