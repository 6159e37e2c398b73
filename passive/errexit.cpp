// The one way the system fails: a message on standard error, then exit status 1.
#include "passive.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void errexit(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    // exit, the ordinary end: the log lines are written with write(2), so no stream holds any of
    // them, and standard error is unbuffered; nothing here depends on a flush.
    std::exit(1);
}
