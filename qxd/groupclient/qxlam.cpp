// Group-client module "qxlam": users logged in at an address, kept across reloads by one
// persistent instance and journalled to the logged-in users file. Owns that file (read, appended
// and rewritten under qxlam_log_lock), its periodic save check and the configuration-manager
// commands "qxlamsave" and "qxlamadd".
#include "qxlam.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "category.h"
#include "config.h"
#include "configmanager.h"
#include "disablelist.h"
#include "group.h"
#include "patricia.h"
#include "qxlog.h"
#include "qxtime.h"

// ---- Settings and process-wide state ----

namespace {

// Keeps a table of users by address in the module's default data table and mirrors it in a text
// file. An assignment changes the table under the policy write lock and then appends a line; a
// full save rewrites the file from the table, and the start-up load reads it back. The file name,
// interval, time of the last save and periodic task are process-wide. When both locks are needed
// on the active policy, the policy lock comes first and qxlam_log_lock second, and the latter is
// never held across an upgrade.
struct qxlam_state {
    // Guards every access to the file and to `filename` (which shutdown frees).
    std::mutex qxlam_log_lock;
    std::string qxlam_filename;  // empty: no file
    // In seconds. Atomic because qxlam_serialize_check reads it without the lock.
    std::atomic<int> qxlam_export_interval{0};
    // When a save was last queued or completed; the next one is measured from here.
    std::atomic<time_t> qxlam_serialize_timestamp{0};
    CronTaskPtr qxlam_cron_task = nullptr;  // start-up load and shutdown only
};

qxlam_state qxlam;

// The categories field holds at most this many characters.
constexpr size_t QXLAM_CATS_MAX = MAX_CAT_CHAR_BUF - 1;

int qxlam_full_length(const qx_ipaddr *ip)
{
    return ip->family == AF_INET ? 32 : 128;
}

// Null for a null policy, so the helpers built on this one pass null along and their callers test
// only the last result.
groupclient_module_list *qxlam_chain(QuorvexPolicy *policy)
{
    return policy != nullptr ? static_cast<groupclient_module_list *>(policy->groupclient_modules) : nullptr;
}

// The module when the generation's chain names it.
groupclient_module *qxlam_module_of(QuorvexPolicy *policy)
{
    return groupclient_module_list_find(qxlam_chain(policy), QXLAM_MODULE_NAME);
}

// Null as well while no entry has been added, because qxlam_add_entry creates the table on first
// use.
qxlamdata *qxlam_table_of(groupclient_module *module)
{
    return module != nullptr ? static_cast<qxlamdata *>(*groupclient_module_default_server_data(module)) : nullptr;
}

// An expiry of 0 means never. An entry with 5000 is still good at 5000 and expired from 5001 on.
bool qxlam_expired(const groupclient *client, time_t now)
{
    return client->ttl != 0 && client->ttl < now;
}

void qxlam_client_free(void *client)
{
    groupclient_module_groupclient_free(static_cast<groupclient *>(client));
}

// The file line of an entry ("%s %s %ld %s %s\n"); false when memory runs out.
bool qxlam_format_line(const groupclient *client, std::string &line)
{
    char address[QXNET_IPV6_TEXT_SIZE];
    if (qxnet_ntop(&client->ip, address, sizeof address) == nullptr)
        snprintf(address, sizeof address, "-");
    std::unique_ptr<char[]> cats(new (std::nothrow) char[QXLAM_CATS_MAX + 1]);
    if (!cats) {
        qxlog_memory_error();
        return false;
    }
    category_btoa(client->catList, cats.get(), QXLAM_CATS_MAX + 1);
    try {
        line = std::string(address) + " " + qxlam_groupname_encode(client->groupname) + " " +
               std::to_string(static_cast<long>(client->ttl)) + " " + client->username + " " +
               (cats[0] != '\0' ? cats.get() : "-") + "\n";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return false;
    }
    return true;
}

// Field 3: an optional sign and at least one digit, nothing else, within range.
bool qxlam_parse_expiry(const std::string &field, time_t *expiry)
{
    // Skips one sign, then wants digits to the end: "+5" and "-5" pass, while "", "-" and "12x"
    // fail. Checking by hand also keeps out the leading blanks strtoll would accept.
    size_t digits = field.size() > 0 && (field[0] == '-' || field[0] == '+') ? 1 : 0;
    if (digits == field.size())
        return false;
    for (size_t i = digits; i < field.size(); i++)
        if (field[i] < '0' || field[i] > '9')
            return false;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    long long value = strtoll(field.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    *expiry = static_cast<time_t>(value);
    return true;
}

const char *qxlam_user_text(const char *user)
{
    return user != nullptr && user[0] != '\0' ? user : GROUPCLIENT_NO_USER;
}

// Takes the read lock on the active generation and keeps that generation installed until
// qxlam_active_release: an upgrade gives the read hold up while it waits, and without the
// long-read lock a reload could free the generation in that gap.
QuorvexPolicy *qxlam_active_take(void)
{
    // The long-read lock is taken before the read lock and ended again when there is no policy, so
    // a null result leaves nothing to release.
    if (configmanager_long_read_begin() != 0)
        return nullptr;
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr)
        configmanager_long_read_end();
    return policy;
}

void qxlam_active_release(QuorvexPolicy *policy)
{
    // Releases in the reverse order, so the generation stays installed until the read hold is
    // gone.
    configmanager_policy_readunlock(policy);
    configmanager_long_read_end();
}

// Adds or replaces the entry of an address with an absolute expiry (0 never).
int qxlam_add_entry(const char *address, const char *group_name, const char *user, time_t expiry,
                    const char *cats, QuorvexPolicy *loading)
{
    const char *A = address != nullptr ? address : "";
    const char *G = group_name != nullptr ? group_name : "";
    const char *U = qxlam_user_text(user);
    QuorvexPolicy *policy = loading;
    if (policy == nullptr) {
        policy = qxlam_active_take();
        if (policy == nullptr)
            return 1;
    }
    // Everything used after the label is declared before the first goto, because C++ forbids a
    // jump past an initialisation. rc stays 1 until the entry is in place.
    int rc = 1;
    bool upgraded = false;
    qx_ipaddr ip;
    POLICY_GP *group = nullptr;
    groupclient_module *module = nullptr;
    qxlamdata *table = nullptr;
    groupclient *old = nullptr;
    groupclient *client = nullptr;
    const char *action = "new";
    if (qxnet_aton(A, &ip) != 0) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, ip address is invalid.\n", U, A, G);
        goto done;
    }
    // The marker for no user is let through without the name rule.
    if (strcmp(U, GROUPCLIENT_NO_USER) != 0 && groupclient_module_groupclient_validate_username(U) != 0) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, username as invalid.\n", U, A, G);
        goto done;
    }
    group = group_lookup_groupname(G, policy);
    if (group == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, group did not exist.\n", U, A, G);
        goto done;
    }
    module = qxlam_module_of(policy);
    if (module == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, QXLAM module not enabled.\n", U, A, G);
        goto done;
    }
    if (loading == nullptr) {
        if (configmanager_policy_upgrade(policy) != 0) {
            qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, could not write lock policy.\n", U,
                       A, G);
            goto done;
        }
        upgraded = true;
    }
    // The table is read only after the upgrade: another thread may have created it while this one
    // waited.
    table = qxlam_table_of(module);
    if (table == nullptr) {
        table = qxlamdata_init();
        if (table == nullptr) {
            qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, could create ip lookup structure.\n",
                       U, A, G);
            goto done;
        }
        *groupclient_module_default_server_data(module) = table;
    }
    // The word for the log is chosen now, because a successful replace frees the old client.
    old = qxlamdata_find(table, &ip);
    if (old != nullptr)
        action = "modified";
    {
        // The new client is made before the old one goes, so a failure keeps the user logged in.
        qx_ipaddr mask;
        qxnet_singleip_subnet(&ip, &mask);
        client = groupclient_module_groupclient_init(group, &ip, &mask, U, cats, nullptr, expiry, nullptr, 0, 0);
    }
    if (client == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add (%s:%s) to group %s, could not create client.\n", U, A, G);
        goto done;
    }
    // Notes the load id of the policy the group was just looked up in.
    client->loadid = policy->loadid;
    if (old != nullptr) {
        // On failure the table is unchanged and the old entry still stands, so its name can be
        // logged and only the new client is freed.
        if (qxlamdata_replace(table, client) != 0) {
            qxlog_send(QXLOG_ERROR, "QXLAM: Failed to delete old client (%s:%s) to add new client (%s:%s) to group %s\n",
                       old->username, A, U, A, G);
            groupclient_module_groupclient_free(client);
            goto done;
        }
    } else if (qxlamdata_insert(table, client) != 0) {
        groupclient_module_groupclient_free(client);
        qxlog_send(QXLOG_ERROR,
                   "QXLAM: Failed to add (%s:%s) to group %s, could not add client to ip lookup structure.\n", U, A, G);
        goto done;
    }
    rc = 0;
    // The write lock is lowered before the file is touched, so requests do not wait for the disk;
    // the read hold that remains keeps client alive for the append. Clearing upgraded prevents a
    // second downgrade at the label. A failed append does not undo the assignment.
    if (loading == nullptr) {
        configmanager_policy_downgrade(policy);
        upgraded = false;
        qxlam_serialize_inc(client, policy);
        qxlog_send(QXLOG_MESSAGE, "QXLAM: Assigned ip %s to group %s with username %s (%s)\n", A, G, U, action);
    }
