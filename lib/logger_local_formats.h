// The three local request-log formats as writers: fixed binary, text and extended binary with
// its tagged-tree header, behind the table `LogWritersNG` that every disk writer copies. A
// writer appends one entry as one record into the file's buffer and its offset to the index.
#pragma once

#include <stddef.h>

#include <string>

#include "asn1.h"
#include "logfile_format.h"
#include "logger_entry.h"
#include "logger_local_file.h"

struct configuration;

// LogProcess results besides the bytes appended.
#define LOGGER_LOCAL_PROCESS_FAILED -1
#define LOGGER_LOCAL_RECORD_TOO_LARGE -2

// Appends a text value as the text lines write it: each control byte (0x00-0x1F, 0x7F) as "%" and
// two uppercase hex digits, so a value from outside can never start a forged line; every other
// byte as it is. The syslog lines use the same rule.
void logger_text_put_escaped(std::string &line, const char *value);

typedef void *(*LLInit)(configuration *config);
typedef void (*LLFree)(void *state);
typedef int (*LLProcess)(void *state, LogFilePtr file, logger_entry *entry);
typedef void (*LLCloseFile)(void *state, LogFilePtr file);
typedef int (*LLValidate)(void *state, LogFilePtr file);

typedef struct RequestLogger {
    int type;
    const char *filename_prefix;
    void *logData;
    LLInit LogInit;
    LLFree LogFree;
    LLProcess LogProcess;
    LLCloseFile LogReleaseExtra;
    LLValidate ValidateHeader;
} RequestLogger;

extern const RequestLogger LogWritersNG[3];

// One loggable field: its code, type, header name and the logger_entry member it takes.
typedef struct logger_field_row {
    unsigned char code;
    unsigned char ptype;
    const char *name;
    size_t field_offset;
} logger_field_row;
#define LOGGER_FIELD_DESC_COUNT 20
extern const logger_field_row logger_field_desc[LOGGER_FIELD_DESC_COUNT];
// The row of a field code, or none.
const logger_field_row *logger_field_desc_find(int code);

typedef struct {
    unsigned char code;
    unsigned char ptype;
    const char *name;
    size_t field_offset;
    char text[46];
} TxtLogFieldDesc;

typedef union {
    uint32_t u32;
    uint64_t u64;
    const char *str;
} LogArg;

typedef struct {
    unsigned char code;
    unsigned char ptype;
    const char *name;
    size_t field_offset;
    LogArg value;
} LogFieldDesc;

typedef struct logger_local_text_config {
    int num;
    TxtLogFieldDesc *field_list;  // num rows and a row with code 0
    int header_length;
    char *header_lines;           // built on first use
} logger_local_text_config;

typedef struct logger_local_extbin_config {
    int ip_type;
    int num;
    LogFieldDesc *fields;  // ended by code 0
    ASNNodePtr asn1Header;
} logger_local_extbin_config;

// How one field of a file's list is written, worked out once from its header: what the value
// is (`op`), where the entry holds it and how many octets it takes (texts: their length and NUL).
typedef struct logfile_step {
    unsigned char op;
    unsigned char width;
    size_t field_offset;
} logfile_step;

// A file's own field list, from its header.
typedef struct logfile_data {
    int numFields;
    LogFieldDesc *fields;
    logfile_step *steps;  // one per field
    ASNNodePtr asn1Header;
} logfile_data;

int logger_local_bin_process(void *state, LogFilePtr file, logger_entry *entry);

void *logger_local_text_init(configuration *config);
void logger_local_text_free(void *state);
int logger_local_text_process(void *state, LogFilePtr file, logger_entry *entry);
void logger_local_text_free_logfile(void *state, LogFilePtr file);
int logger_local_text_validate_headers(void *state, LogFilePtr file);
// The configured header lines (built on first use); none when memory runs out.
const char *logger_local_text_header(logger_local_text_config *config);

void *logger_local_extbin_init(configuration *config);
void logger_local_extbin_free(void *state);
int logger_local_extbin_process(void *state, LogFilePtr file, logger_entry *entry);
void logger_local_extbin_free_logfile(void *state, LogFilePtr file);
int logger_local_extbin_validate_headers(void *state, LogFilePtr file);
// The header tree of a field list.
ASNNodePtr makeHeader(const LogFieldDesc *fields, int num);
