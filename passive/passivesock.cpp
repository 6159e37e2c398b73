// Resolves a service and a transport into an IPv4 socket bound on every local address.
#include "numericport.h"
#include "passive.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::uint16_t portbase = 0;

int passivesock(const char *service, const char *transport, int qlen)
{
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);

    // The service is resolved before the transport: a bad service is the one reported.
    if (const servent *pse = getservbyname(service, transport))
        sin.sin_port = htons(std::uint16_t(ntohs(std::uint16_t(pse->s_port)) + portbase));
    else if ((sin.sin_port = htons(numericport(service))) == 0)
        errexit("can't get \"%s\" service entry\n", service);

    const protoent *ppe = getprotobyname(transport);
    if (ppe == nullptr)
        errexit("can't get \"%s\" protocol entry\n", transport);

    const int type = std::strcmp(transport, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;

    // No socket options on purpose: a port that is busy must fail to bind.
    const int s = socket(PF_INET, type, ppe->p_proto);
    if (s < 0)
        errexit("can't create socket: %s\n", std::strerror(errno));
    if (bind(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0)
        errexit("can't bind to %s port: %s\n", service, std::strerror(errno));
    if (type == SOCK_STREAM && listen(s, qlen) < 0)
        errexit("can't listen on %s port: %s\n", service, std::strerror(errno));
    return s;
}