done:
    if (upgraded)
        configmanager_policy_downgrade(policy);
    if (loading == nullptr)
        qxlam_active_release(policy);
    // Success implies that the address was parsed, so ip is set here. By now both policy locks
    // have been released.
    if (rc == 0)
        disablelist_remove_address_all(&ip);
    return rc;
}

// Writes the table, as linked to policy, to an open file; counts into total and saved.
bool qxlam_write_table(FILE *f, qxlamdata *table, QuorvexPolicy *policy, int *total, int *saved)
{
    if (table == nullptr)
        return true;
    const time_t now = current_time.load();
    std::string line;
    for (const auto &[ip, client] : table->avltree) {
        (*total)++;
        if (groupclient_module_groupclient_relink(client, policy) != 0 || qxlam_expired(client, now))
            continue;
        if (!qxlam_format_line(client, line) || fputs(line.c_str(), f) == EOF)
            return false;
        (*saved)++;
    }
    return true;
}

// One line of the file, without its line feed: checked, then added to the generation being
// loaded. A line is dropped when memory runs out.
void qxlam_read_line(const char *text, size_t length, QuorvexPolicy *policy)
{
    try {
        std::vector<std::string> fields;
        std::string line(text, length);
        // Accepts lines that end in a carriage return and line feed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = 0;
        for (;;) {
            size_t blank = line.find(' ', start);
            // Two blanks in a row give an empty field instead of being merged: "a  b" has three
            // fields. The fields thus keep their places, and an empty user name is caught below.
            fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
            if (blank == std::string::npos)
                break;
            start = blank + 1;
        }
        if (fields.size() < 4 || fields.size() > 5) {
            qxlog_send(QXLOG_ERROR, "QXLAM Rejecting: line does not correct number of elements\n");
            return;
        }
        if (fields[3].empty()) {
            qxlog_send(QXLOG_ERROR, "QXLAM Rejecting: ip %s has an invalid username\n", fields[0].c_str());
            return;
        }
        time_t expiry = 0;
        if (!qxlam_parse_expiry(fields[2], &expiry)) {
            qxlog_send(QXLOG_ERROR, "QXLAM Rejecting: ip %s has an invalid expiry\n", fields[0].c_str());
            return;
        }
        // 0 means no expiry and passes. Otherwise the time must lie ahead: at 5000, a line with
        // 5000 is already dropped.
        if (expiry != 0 && expiry <= current_time.load()) {
            qxlog_send(QXLOG_MESSAGE, "QXLAM Rejecting Expired User: %s %s %ld %s\n", fields[0].c_str(),
                       fields[1].c_str(), static_cast<long>(expiry), fields[3].c_str());
            return;
        }
        const std::string group = qxlam_groupname_decode(fields[1].c_str());
        // Passing the policy selects the loading mode, so nothing is appended to the file while it
        // is being read. A repeated address replaces the earlier entry, so the last line wins.
        qxlam_add_entry(fields[0].c_str(), group.c_str(), fields[3].c_str(), expiry,
                        fields.size() == 5 ? fields[4].c_str() : nullptr, policy);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
}

void qxlam_cron_func(void *)
{
    qxlam_serialize_check();
}

void qxlam_hooks_set(configmanager_hooks *hooks)
{
    hooks->qxlam_serialize = qxlam_serialize;
    hooks->qxlam_add_ip = qxlam_add_ip;
}

void qxlam_hooks_clear(configmanager_hooks *hooks)
{
    hooks->qxlam_serialize = nullptr;
    hooks->qxlam_add_ip = nullptr;
}

// Gives up the file setting and the periodic check (shutdown).
void qxlam_state_release(void)
{
    // Runs at shutdown from both qxlam_config_terminate and the private-data destructor; the null
    // test makes the second call harmless. The task is removed before the lock is taken because
    // its check takes the same lock.
    if (qxlam.qxlam_cron_task != nullptr) {
        del_cron_task(qxlam.qxlam_cron_task);
        qxlam.qxlam_cron_task = nullptr;
    }
    std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
    qxlam.qxlam_filename.clear();
    qxlam.qxlam_filename.shrink_to_fit();
    qxlam.qxlam_export_interval.store(0);
    qxlam.qxlam_serialize_timestamp.store(0);
}

// The instance's private data is the process-wide state: when the persistent instance goes at
// shutdown, the commands it served go with it.
void qxlam_privatedata_free(void *)
{
    // The commands are withdrawn first, so they are no longer offered once the state is released.
    configmanager_edit_hooks(qxlam_hooks_clear);
    qxlam_state_release();
}

}  // namespace

