// Category name protocol codec: framing and parsing of the requests a bvn listener receives
// (versions 101 to 104 and the "BVN" text commands), the answers it writes, and the requests and
// answers of the upstream client. Pure functions of bytes: no socket, no policy, no log. Nothing
// here reads at or past the length it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "category.h"
#include "qxnet.h"

// Request kinds: the version number, or text commands.
#define BVN_KIND_TEXT 0
#define BVN_VERSION_101 101
#define BVN_VERSION_102 102
#define BVN_VERSION_103 103
#define BVN_VERSION_104 104

// Answer codes.
#define READBVN_RC_ERROR 0
#define READBVN_RC_GOOD 1
#define READBVN_RC_NOCAT 2
#define READBVN_RC_INVALIDID 3
#define READBVN_RC_TOBIG 4
#define READBVN_RC_VERSION 5
#define READBVN_RC_GOOD_MASTER 6

#define BVN_ID_MAX 16             // longest installation identifier
#define BVN_ANSWER101_SIZE 262
#define BVN_ANSWER102_SIZE 268
#define BVN_LIST_FIELD 255        // category list field of the 101/102 answers
#define BVN_LIST_MAX 254          // list bytes before its zero byte
#define BVN_MASTER_TTL 31536000
#define BVN_NOCAT_TTL (-250)
#define BVN_REQUEST_MAX 16384     // longest 103/104 request a client sends
#define BVN_TEXT_REPLY_CATS 256   // room for the numbers of a "BVNgeturlcat" reply

// Results of bvn_frame_request.
#define BVN_FRAME_INCOMPLETE 0
#define BVN_FRAME_INVALID (-1)

// Kind of the request at the front of the bytes (BVN_KIND_TEXT or a version), or -1 while fewer
// than 3 bytes are there or the prefix is none of them.
int bvn_request_kind(const char *bytes, size_t length);

// Length of the first complete request, BVN_FRAME_INCOMPLETE while none is complete, or
// BVN_FRAME_INVALID when the prefix is unknown. Versions 101/102 end at the first zero byte from
// offset 19; 103/104 at the empty line after the URL line (the 4-byte request id is skipped, so
// line feeds inside it end nothing); text commands at the first line feed.
ssize_t bvn_frame_request(const char *bytes, size_t length);

// One parsed version request. Texts point into the framed bytes, which the parser cut in place:
// url and referrer end in a zero byte; id is id_len bytes (no terminator for 101/102).
struct bvn_request {
    int version = 0;
    const char *id = nullptr;
    size_t id_len = 0;
    unsigned char request_id[4] = {};  // 103/104, echoed as received
    const char *url = nullptr;
    int method = 1;                    // 104 "M"; 1 (GET) when absent
    const char *referrer = nullptr;    // 104 "R"
    qx_ipaddr dest = {};               // 104 "D"; family 0 when absent
};

// Parses a framed version request (bvn_frame_request's length) in place. 0, or -1 when the bytes
// are no framed version request.
int bvn_parse_request(char *bytes, size_t framed, bvn_request *out);

// Reads a 104 option line (letter and value, without its line feed) into the request; lines of
// other letters, "M" without a value, and "D" values that are no whole address are ignored.
void bvn_parse_option(const char *line, size_t length, bvn_request *out);

// Splits a framed text command in place at blanks: the line ends at its line feed or an earlier
// carriage return. words[0] is the command word; *count receives the words after it (all of
// them); at most five words are stored, the rest are null. 0, or -1 for no command word.
int bvn_split_text(char *bytes, size_t framed, char *words[5], int *count);

// ---- Answers of the server ----

// The 101/102 category list: each number of the set from 1 to 254 as one byte, ascending, at
// most BVN_LIST_MAX bytes, then a zero byte; "-" when the set holds numbers but none of these.
// Writes into list (BVN_LIST_FIELD bytes) and returns the list's length.
size_t bvn_list_bytes(const cat_t *cats, unsigned char *list);

// Whole 101/102 answers into out (BVN_ANSWER101_SIZE / BVN_ANSWER102_SIZE bytes): the code, ttl
// and list chosen from the categories, ttl and master flag of the decided URL.
void bvn_answer101(const cat_t *cats, int64_t ttl, int master, unsigned char *out);
void bvn_answer102(const cat_t *cats, int64_t ttl, int master, unsigned char *out);
// The refusal (code 0): version bytes and zeros.
void bvn_refusal10x(int version, unsigned char *out);

// 103/104 answer code and ttl for the decided URL.
int bvn_answer1034_code(const cat_t *cats, int master, int64_t ttl, int32_t *ttl_out);
// A 103/104 answer into out (size bytes); code 0 writes the short form. Category numbers are
// written while each fits with the closing "\n\n". Its length, or 0 when even the short form does
// not fit.
size_t bvn_answer1034(const bvn_request *request, int code, int32_t ttl, const cat_t *cats, char *out,
                      size_t size);

// The "BVNgeturlcat" reply line into out (size bytes, at least BVN_TEXT_REPLY_CATS + 32): numbers
// while they fit in BVN_TEXT_REPLY_CATS bytes, the ttl, the matched queries (cut so the line
// still ends in "\n"). Its length.
size_t bvn_text_geturlcat(const cat_t *cats, int64_t ttl, const char *matched_queries, char *out, size_t size);

// Adds the decimal numbers of a ","-joined list to the set: each number read is added; a ","
// after a number continues, anything else ends the list. Reads at most length bytes.
void bvn_read_numbers(const char *text, size_t length, cat_t *cats);

// ---- The client's side ----

// A 102 request: version bytes, the identifier in 16 zero-padded bytes, the URL and its zero
// byte (20 + strlen(url) bytes) into out.
size_t bvn_request102(const char *id, const char *url, unsigned char *out);

// What a 104 request carries besides the URL.
struct bvn_options {
    const qx_ipaddr *dest = nullptr;  // family 0 or null: none
    const char *referrer = nullptr;
    int method = 1;
};

// A 103/104 request into out (BVN_REQUEST_MAX bytes): the URL is cut so the request stays
// within BVN_REQUEST_MAX bytes; 104 option lines are left out when they would take it past
// BVN_REQUEST_MAX - 1 bytes. Its length.
size_t bvn_request1034(int version, const char *id, uint32_t request_id, const char *url, const bvn_options *opts,
                       char *out);

// Length of the complete answer at the front of the bytes (version 102: BVN_ANSWER102_SIZE;
// 103/104: by structure), or 0 while it is incomplete.
size_t bvn_answer_complete(int version, const unsigned char *bytes, size_t length);

// One decoded client answer.
struct bvn_answer {
    int code = 0;
    int32_t ttl = 0;
    const char *cats = nullptr;  // 102: list bytes; 103/104: the decimal text
    size_t cats_len = 0;
    uint32_t request_id = 0;  // 103/104: the id the answer carries
};

// Failures of the answer decoders.
#define BVN_ANSWER_OK 0
#define BVN_ANSWER_SIZE 1          // invalid response size
#define BVN_ANSWER_VERSION 2       // wrong protocol version
#define BVN_ANSWER_TYPE 3          // unknown version requested
#define BVN_ANSWER_ID 4            // identifier line unreadable
#define BVN_ANSWER_ID_CODE 5       // request id and code cut short
#define BVN_ANSWER_TTL 6           // ttl cut short
#define BVN_ANSWER_CATS 7          // categories without their line end

int bvn_decode_answer102(const unsigned char *data, size_t size, bvn_answer *out);
int bvn_decode_answer1034(const unsigned char *data, size_t size, int version, bvn_answer *out);
