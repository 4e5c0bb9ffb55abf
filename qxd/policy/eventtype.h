// Module "eventtype": the process-wide event table that decides requests of report event types
// (bandwidth samples, interim records, virus reports, ...) without the full decision, read from
// the "policy_event" lines at start-up only and the same for every policy generation.
#pragma once

#include <stdint.h>

#include "http_method.h"
#include "policy.h"

struct configuration;
struct QuorvexPolicy;

// The category a decided event gets unless its line names another.
#define EVENTTYPE_DEFAULT_CAT 107

// One row of the table, indexed by event number.
typedef struct eventtype {
    int logging;  // 1: decided requests are logged as usual; 0: not logged
    int result;   // -1: processed normally; 1 allow; 2 deny
    int cat;      // added to the request's categories when the row decides
} eventtype;

// Written only by the start-up load, before any request thread runs.
extern eventtype events[PREQ_NUM];

int32_t eventtype_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *eventtype_config_dump(configuration *config, QuorvexPolicy *policy);
void eventtype_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// -1 when the request's event type is processed normally, else the row's decision (1 or 2),
// with the row's category added to log_cats and, for a row that does not log, logmode 1.
int eventtype_checkurl(policy_request *request, QuorvexPolicy *policy);
// Non-zero when the request's event type is processed normally (URL exploded, key made).
int eventtype_need_process(policy_request *request);
