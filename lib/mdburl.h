// Master-database URL key: the pool number, SHA-1 digest and text under which the master
// database stores a URL's categorisation, with room for the SQL-escaped forms the read plug-in
// fills in. mdburl_poolid also spreads request-log entries over a hash node's outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "url.h"

#define MDB_SHA1_LEN 20
#define MDBURL_POOLID_INITVAL 5381

struct MDBURL {
    int poolId;                           // -1 until computed
    unsigned char sha1[MDB_SHA1_LEN];     // raw digest of the URL text
    char sha1Escape[2 * MDB_SHA1_LEN + 1];
    char *url;                            // owned copy of the text
    char *urlEscape;                      // owned buffer of 2 * strlen(url) + 1 bytes
};

// poolId -1, zeroed digest, no texts; null when memory runs out.
MDBURL *mdburl_init(void);
// Key of the URL's text: digest, pool number over numPools, escape buffer. Null (nothing left
// allocated) on any failure or a null URL.
MDBURL *mdburl_init_url(const URL *url, int numPools);
void mdburl_free(MDBURL *mdburl);  // null allowed
// lookup3 of the text folded with its shifts by 10 and 20, masked with numPools - 1. A valid
// pool number only for a power-of-two numPools (check with mdburl_numpool_ispower2).
unsigned int mdburl_poolid(const char *url, size_t len, int numPools);
// 1 for a positive power of two, else 0.
int mdburl_numpool_ispower2(int numPools);
