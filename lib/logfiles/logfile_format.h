// What the writers and the readers of the local request-log files share: the file types and
// names, the field-type byte, the extended-binary header's tags and value types, and the sizes
// of records and their companions (".ndx" offsets, ".rep" time bounds).
#pragma once

#include "asn1.h"

#define REQFILEUTILS_REQUEST_TYPE_ALL -1
#define REQFILEUTILS_REQUEST_TYPE_BINARY 1
#define REQFILEUTILS_REQUEST_TYPE_TEXT 2
#define REQFILEUTILS_REQUEST_TYPE_BINARY_EXT 3

#define REQFILEUTILS_REQUEST_PATH "../logs/"
#define REQFILEUTILS_BINARY_PREFIX "qxlogger_requests_bin_"
#define REQFILEUTILS_TEXT_PREFIX "qxlogger_requests_txt_"
#define REQFILEUTILS_BINARY_EXT_PREFIX "qxlogger_requests_ext_"
#define REQFILEUTILS_OLD_REQUEST_TYPE_BINARY_PREFIX "qxlogger_requests"

#define LOGFILE_EXT ".log"
#define NDXFILE_EXT ".ndx"
#define REPFILE_EXT ".rep"
#define NDX_REC_SIZE 4
#define REP_FILE_SIZE 12

// The largest record a writer makes: one write buffer.
#define LOG_WRITE_BUFFER 1310720
// Readers grow their buffer by EXTENT_SIZE up to INPUT_RECORD_MAXSIZE, which holds any record a
// writer makes and the start of the next one.
#define EXTENT_SIZE 32768
#define INPUT_RECORD_MAXSIZE (41 * EXTENT_SIZE)

#define CODES_HEADER_TIMESTAMP 1000000001
#define NAMES_HEADER_TIMESTAMP 1000000002
#define THRESHOLD_DATE 946702800
#define FORMAT_VERSION 1

// Field type: print type in the high nibble, storage type in the low one.
#define PrintType(t) ((t) & 0xF0)
#define StorageType(t) ((t) & 0x0F)
#define PTYPE_UNDEFINED 0x00
#define PTYPE_STRING 0x10
#define PTYPE_OCTETS 0x20
#define PTYPE_CATS 0x30
#define PTYPE_TIMESTAMP 0x40
#define PTYPE_DATE PTYPE_TIMESTAMP
#define PTYPE_IP 0x50
#define PTYPE_CHAR 0x60
#define PTYPE_BOOL 0x70
#define PTYPE_CAT 0x80
#define STORT_UNKNOWN 0
#define STORT_INT8 1
#define STORT_INT16 2
#define STORT_INT32 3
#define STORT_INT64 4
#define STORT_INT128 5
#define STORT_STR 6
#define STORT_IPADDR 7

// Tags of the extended-binary header tree.
#define HEADER_TAG 1
#define FIELDS_TAG 2
#define STAT_FIELDS_TAG 3
#define FIELD_TAG 10
#define CODE_TAG 21
#define NAME_TAG 22
#define TYPE_TAG 23
#define INTVALUE_TAG 24
#define LNGVALUE_TAG 25
#define STRVALUE_TAG 26

// Value type of a header tag: 21 and 23 one byte, 22 and 26 text, 24 and 25 integers.
data_type get_header_type(int tag, int *state);
