// Module "policy": reads the policy engine's settings into the process-wide policy_config (three
// on every load, the rest at start-up only), checks the cookie key material, and registers the
// engine's request statistics and their rate and average objects with the SNMP agent.
#pragma once

#include <stdint.h>

#include "policy.h"

struct configuration;
struct QuorvexPolicy;

// The intervals of the rate and average objects, in seconds. The objects named "1Day" have
// always been computed over 18400 seconds; monitoring built on them expects that.
#define POLICY_SNMP_INTERVALS 5
extern const int policy_snmp_intervals[POLICY_SNMP_INTERVALS];

int32_t policy_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *policy_config_dump(configuration *config, QuorvexPolicy *policy);
void policy_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Clears policy_stats, registers its objects once per process and starts the rate and average
// jobs over it.
void policy_register_snmp(void);
// Registrations stay for the life of the process.
void policy_unregister_snmp(void);
