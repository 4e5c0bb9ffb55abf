// Reading local request-log files back through the library's readers: one reader with a record
// buffer, the current record's time, texts and addresses by field code.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "qxtest.h"

#include "logfilereader.h"
#include "logger_entry.h"
#include "qxnet.h"

namespace qxtest {

struct LogReader {
    LogFileReaderPtr r;
    RecordPtr rec = nullptr;
    explicit LogReader(LogFileReaderPtr reader) : r(reader)
    {
        if (r != nullptr)
            rec = r->methods->AllocateRecords(r, 0);
    }
    // The reader the file's type calls for (nullptr when none takes it).
    explicit LogReader(const std::string &path) : LogReader(LogFileTest(path.c_str(), 0, nullptr, nullptr)) {}
    LogReader(const LogReader &) = delete;
    LogReader &operator=(const LogReader &) = delete;
    ~LogReader()
    {
        if (r != nullptr) {
            r->methods->FreeRecords(r, rec);
            r->methods->FreeReader(r);
        }
    }
    time_t time() { return r->methods->RecordTime(r, rec); }
    // Runs f on every record in order; the number of records.
    template <typename F>
    size_t each(F f)
    {
        size_t n = 0;
        for (int rc = r->methods->GetFirstRec(r, rec); rc == 0; rc = r->methods->GetNextRec(r, rec), n++)
            f();
        return n;
    }
    // The text of a slot by field code, or "" when absent.
    std::string text(int code)
    {
        for (int i = 0; i < r->methods->GetFieldsNumber(r); i++)
            if (rec[i].type == code)
                return static_cast<const char *>(rec[i].data);
        return "";
    }
    // A one-byte number (a flag) by field code, or -1 when absent.
    int flag(int code)
    {
        for (int i = 0; i < r->methods->GetFieldsNumber(r); i++)
            if (rec[i].type == code)
                return *static_cast<const unsigned char *>(rec[i].data);
        return -1;
    }
    const qx_ipaddr *address(int code)
    {
        for (int i = 0; i < r->methods->GetFieldsNumber(r); i++)
            if (rec[i].type == code)
                return static_cast<const qx_ipaddr *>(rec[i].data);
        return nullptr;
    }
};


// What the readers find in one log file, the ways an inventory and a search reach records.
struct RecordCounts {
    size_t in_order = 0;   // read one after another from the first
    size_t by_number = 0;  // index entries naming, in order, the records read in order
    size_t index_entries = 0;
    size_t by_time = 0;    // records within the file's own time bounds (what an inventory goes by)
    bool offsets_inside = true;  // no index offset at or past the log's end
};

inline RecordCounts count_records(const std::string &path)
{
    RecordCounts out;
    std::string log = read_file(path);
    std::string ndx = read_file(path.substr(0, path.size() - 4) + ".ndx");
    std::vector<uint32_t> offsets;
    for (size_t at = 0; at + 4 <= ndx.size(); at += 4) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(ndx.data() + at);
        offsets.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
        out.offsets_inside = out.offsets_inside && offsets.back() < log.size();
    }
    out.index_entries = offsets.size();
    LogReader reader(path);
    if (reader.r == nullptr)
        return out;
    TimeBounds bounds = *reader.r->methods->GetTimeBounds(reader.r);
    out.in_order = reader.each([&] {
        off_t at = reader.r->methods->RecordOffset(reader.r);
        if (out.by_number < offsets.size() && offsets[out.by_number] == at)
            out.by_number++;
        time_t t = reader.time();
        out.by_time += t >= bounds.start && t <= bounds.end;
    });
    return out;
}

}  // namespace qxtest