// ---- Module record and operations ----

groupclient_module *qxlam_module_init(void)
{
    // A reload gets the existing instance back, and with it the table, so logged-in users survive.
    groupclient_module *module = groupclient_module_persistent_list_find(QXLAM_MODULE_NAME);
    if (module != nullptr)
        return module;
    module = groupclient_module_init(QXLAM_MODULE_NAME, qxlam_config_initialize, nullptr, qxlam_config_dump,
                                     qxlam_config_terminate, qxlamdata_free, qxlam_lookup);
    if (module == nullptr)
        return nullptr;
    // Private data and hooks are set only once the instance is in the list, so this failure path
    // has just the module to free.
    if (groupclient_module_persistent_list_insert(module) != 0) {
        groupclient_module_free(module);
        return nullptr;
    }
    groupclient_module_privatedata_set(module, &qxlam, qxlam_privatedata_free);
    configmanager_edit_hooks(qxlam_hooks_set);
    return module;
}

int qxlam_config_initialize(groupclient_module *, int onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    // On a reload the entries are already in the persistent instance. The file is not read again
    // and the settings stay; only an overdue save is queued.
    if (!onstartup) {
        qxlam_serialize_check();
        return 0;
    }
    const char *file = config_parse_string_index(config, "qxlam_file", 0);
    int interval = 0;
    if (config_parse_sec(config, "qxlam_export_interval", &interval) != 0)
        interval = 0;
    try {
        // The assignment may allocate, so it stands inside the try, and the lock guards the name
        // against the other users of the file.
        std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
        qxlam.qxlam_filename = file != nullptr ? file : "";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    qxlam.qxlam_export_interval.store(interval);
    // The periodic check needs a file and a positive interval, and is added once. The time stamp
    // starts at now, so the first save comes after a whole interval and not at once.
    if (file != nullptr && file[0] != '\0' && interval > 0 && qxlam.qxlam_cron_task == nullptr) {
        qxlam.qxlam_serialize_timestamp.store(current_time.load());
        qxlam.qxlam_cron_task = add_cron_task(interval, qxlam_cron_func, nullptr);
        if (qxlam.qxlam_cron_task == nullptr)
            qxlog_send(QXLOG_ERROR, "QXLAM: Failed to add the save task of %s\n", file);
    }
    // The result is not used: at a first start there is no file yet, and that must not fail the
    // load.
    qxlam_deserialize(policy);
    return 0;
}

char *qxlam_config_dump(groupclient_module *, configuration *, QuorvexPolicy *)
{
    // The name is copied under the lock and formatted outside it. Without a file only the interval
    // line is written, and the caller gets ownership of the text.
    std::string file;
    try {
        std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
        file = qxlam.qxlam_filename;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
    const bool set = !file.empty();
    char *out = nullptr;
    if (asprintf(&out, "%s%s%sqxlam_export_interval %d\n", set ? "qxlam_file " : "", file.c_str(), set ? "\n" : "",
                 qxlam.qxlam_export_interval.load()) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void qxlam_config_terminate(groupclient_module *, int onshutdown, QuorvexPolicy *policy)
{
    if (!onshutdown)
        return;
    // The order matters: the periodic check goes first, then the last save, and only then the
    // release, which clears the file name; a save after that would write nothing. The inner block
    // ends the lock because qxlam_state_release takes it again.
    if (qxlam.qxlam_cron_task != nullptr) {
        del_cron_task(qxlam.qxlam_cron_task);
        qxlam.qxlam_cron_task = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
        qxlam_serialize_policy(policy);
    }
    qxlam_state_release();
}

int qxlam_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    // Finds the exact address in the default table. The entry may stem from an earlier generation,
    // so it is relinked to this policy before its expiry and group are used. A missing, stale or
    // expired entry leaves the request to the caller's next step and stays in the table until a
    // clean-up.
    groupclient *client = qxlamdata_find(qxlam_table_of(module), &request->request_ipaddr);
    if (client == nullptr || groupclient_module_groupclient_relink(client, policy) != 0 ||
        groupclient_module_groupclient_check_ttl(client) != 1)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    // check_ttl brought the group's time segments up to date.
    POLICY_TP *grouppolicy = client->group.load()->active_grouppolicy.load();
    if (grouppolicy == nullptr)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    return GROUPCLIENT_RETURN_SET(request, client, grouppolicy, GROUPCLIENT_ALLOW);
}

// ---- Calls of remote administration and the configuration manager ----

int qxlam_add_ip(const char *address, const char *group, const char *user, int32_t seconds)
{
    return qxlam_add_ip_policy(address, group, user, seconds, nullptr, nullptr);
}

int qxlam_add_ip_policy(const char *address, const char *group, const char *user, time_t seconds,
                        const char *cats, QuorvexPolicy *policy)
{
    // Turns a lifetime into an absolute time: at 1000, 300 seconds give 1300. 0 stays 0, which
    // means no expiry.
    time_t expiry = seconds != 0 ? current_time.load() + seconds : 0;
    return qxlam_add_entry(address, group, user, expiry, cats, policy);
}

int qxlam_assign_cats(const char *address, const char *cats)
{
    const char *A = address != nullptr ? address : "";
    const char *K = cats != nullptr ? cats : "";
    // The cheap checks run under the read hold, so a wrong address or a missing module is reported
    // without asking for the write lock. If the upgrade fails, rc is still 1 and no downgrade is
    // due.
    QuorvexPolicy *policy = qxlam_active_take();
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, unable to get lock\n", K, A);
        return 1;
    }
    int rc = 1;
    qx_ipaddr ip;
    groupclient *client = nullptr;
    groupclient_module *module = qxlam_module_of(policy);
    if (module == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, unable to lookup QXLAM module\n", K,
                   A);
    } else if (qxlam_table_of(module) == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, unable to find server data\n", K, A);
    } else if (qxnet_aton(A, &ip) != 0) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to convert ip addres %s to network format.\n", A);
    } else if (qxlamdata_find(qxlam_table_of(module), &ip) == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, unable to find ip\n", K, A);
    } else if (configmanager_policy_upgrade(policy) == 0) {
        // The read hold was given up while the upgrade waited: look the entry up again.
        client = qxlamdata_find(qxlam_table_of(module), &ip);
        if (client == nullptr) {
            qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, unable to find ip\n", K, A);
        } else {
            // An entry made without categories has no list, so it gets one on first use.
            if (client->catList == nullptr)
                client->catList = category_new();
            if (client->catList == nullptr) {
                qxlog_send(QXLOG_ERROR, "QXLAM: Failed to assign categories (%s) to %s, allocation error.\n", K, A);
            } else {
                category_atob(client->catList, K);
                rc = 0;
            }
        }
        // As in qxlam_add_entry, the file is written under the read hold only. The appended line
        // repeats the address, and the later line wins on reading.
        configmanager_policy_downgrade(policy);
        if (rc == 0) {
            qxlog_send(QXLOG_MESSAGE, "QXLAM: Assigned categories (%s) to %s\n", K, A);
            qxlam_serialize_inc(client, policy);
        }
    }
    qxlam_active_release(policy);
    return rc;
}

