// A reply whose route back leaves by another interface than its request came in on: the server
// names the address the reply leaves from, never the interface, so the kernel routes it as usual.
// Two veth links between a server's network and a client's, both namespaces the test's own.
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Gives the interface an address and its subnet, and brings it up; false if refused.
bool addressup(const char *name, const char *address, const char *netmask)
{
    return setaddress(name, address, netmask) && interfaceup(name);
}

// Sets an IPv4 setting of the interfaces named (or "all") in the current network namespace.
bool setting(const char *name, const std::vector<const char *> &interfaces, const char *value)
{
    bool done = true;
    for (const char *i : interfaces) {
        std::ofstream out(std::string("/proc/sys/net/ipv4/conf/") + i + "/" + name);
        out << value << "\n";
        out.close();
        done = done && !out.fail();
    }
    return done;
}

TEST(Routes, TheRouteBackMayLeaveByAnotherInterface)
{
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "a route back by another interface: " << why;
    // The server's network is this one; the client's a second one, made and left at once.
    const int servers = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(servers, 0) << std::strerror(errno);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int clients = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(servers, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_GE(clients, 0) << std::strerror(errno);

    // Link a carries 198.18.1.0/24 (the server 198.18.1.1), link b 198.18.2.0/24 (the client
    // 198.18.2.2). The client asks 198.18.1.1 from 198.18.2.2: the request comes in by link a,
    // the route back to 198.18.2.2 leaves by link b.
    for (const auto &[here, there] : {std::pair{"mva0", "mva1"}, {"mvb0", "mvb1"}}) {
        const std::string why = vethpair(here, there, clients);
        if (!why.empty()) {
            close(servers);
            close(clients);
            GTEST_SKIP() << "a route back by another interface: " << why;
        }
    }
    ASSERT_TRUE(addressup("mva0", "198.18.1.1", "255.255.255.0")) << std::strerror(errno);
    ASSERT_TRUE(addressup("mvb0", "198.18.2.1", "255.255.255.0")) << std::strerror(errno);
    // A datagram from 198.18.2.2 by link a is no spoof here: the reverse-path filter stays off.
    ASSERT_TRUE(setting("rp_filter", {"all", "mva0", "mvb0"}, "0"));

    ASSERT_EQ(setns(clients, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_TRUE(addressup("mva1", "198.18.1.2", "255.255.255.0")) << std::strerror(errno);
    ASSERT_TRUE(addressup("mvb1", "198.18.2.2", "255.255.255.0")) << std::strerror(errno);
    ASSERT_TRUE(setting("rp_filter", {"all", "mva1", "mvb1"}, "0"));
    // The client answers ARP for an address on that address's own link alone, and asks with
    // the link's own address, as a router between the two would: a reply forced out of link a
    // finds nobody there for 198.18.2.2.
    ASSERT_TRUE(setting("arp_ignore", {"all"}, "1"));
    ASSERT_TRUE(setting("arp_announce", {"all"}, "2"));
    const int crossing = clientsocket(0, "198.18.2.2");
    const int straight = clientsocket(0, "198.18.1.2"); // both ways by link a
    ASSERT_EQ(setns(servers, CLONE_NEWNET), 0) << std::strerror(errno);
    close(servers);
    close(clients);
    ASSERT_GE(crossing, 0);
    ASSERT_GE(straight, 0);

    const std::uint16_t port = freeport();
    running server = startserving(port);
    unsigned number = firstrequest;
    for (int round = 0; round < 3; ++round) {
        for (const auto &[sock, from] :
             {std::pair{straight, "198.18.1.2"}, {crossing, "198.18.2.2"}}) {
            SCOPED_TRACE(std::string("from ") + from + ", round " + std::to_string(round));
            const std::uint32_t before = protocolnow();
            ask(sock, "198.18.1.1", port, 0);
            const auto reply = receive(sock, 2s);
            EXPECT_TRUE(reply.has_value()) << "no reply";
            if (reply.has_value()) {
                EXPECT_TRUE(within(*reply, before, protocolnow()));
            }
            EXPECT_EQ(readline(server, 2s), expectedline(number++, from, localport(sock)));
        }
    }
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(crossing);
    close(straight);
}
} // namespace
