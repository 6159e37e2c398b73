// The passive-socket module called directly, for the paths the time server never takes,
// and the serving loop over a descriptor on which receiving fails.
#include "passive.h"
#include "support.h"
#include "timeserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
int option(int sock, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(sock, SOL_SOCKET, name, &value, &len);
    return value;
}

std::uint16_t freetcpport()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    const std::uint16_t port = localport(s);
    close(s);
    return port;
}

// How many of n non-blocking connects to port on 127.0.0.1 complete while nobody accepts them.
int completedconnects(std::uint16_t port, int n)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < n; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        clients.push_back(c);
    }
    // On loopback a handshake the queue has room for completes at once; a SYN beyond it is
    // dropped, and its retry comes a second later, to a queue that is still full.
    usleep(300000);
    int completed = 0;
    for (const int c : clients) {
        pollfd p = {c, POLLOUT, 0};
        int error = -1;
        socklen_t len = sizeof error;
        if (poll(&p, 1, 0) == 1 && getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0)
            ++completed;
        close(c);
    }
    return completed;
}

TEST(PassiveSock, TcpGivesAListeningStreamSocketWithItsBacklog)
{
    const std::uint16_t port = freetcpport();
    const int s = passivesock(std::to_string(port).c_str(), "tcp", 3);
    ASSERT_GE(s, 0);
    EXPECT_EQ(option(s, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(option(s, SO_ACCEPTCONN), 1);
    EXPECT_EQ(localport(s), port);
    // Linux queues one connection more than the backlog before it drops the next ones.
    EXPECT_EQ(completedconnects(port, 8), 3 + 1);
    close(s);
}

TEST(PassiveSock, UdpGivesABoundDatagramSocketThatDoesNotListen)
{
    const std::uint16_t port = freeport();
    const int s = passiveUDP(std::to_string(port).c_str());
    ASSERT_GE(s, 0);
    EXPECT_EQ(option(s, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(option(s, SO_ACCEPTCONN), 0);
    EXPECT_EQ(localport(s), port);
    // On the wildcard address, as the socket itself says: /proc/net/udp, read while other
    // suites open and close sockets, may skip an entry.
    sockaddr_in own = {};
    socklen_t ownlen = sizeof own;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&own), &ownlen), 0);
    EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
    close(s);
}

TEST(PassiveSock, PortbaseShiftsNamedServicesOnly)
{
    const std::uint16_t port = freeport();
    portbase = std::uint16_t(port - 37); // "time" is 37 in the services database
    const int named = passiveUDP("time");
    const std::uint16_t other = freeport();
    const int numeric = passiveUDP(std::to_string(other).c_str());
    portbase = 0;
    EXPECT_EQ(localport(named), port);
    EXPECT_EQ(localport(numeric), other);
    close(named);
    close(numeric);
}

TEST(PassiveSockDeathTest, FailuresEndWithTheirMessage)
{
    const std::string port = std::to_string(freeport());
    EXPECT_EXIT(passivesock(port.c_str(), "nosuchproto", 0), testing::ExitedWithCode(1),
                "^can't get \"nosuchproto\" protocol entry\n$");
    // A protocol that exists but has no stream socket.
    EXPECT_EXIT(passivesock(port.c_str(), "icmp", 0), testing::ExitedWithCode(1),
                "^can't create socket: Protocol not supported\n$");
    // The comparison with "udp" is exact: the capitalised alias asks for a stream socket.
    EXPECT_EXIT(passivesock(port.c_str(), "UDP", 0), testing::ExitedWithCode(1),
                "^can't create socket: Protocol not supported\n$");
    // The service is resolved first, so only its message is written.
    EXPECT_EXIT(passivesock("nosuchservice", "nosuchproto", 0), testing::ExitedWithCode(1),
                "^can't get \"nosuchservice\" service entry\n$");
    EXPECT_EXIT(passiveUDP("65537"), testing::ExitedWithCode(1),
                "^can't get \"65537\" service entry\n$");
}

TEST(PassiveSockDeathTest, BusyStreamPortGivesTheBindMessage)
{
    const std::uint16_t port = freetcpport();
    const int holder = passivesock(std::to_string(port).c_str(), "tcp", 1);
    EXPECT_EXIT(passivesock(std::to_string(port).c_str(), "tcp", 1), testing::ExitedWithCode(1),
                "^can't bind to " + std::to_string(port) + " port: Address already in use\n$");
    close(holder);
}

TEST(ServeDeathTest, AFailedReceiveEndsServing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A loop that went on would wait on the pipe forever: the alarm ends it within seconds, by
    // a signal, which fails the test.
    EXPECT_EXIT(
        {
            alarm(5);
            serve(fds[0], 3737);
        },
        testing::ExitedWithCode(1), "^recvfrom: Socket operation on non-socket\n$");
    close(fds[0]);
    close(fds[1]);
}
} // namespace