// Saves the whole table of the active policy and then drops the invalid entries. Returns 0 also
// when no file is set, and -1 when there is no policy or the write failed.
int qxlam_serialize(void)
{
    if (qxlam_serialize_disabled())
        return 0;
    QuorvexPolicy *policy = qxlam_active_take();
    if (policy == nullptr)
        return -1;
    int rc;
    {
        std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
        rc = qxlam_serialize_policy(policy);
    }
    // Cleaning starts after qxlam_log_lock is released. It upgrades, and an upgrade waits for
    // other readers, one of which may itself be waiting for the log lock in qxlam_serialize_inc. A
    // failed save leaves both the time stamp and the entries alone.
    if (rc == 0) {
        qxlam.qxlam_serialize_timestamp.store(current_time.load());
        qxlam_free_invalid_clients(policy);
    }
    qxlam_active_release(policy);
    return rc;
}

// ---- Helpers ----

int qxlam_serialize_disabled(void)
{
    std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
    return qxlam.qxlam_filename.empty() ? 1 : 0;
}

// Appends one entry instead of rewriting the file; superseded lines pile up until the next full
// save. Returns 0 as well when there is nothing to write, -1 on failure. Takes qxlam_log_lock
// itself, so the caller must not hold it.
int qxlam_serialize_inc(groupclient *client, QuorvexPolicy *policy)
{
    if (client == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
    const std::string &path = qxlam.qxlam_filename;
    if (path.empty())
        return 0;
    if (groupclient_module_groupclient_relink(client, policy) != 0)
        return 0;
    std::string line;
    if (!qxlam_format_line(client, line))
        return -1;
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to open file %s to append user %s\n", path.c_str(), client->username);
        return -1;
    }
    bool written = fputs(line.c_str(), f) != EOF;
    // Buffered data may reach the file only in fclose, so its result counts too. It is called
    // first in the condition so that the file is closed even after a failed fputs.
    if (fclose(f) != 0 || !written) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to append user %s to file %s\n", client->username, path.c_str());
        return -1;
    }
    return 0;
}

