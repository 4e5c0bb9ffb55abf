// Logger entries a test owns, chained in order; fields are set by the caller.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <vector>

#include "logger_entry.h"

namespace qxtest {

struct LoggerEntries {
    std::vector<logger_entry *> list;
    explicit LoggerEntries(size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            list.push_back(logger_logger_entry_new());
            if (i > 0)
                list[i - 1]->next = list[i];
        }
    }
    ~LoggerEntries()
    {
        for (logger_entry *e : list)
            logger_logger_entry_free(e);
    }
    LoggerEntries(const LoggerEntries &) = delete;
    LoggerEntries &operator=(const LoggerEntries &) = delete;
    logger_entry *operator[](size_t i) { return list[i]; }
};

// Replaces an entry's malloc'ed text field with a copy of the text (null clears it).
inline void set_entry_text(char **field, const char *text)
{
    free(*field);
    *field = text != nullptr ? strdup(text) : nullptr;
}

}  // namespace qxtest
