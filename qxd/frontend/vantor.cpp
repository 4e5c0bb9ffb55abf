// Module "vantor": client-filter settings and brands. The configuration-file keys, the sign-in
// path lines and the event list are built at start-up and freed at shutdown; the brand map of
// each policy generation is built by its load and freed with it.
#include "vantor.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "config.h"
#include "configmanager.h"
#include "iplist.h"
#include "kap.h"
#include "localnetworkdetection.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxstring.h"
#include "urllist.h"
#include "urlstr.h"
#include "webdb.h"

vantor_conf_settings vantor_config;
vantorBrandSettings conf_brand_settings = {};

namespace {

const vantorBrandSettings default_brand_settings = {
    nullptr, nullptr, 0, 0, VANTOR_FIRSTTIME_REDIRECT, 1, 0, 0, 0, 1, 0, nullptr, 0, nullptr,
};

// Sign-in paths per brand from the "vantor_login" lines.
std::map<std::string, std::string> vantor_login_tree;
URLLIST *vantor_eventList = nullptr;

struct vantor_event_row {
    const char *label;
    int number;
};

const vantor_event_row vantor_event_rows[] = {
    {"start.app", VANTOR_EVENT_START},
    {"stop.app", VANTOR_EVENT_STOP},
    {"userpassword", VANTOR_EVENT_USERPASSWORD},
    {"screensaver.app", VANTOR_EVENT_SCREENSAVER},
    {"domainusergroup", VANTOR_EVENT_DOMAINUSERGROUP},
    {"login", VANTOR_EVENT_LOGIN},
    {"getconfig", VANTOR_EVENT_GETCONFIG},
    {"logout", VANTOR_EVENT_LOGOUT},
    {"getprofile", VANTOR_EVENT_GETPROFILE},
    {"getaccount", VANTOR_EVENT_GETACCOUNT},
};

const char vantor_memory_message[] = "Failed to allocate memory for vantor brand settings\n";

int vantor_download_webdb(const char *api, const char *argument, libwebdb_load_counted_callback callback, void *data)
{
    libwebdb_env *env = webdb_get_global_env();
    libwebdb_object *obj =
        env ? libwebdb_init(env, api, LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, callback, LIBWEBDB_OPTION_CALLBACK_DATA,
                            data, LIBWEBDB_OPTION_API_ARGUMENT, argument, LIBWEBDB_OPTION_EOL)
            : nullptr;
    return webdb_load_api(obj, api);
}

vantor_download_t vantor_download = vantor_download_webdb;

// "$HOST" replaced by the deny page host, trailing "/" removed (never the first character).
char *vantor_make_url(const char *value)
{
    const char *host = vantor_config.vantor_deny_page_host ? vantor_config.vantor_deny_page_host : "";
    char *url = string_replace_string_global(value, "$HOST", host);
    if (!url)
        return nullptr;
    size_t n = strlen(url);
    while (n > 1 && url[n - 1] == '/')
        url[--n] = 0;
    return url;
}

// A copy without one leading "/".
char *vantor_make_login(const char *value)
{
    return strdup(value[0] == '/' ? value + 1 : value);
}

int32_t vantor_len(const char *text)
{
    return text ? static_cast<int32_t>(strlen(text)) : 0;
}

// The load's state: the map being filled and the template new records copy.
struct vantor_load_state {
    vantor_settings_map *map;
    vantorBrandSettings *template_record;
    bool failed;
};

vantorBrandSettings *vantor_record_new(const vantorBrandSettings *from)
{
    vantorBrandSettings *record = static_cast<vantorBrandSettings *>(malloc(sizeof(vantorBrandSettings)));
    if (record)
        *record = from ? *from : default_brand_settings;
    return record;
}

// Frees a text of record unless the template (the "default" record) owns it.
void vantor_release_text(char *text, const vantorBrandSettings *template_record, const char *shared)
{
    if (text && (!template_record || text != shared))
        free(text);
}

void vantor_replace_text(char **field, char *value, const vantorBrandSettings *template_record, const char *shared)
{
    vantor_release_text(*field, template_record, shared);
    *field = value;
}

int vantor_apply_row(vantor_load_state *state, const char *brand, vantorBrandSettings *record, const char *name,
                     const char *value)
{
    const vantorBrandSettings *tmpl = state->template_record;
    if (strcmp(name, "vantor_validate_group") == 0) {
        if (!vantor_config.validate_group_set)
            record->vantor_validate_group = vantor_parse_boolean(value);
    } else if (strcmp(name, "vantor_systemflag_default") == 0) {
        if (!vantor_config.systemflag_set)
            record->vantor_systemflag_default = vantor_parse_boolean(value);
    } else if (strcmp(name, "vantor_firsttimelogin_redirect") == 0) {
        if (!vantor_config.firsttimelogin_set)
            record->vantor_firsttimelogin_redirect = vantor_parse_firsttimelogin_redirect(value);
    } else if (strcmp(name, "vantor_login") == 0) {
        auto line = vantor_login_tree.find(brand);
        char *login = vantor_make_login(line != vantor_login_tree.end() ? line->second.c_str() : value);
        if (!login)
            return -1;
        vantor_replace_text(&record->vantor_login, login, tmpl, tmpl ? tmpl->vantor_login : nullptr);
        record->vantor_login_len = vantor_len(login);
    } else if (strcmp(name, "vantor_webadmin_url") == 0) {
        if (!vantor_config.webadmin_url_set) {
            char *url = vantor_make_url(value);
            if (!url)
                return -1;
            vantor_replace_text(&record->vantor_webadmin_url, url, tmpl, tmpl ? tmpl->vantor_webadmin_url : nullptr);
            record->vantor_webadmin_url_len = vantor_len(url);
        }
    } else if (strcmp(name, "cfGlobalUninstallPassword") == 0) {
        size_t n = strlen(value);
        bool hex = n == 32;
        for (size_t i = 0; hex && i < n; i++)
            hex = isxdigit(static_cast<unsigned char>(value[i])) != 0;
        unsigned char digest[16];
        if (!hex || string_hex_to_bin(value, digest, sizeof(digest)) != 0) {
            qxlog_send(QXLOG_ERROR, "Vantor: invalid cfGlobalUninstallPassword for brand %s\n", brand);
            return 0;
        }
        char *text = static_cast<char *>(malloc(VANTOR_UNINST_SIZE));
        if (!text)
            return -1;
        if (base64_encode_bin(digest, sizeof(digest), text, VANTOR_UNINST_SIZE) < 0) {
            free(text);
            return -1;
        }
        vantor_replace_text(&record->cfGlobalUninstallPassword, text, tmpl,
                            tmpl ? tmpl->cfGlobalUninstallPassword : nullptr);
    } else if (strcmp(name, "cfGlobalUninstallPasswordOverrideAll") == 0) {
        record->cfGlobalUninstallPasswordOverrideAll = vantor_parse_boolean(value);
    } else if (strcmp(name, "kap_append") == 0) {
        if (!kap_config.kap_append.set) {
            int32_t bits = 0;
            std::string pieces(value);
            char **tokens = string_explode(pieces.data(), ' ');
            if (!tokens)
                return -1;
            for (char **t = tokens; *t; t++)
                kap_parse_kap_append(*t, &bits);
            free(tokens);
            record->kap_append = bits;
        }
    } else if (strcmp(name, "kap_auth_redirect_enabled") == 0) {
        if (!kap_config.kap_auth_redirect_enabled.set)
            record->kap_auth_redirect_enabled = vantor_parse_boolean(value);
    } else if (strcmp(name, "kap_auth_redirect_clean_windows_username") == 0) {
        if (!kap_config.kap_auth_redirect_clean_windows_username.set)
            record->kap_auth_redirect_clean_windows_username = vantor_parse_boolean(value);
    } else if (strcmp(name, "kap_auth_redirect_override_dug") == 0) {
        record->kap_auth_redirect_override_dug = vantor_parse_boolean(value);
    } else if (strcmp(name, "localnetworkdetection_network") == 0) {
        std::string pieces(value);
        char **tokens = string_explode(pieces.data(), ' ');
        if (!tokens)
            return -1;
        int count = 0;
        while (tokens[count])
            count++;
        if (count >= 3) {
            // A brand that still shares the default list gets its own copy first, so its
            // networks never reach the other brands.
            if (tmpl && record->localnetworkdetection_network &&
                record->localnetworkdetection_network == tmpl->localnetworkdetection_network) {
                iphead *copy = localnetworkdetection_list_copy(record->localnetworkdetection_network);
                if (!copy) {
                    free(tokens);
                    return -1;
                }
                record->localnetworkdetection_network = copy;
            }
            int rc = localnetworkdetection_parse_network(tokens[1], tokens[2], &record->localnetworkdetection_network);
            if (rc == LOCALNETWORKDETECTION_INVALID_MODE)
                qxlog_send(QXLOG_ERROR, "localnetworkdetection_network setting for network %s had invalid mode %s\n",
                           tokens[1], tokens[2]);
            else if (rc == LOCALNETWORKDETECTION_ADD_FAILED)
                qxlog_send(QXLOG_ERROR, "localnetworkdetection_network could not allocate memory (item  %s %s)\n",
                           tokens[1], tokens[2]);
        }
        free(tokens);
    }
    return 0;
}

int vantor_load_callback(void *data, int count, char **fields, const int *)
{
    vantor_load_state *state = static_cast<vantor_load_state *>(data);
    if (count < 3 || !fields[0] || !fields[0][0] || !fields[1] || !fields[1][0] || !fields[2] || !fields[2][0])
        return 0;
    const char *brand = fields[0];
    vantorBrandSettings *record = nullptr;
    auto found = state->map->find(brand);
    if (found != state->map->end()) {
        record = found->second;
        if (record == state->template_record)
            return 0;
    } else {
        record = vantor_record_new(state->template_record);
        if (!record) {
            qxlog_send(QXLOG_ERROR, vantor_memory_message);
            state->failed = true;
            return 1;
        }
        try {
            state->map->emplace(brand, record);
        } catch (const std::bad_alloc &) {
            free(record);
            qxlog_send(QXLOG_ERROR, vantor_memory_message);
            state->failed = true;
            return 1;
        }
    }
    if (vantor_apply_row(state, brand, record, fields[1], fields[2]) != 0) {
        qxlog_send(QXLOG_ERROR, vantor_memory_message);
        state->failed = true;
        return 1;
    }
    return 0;
}

// Frees what a record owns; the texts and list it shares with default_record stay.
void vantor_settings_free(vantorBrandSettings *record, const vantorBrandSettings *default_record)
{
    if (!record)
        return;
    bool shares = default_record && record != default_record;
    if (!shares || record->vantor_webadmin_url != default_record->vantor_webadmin_url)
        free(record->vantor_webadmin_url);
    if (!shares || record->vantor_login != default_record->vantor_login)
        free(record->vantor_login);
    if (!shares || record->cfGlobalUninstallPassword != default_record->cfGlobalUninstallPassword)
        free(record->cfGlobalUninstallPassword);
    if (!shares || record->localnetworkdetection_network != default_record->localnetworkdetection_network)
        localnetworkdetection_list_free(record->localnetworkdetection_network);
    free(record);
}

void vantor_settings_destroy(vantor_settings_map *map)
{
    if (!map)
        return;
    vantorBrandSettings *default_record = nullptr;
    auto found = map->find(VANTOR_DEFAULT_BRAND);
    if (found != map->end())
        default_record = found->second;
    for (auto &entry : *map)
        if (entry.second != default_record)
            vantor_settings_free(entry.second, default_record);
    vantor_settings_free(default_record, nullptr);
    delete map;
}

int vantor_login_parse_config(configuration *config)
{
    vantor_login_tree.clear();
    for (int index = 0;; index++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "vantor_login", &count, index);
        if (!tokens)
            break;
        if (count < 3)
            continue;
        const char *path = tokens[2][0] == '/' ? tokens[2] + 1 : tokens[2];
        try {
            if (!vantor_login_tree.emplace(tokens[1], path).second) {
                qxlog_send(QXLOG_ERROR, "Error adding vantor_login with name %s, already exists\n", tokens[1]);
                return 1;
            }
        } catch (const std::bad_alloc &) {
            qxlog_send(QXLOG_ERROR, "Error adding vantor_login with name %s, no memory\n", tokens[1]);
            return 1;
        }
    }
    return 0;
}

