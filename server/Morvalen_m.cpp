// Morvalen: the Time Protocol (RFC 868) over UDP, on every local IPv4 address.
#include "passive.h"
#include "timeserver.h"

int main(int argc, char *argv[])
{
    standarddescriptors();
    const int sock = passiveUDP(servicearg(argc, argv));
    serve(sock, preparesocket(sock));
}
