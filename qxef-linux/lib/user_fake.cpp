// The library's error output.
#include "user_fake.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void qxef_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    const size_t length = strlen(format);
    if (length == 0 || format[length - 1] != '\n')
        putchar('\n');
}
