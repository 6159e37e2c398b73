// Socket set-up the serving loop relies on, done once before serving.
#include "passive.h"
#include "timeserver.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The send buffer asked for: the kernel doubles it, so replies that wait for unresolved
// neighbours may hold up to 128 MiB of kernel memory, and none while nothing waits.
constexpr int sendbufferbytes = 64 << 20;

// What SO_SNDBUF gives a socket here for the size asked (the kernel cuts it to net.core.wmem_max
// without CAP_NET_ADMIN, then doubles it), found on a throwaway socket of its own: the ceiling
// itself cannot always be read (a unit's ProcSubset=pid hides /proc/sys, and older kernels show
// net.core.wmem_max in the initial network namespace alone). 0 where no such socket can be made.
int sendbufferallowed()
{
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 0;
    int size = 0;
    socklen_t sizelen = sizeof size;
    if (setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &sendbufferbytes, sizeof sendbufferbytes) < 0 ||
        getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &size, &sizelen) < 0)
        size = 0;
    close(probe);
    return size;
}

// Makes the send buffer room enough for the replies that unresolved on-link destinations hold
// (each such neighbour holds at most net.ipv4.neigh.*.unres_qlen_bytes, 208 KiB by default, as
// much as the default buffer) while the replies to everyone else still fit beside them.
// SO_SNDBUFFORCE goes past net.core.wmem_max where the server has CAP_NET_ADMIN; SO_SNDBUF,
// which any process may set, is cut to that ceiling by the kernel. A buffer is only ever raised:
// a socket handed over may have a larger one than this process may ask for (systemd's
// SendBuffer=, forced), which SO_SNDBUF would cut to the ceiling. Neither option failing is fatal
// on purpose: the server still serves with the buffer it has, as it would on a system that knows
// neither option (qemu-user).
void sendbuffer(int sock)
{
    // The kernel reports (and keeps) twice what is asked for.
    int now = 0;
    socklen_t nowlen = sizeof now;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &now, &nowlen) < 0)
        now = 0;
    if (now / 2 >= sendbufferbytes)
        return;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &sendbufferbytes, sizeof sendbufferbytes) == 0)
        return;
    if (sendbufferallowed() > now)
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendbufferbytes, sizeof sendbufferbytes);
}
} // namespace

std::uint16_t preparesocket(int sock)
{
    // Bound to every local address, a reply must still leave from the address its request
    // was sent to, or a client with a connected socket discards it: ask for that address.
    const int on = 1;
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
        errexit("can't set IP_PKTINFO: %s\n", std::strerror(errno));
    // On (the default), a socket bound to every address receives every multicast group that
    // any program on the host joined, and one datagram to a group would draw a reply from every
    // server in it. Only an option unknown here is let by: qemu-user does not pass this one on,
    // and the serving loop's refusal of multicast destinations holds without it.
    const int off = 0;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0 &&
        errno != ENOPROTOOPT)
        errexit("can't set IP_MULTICAST_ALL: %s\n", std::strerror(errno));
    sendbuffer(sock);
    sockaddr_in own;
    socklen_t ownlen = sizeof own;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&own), &ownlen) < 0)
        errexit("getsockname: %s\n", std::strerror(errno));
    return ntohs(own.sin_port);
}
