// For the shims that interpose a C library function: the definition that the interposed one would
// have been, found by the name the dynamic linker bound, not the name in the source. With a 64-bit
// clock on a 32-bit machine the C library's headers rename the functions that take a time
// (recvmmsg is __recvmmsg64 there), and a lookup of the plain name would find the 32-bit one.
#pragma once

#include <dlfcn.h>

// The next definition after this object's of the symbol at self, a function defined here.
inline void *nextsymbol(void *self)
{
    Dl_info info;
    if (dladdr(self, &info) == 0 || info.dli_sname == nullptr)
        return nullptr;
    return dlsym(RTLD_NEXT, info.dli_sname);
}