void qxlam_serialize_check(void)
{
    if (qxlam_serialize_disabled())
        return;
    const time_t now = current_time.load();
    // The interval must be exceeded: with 300 and a last save at 1000, nothing happens at 1300 but
    // a save is queued at 1301. The stamp is moved now, so further checks do not queue the same
    // save while it waits its turn.
    if (now - qxlam.qxlam_serialize_timestamp.load() > qxlam.qxlam_export_interval.load()) {
        qxlam.qxlam_serialize_timestamp.store(now);
        configmanager_queue_command("qxlamsave", nullptr, nullptr, nullptr, nullptr);
    }
}

// Needs qxlam_log_lock held by the caller, because it uses the file name by reference and replaces
// the file. Without a file name or module there is nothing to save and the result is 0.
int qxlam_serialize_policy(QuorvexPolicy *policy)
{
    const std::string &path = qxlam.qxlam_filename;
    groupclient_module *module = qxlam_module_of(policy);
    if (path.empty() || module == nullptr)
        return 0;
    qxlog_send(QXLOG_MESSAGE, "Flushing QXLAM Users\n");
    // A new file renamed over the old one after a checked close: a failed write leaves the
    // previous file whole instead of an empty or cut one.
    std::string temp;
    try {
        temp = path + ".XXXXXX";
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return -1;
    }
    // mkostemp writes the chosen name into temp, which the later rename and unlink use. errno is
    // kept at once because later calls may change it.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    int open_error = errno;
    FILE *f = nullptr;
    if (fd >= 0) {
        struct stat st;
        // mkostemp creates the file for its owner only. The old file's permissions are carried
        // over, or 0644 is used when there is none, so that other readers do not lose access
        // through a save.
        fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
        f = fdopen(fd, "w");
        if (f == nullptr) {
            open_error = errno;
            close(fd);
            unlink(temp.c_str());
        }
    }
    // The new file is made beside the old one: a directory the worker's user cannot write fails
    // every save while appends to the file itself go on, so the error is named.
    if (f == nullptr) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to open QXLAM File %s For Writing: %s\n", path.c_str(),
                   strerror(open_error));
        return -1;
    }
    int total = 0;
    int saved = 0;
    // Each call stands before "&& ok", so it runs even after an earlier failure and the file is
    // closed in any case. The data is flushed and synced before the rename, so the new name does
    // not point to contents still waiting to be written.
    bool ok = qxlam_write_table(f, qxlam_table_of(module), policy, &total, &saved);
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        qxlog_send(QXLOG_ERROR, "QXLAM: Failed to write QXLAM File %s: %s\n", path.c_str(), strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    qxlog_send(QXLOG_MESSAGE, "Flushed %d of %d QXLAM Users (%d expired)\n", saved, total, total - saved);
    return 0;
}

