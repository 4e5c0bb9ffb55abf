// Client-table loads and updates: the per-generation load-time map, the incremental table load
// of the table modules, the update of the active generation and the dynamic-clients thread that
// runs it every `groupclient_dynamic_clients` seconds (or at once when forced), and the
// configuration module "groupclient_update". Owns that thread.
#include "groupclient_load.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "config.h"
#include "configmanager.h"
#include "qxlog.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "webdb.h"

namespace {

// Read on the start-up load only; the thread and the dump read it afterwards.
std::atomic<int> groupclient_dynamic_clients{0};

// The dynamic-clients thread. The flags decide its waits and are changed under the mutex.
struct groupclient_update_state {
    std::mutex lock;
    std::condition_variable cond;
    std::atomic<bool> stop{false};
    bool force = false;
    std::thread thread;
};
groupclient_update_state update_state;

groupclient_load_timestamp_map *groupclient_loadtime_map(QuorvexPolicy *policy)
{
    return static_cast<groupclient_load_timestamp_map *>(policy->groupclient_load_timestamp);
}

// The load statistics are gathered by configuration loads and updates on different threads.
void groupclient_load_stats_add(int32_t &counter, int value)
{
    std::atomic_ref<int32_t>(counter).fetch_add(value);
}

// Applies the rows fetched by a delayed download of policy under the policy write lock: 0, or -1
// (logged).
int groupclient_load_apply_delayed(const groupclient_table_load_spec *spec, QuorvexPolicy *policy,
                                   libwebdb_object *obj, int fetched)
{
    QuorvexPolicy *active = configmanager_policy_readlock();
    if (active == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed: could no acquire configuration read lock\n", spec->what);
        return -1;
    }
    if (configmanager_policy_upgrade(active) != 0) {
        configmanager_policy_readunlock(active);
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed: could no upgrade configuration lock\n", spec->what);
        return -1;
    }
    // The upgrade gave the read hold up while it waited: the generation must still be in force.
    if (active != policy) {
        configmanager_policy_downgrade(active);
        configmanager_policy_readunlock(active);
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed: the configuration was replaced\n", spec->what);
        return -1;
    }
    int rc = webdb_download_callback(obj, fetched);
    configmanager_policy_downgrade(active);
    configmanager_policy_readunlock(active);
    if (rc != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed: %s\n", spec->what, error != nullptr ? error : "");
        return -1;
    }
    return 0;
}

}  // namespace

// ---- Load-time map ----

groupclient_load_timestamp_map *groupclient_module_loadtime_init(void)
{
    return new (std::nothrow) groupclient_load_timestamp_map();
}

void groupclient_module_loadtime_free(void *map)
{
    delete static_cast<groupclient_load_timestamp_map *>(map);
}

