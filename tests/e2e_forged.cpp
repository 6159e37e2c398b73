// Datagrams forged with a raw socket, as an attacker sends them: one from the server's own
// address and port (it would answer itself forever) and one from a privileged port (it would
// answer, say, echo forever). Neither may start an exchange.
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Whether any 4-byte UDP datagram leaves from port within timeout: a sniffing raw socket sees
// every UDP packet that loopback carries.
bool replyseen(int sniffer, std::uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {sniffer, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            return false;
        unsigned char buf[65536];
        const ssize_t n = recv(sniffer, buf, sizeof buf, 0);
        if (n < ssize_t(sizeof(iphdr) + sizeof(udphdr)))
            continue;
        const auto *ip = reinterpret_cast<const iphdr *>(buf);
        const auto *udp = reinterpret_cast<const udphdr *>(buf + ip->ihl * 4);
        if (ntohs(udp->source) == port && ntohs(udp->len) == sizeof(udphdr) + 4)
            return true;
    }
}

TEST(Forged, OwnAddressAndPortAndPrivilegedPortStartNoExchange)
{
    // A raw socket needs root; in a network of the test's own, the sniffer sees no other
    // test's packets.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "forged datagrams: " << why;
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    const std::uint16_t port = freeport();
    running server = startserving(port);
    // Made once the server serves: it must not see the reply to startserving's probe.
    const int sniffer = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(sniffer, 0);

    struct forgery {
        const char *what, *from;
        std::uint16_t fromport;
    };
    const forgery refused[] = {
        {"its own address and port", "127.0.0.1", port},
        {"echo's port", "127.0.0.1", 7},
        {"the time port", "127.0.0.1", 37},
    };
    for (const auto &f : refused) {
        SCOPED_TRACE(f.what);
        forge(raw, f.from, f.fromport, port, std::vector<unsigned char>(16, 0));
        EXPECT_FALSE(replyseen(sniffer, port, 1s))
            << "the server answered a datagram from " << f.what;
        EXPECT_EQ(readline(server, 0ms), "") << "the server logged a datagram from " << f.what;
    }

    // The same forgery from an ordinary port is answered: the refusals above are the server's.
    const std::uint16_t ordinary = freeport();
    forge(raw, "127.0.0.1", ordinary, port, std::vector<unsigned char>(16, 0));
    EXPECT_TRUE(replyseen(sniffer, port, 2s));
    EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", ordinary));

    const int client = clientsocket();
    ask(client, "127.0.0.1", port, 0);
    EXPECT_TRUE(receive(client, 2s).has_value());
    EXPECT_EQ(readline(server, 2s), expectedline(firstrequest + 1, "127.0.0.1", localport(client)));
    EXPECT_EQ(stop(server), SIGTERM);
    close(client);
    close(raw);
    close(sniffer);
}
} // namespace
