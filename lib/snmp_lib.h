// Embedded SNMP agent (module "snmp_lib"): a net-snmp master agent answering requests in one
// thread of its own, read-only scalar registration under the enterprise arc 1.3.6.1.4.1.47113,
// and the once-a-minute rate and average jobs that other modules publish as further scalars.
// Owns the agent thread, the agent name and the rate table with its cron task.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "striped_counter.h"

struct configuration;
struct QuorvexPolicy;

#define SNMP_LIB_ENTERPRISE 47113
#define SNMP_LIB_DEFAULT_STACKSIZE 2097152
// Arcs read from a registration call; further arcs are ignored.
#define SNMP_LIB_MAX_ARCS 256
// Port of the stop datagram when no agent address names one.
#define SNMP_LIB_DEFAULT_PORT 161

// Rate and average jobs.
#define SNMP_RATE_HISTORY 10
#define SNMP_RATE_TABLE_CHUNK 120
#define SNMP_RATE_TASK_INTERVAL 60

// A rate over a counter, kept by its owner (usually a zeroed static with max_size preset).
typedef struct snmp_rate_stats {
    uint64_t cur;  // newest interval's increase
    uint64_t max;  // largest increase in the ring
    uint64_t min;  // smallest increase in the ring
    uint64_t avg;  // mean of the ring
    uint64_t history[SNMP_RATE_HISTORY];
    uint64_t prev;  // the counter at the previous run
    int64_t history_sum;
    int32_t cur_index;  // next slot to write
    int32_t max_index;
    int32_t min_index;
    int32_t max_size;  // slots used, 1 to SNMP_RATE_HISTORY
    int32_t size;      // slots filled so far
} snmp_rate_stats;

// An average of a running sum over a running count, per interval.
typedef struct snmp_average_stats {
    uint64_t cur;  // newest interval's average
    uint64_t max;
    uint64_t min;
    uint64_t avg;  // not maintained
    uint64_t history[SNMP_RATE_HISTORY];
    uint64_t history_sum;  // the sum read at the previous run
    uint32_t history_cnt;  // the count read at the previous run
    int32_t cur_index;
    int32_t max_index;
    int32_t min_index;
    int32_t max_size;
    int32_t size;
} snmp_average_stats;

// How a job's variable is read: with an atomic load as a plain word, as a std::atomic object, or
// as the sum of a striped_counter.
#define SNMP_RATE_VAR_PLAIN 0
#define SNMP_RATE_VAR_ATOMIC 1
#define SNMP_RATE_VAR_STRIPED 2

// One job of the rate table. interval 0 marks the end of the table.
typedef struct rate_calc_args {
    int32_t interval;   // seconds between two runs
    void *var1;         // the counter (rate) or the running sum (average): 64 bits
    void *var2;         // null for a rate; the running count for an average: 32 bits, or 64 atomic
    void *stats;        // snmp_rate_stats or snmp_average_stats
    uint8_t var1_kind;  // SNMP_RATE_VAR_*
    uint8_t var2_kind;  // SNMP_RATE_VAR_*; a 64-bit count counts with its low 32 bits
} rate_calc_args;

// ---- Module operations ----
// At start-up: reads snmp_thread_stacksize (else thread_stacksize) and snmp_agent (else
// "<program_name>-snmp") and starts the agent. Reloads do nothing. 0, or 1 when the start fails.
int32_t snmp_lib_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
// Heap text (free()).
char *snmp_lib_config_dump(configuration *config, QuorvexPolicy *policy);
void snmp_lib_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Starts the master agent under the name and its thread. 0 also when the ports cannot be bound
// (SNMP is then disabled); 1 when the agent or its thread cannot start.
int snmp_lib_init(const char *agent);
// Stops the thread and the agent, removes the rate task and frees the rate table.
void snmp_lib_terminate(void);

// Debug messages of registrations and of the agent library (on by default).
int snmp_lib_set_debug(int value);
int snmp_lib_get_debug(void);

// ---- Registration ----
// Read-only scalars at exactly the object identifier given by the int arcs after the variable
// (1, 3, 6, 1, 4, 1, 47113, ..., ended by 0). The variable is read live at every request, so it
// must stay at its address for the life of the process. The SNMP type comes from the function:
// a Counter32 over a 64-bit variable serves its low 32 bits. 0 on success; failures are logged
// and the object is not served.
int snmp_lib_add_int(const char *name, int32_t *var, ...);
int snmp_lib_add_int(const char *name, std::atomic<int32_t> *var, ...);
int snmp_lib_add_counter32(const char *name, unsigned long *var, ...);
int snmp_lib_add_counter32(const char *name, std::atomic<unsigned long> *var, ...);
int snmp_lib_add_counter32(const char *name, uint32_t *var, ...);
int snmp_lib_add_counter32(const char *name, std::atomic<uint32_t> *var, ...);
int snmp_lib_add_counter64(const char *name, uint64_t *var, ...);
int snmp_lib_add_counter64(const char *name, std::atomic<uint64_t> *var, ...);
// A striped counter is taken by value (it names its block, which must live for the process).
int snmp_lib_add_counter32(const char *name, const striped_counter *var, ...);
int snmp_lib_add_counter64(const char *name, const striped_counter *var, ...);
// Registrations are never removed; kept for callers that pair it with an add.
void snmp_lib_del_int(void);

// Returned by snmp_lib_agent_call when the agent library is not initialised.
#define SNMP_LIB_NO_AGENT (-1)
// Runs fn(arg) under the lock that serialises every call into the agent library, for modules
// that register or remove objects of their own with it (tables). The agent thread calls the
// handlers with this lock held, so a lock those handlers take must never be held by the caller
// of this function. fn's result, or SNMP_LIB_NO_AGENT without calling fn (the agent library was
// never started or has been shut down, and with it every registration).
int snmp_lib_agent_call(int (*fn)(void *arg), void *arg);

// ---- Rates and averages ----
// Appends a job run on every clock minute whose time in seconds is a multiple of interval.
// The counters are read with atomic loads. 0, or 1 when memory runs out, the cron task cannot be
// created or interval is not positive.
int snmp_add_rate_calc(int interval, uint64_t *counter, snmp_rate_stats *stats);
int snmp_add_rate_calc(int interval, std::atomic<uint64_t> *counter, snmp_rate_stats *stats);
// The striped forms keep the pointers: the counters must stay at their address.
int snmp_add_rate_calc(int interval, const striped_counter *counter, snmp_rate_stats *stats);
int snmp_add_avg_calc(int interval, uint64_t *sum, uint32_t *count, snmp_average_stats *stats);
// A 64-bit count is read as a Counter32 is served: its low 32 bits.
int snmp_add_avg_calc(int interval, std::atomic<uint64_t> *sum, std::atomic<uint64_t> *count,
                      snmp_average_stats *stats);
int snmp_add_avg_calc(int interval, const striped_counter *sum, const striped_counter *count,
                      snmp_average_stats *stats);

// One run of a job over the given readings (the periodic task calls these).
void snmp_calculate_rate(uint64_t counter, snmp_rate_stats *stats);
void snmp_calculate_avgs(uint64_t sum, uint32_t count, snmp_average_stats *stats);

// ---- For tests ----
// Runs the jobs due at the given time as the periodic task does (T rounded down to minutes).
void snmp_lib_rate_run(time_t now);
// Capacity of the rate table in entries (0 before the first job).
size_t snmp_lib_rate_table_capacity(void);
// The port the stop datagram goes to for an agent-addresses text (null: unset).
int snmp_lib_connect_port(const char *agent_addresses);
// 1 while the agent thread runs.
int snmp_lib_running(void);
