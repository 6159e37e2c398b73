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
    // exit, not _exit: log lines still buffered on standard output must be written out.
    std::exit(1);
}