// Works in two passes: invalid addresses are collected under the read hold, then deleted under the
// write lock. The table pointer is used across the upgrade, so the caller must keep the generation
// installed, as qxlam_active_take does. Returns 1 only when memory runs out.
int qxlam_free_invalid_clients(QuorvexPolicy *policy)
{
    qxlamdata *table = qxlam_table_of(qxlam_module_of(policy));
    qxlog_send(QXLOG_MESSAGE, "Cleaning Expired QXLAM Users From Active Configuration\n");
    std::vector<qx_ipaddr> delete_client_list;
    int total = 0;
    time_t now = current_time.load();
    if (table != nullptr) {
        for (const auto &[ip, client] : table->avltree) {
            total++;
            if (groupclient_module_groupclient_relink(client, policy) != 0 || qxlam_expired(client, now)) {
                try {
                    // Addresses are copied instead of client pointers, since a client may be
                    // replaced and freed before the second pass.
                    delete_client_list.push_back(ip);
                } catch (const std::bad_alloc &) {
                    qxlog_memory_error();
                    return 1;
                }
            }
        }
    }
    const int marked = static_cast<int>(delete_client_list.size());
    qxlog_send(QXLOG_MESSAGE, "Removed %d expired QXLAM Users from a total of %d QXLAM Users.  %d QXLAM Users Active\n",
               marked, total, total - marked);
    if (marked == 0 || configmanager_policy_upgrade(policy) != 0)
        return 0;
    // Entries may have been replaced while the upgrade waited: only what is still invalid goes.
    now = current_time.load();
    for (const qx_ipaddr &ip : delete_client_list) {
        groupclient *client = qxlamdata_find(table, &ip);
        if (client != nullptr &&
            (groupclient_module_groupclient_relink(client, policy) != 0 || qxlam_expired(client, now)))
            qxlamdata_delete(table, &ip);
    }
    configmanager_policy_downgrade(policy);
    return 0;
}

