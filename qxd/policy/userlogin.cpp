// Module "userlogin": downloads the account defaults and the accounts into each policy object
// (which owns them through its userid tree) and checks logins against them. Password hashes and
// uninstall codes are secrets: no log line, dump or error text ever shows them.
#include "userlogin.h"

#include <crypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>

#include "auth.h"
#include "configmanager.h"
#include "libwebdb.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "urlstr.h"
#include "webdb.h"

namespace {

const char *userlogin_text(const char *text)
{
    return text ? text : "(null)";
}

// The field at index i of a row of count fields, or null (NULL field or beyond the row).
const char *userlogin_field(int count, char **fields, int i)
{
    return i < count ? fields[i] : nullptr;
}

bool userlogin_empty(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

userlogin_id_map *userlogin_id_tree(QuorvexPolicy *policy)
{
    return static_cast<userlogin_id_map *>(policy->userlogin_userid_tree);
}

userlogin_name_map *userlogin_name_tree(QuorvexPolicy *policy)
{
    return static_cast<userlogin_name_map *>(policy->userlogin_username_tree);
}

void userlogin_free_secret(char *text)
{
    if (text) {
        explicit_bzero(text, strlen(text));
        free(text);
    }
}

void userlogin_userlogin_free(USER_LOGIN *account)
{
    if (!account)
        return;
    free(account->dfclient);
    userlogin_free_secret(account->password);
    free(account->username);
    explicit_bzero(account->cfPassword, sizeof(account->cfPassword));
    delete account;
}

int userlogin_class(const char *text)
{
    if (strcasecmp(text, "admin") == 0)
        return USERLOGIN_CLASS_ADMIN;
    if (strcasecmp(text, "sysop") == 0)
        return USERLOGIN_CLASS_SYSOP;
    return USERLOGIN_CLASS_USER;
}

// A new account from a row, or null (logged).
USER_LOGIN *userlogin_userlogin_init(int count, char **fields, const int *lengths, const userlogin_defaults *defaults)
{
    const char *userid = userlogin_field(count, fields, 0);
    const char *username = userlogin_field(count, fields, 1);
    const char *classification = userlogin_field(count, fields, 3);
    if (userlogin_empty(userid)) {
        qxlog_send(QXLOG_ERROR, "User Login Accounts Load Failed: Database entry corrupt for account, no userid\n");
        return nullptr;
    }
    if (!username) {
        qxlog_send(QXLOG_ERROR, "User Login Accounts Load Failed: Database entry corrupt for account '%s', no username\n",
                   userid);
        return nullptr;
    }
    if (!classification) {
        qxlog_send(QXLOG_ERROR,
                   "User Login Accounts Load Failed: Database entry corrupt for account '%s:%s', no classification\n",
                   userid, username);
        return nullptr;
    }
    USER_LOGIN *account = new (std::nothrow) USER_LOGIN{};
    if (!account) {
        qxlog_send(QXLOG_ERROR, "User Login Accounts Load Failed: Could not allocate memory for account '%s:%s'\n",
                   userid, username);
        return nullptr;
    }
    bool failed = false;
    account->userid = static_cast<int>(strtol(userid, nullptr, 10));
    account->classification = userlogin_class(classification);
    account->username = strdup(username);
    failed |= account->username == nullptr;

    const char *password = userlogin_field(count, fields, 2);
    if (password) {
        // Whatever follows the hash after a ":" is not part of it.
        account->password = strndup(password, strcspn(password, ":"));
        failed |= account->password == nullptr;
    }
    const char *ttl = userlogin_field(count, fields, 4);
    account->ttl = userlogin_empty(ttl) ? 0 : static_cast<time_t>(strtoll(ttl, nullptr, 10));

    const char *dfclient = userlogin_field(count, fields, 5);
    if (userlogin_empty(dfclient))
        dfclient = defaults->dfclient;
    if (dfclient) {
        account->dfclient = strdup(dfclient);
        failed |= account->dfclient == nullptr;
    }
    const char *screensaver = userlogin_field(count, fields, 6);
    account->screensaver =
        userlogin_empty(screensaver) ? defaults->screensaver : static_cast<int>(strtol(screensaver, nullptr, 10));
    const char *profilestart = userlogin_field(count, fields, 7);
    account->profilestart =
        userlogin_empty(profilestart) ? defaults->profilestart : static_cast<int>(strtol(profilestart, nullptr, 10));

    // The code is raw bytes and may hold a 0 byte: its length is the field's, never its text's.
    const char *code = userlogin_field(count, fields, 8);
    if (code && lengths[8] > 0) {
        size_t bytes = lengths[8] < USERLOGIN_CFPASSWORD_BYTES ? static_cast<size_t>(lengths[8])
                                                               : USERLOGIN_CFPASSWORD_BYTES;
        base64_encode_bin(reinterpret_cast<const unsigned char *>(code), bytes, account->cfPassword,
                          sizeof(account->cfPassword));
    }
    const char *flags = userlogin_field(count, fields, 9);
    account->disabled = flags && strpbrk(flags, "fF") ? 1 : 0;

    if (failed) {
        qxlog_send(QXLOG_ERROR, "User Login Accounts Load Failed: Could not allocate memory for account '%s:%s'\n",
                   userid, username);
        userlogin_userlogin_free(account);
        return nullptr;
    }
    return account;
}

// The hash of password with the stored hash as its setting equals the stored hash. crypt_r keeps
// its state in the caller's buffer, so logins on several threads run side by side.
bool userlogin_password_matches(const char *password, const char *hash)
{
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data{});
    if (!data) {
        qxlog_memory_error();
        return false;
    }
    const char *result = crypt_r(password, hash, data.get());
    // A failed hash is NULL or a token starting with "*" (never a valid hash): it refuses.
    bool match = result != nullptr && result[0] != '*' && strcmp(result, hash) == 0;
    explicit_bzero(data.get(), sizeof(crypt_data));
    return match;
}

}  // namespace

