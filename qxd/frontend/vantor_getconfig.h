// Client-filter configuration download: the agent's configuration file (per brand and locale)
// and the protocol file (per locale) joined behind a version line and the MD5 digest of both,
// so an agent can tell whether anything changed. Files are read on every call, never cached.
#pragma once

#include <stddef.h>

#define VANTOR_GETCONFIG_DIR "../var/lib/qxd/clientfilter/"
#define VANTOR_GETCONFIG_DEFAULT_LOCALE "en_US"
#define VANTOR_GETCONFIG_FILENAME_SIZE 2048

// Whether a brand may name a directory: 1-63 of [A-Za-z0-9._-], not beginning with ".".
int vantor_getconfig_brand_ok(const char *brand);
// Whether a locale may name a file: two or three letters, optionally "_" and two letters.
int vantor_getconfig_locale_ok(const char *locale);

// The configuration file name. A null brand leaves the directory part empty (the client-filter
// directory itself); a null or empty locale gives "en_US". Cut to the buffer.
void vantor_getconfig_config_filename(const char *locale, const char *brand, char *buffer, size_t size);
void vantor_getconfig_protocol_filename(const char *locale, char *buffer, size_t size);
// Heap text of the digest line: 32 lowercase hex digits of MD5(config then protocol) and "\n".
char *vantor_getconfig_generate_digest(const char *config, size_t config_len, const char *protocol,
                                       size_t protocol_len);

// The configuration text for a locale (null or empty: "en_US") and an agent version (its brand
// follows the first "-"): a heap text the caller frees, or null when a file cannot be read
// (logged) or memory runs out. A brand or locale unfit for a path is logged and not used.
char *vantor_getconfig(const char *locale, const char *version);