int groupclient_module_loadtime_set(groupclient_module *module, QuorvexPolicy *policy, time_t loadtime)
{
    groupclient_load_timestamp_map *map = groupclient_loadtime_map(policy);
    if (map == nullptr)
        return 0;
    try {
        (*map)[module->name] = loadtime;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
    return 0;
}

time_t groupclient_module_loadtime_get(groupclient_module *module, QuorvexPolicy *policy)
{
    groupclient_load_timestamp_map *map = groupclient_loadtime_map(policy);
    if (map == nullptr)
        return 0;
    auto it = map->find(std::string_view(module->name));
    return it != map->end() ? it->second : 0;
}

// ---- One table load ----

int groupclient_module_table_load(const groupclient_table_load_spec *spec, groupclient_module *module,
                                  QuorvexPolicy *policy, int incremental, groupclient_load_callback_data *data)
{
    const time_t start = current_time.load();
    const time_t lastloadtime = groupclient_module_loadtime_get(module, policy);
    data->total_count = data->loaded_count = data->replaced_count = data->expired_count = 0;
    data->module = module;
    data->policy = policy;
    data->incremental = incremental;
    data->load_time = 0;
    qxlog_send(QXLOG_MESSAGE, "Loading %s clients\n", spec->what);

    // Rows of an update of the active generation are fetched first and applied under the write
    // lock, so requests wait only while rows are applied, never during the transfer.
    const int delayed = incremental && policy->active ? 1 : 0;
    libwebdb_env *env = webdb_get_global_env();
    libwebdb_object *obj = nullptr;
    if (env != nullptr) {
        if (incremental) {
            char argument[64];
            snprintf(argument, sizeof argument, "lastloadtime=%ld", static_cast<long>(lastloadtime));
            obj = libwebdb_init(env, spec->api, LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, spec->callback,
                                LIBWEBDB_OPTION_CALLBACK_DATA, data, LIBWEBDB_OPTION_API_ARGUMENT, argument,
                                LIBWEBDB_OPTION_MEMCACHE_ENABLED, 0, LIBWEBDB_OPTION_DISKCACHE_ENABLED, 0,
                                LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED, delayed, LIBWEBDB_OPTION_EOL);
        } else {
            obj = libwebdb_init(env, spec->api, LIBWEBDB_OPTION_COUNTED_CALLBACK_FUNCTION, spec->callback,
                                LIBWEBDB_OPTION_CALLBACK_DATA, data, LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED, 0,
                                LIBWEBDB_OPTION_EOL);
        }
    }
    if (obj == nullptr) {
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed to allocate webdb\n", spec->what);
        return -1;
    }
    int rc = webdb_download(obj);
    if (delayed) {
        rc = groupclient_load_apply_delayed(spec, policy, obj, rc);
    } else if (rc != 0) {
        const char *error = libwebdb_error(obj);
        qxlog_send(QXLOG_ERROR, "Loading %s clients failed: %s\n", spec->what, error != nullptr ? error : "");
        rc = -1;
    }
    libwebdb_free(obj);
    if (rc != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d %s clients, replaced %d in %ld seconds\n", data->loaded_count,
               data->total_count, spec->what, data->replaced_count, static_cast<long>(current_time.load() - start));

    time_t next = start;
    if (data->load_time > 0)
        next = data->load_time;
    else if (incremental && data->total_count == 0)
        next = lastloadtime;
    groupclient_module_loadtime_set(module, policy, next);

    StatsLoadVars &stats = g_stats_qxd.temp_load_vars;
    groupclient_load_stats_add(stats.qxdClientCountValid, data->loaded_count);
    groupclient_load_stats_add(stats.qxdClientCountInValid, data->total_count - data->loaded_count);
    groupclient_load_stats_add(stats.qxdClientCountExpired, data->expired_count);
    groupclient_load_stats_add(stats.qxdClientCountActive, data->loaded_count - data->expired_count);
    return 0;
}

void groupclient_load_note_row_time(groupclient_load_callback_data *data, time_t row_time)
{
    if (data->load_time == 0 && row_time > 0)
        data->load_time = row_time;
}

void groupclient_load_count_stored(groupclient_load_callback_data *data, const groupclient *client, int replaced)
{
    data->loaded_count++;
    if (client != nullptr && client->ttl != 0 && client->ttl <= current_time.load())
        data->expired_count++;
    if (data->incremental && replaced)
        data->replaced_count++;
}

// ---- Updates ----

int groupclient_module_update_policy(QuorvexPolicy *policy)
{
    groupclient_module_list *chain = static_cast<groupclient_module_list *>(policy->groupclient_modules);
    if (chain == nullptr)
        return 0;
    for (groupclient_module *module : chain->list) {
        if (module->config_update == nullptr)
            continue;
        if (module->config_update(module, policy, nullptr) != 0)
            qxlog_send(QXLOG_ERROR, "Config Update failed for module %s\n", module->name);
    }
    return 0;
}

int groupclient_module_update(void)
{
    if (configmanager_long_read_begin() != 0) {
        qxlog_send(QXLOG_ERROR, "groupclient_module_update: Failed to get long read lock\n");
        return 1;
    }
    // The long-read lock keeps this generation installed (and alive) until it is released.
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (policy == nullptr) {
        qxlog_send(QXLOG_ERROR, "groupclient_module_update: Failed to get policy read lock\n");
        configmanager_long_read_end();
        return 1;
    }
    configmanager_policy_readunlock(policy);
    groupclient_module_update_policy(policy);
    configmanager_long_read_end();
    return 0;
}

// Named for its caller's question ("are updates off?") but answers the period: non-zero means
// updates run.
int groupclient_module_update_disabled(void)
{
    return groupclient_dynamic_clients.load();
}

void *groupclient_module_update_thread(void *)
{
    while (!update_state.stop.load()) {
        {
            std::unique_lock<std::mutex> hold(update_state.lock);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::seconds(groupclient_dynamic_clients.load());
            update_state.cond.wait_until(hold, until,
                                         [] { return update_state.force || update_state.stop.load(); });
            if (update_state.stop.load())
                break;
            update_state.force = false;
        }
        groupclient_module_update();
    }
    return nullptr;
}

int groupclient_module_update_start(configuration *config)
{
    int period = 0;
    if (config_parse_sec(config, "groupclient_dynamic_clients", &period) != 0)
        period = 0;
    groupclient_dynamic_clients.store(period);
    if (period <= 0 || update_state.thread.joinable())
        return 0;
    update_state.stop.store(false);
    update_state.force = false;
    try {
        update_state.thread = std::thread(groupclient_module_update_thread, nullptr);
    } catch (const std::system_error &) {
        qxlog_send(QXLOG_ERROR, "Could not start dynamic clients loading thread\n");
        return 1;
    }
    return 0;
}

void groupclient_module_update_stop(void)
{
    if (!update_state.thread.joinable()) {
        groupclient_dynamic_clients.store(0);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(update_state.lock);
        update_state.stop.store(true);
    }
    update_state.cond.notify_all();
    update_state.thread.join();
    // The period goes with the thread (the thread waits by it): the next start-up reads it afresh.
    groupclient_dynamic_clients.store(0);
}

void groupclient_module_update_force(void)
{
    if (groupclient_dynamic_clients.load() <= 0 || !update_state.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(update_state.lock);
        update_state.force = true;
    }
    update_state.cond.notify_all();
}

// ---- Configuration module "groupclient_update" ----

int32_t groupclient_module_config_initialize_final_update(int32_t, configuration *, QuorvexPolicy *policy, void *)
{
    // Catches what changed between each module's full load and the end of this load.
    if (groupclient_dynamic_clients.load() > 0 && policy != nullptr)
        groupclient_module_update_policy(policy);
    return 0;
}
