// Readers of the local request-log files: a tester per format recognises a file, and a reader
// behind the common method table tells its time bounds, size and record counts and reads its
// records one after another, by time or by number. Files are outside bytes: every read stays
// inside what was read.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "asn1.h"
#include "logfile_format.h"

typedef struct _record {
    unsigned char type;      // field code
    unsigned char datatype;  // field type
    uint16_t flags;
    void *data;
} Record, *RecordPtr;

typedef struct _logfileReader LogFileReader, *LogFileReaderPtr;

typedef struct {
    time_t start;
    time_t end;
} TimeBounds;

typedef TimeBounds *(*GetTimeBoundsFunc)(LogFileReaderPtr reader);
typedef off_t (*FileSizeFunc)(LogFileReaderPtr reader);
typedef int (*GetFirstRecFunc)(LogFileReaderPtr reader, RecordPtr rec);
typedef int (*GetNextRecFunc)(LogFileReaderPtr reader, RecordPtr rec);
typedef int (*GetRecByTimeFunc)(LogFileReaderPtr reader, RecordPtr rec, time_t t);
typedef int (*GetRecByNumberFunc)(LogFileReaderPtr reader, RecordPtr rec, off_t n);
typedef time_t (*RecordTimeFunc)(LogFileReaderPtr reader, RecordPtr rec);
typedef off_t (*RecordOffsetFunc)(LogFileReaderPtr reader);
typedef int (*GetFieldsNumberFunc)(LogFileReaderPtr reader);
typedef const unsigned char *(*GetFieldsListFunc)(LogFileReaderPtr reader);
typedef char *const *(*GetFieldsNamesFunc)(LogFileReaderPtr reader);
typedef const unsigned char *(*GetFieldsPTypesFunc)(LogFileReaderPtr reader);
typedef void (*FreeReaderFunc)(LogFileReaderPtr reader);
typedef RecordPtr (*AllocateRecordsFunc)(LogFileReaderPtr reader, int extra);
typedef void (*FreeRecordsFunc)(LogFileReaderPtr reader, RecordPtr rec);
typedef int (*GetRecordsNumberFunc)(LogFileReaderPtr reader, off_t *count);
typedef int (*GetFileTypeFunc)(LogFileReaderPtr reader);
typedef int (*GetPeportRecNumFunc)(LogFileReaderPtr reader, time_t start, time_t end, off_t *count);

typedef struct {
    GetTimeBoundsFunc GetTimeBounds;
    FileSizeFunc GetFileSize;
    GetFirstRecFunc GetFirstRec;
    GetNextRecFunc GetNextRec;
    GetRecByTimeFunc GetRecByTime;
    GetRecByNumberFunc GetRecByNumber;
    RecordTimeFunc RecordTime;
    RecordOffsetFunc RecordOffset;
    GetFieldsNumberFunc GetFieldsNumber;
    GetFieldsListFunc GetFieldsList;
    GetFieldsNamesFunc GetFieldsNames;
    GetFieldsPTypesFunc GetFieldsPrintTypes;
    FreeReaderFunc FreeReader;
    AllocateRecordsFunc AllocateRecords;
    FreeRecordsFunc FreeRecords;
    GetRecordsNumberFunc GetRecordsNumber;
    GetFileTypeFunc GetFileType;
    GetPeportRecNumFunc GetReportRecordsNumber;
} LogFileReaderMethods;

typedef struct {
    TimeBounds bounds;  // end 0: not yet known
    char *filename;
    off_t filesize;
    int fd;             // -1 while not open
    int ndx_fd;         // the ".ndx" companion, -1 while not open
    char *buffer;
    int buffer_alloc;   // bytes allocated
    int buffer_size;    // valid bytes
    off_t buffer_offset;
    char *current;      // start of the record parsed last
    char *next;         // start of the record to parse next
    int field_count;
    int file_type;
    unsigned char *fields;  // field codes, 0-terminated
    unsigned char *ftypes;  // field types, 0-terminated
    char **names;           // field names
    int lists_loaded;
} CommonReaderData, BinLogReaderData;

typedef struct {
    CommonReaderData common;
    off_t data_begin;
    char *field_names_str;
} TxtLogReaderData;

typedef struct {
    CommonReaderData common;
    off_t data_begin;
    int date_field;
    int stat_fields_offset;
    void **field_values;  // statistics values, by statistics-field index
    ASNNodePtr header;
} ExtBinLogReaderData;

struct _logfileReader {
    const LogFileReaderMethods *methods;
    union {
        CommonReaderData common;
        BinLogReaderData bin;
        TxtLogReaderData txt;
        ExtBinLogReaderData ext;
    } prop;
};

typedef int (*ReqFileFilterFunc)(const char *filename, void *filter);
typedef LogFileReaderPtr (*LogFileTestFunc)(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func,
                                            void *filter);

extern const LogFileTestFunc LogFileTesters[4];
LogFileReaderPtr QXTextLogFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter);
LogFileReaderPtr QXExtBinaryFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func,
                                     void *filter);
LogFileReaderPtr QXBinaryFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter);
LogFileReaderPtr LogFileTest(const char *filename, int loadZeroSize, ReqFileFilterFunc filter_func, void *filter);

LogFileReaderPtr CreateBinaryReader(const char *filename);
LogFileReaderPtr CreateTextFileReader(const char *filename);
LogFileReaderPtr CreateExtBinaryReader(const char *filename, off_t offset);

// The leading decimal number when above 1000000000 and followed by a blank, else the text as
// local "%Y-%m-%d %H:%M:%S", else -1.
time_t get_text_date(const char *text);

int EBGetHeader(LogFileReaderPtr reader);
int TxtGetHeader(LogFileReaderPtr reader);
int adjust_read_buffer(CommonReaderData *common);
data_type EBHeaderGetType(int tag, int *state);
