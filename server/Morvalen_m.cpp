// Morvalen: the Time Protocol (RFC 868) over UDP, on every local IPv4 address.
#include "passive.h"
#include "timeserver.h"

int main(int argc, char *argv[])
{
    // Descriptors 0 to 2 first, so that nothing opened later lands on standard input and is taken
    // for a socket handed over.
    standarddescriptors();
    const char *service = servicearg(argc, argv);
    int sock = inheritedsocket();
    if (sock < 0)
        sock = passiveUDP(service);
    else if (argc == 2)
        // The socket's port is for whoever bound it to say: a port given beside it would be
        // ignored, or silently served as well, and neither is what its giver meant.
        errexit("can't serve port %s: standard input is a socket to serve\n", service);
    serve(sock, preparesocket(sock));
}
