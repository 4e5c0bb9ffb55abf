// Time segments: the "timesegment" download into a policy object whose groups and group policies
// are loaded, each group's list of segments, and the computation of the policy in force.
#include "timesegment.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>

#include "config.h"
#include "configmanager.h"
#include "group.h"
#include "grouppolicy.h"
#include "libwebdb.h"
#include "qxlog.h"
#include "qxpolicy.h"
#include "qxtime.h"
#include "stats_qxd.h"
#include "webdb.h"

timesegment_settings timesegment_config = {0};

namespace {

CronTaskPtr timesegment_cron_task = nullptr;

typedef std::map<int, std::vector<POLICY_TM *>> timesegment_pending_map;

const char *timesegment_text(const char *text)
{
    return text ? text : "(null)";
}

const char *timesegment_field(int count, char **fields, int i)
{
    return i < count ? fields[i] : nullptr;
}

const char *timesegment_policy_name(const POLICY_TM *tm)
{
    return tm->timePol && tm->timePol->name ? tm->timePol->name : "(null)";
}

void timesegment_free_list(std::vector<POLICY_TM *> *list)
{
    if (!list)
        return;
    for (POLICY_TM *tm : *list)
        free(tm);
    delete list;
}

void timesegment_free_pending(timesegment_pending_map &pending)
{
    for (auto &entry : pending) {
        for (POLICY_TM *tm : entry.second)
            free(tm);
    }
    pending.clear();
}

void timesegment_empty_group(POLICY_GP *group, void *)
{
    timesegment_free_list(group->timesegments.segments);
    group->timesegments.segments = nullptr;
    group->timesegments.resumeSegment = -1;
    group->timesegments.resumeEndlessSegment = -1;
    group->timesegments.last_rotate_time = 0;
    group->timesegments.last_num_time = 0;
    group->active_grouppolicy = nullptr;
}

// Places one segment into the list: a segment that runs past the end of the week gets a copy
// from the start of the week. false when memory ran out (tm is then the caller's).
bool timesegment_insert(std::vector<POLICY_TM *> &list, POLICY_TM *tm)
{
    if (!tm->hasStopTime || tm->stoptm < tm->starttm) {
        qxlog_send(QXLOG_DEBUG, "Spliting timecell %s ( !hasStopTime %d OR stopTime %d < startTime %d) = %d \n",
                   timesegment_policy_name(tm), tm->hasStopTime ? 0 : 1, static_cast<int>(tm->stoptm),
                   static_cast<int>(tm->starttm), 1);
        bool make_copy = true;
        if (!tm->hasStopTime) {
            // Only the last endless segment carries over into the start of the week.
            auto stale = std::remove_if(list.begin(), list.end(), [](POLICY_TM *e) {
                if (e->created && !e->hasStopTime) {
                    free(e);
                    return true;
                }
                return false;
            });
            list.erase(stale, list.end());
            for (const POLICY_TM *e : list) {
                if (!e->created && !e->hasStopTime && e->starttm == 0)
                    make_copy = false;
            }
        }
        if (make_copy) {
            POLICY_TM *copy = static_cast<POLICY_TM *>(malloc(sizeof(POLICY_TM)));
            if (!copy) {
                qxlog_send(QXLOG_ERROR, "Failed to allocate memory in timesegment_copyTM. Time segments will be corrupted!\n");
                return false;
            }
            *copy = *tm;
            copy->starttm = 0;
            copy->created = 1;
            if (tm->hasStopTime)
                tm->stoptm = TIMESEGMENT_END_OF_WEEK;
            // The copy stands for the segment as started last week: it ranks before every
            // segment that starts this week, even one at 0, and after the copies already made,
            // whose segments start no later (segments come in ascending order of start), so the
            // walk lets the latest-started of them win.
            auto pos = std::find_if(list.begin(), list.end(), [](const POLICY_TM *e) { return !e->created; });
            try {
                list.insert(pos, copy);
            } catch (const std::bad_alloc &) {
                free(copy);
                qxlog_send(QXLOG_ERROR, "Failed to allocate memory in timesegment_copyTM. Time segments will be corrupted!\n");
                return false;
            }
        }
    }
    try {
        list.push_back(tm);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace

// ---- Weekly time ----

timesegment_weekly_t timesegment_weekly_time(time_t now, const char *zone)
{
    struct tm local {};
    if (zone) {
        pthread_rwlock_wrlock(&timezone_env_lock);
        setenv("TZ", zone, 1);
        tzset();
        localtime_r(&now, &local);
        // Replacing the value keeps the environment array in place; removing TZ would not.
        setenv("TZ", system_timezone ? system_timezone : TIMESEGMENT_SYSTEM_ZONE, 1);
        tzset();
        pthread_rwlock_unlock(&timezone_env_lock);
    } else if (pergroup_timezone_set) {
        pthread_rwlock_rdlock(&timezone_env_lock);
        localtime_r(&now, &local);
        pthread_rwlock_unlock(&timezone_env_lock);
    } else {
        localtime_r(&now, &local);
    }
    return TIMESEGMENT_WEEKLY(local.tm_wday, local.tm_hour, local.tm_min, local.tm_sec);
}

// ---- The policy in force ----

namespace {

bool timesegment_same_minute(time_t last, time_t now)
{
    return last != 0 && now > last - TIMESEGMENT_ROTATE_INTERVAL && now < last + TIMESEGMENT_ROTATE_INTERVAL;
}

// The walks of one computation; the caller holds the group's busy flag.
void timesegment_compute(POLICY_GP *group, time_t now)
{
    POLICY_TIMESEGMENTS &ts = group->timesegments;
    const std::vector<POLICY_TM *> &list = *ts.segments;
    const int n = static_cast<int>(list.size());
    const timesegment_weekly_t w = timesegment_weekly_time(now, group->timezone);
    if (ts.resumeSegment < 0 || w < ts.last_num_time)
        ts.resumeSegment = 0;
    // Segments passed over earlier in the week may be in force again after its turn.
    if (w < ts.last_num_time)
        ts.resumeEndlessSegment = -1;
    const POLICY_TM *active = nullptr;
    for (int i = ts.resumeSegment; i < n; i++) {
        const POLICY_TM *tm = list[i];
        if (tm->starttm > w)
            break;
        if (!tm->hasStopTime) {
            active = tm;
        } else if (tm->stoptm >= w) {
            if (!active) {
                active = tm;
                ts.resumeSegment = i;
            } else if (tm->starttm >= active->starttm) {
                active = tm;
            }
        }
    }
    if (!active) {
        bool first = true;
        for (int i = ts.resumeEndlessSegment >= 0 ? ts.resumeEndlessSegment : 0; i < n; i++) {
            const POLICY_TM *tm = list[i];
            if (tm->starttm > w)
                break;
            if (tm->hasStopTime)
                continue;
            active = tm;
            if (first) {
                ts.resumeEndlessSegment = i;
                first = false;
            }
        }
    }
    ts.last_num_time = w;
    POLICY_TP *next = active ? active->timePol : nullptr;
    POLICY_TP *current = group->active_grouppolicy.load(std::memory_order_acquire);
    if (next != current) {
        const char *next_name = !active ? "(none)" : !next ? "(error)" : next->name;
        qxlog_send(QXLOG_DEBUG, "timesegment_update_group: group %s, policy %s => %s  current %d <= %d\n",
                   group->groupname, current ? current->name : "(none)", next_name,
                   active ? static_cast<int>(active->starttm) : 0, static_cast<int>(w));
        group->active_grouppolicy.store(next, std::memory_order_release);
    }
}

}  // namespace

void timesegment_update_group(POLICY_GP *group)
{
    if (!group || !group->timesegments.segments)
        return;
    POLICY_TIMESEGMENTS &ts = group->timesegments;
    const time_t now = current_time.load(std::memory_order_relaxed);
    if (timesegment_same_minute(ts.last_rotate_time.load(std::memory_order_acquire), now))
        return;
    int idle = 0;
    if (!ts.busy.compare_exchange_strong(idle, 1, std::memory_order_acquire))
        return;  // another thread computes; the current policy stands meanwhile
    if (!timesegment_same_minute(ts.last_rotate_time.load(std::memory_order_relaxed), now)) {
        timesegment_compute(group, now);
        ts.last_rotate_time.store(now - now % TIMESEGMENT_ROTATE_INTERVAL, std::memory_order_release);
    }
    ts.busy.store(0, std::memory_order_release);
}

void timesegment_inline_update_group(POLICY_GP *group)
{
    if (timesegment_config.timesegment_cron_task_enabled)
        return;
    timesegment_update_group(group);
}

namespace {

void timesegment_update_one(POLICY_GP *group, void *)
{
    timesegment_update_group(group);
}

void timesegment_reset_one(POLICY_GP *group, void *)
{
    POLICY_TIMESEGMENTS &ts = group->timesegments;
    int idle = 0;
    while (!ts.busy.compare_exchange_weak(idle, 1, std::memory_order_acquire)) {
        idle = 0;
        sched_yield();
    }
    ts.resumeSegment = -1;
    ts.last_rotate_time.store(0, std::memory_order_relaxed);
    ts.busy.store(0, std::memory_order_release);
}

}  // namespace

void timesegment_update(QuorvexPolicy *policy)
{
    group_traverse(policy, timesegment_update_one, nullptr);
}

void timesegment_reset(QuorvexPolicy *policy)
{
    group_traverse(policy, timesegment_reset_one, nullptr);
}

// ---- Lists ----

int timesegment_build_group(POLICY_GP *group, std::vector<POLICY_TM *> &arrived)
{
    // Rows may come in any order; the walks need ascending starts. Rows of one start keep their
    // order, so rows already in order give the same list as inserting them one by one.
    std::stable_sort(arrived.begin(), arrived.end(),
                     [](const POLICY_TM *a, const POLICY_TM *b) { return a->starttm < b->starttm; });
    if (!group->timesegments.segments) {
        group->timesegments.segments = new (std::nothrow) std::vector<POLICY_TM *>();
        if (!group->timesegments.segments) {
            qxlog_send(QXLOG_ERROR, "Could not allocate memory for time segment list for groupid ='%d'\n", group->id);
            for (POLICY_TM *tm : arrived)
                free(tm);
            arrived.clear();
            return -1;
        }
    }
    size_t i = 0;
    for (; i < arrived.size(); i++) {
        if (!timesegment_insert(*group->timesegments.segments, arrived[i]))
            break;
    }
    if (i < arrived.size()) {
        for (; i < arrived.size(); i++)
            free(arrived[i]);
        arrived.clear();
        return -1;
    }
    arrived.clear();
    timesegment_printlist(group);
    return 0;
}

void timesegment_printlist(POLICY_GP *group)
{
    if (!qxlog_debug_enabled())
        return;
    qxlog_send(QXLOG_DEBUG, "Time Segments in group %s\n", group->groupname);
    const std::vector<POLICY_TM *> *list = group->timesegments.segments;
    if (!list) {
        qxlog_send(QXLOG_DEBUG, "    tsid: none\n");
        return;
    }
    for (const POLICY_TM *tm : *list) {
        const int sd = static_cast<int>(tm->starttm >> 24), sh = static_cast<int>((tm->starttm >> 16) & 0xff),
                  sm = static_cast<int>((tm->starttm >> 8) & 0xff);
        if (tm->hasStopTime) {
            qxlog_send(QXLOG_DEBUG,
                       "    tsid: %6s, created %d, start day: %2d time: %2d:%2d    .    stop day: %2d time: %2d:%2d\n",
                       timesegment_policy_name(tm), tm->created, sd, sh, sm, static_cast<int>(tm->stoptm >> 24),
                       static_cast<int>((tm->stoptm >> 16) & 0xff), static_cast<int>((tm->stoptm >> 8) & 0xff));
        } else {
            qxlog_send(QXLOG_DEBUG, "    tsid: %6s, created %d, start day: %2d time: %2d:%2d\n",
                       timesegment_policy_name(tm), tm->created, sd, sh, sm);
        }
    }
    qxlog_send(QXLOG_DEBUG, "    %d Entries.\n", static_cast<int>(list->size()));
}

// ---- Loading ----

int timesegment_load_callback(void *data, int count, char **fields, const int *)
{
    auto *state = static_cast<timesegment_load_data *>(data);
    timesegment_load_data &load = *state;
    load.rows++;
    const char *start = timesegment_field(count, fields, 0);
    const char *day = timesegment_field(count, fields, 1);
    const char *groupid = timesegment_field(count, fields, 2);
    const char *tpid = timesegment_field(count, fields, 3);
    const char *tsid = timesegment_field(count, fields, 4);
    if (!start || !day || !groupid || !tpid || !tsid) {
        qxlog_send(QXLOG_ERROR, "Invalid database information for time segment tsid='%s'\n", timesegment_text(tsid));
        return 0;
    }
    POLICY_GP *group = group_lookup_groupid(static_cast<int>(strtol(groupid, nullptr, 10)), load.policy);
    if (!group) {
        qxlog_send(QXLOG_ERROR, "Could not find group groupid='%s' for time segment tsid='%s'\n", groupid, tsid);
        return 0;
    }
    POLICY_TP *tp = grouppolicy_lookup_group_tpid(group, static_cast<int>(strtol(tpid, nullptr, 10)));
    if (!tp) {
        qxlog_send(QXLOG_ERROR, "Could not find time policy tpid='%s' in group groupid='%s' for time segment tsid='%s'\n",
                   tpid, groupid, tsid);
        return 0;
    }
    POLICY_TM *tm = static_cast<POLICY_TM *>(calloc(1, sizeof(POLICY_TM)));
    if (!tm) {
        qxlog_send(QXLOG_ERROR, "Could not allocate memory to load time segment tsid='%s'\n", tsid);
        return 1;
    }
    int h = 0, m = 0, s = 0;
    if (sscanf(start, "%d:%d:%d", &h, &m, &s) != 3) {
        qxlog_send(QXLOG_ERROR, "Error parsing time segment tpid='%s' tsid='%s' time='%s'\n", tpid, tsid, start);
        free(tm);
        return 0;
    }
    tm->starttm = TIMESEGMENT_WEEKLY(strtol(day, nullptr, 10), h, m, s);
    tm->tsid = static_cast<int>(strtol(tsid, nullptr, 10));
    tm->timePol = tp;
    tm->created = 0;
    const char *stop = timesegment_field(count, fields, 5);
    const char *stopday = timesegment_field(count, fields, 6);
    if (stop && stopday) {
        if (sscanf(stop, "%d:%d:%d", &h, &m, &s) != 3) {
            qxlog_send(QXLOG_ERROR, "Error parsing stop time segment tpid='%s' tsid='%s'. Continue without stop time.\n",
                       tpid, tsid);
        } else {
            tm->stoptm = TIMESEGMENT_WEEKLY(strtol(stopday, nullptr, 10), h, m, s);
            tm->hasStopTime = 1;
        }
    }
    try {
        state->pending[group->id].push_back(tm);
    } catch (const std::bad_alloc &) {
        free(tm);
        qxlog_send(QXLOG_ERROR, "Could not allocate memory for time segment list for groupid ='%s'\n", groupid);
        return 1;
    }
    load.loaded++;
    return 0;
}

int timesegment_load_build(timesegment_load_data *load)
{
    int rc = 0;
    for (auto &entry : load->pending) {
        POLICY_GP *group = group_lookup_groupid(entry.first, load->policy);
        if (rc != 0 || !group || timesegment_build_group(group, entry.second) != 0) {
            rc = -1;
            for (POLICY_TM *tm : entry.second)
                free(tm);
            entry.second.clear();
        }
    }
    load->pending.clear();
    return rc;
}

int timesegment_load(QuorvexPolicy *policy)
{
    qxlog_send(QXLOG_MESSAGE, "Loading time segments\n");
    timesegment_load_data state;
    state.policy = policy;
    libwebdb_object *obj = webdb_open_api_counted(TIMESEGMENT_API, timesegment_load_callback, &state);
    if (webdb_load_api(obj, "time segments") != 0) {
        timesegment_free_pending(state.pending);
        return -1;
    }
    if (timesegment_load_build(&state) != 0)
        return -1;
    qxlog_send(QXLOG_MESSAGE, "Loaded %d of %d time segments\n", state.loaded, state.rows);
    g_stats_qxd.temp_load_vars.qxdTimeSegmentCountValid = state.loaded;
    g_stats_qxd.temp_load_vars.qxdTimeSegmentCountInValid = state.rows - state.loaded;
    timesegment_update(policy);
    return 0;
}

void timesegment_terminate(QuorvexPolicy *policy)
{
    group_traverse(policy, timesegment_empty_group, nullptr);
}

void timesegment_cron_task_func(void *)
{
    QuorvexPolicy *policy = configmanager_policy_readlock();
    if (!policy)
        return;
    timesegment_update(policy);
    configmanager_policy_readunlock(policy);
}

// ---- Module operations ----

int32_t timesegment_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    if (onstartup) {
        timesegment_config = timesegment_settings{0};
        config_parse_boolean(config, "timesegment_cron_task_enabled", &timesegment_config.timesegment_cron_task_enabled);
        if (timesegment_config.timesegment_cron_task_enabled && !timesegment_cron_task) {
            timesegment_cron_task = add_cron_task(TIMESEGMENT_ROTATE_INTERVAL, timesegment_cron_task_func, nullptr);
            if (!timesegment_cron_task) {
                qxlog_send(QXLOG_ERROR, "Failed to add timesegment task for time policy rotation\n");
                return 1;
            }
        }
    }
    if (!policy)
        return 0;
    timesegment_terminate(policy);
    return timesegment_load(policy) == 0 ? 0 : 1;
}

char *timesegment_config_dump(configuration *, QuorvexPolicy *)
{
    char *out = nullptr;
    if (asprintf(&out, "timesegment_cron_task_enabled %d\n", timesegment_config.timesegment_cron_task_enabled) < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return out;
}

void timesegment_config_terminate(int32_t onshutdown, QuorvexPolicy *policy)
{
    timesegment_terminate(policy);
    if (onshutdown && timesegment_cron_task) {
        del_cron_task(timesegment_cron_task);
        timesegment_cron_task = nullptr;
    }
}
