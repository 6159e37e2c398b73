// Forged datagrams from unused addresses of the server's own subnet, as an attacker beside it sends
// them: each reply waits seconds in the kernel's neighbour queue for an ARP answer that never
// comes, charged to the server's send buffer meanwhile. A client beside them, asking every 10 ms,
// must be answered as often as without them, and the server must never sleep in a send.
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// The link between the server's network and its neighbours' carries 198.18.40.0/21: a /24 would
// hold too few unused addresses for the largest load. The server is 198.18.40.1, the client
// 198.18.40.2; nobody holds the forged sources, so nobody answers ARP for them.
constexpr const char *serveraddress = "198.18.40.1";
constexpr const char *clientaddress = "198.18.40.2";
constexpr const char *netmask = "255.255.248.0";

// How long each load lasts, with the client asking throughout: a forged source's replies wait
// about 3 s before the kernel gives up on its neighbour, so 8 s is more than two such rounds.
constexpr auto duration = 8s;

struct load {
    const char *what;
    unsigned rate;      // forged datagrams a second
    std::uint32_t base; // the first forged source, host order
    unsigned sources;   // consecutive addresses from base
};

std::uint32_t hostorder(const char *text)
{
    in_addr a = {};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// Sends the load's datagrams, from its sources in turn, at its rate until end; returns how many
// it sent.
unsigned long forge(int raw, const load &l, std::uint16_t port,
                    std::chrono::steady_clock::time_point end)
{
    in_addr to = {};
    inet_pton(AF_INET, serveraddress, &to);
    return forgeat(raw, fromeach(l.base, l.sources, to, port), to, l.rate, end);
}

struct tally {
    unsigned asked = 0, answered = 0;
    unsigned samples = 0, insend = 0; // wchan readings, and those that found it in a send
};

// Asks every 10 ms, waiting up to 0.5 s for each reply, until end; a reply that comes later is
// not counted, and is taken off the socket before the next request.
tally askevery10ms(int client, std::uint16_t port, pid_t server,
                   std::chrono::steady_clock::time_point end)
{
    tally t;
    while (std::chrono::steady_clock::now() < end) {
        while (receive(client, 0ms).has_value()) {
        }
        ask(client, serveraddress, port, 0);
        ++t.asked;
        if (receive(client, 500ms).has_value())
            ++t.answered;
        if (const std::string symbol = sleepsin(server); !symbol.empty()) {
            ++t.samples;
            // Where a blocking send waits for room in the send buffer.
            if (symbol == "sock_alloc_send_pskb")
                ++t.insend;
        }
        std::this_thread::sleep_for(10ms);
    }
    return t;
}

TEST(Neighbours, RepliesWaitingForUnresolvedNeighboursHoldUpNoOne)
{
    if (*EMULATOR != '\0')
        GTEST_SKIP() << "forged loads of up to 30,000 datagrams a second are for a server that "
                        "runs natively: under "
                     << EMULATOR << " its receive queue, not its send buffer, would overflow";
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "forged sources on the server's own subnet: " << why;
    // The server's network is this one; its neighbours' (the forger's and the client's) a second
    // one, made and left at once.
    const int servers = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(servers, 0) << std::strerror(errno);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int neighbours = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(servers, CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_GE(neighbours, 0) << std::strerror(errno);
    if (const std::string why = vethpair("mvn0", "mvn1", neighbours); !why.empty()) {
        close(servers);
        close(neighbours);
        GTEST_SKIP() << "forged sources on the server's own subnet: " << why;
    }
    ASSERT_TRUE(setaddress("mvn0", serveraddress, netmask) && interfaceup("mvn0"))
        << std::strerror(errno);

    // The sockets of the forger and the client are made in their network and stay there.
    ASSERT_EQ(setns(neighbours, CLONE_NEWNET), 0) << std::strerror(errno);
    const bool linked = setaddress("mvn1", clientaddress, netmask) && interfaceup("mvn1");
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    const int client = clientsocket(0, clientaddress);
    ASSERT_EQ(setns(servers, CLONE_NEWNET), 0) << std::strerror(errno);
    close(servers);
    close(neighbours);
    ASSERT_TRUE(linked) << std::strerror(errno);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    ASSERT_GE(client, 0);

    const std::uint16_t port = freeport();
    // Its log on /dev/null, as fast as it can write: what is measured is its sending.
    running server = startserving(port, output::null);
    ASSERT_FALSE(HasFailure()) << "the server does not serve";
    // Ahead of the machine's other work: at 30,000 datagrams a second its receive queue holds
    // some 10 ms of them, and a server that a loaded machine leaves waiting longer loses the
    // client's requests with the forged ones, which is not what is measured here.
    EXPECT_EQ(setpriority(PRIO_PROCESS, id_t(server.pid), -10), 0) << std::strerror(errno);

    // Each load's sources are its own, so that none finds a neighbour another load resolved
    // (or failed) already.
    const load loads[] = {
        {"no forger", 0, 0, 1},
        {"300/s from one unused address", 300, hostorder("198.18.40.10"), 1},
        {"3,000/s from 100 unused addresses", 3000, hostorder("198.18.41.0"), 100},
        {"30,000/s from 1,000 unused addresses", 30000, hostorder("198.18.42.0"), 1000},
        {"no forger, afterwards", 0, 0, 1},
    };
    bool sampled = false;
    for (const load &l : loads) {
        SCOPED_TRACE(l.what);
        const long dropsbefore = receivedrops();
        const auto end = std::chrono::steady_clock::now() + duration;
        tally t;
        unsigned long forged = 0;
        {
            std::jthread forger;
            if (l.rate > 0)
                forger = std::jthread([&] { forged = forge(raw, l, port, end); });
            t = askevery10ms(client, port, server.pid, end);
        }
        std::cout << l.what << ": " << forged << " forged, answered " << t.answered << " of "
                  << t.asked << ", receive-buffer drops " << receivedrops() - dropsbefore
                  << ", in a send at " << t.insend << " of " << t.samples << " samples\n";
        // At least 99%: a loaded machine may hold up a reply now and then, but not many.
        EXPECT_GE(t.answered * 100, t.asked * 99) << "answered " << t.answered << " of " << t.asked;
        EXPECT_EQ(t.insend, 0u) << "the server waited for room in its send buffer";
        sampled = sampled || t.samples > 0;
    }
    if (!sampled)
        notchecked("that the server never sleeps in a send: /proc/PID/wchan names no symbol here");
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(raw);
    close(client);
}
} // namespace
