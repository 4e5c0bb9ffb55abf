// Module "timesegment": the time segments of every policy object, which pick each group's policy
// in force at each moment of the week in the group's own zone, and the once-a-minute computation
// of that policy (on demand, or from a cron task).
#pragma once

#include <stdint.h>
#include <time.h>

#include <map>
#include <vector>

#include "policy.h"

struct configuration;
struct QuorvexPolicy;

#define TIMESEGMENT_API "timesegment"
#define TIMESEGMENT_ROTATE_INTERVAL 60
// TZ while no group zone is in effect, when the process started without one: glibc's zone for
// an unset TZ. TZ is never removed, since removing and re-adding it reallocates the environment
// under threads that read it without a lock.
#define TIMESEGMENT_SYSTEM_ZONE ":/etc/localtime"

// Settings, read at start-up only.
typedef struct timesegment_settings {
    int timesegment_cron_task_enabled;  // 0
} timesegment_settings;

extern timesegment_settings timesegment_config;

// Counters of one "timesegment" download, and its segments per group id in arrival order, built
// into the groups' lists once the download is complete.
typedef struct timesegment_load_data {
    int rows = 0;
    int loaded = 0;
    QuorvexPolicy *policy = nullptr;
    std::map<int, std::vector<POLICY_TM *>> pending;
} timesegment_load_data;

#define TIMESEGMENT_WEEKLY(day, hour, minute, second)                                                \
    ((static_cast<uint32_t>(static_cast<uint8_t>(day)) << 24) |                                      \
     (static_cast<uint32_t>(static_cast<uint8_t>(hour)) << 16) |                                     \
     (static_cast<uint32_t>(static_cast<uint8_t>(minute)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(second)))
#define TIMESEGMENT_END_OF_WEEK TIMESEGMENT_WEEKLY(6, 23, 59, 59)

// The weekly time value of now in zone (a TZ value), or in system time for a null zone. Switches
// TZ only under the write side of timezone_env_lock and restores the system zone afterwards.
timesegment_weekly_t timesegment_weekly_time(time_t now, const char *zone);

// Brings the group's active_grouppolicy up to the present minute; does nothing with the cron
// task on. Called on request threads under the policy read lock.
void timesegment_inline_update_group(POLICY_GP *group);
// The computation itself, at most once a minute per group; concurrent callers of one group go
// on with the current policy while one thread computes.
void timesegment_update_group(POLICY_GP *group);
void timesegment_update(QuorvexPolicy *policy);
// Forgets every group's resume point and last computation.
void timesegment_reset(QuorvexPolicy *policy);

// Builds a group's list from its segments (taken over; in arrival order): ordered by start,
// rows of one start in arrival order, each placed with its carry-over copy. 0, or -1 when memory
// ran out (every segment is then freed).
int timesegment_build_group(POLICY_GP *group, std::vector<POLICY_TM *> &arrived);
// Debug listing of the group's list (only with the debug log on).
void timesegment_printlist(POLICY_GP *group);

// ---- Loading ----
int timesegment_load_callback(void *data, int count, char **fields, const int *lengths);
// Builds the lists of the segments a download gathered (the data's pending segments are used up
// either way): 0, or -1 when memory ran out.
int timesegment_load_build(timesegment_load_data *load);
int timesegment_load(QuorvexPolicy *policy);
void timesegment_terminate(QuorvexPolicy *policy);
void timesegment_cron_task_func(void *data);

// ---- Module operations ----
int32_t timesegment_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *timesegment_config_dump(configuration *config, QuorvexPolicy *policy);
void timesegment_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
