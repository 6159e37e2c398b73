// Loop protection: sources that may be another service that answers anything, or this server.
#include "timeserver.h"

#include <arpa/inet.h>

bool refusedsource(const sockaddr_in &peer, std::uint16_t ownport)
{
    const std::uint16_t port = ntohs(peer.sin_port);
    const std::uint32_t firstoctet = ntohl(peer.sin_addr.s_addr) >> 24;
    // Below 1024 live echo, chargen, daytime, time and their kind; the own port is a twin of
    // this server or the server itself; 0 and 224 up are no unicast sender.
    return port < 1024 || port == ownport || firstoctet == 0 || firstoctet >= 224;
}
