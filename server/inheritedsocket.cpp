// The socket a service manager or an inetd "wait" entry hands over on standard input, bound
// already, which the server serves instead of binding one of its own.
#include "passive.h"
#include "timeserver.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

int inheritedsocket()
{
    // Whatever is not a socket (a terminal, /dev/null, a pipe, a file) is an ordinary standard
    // input, and the server binds its own port as it always does.
    struct stat in;
    if (fstat(0, &in) < 0 || !S_ISSOCK(in.st_mode))
        return -1;
    // The family from the socket's own address and the type from the socket: a socket of another
    // kind is a mistake in whatever started the server, and serving it would answer nobody.
    sockaddr_storage own;
    socklen_t ownlen = sizeof own;
    int type = 0;
    socklen_t typelen = sizeof type;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&own), &ownlen) < 0 ||
        getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &typelen) < 0)
        errexit("can't read the socket on standard input: %s\n", std::strerror(errno));
    if (own.ss_family != AF_INET || type != SOCK_DGRAM)
        errexit("standard input is a socket, but not an IPv4 datagram one\n");
    if (reinterpret_cast<const sockaddr_in &>(own).sin_port == 0)
        errexit("standard input is an IPv4 datagram socket bound to no port\n");
    return 0;
}