void vantor_conf_reset(void)
{
    free(vantor_config.vantor_deny_page_host);
    free(conf_brand_settings.vantor_webadmin_url);
    free(conf_brand_settings.vantor_login);
    vantor_config = vantor_conf_settings{};
    conf_brand_settings = default_brand_settings;
    vantor_login_tree.clear();
}

// Start-up: the configuration-file record, the sign-in lines and the event list. 0 or 1.
int vantor_startup(configuration *config)
{
    vantor_conf_reset();
    kap_config_read_once(config);
    int value = 0;
    if (config_parse_boolean(config, "vantor_systemflag_default", &value) == 0) {
        conf_brand_settings.vantor_systemflag_default = value;
        vantor_config.systemflag_set = 1;
    }
    if (config_parse_boolean(config, "vantor_validate_group", &value) == 0) {
        conf_brand_settings.vantor_validate_group = value;
        vantor_config.validate_group_set = 1;
    }
    char *text = nullptr;
    if (config_parse_string(config, "vantor_firsttimelogin_redirect", &text) == 0 && text) {
        int mode = vantor_parse_firsttimelogin_redirect(text);
        if (mode != VANTOR_FIRSTTIME_UNKNOWN) {
            conf_brand_settings.vantor_firsttimelogin_redirect = mode;
            vantor_config.firsttimelogin_set = 1;
        }
    }
    free(text);
    text = nullptr;
    if (config_parse_string(config, "vantor_event_domain", &text) == 0 && text && text[0])
        vantor_config.vantor_event_domain = text;
    free(text);
    text = nullptr;
    if (config_parse_string(config, "vantor_protocol_check_suffix", &text) == 0 && text && text[0])
        vantor_config.vantor_protocol_check_suffix = text;
    free(text);
    text = nullptr;

    if (config_parse_denypagehost(config, &vantor_config.vantor_deny_page_host) != 0 ||
        !vantor_config.vantor_deny_page_host) {
        qxlog_send(QXLOG_ERROR, "Could not parse the vantor_webadmin_url since we could not parse the deny_page_host "
                                "from the configuration file\n");
        return 1;
    }
    if (config_parse_string(config, "vantor_webadmin_url", &text) == 0 && text &&
        strcmp(text, VANTOR_DEFAULT_WEBADMIN_URL) != 0)
        vantor_config.webadmin_url_set = 1;
    conf_brand_settings.vantor_webadmin_url = vantor_make_url(vantor_config.webadmin_url_set ? text
                                                                                             : VANTOR_DEFAULT_WEBADMIN_URL);
    free(text);
    if (!conf_brand_settings.vantor_webadmin_url) {
        qxlog_send(QXLOG_ERROR, "Could not generate the vantor_webadmin_url, please check configuration file.\n");
        return 1;
    }
    conf_brand_settings.vantor_webadmin_url_len = vantor_len(conf_brand_settings.vantor_webadmin_url);
    if (vantor_login_parse_config(config) != 0)
        return 1;
    // Requests that name no brand sign in where the "default" brand does.
    auto line = vantor_login_tree.find(VANTOR_DEFAULT_BRAND);
    conf_brand_settings.vantor_login =
        strdup(line != vantor_login_tree.end() ? line->second.c_str() : VANTOR_DEFAULT_LOGIN);
    if (!conf_brand_settings.vantor_login) {
        qxlog_memory_error();
        return 1;
    }
    conf_brand_settings.vantor_login_len = vantor_len(conf_brand_settings.vantor_login);
    if (kap_config.kap_append.set)
        conf_brand_settings.kap_append = kap_config.kap_append.value;
    if (kap_config.kap_auth_redirect_enabled.set)
        conf_brand_settings.kap_auth_redirect_enabled = kap_config.kap_auth_redirect_enabled.value;
    if (kap_config.kap_auth_redirect_clean_windows_username.set)
        conf_brand_settings.kap_auth_redirect_clean_windows_username =
            kap_config.kap_auth_redirect_clean_windows_username.value;
    return vantor_initialize() != 0 ? 1 : 0;
}

