// Module "ipv4ipv6prefix": the IPv6 prefixes behind which networks carry IPv4 addresses,
// downloaded on every load ("ipv4_in_ipv6_prefix") into the policy's ipv4ipv6prefix list.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

int32_t ipv4ipv6prefix_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
void ipv4ipv6prefix_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);
// 0, or -1 when the download or the list fails (the field is then cleared).
int ipv4ipv6prefix_load(QuorvexPolicy *policy);
