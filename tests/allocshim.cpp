// Counts the memory allocations of the process it is preloaded into. At every receive it writes
// "RECEIVES ALLOCATIONS" to the file named by ALLOCSHIM_FILE, so a test can read the count at a
// moment when the serving loop is idle.
#include "nextsymbol.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace
{
long allocations = 0, receives = 0;

char *putnumber(char *p, long n)
{
    char digits[24];
    int i = 0;
    do
        digits[i++] = char('0' + n % 10);
    while ((n /= 10) > 0);
    while (i > 0)
        *p++ = digits[--i];
    return p;
}

void report()
{
    static const char *path = std::getenv("ALLOCSHIM_FILE");
    if (path == nullptr)
        return;
    const int saved = errno;
    char text[64];
    char *p = putnumber(text, ++receives);
    *p++ = ' ';
    p = putnumber(p, allocations);
    *p++ = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, text, std::size_t(p - text));
        close(fd);
    }
    errno = saved;
}
} // namespace

extern "C" void *malloc(std::size_t n)
{
    ++allocations;
    return __libc_malloc(n);
}

extern "C" void *calloc(std::size_t n, std::size_t size)
{
    ++allocations;
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, std::size_t n)
{
    ++allocations;
    return __libc_realloc(p, n);
}

extern "C" void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    ++allocations;
    return __libc_memalign(alignment, n);
}

extern "C" int posix_memalign(void **p, std::size_t alignment, std::size_t n)
{
    ++allocations;
    *p = __libc_memalign(alignment, n);
    return *p != nullptr ? 0 : ENOMEM;
}

extern "C" int recvmmsg(int fd, mmsghdr *vec, unsigned n, int flags, timespec *timeout)
{
    static auto real = reinterpret_cast<int (*)(int, mmsghdr *, unsigned, int, timespec *)>(
        nextsymbol(reinterpret_cast<void *>(&recvmmsg)));
    report();
    return real(fd, vec, n, flags, timeout);
}
