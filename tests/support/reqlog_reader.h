// Reading local request-log files back through the library's readers: one reader with a record
// buffer, the current record's time, texts and addresses by field code.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

}  // namespace qxtest
