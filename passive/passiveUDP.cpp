// The datagram shorthand the time server uses.
#include "passive.h"

int passiveUDP(const char *service)
{
    return passivesock(service, "udp", 0);
}
