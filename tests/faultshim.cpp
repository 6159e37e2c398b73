// Faults injected at one system call each, for what loopback cannot produce for real:
//   FAULTSHIM_SENDPORT=P      every send to UDP port P fails with EPERM (as a firewall's refusal)
//   FAULTSHIM_RECVAFTER=N     receives after the first N fail with ENOMEM
//   FAULTSHIM_SENDKILL=P      a send that holds a reply to UDP port P kills the process before
//                             anything leaves, to see what the server had written by then
//   FAULTSHIM_MULTICASTALL=E  setting IP_MULTICAST_ALL fails with errno E (as an emulator that
//                             lacks the option fails it)
//   FAULTSHIM_PKTINFO=fail    asking for IP_PKTINFO fails with ENOPROTOOPT
//   FAULTSHIM_PKTINFO=slow    asking for IP_PKTINFO waits 300 ms first: a start slowed between
//                             the bind and the socket ready to serve, as on a loaded machine
//   FAULTSHIM_CLOCKS=FILE     every receive appends to FILE a line with the number of clock
//                             readings (time()) since the receive before, to count them per batch
//   FAULTSHIM_SOCKNAME=fail   getsockname fails with ENOBUFS
#include "nextsymbol.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
long setting(const char *name)
{
    const char *text = std::getenv(name);
    return text != nullptr ? std::atol(text) : -1;
}

bool toport(const void *name, long port)
{
    return port >= 0 && name != nullptr &&
           ntohs(static_cast<const sockaddr_in *>(name)->sin_port) == port;
}
} // namespace

extern "C" int sendmmsg(int fd, mmsghdr *vec, unsigned n, int flags)
{
    static auto real = reinterpret_cast<int (*)(int, mmsghdr *, unsigned, int)>(
        nextsymbol(reinterpret_cast<void *>(&sendmmsg)));
    static const long refusedport = setting("FAULTSHIM_SENDPORT");
    static const long killport = setting("FAULTSHIM_SENDKILL");
    for (unsigned i = 0; i < n; ++i)
        if (toport(vec[i].msg_hdr.msg_name, killport))
            raise(SIGKILL);
    // As the kernel does: stop at the first message that fails, and fail only if it is the first.
    for (unsigned i = 0; i < n; ++i)
        if (toport(vec[i].msg_hdr.msg_name, refusedport)) {
            if (i == 0) {
                errno = EPERM;
                return -1;
            }
            return real(fd, vec, i, flags);
        }
    return real(fd, vec, n, flags);
}

namespace
{
long clockreads = 0;

// One line per receive, with the clock readings since the one before, when FAULTSHIM_CLOCKS
// names a file.
void recordclockreads()
{
    static const char *path = std::getenv("FAULTSHIM_CLOCKS");
    if (path == nullptr)
        return;
    const std::string line = std::to_string(clockreads) + "\n";
    clockreads = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
        close(fd);
    }
}
} // namespace

extern "C" std::time_t time(std::time_t *t)
{
    static auto real = reinterpret_cast<std::time_t (*)(std::time_t *)>(
        nextsymbol(reinterpret_cast<void *>(&time)));
    ++clockreads;
    return real(t);
}

extern "C" int recvmmsg(int fd, mmsghdr *vec, unsigned n, int flags, timespec *timeout)
{
    static auto real = reinterpret_cast<int (*)(int, mmsghdr *, unsigned, int, timespec *)>(
        nextsymbol(reinterpret_cast<void *>(&recvmmsg)));
    static long left = setting("FAULTSHIM_RECVAFTER");
    recordclockreads();
    if (left == 0) {
        errno = ENOMEM;
        return -1;
    }
    // Never more datagrams than are still allowed, so that the count is exact.
    if (left > 0 && unsigned(left) < n)
        n = unsigned(left);
    const int got = real(fd, vec, n, flags, timeout);
    if (left > 0 && got > 0)
        left -= got;
    return got;
}

namespace
{
bool failing(const char *name)
{
    const char *text = std::getenv(name);
    return text != nullptr && std::strcmp(text, "fail") == 0;
}

bool slow(const char *name)
{
    const char *text = std::getenv(name);
    return text != nullptr && std::strcmp(text, "slow") == 0;
}
} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    static auto real = reinterpret_cast<int (*)(int, int, int, const void *, socklen_t)>(
        nextsymbol(reinterpret_cast<void *>(&setsockopt)));
    static const long multicastall = setting("FAULTSHIM_MULTICASTALL");
    if (multicastall >= 0 && level == IPPROTO_IP && name == IP_MULTICAST_ALL) {
        errno = int(multicastall);
        return -1;
    }
    if (level == IPPROTO_IP && name == IP_PKTINFO && failing("FAULTSHIM_PKTINFO")) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (level == IPPROTO_IP && name == IP_PKTINFO && slow("FAULTSHIM_PKTINFO"))
        usleep(300000);
    return real(fd, level, name, value, length);
}

extern "C" int getsockname(int fd, sockaddr *address, socklen_t *length)
{
    static auto real = reinterpret_cast<int (*)(int, sockaddr *, socklen_t *)>(
        nextsymbol(reinterpret_cast<void *>(&getsockname)));
    if (failing("FAULTSHIM_SOCKNAME")) {
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, address, length);
}