void vantor_copy_to_request(vantorRequest *request, const vantorBrandSettings *record)
{
    request->brand_copy = *record;
    request->brand_webadmin_url = record->vantor_webadmin_url ? record->vantor_webadmin_url : "";
    request->brand_login = record->vantor_login ? record->vantor_login : "";
    request->brand_uninstall_password = record->cfGlobalUninstallPassword ? record->cfGlobalUninstallPassword : "";
    request->brand_copy.vantor_webadmin_url = record->vantor_webadmin_url ? request->brand_webadmin_url.data() : nullptr;
    request->brand_copy.vantor_login = record->vantor_login ? request->brand_login.data() : nullptr;
    request->brand_copy.cfGlobalUninstallPassword =
        record->cfGlobalUninstallPassword ? request->brand_uninstall_password.data() : nullptr;
    // The list belongs to the generation: only the mode it gives is kept.
    request->brand_copy.localnetworkdetection_network = nullptr;
    request->localnetwork_mode = localnetworkdetection_is_local(record->localnetworkdetection_network, &request->ipaddr);
    request->brand_settings = &request->brand_copy;
}

}  // namespace

int vantor_parse_boolean(const char *text)
{
    static const char *const words[] = {"yes", "y", "true", "t", "deny", "1"};
    if (!text)
        return 0;
    for (const char *word : words)
        if (strcasecmp(text, word) == 0)
            return 1;
    return 0;
}

