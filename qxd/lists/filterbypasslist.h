// Module "filterbypasslist": reads the deny page and portal settings into every policy object
// (deny_page_http, deny_page_https and the derived HTTPS deny host, the request-URL length and
// full-information switches, auth_portal_url, auth_dispatcher_url). Owns those texts.
#pragma once

#include <stdint.h>

struct configuration;
struct QuorvexPolicy;

#define FILTERBYPASSLIST_DEFAULT_IPSCAN 3600
#define FILTERBYPASSLIST_DEFAULT_URL_LENGTH 1024

int32_t filterbypasslist_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db);
char *filterbypasslist_config_dump(configuration *config, QuorvexPolicy *policy);
void filterbypasslist_config_terminate(int32_t onshutdown, QuorvexPolicy *policy);

// Frees the policy's settings texts and sets them to none.
void filterbypasslist_terminate(QuorvexPolicy *policy);

// Host and port of the HTTPS deny page from a deny_page_https value: the part after the first
// "://" (all of it without one) up to its first "/", "?" or "#", with ":443" when it names no
// port. Heap text, or none when memory runs out.
char *filterbypasslist_https_host(const char *deny_page_https);
