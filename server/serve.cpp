// The serving loop: one datagram at a time, answered with the time from the address it was
// sent to.
#include "passive.h"
#include "timeserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace
{
// The local address a datagram was sent to, from its control data; null if it has none.
const in_pktinfo *destination(msghdr &msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            return reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c));
    return nullptr;
}
} // namespace

void serve(int sock, std::uint16_t ownport)
{
    sockaddr_in peer;
    alignas(cmsghdr) unsigned char incontrol[CMSG_SPACE(sizeof(in_pktinfo))];
    alignas(cmsghdr) unsigned char outcontrol[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    std::uint32_t word;
    iovec reply = {&word, sizeof word};
    char line[loglinemax];

    // Outgoing control data: the source address for the reply, and no interface, so that
    // the kernel routes the reply as usual.
    cmsghdr *out = reinterpret_cast<cmsghdr *>(outcontrol);
    out->cmsg_level = IPPROTO_IP;
    out->cmsg_type = IP_PKTINFO;
    out->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo *source = reinterpret_cast<in_pktinfo *>(CMSG_DATA(out));

    // 64 bits: at 200,000 requests a second a 32-bit count would wrap within hours.
    std::uint64_t count = 0;
    for (;;) {
        msghdr in = {};
        in.msg_name = &peer;
        in.msg_namelen = sizeof peer;
        in.msg_control = incontrol;
        in.msg_controllen = sizeof incontrol;
        // No buffer: the datagram is consumed whole and its payload discarded.
        if (recvmsg(sock, &in, 0) < 0)
            errexit("recvfrom: %s\n", std::strerror(errno));
        if (refusedsource(peer, ownport))
            continue; // no reply, no log line, no number

        std::fwrite(line, 1, logline(line, count, peer.sin_addr, ntohs(peer.sin_port)), stdout);
        word = htonl(replyvalue(std::time(nullptr)));

        msghdr msg = {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &reply;
        msg.msg_iovlen = 1;
        if (const in_pktinfo *dst = destination(in)) {
            // ipi_spec_dst is the local address the request reached (the interface's own
            // address for a broadcast), which a reply may leave from.
            source->ipi_spec_dst = dst->ipi_spec_dst;
            msg.msg_control = outcontrol;
            msg.msg_controllen = sizeof outcontrol;
        }
        // A reply that cannot be sent is dropped: the client asks again if it cares.
        sendmsg(sock, &msg, 0);
        ++count;
    }
}