int vantor_parse_firsttimelogin_redirect(const char *text)
{
    struct mode_word {
        const char *word;
        int mode;
    };
    static const mode_word words[] = {
        {"yes", 2}, {"y", 2},     {"true", 2},  {"t", 2},     {"deny", 2},  {"1", 2},         {"default", 2},
        {"no", 1},  {"n", 1},     {"false", 1}, {"f", 1},     {"allow", 1}, {"0", 1},         {"kap", 4},
        {"kapnoprofile", 3},
    };
    if (text) {
        for (const mode_word &w : words)
            if (strcasecmp(text, w.word) == 0)
                return w.mode;
    }
    qxlog_send(QXLOG_ERROR, "Could not parse vantor_firsttimelogin_redirect modes can be default, allow, kap, "
                            "kapnoprofile\n");
    return VANTOR_FIRSTTIME_UNKNOWN;
}

int vantor_initialize(void)
{
    vantor_terminate();
    vantor_eventList = urllist_initialize(URLLIST_FLAG_NONE);
    if (!vantor_eventList) {
        qxlog_memory_error();
        return 1;
    }
    for (const vantor_event_row &row : vantor_event_rows) {
        std::string url = std::string("http://") + row.label + "." + vantor_config.vantor_event_domain;
        if (urllist_add_data(vantor_eventList, url.c_str(), "U", reinterpret_cast<void *>(static_cast<intptr_t>(row.number)),
                             0) < 0) {
            vantor_terminate();
            return 1;
        }
    }
    return 0;
}