int qxlam_deserialize(QuorvexPolicy *policy)
{
    // Held from the first read to the rewrite, so no append can slip in between and be lost.
    std::lock_guard<std::mutex> hold(qxlam.qxlam_log_lock);
    const std::string &path = qxlam.qxlam_filename;
    if (path.empty())
        return 0;
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        qxlog_send(QXLOG_DEBUG, "QXLAM: Failed to open QXLAM File %s For Reading\n", path.c_str());
        return -1;
    }
    char *buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&buffer, &capacity, f)) > 0) {
        // A last line without its line feed was cut short while being written.
        if (buffer[length - 1] != '\n')
            break;
        // The line feed is left out of the length. An empty line arrives with length 0 and is
        // rejected for its number of fields.
        qxlam_read_line(buffer, static_cast<size_t>(length - 1), policy);
    }
    free(buffer);
    fclose(f);
    // Rewrites the file from the loaded table. This drops expired, rejected and superseded lines,
    // and also a cut last line, to which the next append would otherwise be joined.
    qxlam_serialize_policy(policy);
    return 0;
}

// Orders by family first, then by the address bytes from first to last, and reduces the result to
// -1, 0 or 1. Two addresses of the same family outside IPv4 and IPv6 compare as equal.
int qxlam_avltree_cmpfunc(const qx_ipaddr *a, const qx_ipaddr *b)
{
    if (a->family != b->family)
        return a->family < b->family ? -1 : 1;
    int c;
    if (a->family == AF_INET)
        c = memcmp(&a->addr.ip, &b->addr.ip, 4);
    else if (a->family == AF_INET6)
        c = memcmp(a->addr.ip6, b->addr.ip6, 16);
    else
        c = 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

qxlamdata *qxlamdata_init(void)
{
    qxlamdata *table = new (std::nothrow) qxlamdata();
    if (table == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    // The list is given the destructor of the clients; the map only refers to the same ones.
    table->iphead = iplist_init(qxlam_client_free, nullptr);
    if (table->iphead == nullptr) {
        delete table;
        return nullptr;
    }
    return table;
}

void qxlamdata_free(void *data)
{
    qxlamdata *table = static_cast<qxlamdata *>(data);
    if (table == nullptr)
        return;
    // The map goes first because terminating the list frees the clients it points to.
    table->avltree.clear();
    iplist_terminate(table->iphead);
    delete table;
}

// Enters the client in both containers or in neither. An address already present is refused. On
// failure the client still belongs to the caller.
int qxlamdata_insert(qxlamdata *table, groupclient *client)
{
    if (table == nullptr || client == nullptr)
        return 1;
    try {
        if (!table->avltree.emplace(client->ip, client).second)
            return 1;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    qx_ipaddr key = client->ip;
    if (iplist_add_cidr(table->iphead, &key, qxlam_full_length(&client->ip), client) != IPLIST_SUCCESS) {
        // Undoes the map entry, so that the two containers keep holding the same addresses.
        table->avltree.erase(client->ip);
        return 1;
    }
    return 0;
}

int qxlamdata_replace(qxlamdata *table, groupclient *client)
{
    if (table == nullptr || client == nullptr)
        return 1;
    // Swaps the client of an existing address without removing the entry, so there is no moment
    // without one. Both places are found and compared before anything changes; on failure the
    // table is as before and the new client stays with the caller.
    auto entry = table->avltree.find(client->ip);
    if (entry == table->avltree.end())
        return 1;
    const qx_ipaddr &ip = client->ip;
    prefix_t prefix;
    const void *bytes = ip.family == AF_INET ? static_cast<const void *>(&ip.addr.ip) : ip.addr.ip6;
    // The length -1 asks for the full address length of the family, matching how qxlamdata_insert
    // stores the entry.
    if (patricia_prefix_new2(ip.family, bytes, -1, &prefix) == nullptr)
        return 1;
    patricia_node_t *node = patricia_search_exact(
        ip.family == AF_INET ? table->iphead->head_ipv4 : table->iphead->head_ipv6, &prefix);
    if (node == nullptr || node->data != entry->second)
        return 1;
    // Both containers point at the new client at once; nothing can fail after this.
    groupclient *old = entry->second;
    node->data = client;
    entry->second = client;
    groupclient_module_groupclient_free(old);
    return 0;
}

// Matches the whole address only, so an entry for one address does not answer for its neighbours.
groupclient *qxlamdata_find(qxlamdata *table, const qx_ipaddr *ip)
{
    if (table == nullptr || ip == nullptr)
        return nullptr;
    return static_cast<groupclient *>(iplist_find_exact_data(table->iphead, ip, qxlam_full_length(ip)));
}

int qxlamdata_delete(qxlamdata *table, const qx_ipaddr *ip)
{
    if (table == nullptr || ip == nullptr)
        return 1;
    // ip is read again after this erase, so it must not refer to the map's own key.
    // qxlam_free_invalid_clients passes its copies.
    if (table->avltree.erase(*ip) == 0) {
        char text[QXNET_IPV6_TEXT_SIZE];
        qxlog_send(QXLOG_ERROR, "QXLAM: ip %s not found in the ordered map of module %s\n",
                   qxnet_ntop(ip, text, sizeof text) != nullptr ? text : "-", QXLAM_MODULE_NAME);
        return 1;
    }
    qx_ipaddr key = *ip;
    return iplist_delete_cidr(table->iphead, &key, qxlam_full_length(ip)) == 0 ? 0 : 1;
}

// Replaces the characters that would split a field or a line, and "%" itself: "Night Shift"
// becomes "Night%20Shift", and a name that really contains "%20" becomes "%2520" and so survives
// the way back.
std::string qxlam_groupname_encode(const char *name)
{
    std::string out;
    for (const char *p = name != nullptr ? name : ""; *p != '\0'; p++) {
        switch (*p) {
        case ' ':
            out += "%20";
            break;
        case '%':
            out += "%25";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

std::string qxlam_groupname_decode(const char *field)
{
    static const struct {
        const char *code;
        char c;
    } codes[] = {{"%20", ' '}, {"%25", '%'}, {"%0D", '\r'}, {"%0d", '\r'}, {"%0A", '\n'}, {"%0a", '\n'}};
    std::string out;
    // A single pass, so decoded text is not decoded again: "%2520" gives "%" and then the plain
    // "20". A "%" that starts none of the listed codes is copied as it stands, also at the end of
    // the field, where strncmp stops at the terminator.
    for (const char *p = field != nullptr ? field : ""; *p != '\0';) {
        bool decoded = false;
        if (*p == '%') {
            for (const auto &code : codes) {
                if (strncmp(p, code.code, 3) == 0) {
                    out += code.c;
                    p += 3;
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded)
            out += *p++;
    }
    return out;
}
