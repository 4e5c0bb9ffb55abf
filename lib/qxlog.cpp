// Diagnostic logs. This file currently holds only the behaviour before the log module has
// created its records: bare messages to standard error unless silent, debug messages dropped.
#include "qxlog.h"

#include <cstdio>

int qxlog_silent_mode = 0;

void qxlog_send_va(int type, const char *format, va_list ap)
{
    if (type < QXLOG_MESSAGE || type > QXLOG_ERROR)
        return;
    if (qxlog_silent_mode || type == QXLOG_DEBUG)
        return;
    vfprintf(stderr, format, ap);
}

void qxlog_send(int type, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    qxlog_send_va(type, format, ap);
    va_end(ap);
}

void qxlog_memory_error__(const char *file, int line)
{
    qxlog_send(QXLOG_ERROR, "Failed to allocate memory in file %s line %d\n", file, line);
}