void vantor_terminate(void)
{
    if (vantor_eventList)
        urllist_terminate(vantor_eventList);
    vantor_eventList = nullptr;
}

int vantor_event_number(const char *url)
{
    if (!vantor_eventList || !url)
        return 0;
    URLLIST_EXPLODED_URL *exploded = urllist_explode(url, nullptr, 1);
    if (!exploded)
        return 0;
    URLLIST_ITEM_DATA *data = nullptr;
    int number = 0;
    if (urllist_lookup_data(vantor_eventList, exploded, &data) == 0 && data)
        number = static_cast<int>(reinterpret_cast<intptr_t>(data->action_data));
    urllist_free_urllist_exploded_url(exploded);
    return number;
}

void vantor_set_download(vantor_download_t download)
{
    vantor_download = download ? download : vantor_download_webdb;
}

int vantor_load(QuorvexPolicy *policy)
{
    if (!policy)
        return -1;
    vantor_settings_map *map = new (std::nothrow) vantor_settings_map;
    if (!map) {
        qxlog_send(QXLOG_ERROR, vantor_memory_message);
        return -1;
    }
    policy->vantor_settings = map;
    qxlog_send(QXLOG_MESSAGE, "Vantor Settings Loading\n");
    vantor_load_state state{map, nullptr, false};
    if (vantor_download(VANTOR_DEFAULT_SETTINGS_API, "brand=default", vantor_load_callback, &state) != 0 ||
        state.failed)
        return -1;
    vantorBrandSettings *record = nullptr;
    auto found = map->find(VANTOR_DEFAULT_BRAND);
    if (found != map->end()) {
        record = found->second;
    } else {
        record = vantor_record_new(nullptr);
        if (!record) {
            qxlog_send(QXLOG_ERROR, vantor_memory_message);
            return -1;
        }
        try {
            map->emplace(VANTOR_DEFAULT_BRAND, record);
        } catch (const std::bad_alloc &) {
            free(record);
            qxlog_send(QXLOG_ERROR, vantor_memory_message);
            return -1;
        }
    }
    if (!record->vantor_webadmin_url || vantor_config.webadmin_url_set) {
        free(record->vantor_webadmin_url);
        record->vantor_webadmin_url =
            conf_brand_settings.vantor_webadmin_url ? strdup(conf_brand_settings.vantor_webadmin_url) : nullptr;
    }
    if (!record->vantor_webadmin_url) {
        qxlog_send(QXLOG_ERROR, vantor_memory_message);
        return -1;
    }
    record->vantor_webadmin_url_len = vantor_len(record->vantor_webadmin_url);
    auto line = vantor_login_tree.find(VANTOR_DEFAULT_BRAND);
    if (!record->vantor_login || line != vantor_login_tree.end()) {
        free(record->vantor_login);
        record->vantor_login = strdup(line != vantor_login_tree.end() ? line->second.c_str() : VANTOR_DEFAULT_LOGIN);
    }
    if (!record->vantor_login) {
        qxlog_send(QXLOG_ERROR, vantor_memory_message);
        return -1;
    }
    record->vantor_login_len = vantor_len(record->vantor_login);
    if (vantor_config.firsttimelogin_set)
        record->vantor_firsttimelogin_redirect = conf_brand_settings.vantor_firsttimelogin_redirect;
    if (vantor_config.validate_group_set)
        record->vantor_validate_group = conf_brand_settings.vantor_validate_group;
    if (vantor_config.systemflag_set)
        record->vantor_systemflag_default = conf_brand_settings.vantor_systemflag_default;
    if (kap_config.kap_append.set)
        record->kap_append = kap_config.kap_append.value;
    if (kap_config.kap_auth_redirect_enabled.set)
        record->kap_auth_redirect_enabled = kap_config.kap_auth_redirect_enabled.value;
    if (kap_config.kap_auth_redirect_clean_windows_username.set)
        record->kap_auth_redirect_clean_windows_username = kap_config.kap_auth_redirect_clean_windows_username.value;
    state.template_record = record;
    if (vantor_download(VANTOR_BRAND_SETTINGS_API, nullptr, vantor_load_callback, &state) != 0 || state.failed)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Vantor Settings Loaded\n");
    return 0;
}

