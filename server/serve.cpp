// The serving loop: every datagram already waiting taken with one receive, logged with one write
// and answered with one send, each reply leaving from the address its request was sent to; what
// could start an exchange without end (a refused source, a multicast destination, a datagram
// that is or begins with a time reply) is dropped unanswered.
#include "passive.h"
#include "timeserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace
{
// The most datagrams taken or answered with one system call.
constexpr unsigned batch = 64;

struct control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// The local address a datagram was sent to, from its control data; null if it has none.
const in_pktinfo *destination(msghdr &msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            return reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c));
    return nullptr;
}

// Sends n replies without ever waiting; one that fails is dropped and the rest still go out.
void sendreplies(int sock, mmsghdr *replies, unsigned n)
{
    // MSG_DONTWAIT: a reply to an on-link address that never answers ARP waits in the kernel's
    // neighbour queue for seconds, charged to this socket's send buffer. Were the send allowed to
    // block once that buffer is full, a few hundred forged sources a second would stop every
    // reply and every receive; instead a reply that finds no room is dropped at once (it keeps
    // its line and its number), and the next batch is received as usual.
    // sendmmsg stops at the first reply that fails and reports those before it (or -1 if it
    // was the first): step over the failed one and go on.
    for (unsigned next = 0; next < n;) {
        const int sent = sendmmsg(sock, replies + next, n - next, MSG_DONTWAIT);
        next += (sent > 0 ? unsigned(sent) : 0) + 1;
    }
}
} // namespace

void serve(int sock, std::uint16_t ownport, std::uint64_t first)
{
    // Everything a batch needs, allocated once: serving allocates nothing per request.
    static sockaddr_in peers[batch];
    static control incontrol[batch], outcontrol[batch];
    static in_pktinfo *sources[batch]; // the pktinfo inside each outcontrol
    static mmsghdr requests[batch], replies[batch];
    // One clock reading answers a whole batch: its replies leave within microseconds.
    static std::uint32_t word;
    static iovec wordvec = {&word, sizeof word};
    static char lines[batch * loglinemax];
    // Each request's first 4 bytes, no more: enough to tell a time reply (4 bytes, or 4 bytes
    // followed by anything) from a request; the rest of a longer datagram is discarded unread.
    static unsigned char payloads[batch][4];
    static iovec payloadvecs[batch];

    for (unsigned i = 0; i < batch; ++i) {
        // A longer datagram is still consumed whole.
        payloadvecs[i] = {&payloads[i], sizeof payloads[i]};
        requests[i].msg_hdr.msg_name = &peers[i];
        requests[i].msg_hdr.msg_iov = &payloadvecs[i];
        requests[i].msg_hdr.msg_iovlen = 1;
        requests[i].msg_hdr.msg_control = incontrol[i].bytes;
        replies[i].msg_hdr.msg_iov = &wordvec;
        replies[i].msg_hdr.msg_iovlen = 1;
        replies[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        // The reply's source address, and no interface, so that the kernel routes it as usual.
        cmsghdr *c = reinterpret_cast<cmsghdr *>(outcontrol[i].bytes);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        sources[i] = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c));
    }

    // 64 bits: at 200,000 requests a second a 32-bit count would wrap within hours.
    std::uint64_t count = first;
    for (;;) {
        for (auto &r : requests) {
            r.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            r.msg_hdr.msg_controllen = sizeof(control);
        }
        // Blocks for the first datagram, then takes what is queued behind it.
        const int got = recvmmsg(sock, requests, batch, MSG_WAITFORONE, nullptr);
        if (got < 0)
            errexit("recvfrom: %s\n", std::strerror(errno));

        unsigned n = 0;
        std::size_t logged = 0;
        // The clock the datagrams of 4 bytes or more are compared with: read once per batch, and
        // only in a batch that holds one, so that the empty and 1-byte requests clients send
        // cost nothing more.
        bool ownread = false;
        std::uint32_t own = 0;
        for (int i = 0; i < got; ++i) {
            const sockaddr_in &peer = peers[i];
            // No reply, no log line, no number for a refused source; for a datagram sent to a
            // multicast group (one datagram would draw a reply from every server in it: the
            // socket is set to receive no group, and this holds where that setting is unknown);
            // and for a time reply: 4 bytes or more that begin with a time near this server's.
            if (refusedsource(peer, ownport))
                continue;
            const in_pktinfo *dst = destination(requests[i].msg_hdr);
            if (dst != nullptr && IN_MULTICAST(ntohl(dst->ipi_addr.s_addr)))
                continue;
            // A longer datagram is cut short after its first 4 bytes: msg_len is 4 for it too.
            if (requests[i].msg_len >= sizeof payloads[i] && !ownread) {
                own = replyvalue(std::time(nullptr));
                ownread = true;
            }
            if (timereply(payloads[i], requests[i].msg_len, own))
                continue;

            logged += logline(lines + logged, count, peer.sin_addr, ntohs(peer.sin_port));

            msghdr &reply = replies[n].msg_hdr;
            reply.msg_name = &peers[i];
            if (dst != nullptr) {
                // ipi_spec_dst is the local address the request reached (the interface's own
                // address for a broadcast), which a reply may leave from.
                sources[n]->ipi_spec_dst = dst->ipi_spec_dst;
                reply.msg_control = outcontrol[n].bytes;
                reply.msg_controllen = sizeof(control);
            } else {
                reply.msg_control = nullptr;
                reply.msg_controllen = 0;
            }
            ++n;
            ++count;
        }
        if (n == 0)
            continue;
        // Every line of the batch is written out, with one call, before any reply leaves.
        writelines(lines, logged);
        // Only then is the clock read: the write may block for seconds (a slow journal, a full
        // pipe), and a reply must carry the time it leaves at, not the time it arrived.
        word = htonl(replyvalue(std::time(nullptr)));
        sendreplies(sock, replies, n);
    }
}
