// Request-log files of any content under the log directory: the testers, bounds, counts and
// every record access must stay inside what was read. The first byte picks the format and the
// file-name prefix, the next two where the rest splits into the ".log" and the ".ndx" contents.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "logfilereader.h"
#include "qxlog.h"

namespace {

std::string scratch_dir;

void write_whole(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        abort();
    if (size > 0)
        fwrite(data, 1, size, file);
    fclose(file);
}

// Touches every slot a record method filled, so the sanitizers see a bad pointer.
size_t touch(LogFileReaderPtr r, RecordPtr rec)
{
    size_t sum = static_cast<size_t>(r->methods->RecordTime(r, rec)) + static_cast<size_t>(r->methods->RecordOffset(r));
    int count = r->methods->GetFieldsNumber(r);
    // Statistics slots of an extended-binary header point at values whose kind the field type
    // does not tell: only regular fields are read here.
    if (r->methods->GetFileType(r) == REQFILEUTILS_REQUEST_TYPE_BINARY_EXT)
        count = r->prop.ext.stat_fields_offset;
    for (int i = 0; i < count; i++) {
        if (rec[i].data == nullptr)
            continue;
        int storage = StorageType(rec[i].datatype);
        if (storage == STORT_STR)
            sum += strlen(static_cast<const char *>(rec[i].data));
        else
            sum += *static_cast<const unsigned char *>(rec[i].data);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    char pattern[] = "/tmp/qx_logfile_reader_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    scratch_dir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 1 << 20)
        return 0;
    static const char *const prefixes[] = {"qxlogger_requests_txt_", "qxlogger_requests_ext_", "qxlogger_requests_bin_",
                                           "qxlogger_requests_old_"};
    int pick = data[0];
    std::string base = scratch_dir + "/" + prefixes[pick % 4] + "f";
    size_t rest = size - 3;
    size_t ndx_size = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (rest + 1);
    const uint8_t *body = data + 3;
    unlink((base + ".rep").c_str());
    write_whole(base + ".log", body, rest - ndx_size);
    write_whole(base + ".ndx", body + rest - ndx_size, ndx_size);

    LogFileReaderPtr r = LogFileTest((base + ".log").c_str(), (pick >> 2) & 1, nullptr, nullptr);
    if (r == nullptr)
        return 0;
    const LogFileReaderMethods *m = r->methods;
    volatile size_t sum = 0;
    TimeBounds *bounds = m->GetTimeBounds(r);
    sum = sum + static_cast<size_t>(m->GetFileSize(r));
    off_t count = 0;
    m->GetRecordsNumber(r, &count);
    off_t in_range = 0;
    m->GetReportRecordsNumber(r, bounds->start, bounds->end, &in_range);
    m->GetReportRecordsNumber(r, bounds->start + 1, bounds->end - 1, &in_range);
    RecordPtr rec = m->AllocateRecords(r, 2);
    if (rec != nullptr) {
        int n = 0;
        for (int rc = m->GetFirstRec(r, rec); rc == 0 && n < 5000; rc = m->GetNextRec(r, rec), n++)
            sum = sum + touch(r, rec);
        for (time_t t : {bounds->start, bounds->end, bounds->start + (bounds->end - bounds->start) / 2})
            if (m->GetRecByTime(r, rec, t) == 0)
                sum = sum + touch(r, rec);
        for (off_t number : {static_cast<off_t>(-1), static_cast<off_t>(0), count / 2, count})
            if (m->GetRecByNumber(r, rec, number) == 0)
                sum = sum + touch(r, rec);
        m->FreeRecords(r, rec);
    }
    m->FreeReader(r);
    return 0;
}