const vantorBrandSettings *vantor_settings_find(QuorvexPolicy *policy, const char *brand)
{
    if (!policy || !policy->vantor_settings || !brand)
        return nullptr;
    const vantor_settings_map *map = static_cast<const vantor_settings_map *>(policy->vantor_settings);
    auto found = map->find(brand);
    return found != map->end() ? found->second : nullptr;
}

void vantor_getBrandSettings(vantorRequest *request)
{
    if (!request)
        return;
    const char *dash = strchr(request->cookie.version, '-');
    if (dash) {
        QuorvexPolicy *policy = configmanager_policy_readlock();
        if (policy) {
            const vantorBrandSettings *record = vantor_settings_find(policy, dash + 1);
            if (!record)
                record = vantor_settings_find(policy, VANTOR_DEFAULT_BRAND);
            if (record)
                vantor_copy_to_request(request, record);
            configmanager_policy_readunlock(policy);
            if (record)
                return;
        }
    }
    vantor_copy_to_request(request, &conf_brand_settings);
}

// ---- Module operations ----

int32_t vantor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup && vantor_startup(config) != 0)
        return 1;
    if (!policy)
        return 0;
    return vantor_load(policy) != 0 ? 1 : 0;
}

char *vantor_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out = "# vantor uses the deny_page_host setting for vantor_webadmin_url\nvantor_webadmin_url ";
    out += conf_brand_settings.vantor_webadmin_url ? conf_brand_settings.vantor_webadmin_url : "";
    out += "\nvantor_firsttimelogin_redirect " + std::to_string(conf_brand_settings.vantor_firsttimelogin_redirect);
    out += "\nvantor_systemflag_default " + std::to_string(conf_brand_settings.vantor_systemflag_default);
    out += "\nvantor_validate_group " + std::to_string(conf_brand_settings.vantor_validate_group) + "\n";
    for (const auto &line : vantor_login_tree)
        out += "vantor_login " + line.first + " " + line.second + "\n";
    char *text = strdup(out.c_str());
    if (!text)
        qxlog_memory_error();
    return text;
}

void vantor_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    if (policy) {
        vantor_settings_destroy(static_cast<vantor_settings_map *>(policy->vantor_settings));
        policy->vantor_settings = nullptr;
    }
    if (onshutdown) {
        vantor_terminate();
        vantor_conf_reset();
        kap_config_reset();
    }
}
