// The floor: a responder that answers each batch of datagrams with 4 bytes of time and does
// nothing else (no log line, no source checks), to show what the kernel costs alone.
// Usage: floor PORT [pktinfo]
// With "pktinfo" it also asks for each datagram's destination address and sends the reply from
// it, as Morvalen must: the kernel's price of answering from the address asked.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

int main(int argc, char *argv[])
{
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "pktinfo") == 0)) {
        std::fprintf(stderr, "usage: floor PORT [pktinfo]\n");
        return 2;
    }
    const bool pktinfo = argc == 3;
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
    const int on = 1;
    if (bind(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
        (pktinfo && setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)) {
        std::perror("floor");
        return 1;
    }
    constexpr unsigned batch = 64;
    static sockaddr_in peers[batch];
    static mmsghdr in[batch], out[batch];
    // The received control data goes back out as it came: IP_PKTINFO's ipi_spec_dst is the
    // source to use, and its interface index is cleared below.
    alignas(cmsghdr) static unsigned char control[batch][CMSG_SPACE(sizeof(in_pktinfo))];
    std::uint32_t word;
    iovec reply = {&word, sizeof word};
    for (unsigned i = 0; i < batch; ++i) {
        in[i].msg_hdr.msg_name = &peers[i];
        out[i].msg_hdr.msg_name = &peers[i];
        out[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        out[i].msg_hdr.msg_iov = &reply;
        out[i].msg_hdr.msg_iovlen = 1;
        if (pktinfo) {
            in[i].msg_hdr.msg_control = control[i];
            out[i].msg_hdr.msg_control = control[i];
        }
    }
    for (;;) {
        for (auto &m : in) {
            m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            m.msg_hdr.msg_controllen = pktinfo ? sizeof control[0] : 0;
        }
        const int got = recvmmsg(sock, in, batch, MSG_WAITFORONE, nullptr);
        if (got < 0) {
            std::perror("recvmmsg");
            return 1;
        }
        word = htonl(std::uint32_t(std::time(nullptr) + 2208988800LL));
        if (pktinfo)
            for (int i = 0; i < got; ++i) {
                out[i].msg_hdr.msg_controllen = in[i].msg_hdr.msg_controllen;
                reinterpret_cast<in_pktinfo *>(CMSG_DATA(reinterpret_cast<cmsghdr *>(control[i])))
                    ->ipi_ifindex = 0;
            }
        sendmmsg(sock, out, unsigned(got), 0);
    }
}