// ---- Lookups ----

USER_LOGIN *userlogin_find(QuorvexPolicy *policy, const char *name, int class_mask)
{
    if (!policy || !name || !policy->userlogin_username_tree)
        return nullptr;
    userlogin_name_map *names = userlogin_name_tree(policy);
    auto it = names->find(std::string_view(name));
    if (it == names->end() || !(it->second->classification & class_mask))
        return nullptr;
    return it->second;
}

USER_LOGIN *userlogin_find_userid(QuorvexPolicy *policy, int userid)
{
    if (!policy || !policy->userlogin_userid_tree)
        return nullptr;
    userlogin_id_map *ids = userlogin_id_tree(policy);
    auto it = ids->find(userid);
    return it == ids->end() ? nullptr : it->second;
}

int userlogin_expired(const USER_LOGIN *account)
{
    return account->ttl != 0 && account->ttl < current_time.load();
}

int userlogin_disabled(const USER_LOGIN *account)
{
    return account->disabled != 0;
}

// ---- Login checks ----

int userlogin_authorize(QuorvexPolicy *policy, const char *name, const char *password, int class_mask)
{
    if (!name || !password)
        return 1;
    USER_LOGIN *account = userlogin_find(policy, name, class_mask);
    if (!account) {
        qxlog_send(QXLOG_MESSAGE, "User Login Failure: user %s does not exist\n", name);
        return 1;
    }
    if (userlogin_expired(account)) {
        qxlog_send(QXLOG_MESSAGE, "User Login Failure: user %s has expired\n", name);
        return 1;
    }
    if (userlogin_disabled(account)) {
        qxlog_send(QXLOG_MESSAGE, "User Login Failure: user %s is temporary blocked\n", name);
        return 1;
    }
    if (!account->password)
        return 1;
    if (userlogin_password_matches(password, account->password))
        return 0;
    qxlog_send(QXLOG_MESSAGE, "User Login Failure: user %s had wrong password\n", name);
    return 1;
}

int userlogin_verify_account(const char *name, const char *password, int class_mask)
{
    if (!name || !password)
        return 1;
    if (auth_program_configured())
        return auth_request(name, password) == AUTH_SUCCESS ? 0 : 1;
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy) {
        qxlog_send(QXLOG_DEBUG, "userlogin_verify_account: Failed to lock authenticate lock.\n");
        return 1;
    }
    int rc = userlogin_authorize(policy, name, password, class_mask);
    configmanager_policy_readunlock(policy);
    return rc;
}

int userlogin_verify_account_policy(QuorvexPolicy *policy, const char *name, const char *password, int class_mask)
{
    if (!name || !password)
        return 1;
    if (auth_program_configured())
        return auth_request(name, password) == AUTH_SUCCESS ? 0 : 1;
    if (!policy)
        return 1;
    return userlogin_authorize(policy, name, password, class_mask);
}

// ---- Loading ----

int userlogin_defaults_load_callback(void *data, int count, char **fields, const int *)
{
    auto *defaults = static_cast<userlogin_defaults *>(data);
    if (defaults->rows++ > 0)
        return 0;
    const char *screensaver = userlogin_field(count, fields, 0);
    const char *profilestart = userlogin_field(count, fields, 1);
    const char *dfclient = userlogin_field(count, fields, 2);
    if (screensaver)
        defaults->screensaver = static_cast<int>(strtol(screensaver, nullptr, 10));
    if (profilestart)
        defaults->profilestart = static_cast<int>(strtol(profilestart, nullptr, 10));
    if (dfclient && !(defaults->dfclient = strdup(dfclient))) {
        qxlog_send(QXLOG_ERROR, "User Login Accounts Login Failed: Could not allocate memory\n");
        return 1;
    }
    return 0;
}

