// Request-log file fixtures: entries, one local request-log file written through a format row of
// the writer table, hex helpers and the bytes of files, for the format writers, readers and
// inventory tests and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "config.h"
#include "logger_entry.h"
#include "logger_local_file.h"
#include "logger_local_formats.h"
#include "qxtest.h"

namespace qxtest {

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Hex digits with optional blanks; "00*10" repeats an octet.
inline std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        char octet = static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        i += 2;
        size_t times = 1;
        if (i < text.size() && text[i] == '*') {
            size_t used = 0;
            times = std::stoul(text.substr(i + 1), &used);
            i += 1 + used;
        }
        out.append(times, octet);
    }
    return out;
}

// A 4-byte little-endian number, as in ".ndx" and ".rep" files.
inline std::string le32(uint64_t value)
{
    std::string out;
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// An owned logger_entry.
struct Entry {
    logger_entry *e = logger_logger_entry_new();
    Entry() = default;
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    ~Entry() { logger_logger_entry_free(e); }
    static void set(char **field, const char *value)
    {
        free(*field);
        *field = value != nullptr ? strdup(value) : nullptr;
    }
    static void set(char **field, const std::string &value) { set(field, value.c_str()); }
    logger_entry *operator->() { return e; }
};

// Entry E of the format tables: 10.1.2.3, "u", "g", catstr "5", all_catstr "5,17", denied, "x".
inline void make_entry_e(Entry &entry, time_t when = 1700000000)
{
    entry->time = when;
    qxnet_aton("10.1.2.3", &entry->ip);
    Entry::set(&entry->user, "u");
    Entry::set(&entry->group, "g");
    Entry::set(&entry->catstr, "5");
    Entry::set(&entry->all_catstr, "5,17");
    entry->status = 1;
    Entry::set(&entry->url, "x");
}

// One file written through a row of the writer table (0 fixed binary, 1 text, 2 extended
// binary), with the format state made from configuration lines.
class FormatFile {
public:
    FormatFile(int row, const std::string &path, const std::vector<std::string> &lines) : row_(LogWritersNG[row])
    {
        if (row_.LogInit != nullptr) {
            configuration *conf = config_configuration_create();
            for (const std::string &line : lines)
                config_configuration_add_line(conf, "%s", line.c_str());
            state_ = row_.LogInit(conf);
            config_configuration_free(conf);
        }
        file_ = logger_local_ng_file_new(path.c_str());
    }
    FormatFile(const FormatFile &) = delete;
    FormatFile &operator=(const FormatFile &) = delete;
    ~FormatFile()
    {
        if (row_.LogReleaseExtra != nullptr)
            row_.LogReleaseExtra(state_, file_);
        logger_local_ng_file_free(file_);
        if (row_.LogFree != nullptr)
            row_.LogFree(state_);
    }
    bool ready() const { return row_.LogInit == nullptr || state_ != nullptr; }
    int open() { return logger_local_ng_open_file(file_); }
    // Appends one entry the way the writer does (opening the file first when closed).
    int process(logger_entry *entry)
    {
        if (file_->fd < 0 && open() != 0)
            return -100;
        int rc = row_.LogProcess(state_, file_, entry);
        if (rc >= 0) {
            if (file_->records++ == 0)
                file_->start = entry->time;
            file_->end = entry->time;
        }
        return rc;
    }
    int validate() { return row_.ValidateHeader != nullptr ? row_.ValidateHeader(state_, file_) : 0; }
    int flush() { return logger_local_ng_file_flush(file_) | logger_local_ng_file_flush(file_->index); }
    void close() { logger_local_ng_close_file(file_); }
    LogFilePtr file() { return file_; }
    void *state() { return state_; }

private:
    RequestLogger row_;
    void *state_ = nullptr;
    LogFilePtr file_ = nullptr;
};

inline std::string companion(const std::string &log, const char *ext)
{
    return log.substr(0, log.size() - 4) + ext;
}

}  // namespace qxtest
