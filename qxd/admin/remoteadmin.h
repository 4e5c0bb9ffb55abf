// Remote administration: the handlers of the "remoteadmin" listener (TCP 3434). Every line a peer
// sends is one command whose first word is a number; the reply text is gathered in the
// connection's transmit buffer, which the connection manager sends once the batch is handled.
// Peers are admitted by the remoteadmin_allow lines alone, and every admitted peer may run every
// command: that list is the protocol's only access control. The commands run on the
// categorisation workers; this module keeps no state of its own between lines.
#pragma once

#include <stdarg.h>
#include <sys/types.h>
#include <time.h>

#include "connection.h"

// Codes 0 .. REMOTEADMIN_MAX_CODE are dispatched; any other code is an invalid command.
#define REMOTEADMIN_MAX_CODE 352
// Written at the very end of a reply that did not fit; its 77 characters and NUL end the buffer.
#define REMOTEADMIN_OVERFLOW_NOTICE "\nERR: full response exceeded buffer length.  Displayed response is truncated\n"
#define REMOTEADMIN_OVERFLOW_NOTICE_SIZE 78
// The protocol name of the test requests of the lookup commands.
#define REMOTEADMIN_PROTOCOL "admin"
// Command 98: the default delay and the longest one served, in seconds, and its reply. The delay
// pauses the connection (rxpause_ms), never a worker; the lines behind it run when it ends.
#define REMOTEADMIN_DELAY_DEFAULT 60
#define REMOTEADMIN_DELAY_MAX 300
#define REMOTEADMIN_DELAY_DONE "OK: remoteadmin delay done\n"
// Log sessions: the smallest per-entry buffer, and the part of the transmit buffer kept for the
// sample's first line.
#define REMOTEADMIN_LOGSESSION_MIN_BUFFER 256
#define REMOTEADMIN_LOGSESSION_HEAD 20

// ---- The reply buffer ----
// Appends printf-style text at txbuflen with the overflow rule, and logs the reply line to the
// remote-administration log once the buffer ends a line: with logflag 1 the text itself, with 0
// only the lengths (bulky dumps). Nothing happens without a connection or with an empty format.
void remoteadmin_response_printf(Connection *conn, int logflag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void remoteadmin_response_vprintf(Connection *conn, int logflag, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
// remoteadmin_response_printf with "%s" and text.
void remoteadmin_response(Connection *conn, int logflag, const char *text);
// Accounts for text another part wrote at txbuflen: length >= 0 is added, a negative length
// takes the string length of the whole buffer; the result is held at txbufsize - 1 and the byte
// there is set to NUL.
void remoteadmin_settxbufsize(Connection *conn, ssize_t length);
// The most the reply buffer may hold (the design's size): a connection's buffer starts small and
// grows as its replies need.
ssize_t remoteadmin_txbuf_limit(const Connection *conn);
// Grows the buffer to its most, for text another part writes straight into its free tail without
// saying how long it may be; the free room after.
ssize_t remoteadmin_txbuf_reserve_all(Connection *conn);
// Appends text without logging it (replies the design writes straight into the buffer), cut to
// the free room.
void remoteadmin_response_direct(Connection *conn, const char *text);

// ---- Lines and words ----
// Splits a line in place at every single blank: a heap array (free()) of the words ended by a
// null pointer, *count their number; null when memory runs out.
char **remoteadmin_split(char *line, int *count);
// A word read as a decimal number the way strtol reads it (leading digits, 0 for none), held in
// the int range.
int remoteadmin_number(const char *word);
// The code of a line: word 0 as a number, -1 for an empty or missing word.
int remoteadmin_code(const char *word);

// ---- Handlers of the listener ----
// Admits the peer when its address is in the policy's remoteadmin_allow list; else the socket is
// shut in both directions and the refusal logged.
void remoteadmin_open(Connection *conn, QuorvexPolicy *policy);
// Runs every complete line of the receive buffer and reports the bytes taken in rxbuftaken; a
// partial line stays for the bytes still to come, and the lines behind a delay (command 98) for
// the call once it has passed. Always 2.
int remoteadmin_process(Connection *conn);
// Runs one line (code and words) as the dispatcher does.
void remoteadmin_dispatch(Connection *conn, char **words, int count);

// ---- Command helpers (exposed for tests) ----
// Command 1: the next local HH:MM (minutes above 59 roll into the next hour) at or after now,
// keeping now's seconds; today's time when it is not before now, else the same time tomorrow.
time_t remoteadmin_disable_until(time_t now, int hhmm);
// Command 98's delay in seconds for its word (null: the default), held in 0 .. REMOTEADMIN_DELAY_MAX.
int remoteadmin_delay_seconds(const char *word);
// The query-expansion callback of request-log sessions: for "user" the groups of the given
// system operators (heap text), for any other key none.
char *remoteadmin_logsession_query_expand(const char *name, const char *value);

// ---- Client status, lookups, policy tests and traces (remoteadmin_lookup.cpp) ----
// Each takes the words of its line and their number and appends its reply.
void remoteadmin_check_status(Connection *conn, const char *client, const char *connection_address);
void remoteadmin_cmd_status(Connection *conn, char **words, int count);        // 5
void remoteadmin_cmd_lookup(Connection *conn, char **words, int count);        // 11, 111, 119
void remoteadmin_cmd_read_plugin(Connection *conn, char **words, int count);   // 112
void remoteadmin_cmd_cache_lookup(Connection *conn, char **words, int count);  // 113
void remoteadmin_cmd_decide(Connection *conn, char **words, int count);        // 114, 115, 117, 118
void remoteadmin_cmd_trace_lookup(Connection *conn, char **words, int count);  // 116, 122
void remoteadmin_cmd_trace_decide(Connection *conn, char **words, int count);  // 120, 121