int userlogin_load_callback(void *data, int count, char **fields, const int *lengths)
{
    auto *load = static_cast<userlogin_load_data *>(data);
    load->rows++;
    USER_LOGIN *account = userlogin_userlogin_init(count, fields, lengths, load->defaults);
    if (!account)
        return 1;
    if (qxlog_debug_enabled())
        qxlog_send(QXLOG_DEBUG,
                   "userlogin_load: Loading user login login='%s' ttl='%lld' dfclient='%s' screensaver=%d "
                   "profilestart=%d\n",
                   account->username, static_cast<long long>(account->ttl), userlogin_text(account->dfclient),
                   account->screensaver, account->profilestart);
    bool inserted = false;
    try {
        inserted = userlogin_id_tree(load->policy)->emplace(account->userid, account).second;
    } catch (const std::bad_alloc &) {
        inserted = false;
    }
    if (!inserted) {
        qxlog_send(QXLOG_ERROR, "Could not insert user %s into userid lookup tree\n", account->username);
        userlogin_userlogin_free(account);
        return 1;
    }
    bool named = false;
    try {
        named = userlogin_name_tree(load->policy)->emplace(account->username, account).second;
    } catch (const std::bad_alloc &) {
        named = false;
    }
    if (!named)
        qxlog_send(QXLOG_ERROR, "Warning: Could not insert user %s into username lookup tree\n", account->username);
    load->loaded++;
    bool expired = userlogin_expired(account);
    bool disabled = userlogin_disabled(account);
    load->expired += expired;
    load->disabled += disabled;
    load->inactive += expired || disabled;
    return 0;
}

int userlogin_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "User Login Accounts Loading Defaults\n");
    userlogin_defaults defaults{0, 0, nullptr, 0};
    libwebdb_object *obj = webdb_open_api_counted(USERLOGIN_DEFAULTS_API, userlogin_defaults_load_callback, &defaults);
    if (webdb_load_api(obj, "User Login Account Defaults") != 0) {
        free(defaults.dfclient);
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "User Login Accounts Loaded Defaults (screensaver=%d profilestart=%d dfclient=%s)\n",
               defaults.screensaver, defaults.profilestart, userlogin_text(defaults.dfclient));

    userlogin_terminate(policy);
    policy->userlogin_userid_tree = new (std::nothrow) userlogin_id_map();
    policy->userlogin_username_tree = new (std::nothrow) userlogin_name_map();
    qxlog_send(QXLOG_MESSAGE, "User Login Accounts Loading\n");
    userlogin_load_data data{0, 0, 0, 0, 0, &defaults, policy};
    obj = policy->userlogin_userid_tree && policy->userlogin_username_tree
              ? webdb_open_api_counted(USERLOGIN_API, userlogin_load_callback, &data)
              : nullptr;
    int rc = webdb_load_api(obj, "User Login Accounts");
    free(defaults.dfclient);
    if (rc != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "User Login Accounts Loaded %d of %d Accounts\n", data.loaded, data.rows);
    g_stats_qxd.temp_load_vars.qxdAccountCountValid = data.loaded;
    g_stats_qxd.temp_load_vars.qxdAccountCountInValid = data.rows - data.loaded;
    g_stats_qxd.temp_load_vars.qxdAccountCountExpired = data.expired;
    g_stats_qxd.temp_load_vars.qxdAccountCountDisabled = data.disabled;
    g_stats_qxd.temp_load_vars.qxdAccountCountActive = data.loaded - data.inactive;
    return 0;
}

void userlogin_terminate(QuorvexPolicy *policy)
{
    if (!policy)
        return;
    delete userlogin_name_tree(policy);
    policy->userlogin_username_tree = nullptr;
    userlogin_id_map *ids = userlogin_id_tree(policy);
    if (ids) {
        for (auto &entry : *ids)
            userlogin_userlogin_free(entry.second);
        delete ids;
    }
    policy->userlogin_userid_tree = nullptr;
}

// ---- Module operations ----

int32_t userlogin_config_initialize(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    if (!policy)
        return 0;
    return userlogin_load(policy) == 0 ? 0 : 1;
}

char *userlogin_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = strdup("# no file configuration\n");
    if (!out)
        qxlog_memory_error();
    return out;
}

void userlogin_config_terminate(int32_t, QuorvexPolicy *policy)
{
    userlogin_terminate(policy);
}
