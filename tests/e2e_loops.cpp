// Exchanges without end that one datagram could start, and what must still be answered: two
// instances of the server set on each other, time servers that send more after the time (one of
// the test's own, and GNU inetd's built-in service), an echo service and a NAT hairpin that
// return the server's own reply, multicast groups; beside them the requests real clients send.
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using bytes = std::vector<unsigned char>;

// The Time Protocol value as its 4 bytes, most significant first.
bytes timebytes(std::uint32_t value)
{
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

bytes text(const char *t)
{
    return bytes(t, t + std::strlen(t));
}

sockaddr_in loopback(std::uint16_t port, const char *address = "127.0.0.1")
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    return sin;
}

void sendbytes(int sock, const sockaddr_in &to, const bytes &payload)
{
    ASSERT_EQ(sendto(sock, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to),
              ssize_t(payload.size()))
        << std::strerror(errno);
}

TEST(Loops, TwoInstancesAnswerAForgedDatagramBetweenThemOnce)
{
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "forged datagrams: " << why;
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    const std::uint16_t aport = freeport();
    running a = startserving(aport);
    const std::uint16_t bport = freeport();
    running b = startserving(bport);

    // What the first datagram holds makes no difference: the one that answers it sends a time
    // reply, which the other takes for none of its requests.
    struct opener {
        const char *what;
        bytes payload;
    };
    const opener openers[] = {
        {"an empty datagram", {}},
        {"one byte", text("\n")},
        {"16 zero bytes", bytes(16, 0)},
        {"4 zero bytes", bytes(4, 0)},
    };
    unsigned number = firstrequest;
    for (const auto &o : openers) {
        SCOPED_TRACE(o.what);
        forge(raw, "127.0.0.1", bport, aport, o.payload);
        EXPECT_EQ(readline(a, 2s), expectedline(number++, "127.0.0.1", bport));
        // Set on each other, each would log tens of thousands of lines a second.
        EXPECT_EQ(readline(a, 1s), "") << "the exchange went on";
        EXPECT_EQ(readline(b, 0ms), "") << "the other instance answered the reply";
    }
    // The other way round, the same.
    forge(raw, "127.0.0.1", aport, bport, {});
    EXPECT_EQ(readline(b, 2s), expectedline(firstrequest, "127.0.0.1", aport));
    EXPECT_EQ(readline(b, 1s), "") << "the exchange went on";
    EXPECT_EQ(readline(a, 0ms), "") << "the other instance answered the reply";
    EXPECT_EQ(stop(a), SIGTERM);
    EXPECT_EQ(stop(b), SIGTERM);
    close(raw);
}

// Returns every datagram that reaches one of its sockets to the server: an echo service sends
// it back from the socket it reached, a NAT hairpin from a fresh port each time (and returns
// what reaches that port too). Ends after limit datagrams, or after quiet with none; returns how
// many came.
unsigned relay(std::vector<int> &socks, bool freshport, std::uint16_t serverport, unsigned limit,
               std::chrono::milliseconds quiet)
{
    unsigned came = 0;
    while (came < limit) {
        std::vector<pollfd> ps;
        for (const int s : socks)
            ps.push_back({s, POLLIN, 0});
        if (poll(ps.data(), ps.size(), int(quiet.count())) <= 0)
            break;
        for (const auto &p : ps) {
            if ((p.revents & POLLIN) == 0)
                continue;
            unsigned char buf[2048];
            const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                continue;
            ++came;
            const bytes payload(buf, buf + n);
            if (freshport) {
                socks.push_back(clientsocket(0, "127.0.0.1"));
                sendbytes(socks.back(), loopback(serverport), payload);
            } else {
                sendbytes(p.fd, loopback(serverport), payload);
            }
        }
    }
    return came;
}

TEST(Loops, AnEchoServiceOrANatHairpinReturnsTheReplyOnce)
{
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "forged datagrams: " << why;
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    const std::uint16_t port = freeport();
    running server = startserving(port);

    struct returner {
        const char *what;
        bool freshport;
    };
    const returner returners[] = {
        {"an echo service on a high port", false},
        {"a NAT hairpin, back from a fresh port each time", true},
    };
    unsigned number = firstrequest;
    for (const auto &r : returners) {
        SCOPED_TRACE(r.what);
        std::vector<int> socks = {clientsocket(0, "127.0.0.1")};
        const std::uint16_t from = localport(socks[0]);
        forge(raw, "127.0.0.1", from, port, bytes(16, 0));
        // The server's one reply comes back to it, and nothing after that.
        EXPECT_EQ(relay(socks, r.freshport, port, 50, 1s), 1u);
        EXPECT_EQ(readline(server, 0ms), expectedline(number++, "127.0.0.1", from));
        EXPECT_EQ(readline(server, 0ms), "") << "the server answered its own reply";
        for (const int s : socks)
            close(s);
    }
    EXPECT_EQ(stop(server), SIGTERM);
    close(raw);
}

// A time server of the test's own on sock, which answers every datagram with the time now and
// more bytes after it (as GNU inetd's does, with 4 zero bytes), to wherever it came from. Ends
// after limit datagrams, or after quiet with none; returns how many came.
unsigned timeservice(int sock, const bytes &more, unsigned limit, std::chrono::milliseconds quiet)
{
    unsigned came = 0;
    while (came < limit) {
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, int(quiet.count())) <= 0)
            break;
        unsigned char buf[2048];
        sockaddr_in from = {};
        socklen_t fromlen = sizeof from;
        if (recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                     &fromlen) < 0)
            continue;
        ++came;
        bytes reply = timebytes(protocolnow());
        reply.insert(reply.end(), more.begin(), more.end());
        sendbytes(sock, from, reply);
    }
    return came;
}

TEST(Loops, ATimeServerThatSendsMoreAfterTheTimeIsAnsweredOnce)
{
    // The time server's own socket sends what a datagram forged from its address and port would
    // be: no raw socket needed, so this runs for every user.
    const std::uint16_t port = freeport();
    running server = startserving(port);
    struct follower {
        const char *what;
        bytes more;
    };
    const follower followers[] = {
        {"4 zero bytes, as GNU inetd's time service sends", bytes(4, 0)},
        {"a newline", text("\n")},
        {"1464 bytes more, cut short by the server's receive", bytes(1464, 'x')},
    };
    unsigned number = firstrequest;
    for (const auto &f : followers) {
        SCOPED_TRACE(f.what);
        const int peer = clientsocket(0, "127.0.0.1");
        const std::uint16_t from = localport(peer);
        // Sent to the server as if by the time server: the server answers, the time server
        // answers that, and the server must not answer again.
        sendbytes(peer, loopback(port), {});
        EXPECT_EQ(timeservice(peer, f.more, 50, 1s), 1u) << "the exchange went on";
        EXPECT_EQ(readline(server, 0ms), expectedline(number++, "127.0.0.1", from));
        EXPECT_EQ(readline(server, 0ms), "") << "the server answered the time server's reply";
        // Sent to the time server as if by the server: its reply reaches the server first.
        bytes reply = timebytes(protocolnow());
        reply.insert(reply.end(), f.more.begin(), f.more.end());
        sendbytes(peer, loopback(port), reply);
        EXPECT_EQ(timeservice(peer, f.more, 50, 1s), 0u) << "the server answered a time reply";
        EXPECT_EQ(readline(server, 0ms), "") << "the server logged a time reply";
        close(peer);
    }
    EXPECT_EQ(stop(server), SIGTERM);
}

// GNU inetd (inetutils-inetd) in the foreground (-d: a line on standard error for every datagram
// it answers), with no pidfile, serving its built-in datagram time service alone on port from a
// configuration in folder. "time" is the service name it must look up: a services database that
// maps it to port is put over /etc/services in a mount namespace of inetd's own, so that nothing
// else sees it. It runs in the test's network namespace; its output goes to folder/inetd.log.
running startinetd(const std::string &folder, std::uint16_t port)
{
    const std::string conf = folder + "/inetd.conf", services = folder + "/services";
    std::ofstream(conf) << "time\tdgram\tudp\twait\troot\tinternal\n";
    std::ofstream(services) << "time\t" << port << "/udp\n";
    const int log =
        open((folder + "/inetd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // --pidfile with no "=FILE" writes none; the configuration file is the one argument.
    std::string argstore[] = {INETUTILS_INETD, "-d", "--pidfile", conf};
    char *argv[] = {argstore[0].data(), argstore[1].data(), argstore[2].data(), argstore[3].data(),
                    nullptr};
    running r;
    const pid_t parent = getpid();
    r.pid = fork();
    if (r.pid == 0) {
        // A group of its own, and no life beyond the test's, as every process a test starts.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(log, 1);
        dup2(log, 2);
        // Status 125: the system refused the mount namespace, which skips the test.
        const char *step = "unshare(CLONE_NEWNS)";
        if (unshare(CLONE_NEWNS) < 0 ||
            (step = "making / private",
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) ||
            (step = "mount --bind over /etc/services",
             mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) < 0)) {
            dprintf(2, "%s: %s\n", step, std::strerror(errno));
            _exit(125);
        }
        execv(argv[0], argv);
        dprintf(2, "execv %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (r.pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        r.pid = -1;
    } else {
        adopt(r.pid);
        setpgid(r.pid, r.pid);
    }
    close(log);
    return r;
}

// Every UDP datagram that loopback carries, as a sniffing raw socket sees it, until quiet passes
// with none or limit have come.
struct datagram {
    std::uint16_t from, to;
    std::size_t length;
};
std::vector<datagram> watch(int sniffer, std::size_t limit, std::chrono::milliseconds quiet)
{
    std::vector<datagram> seen;
    while (seen.size() < limit) {
        pollfd p = {sniffer, POLLIN, 0};
        if (poll(&p, 1, int(quiet.count())) <= 0)
            break;
        unsigned char buf[65536];
        const ssize_t n = recv(sniffer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < ssize_t(sizeof(iphdr) + sizeof(udphdr)))
            continue;
        const auto *ip = reinterpret_cast<const iphdr *>(buf);
        const auto *udp = reinterpret_cast<const udphdr *>(buf + ip->ihl * 4);
        seen.push_back({ntohs(udp->source), ntohs(udp->dest), ntohs(udp->len) - sizeof(udphdr)});
    }
    return seen;
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Loops, GnuInetdsTimeServiceIsAnsweredOnce)
{
    if (*INETUTILS_INETD == '\0')
        GTEST_SKIP() << "GNU inetd's time service: inetutils-inetd is not here (as root, "
                        "scripts/install-deps test unpacks it into "
                        "/var/cache/morvalen/inetutils-inetd)";
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "GNU inetd's time service: " << why;
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    const int sniffer = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    ASSERT_GE(sniffer, 0) << std::strerror(errno);
    scratch folder;
    const std::string log = folder.path + "/inetd.log";
    const std::uint16_t inetdport = freeport();
    running inetd = startinetd(folder.path, inetdport);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bound(inetdport)) {
        siginfo_t info = {};
        if (waitid(P_PID, id_t(inetd.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == inetd.pid) {
            if (info.si_code == CLD_EXITED && info.si_status == 125)
                GTEST_SKIP() << "GNU inetd's time service: a mount namespace of its own for its "
                                "services database: "
                             << readfile(log);
            FAIL() << "inetd ended before serving: " << readfile(log);
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "inetd did not bind port " << inetdport << ": " << readfile(log);
        std::this_thread::sleep_for(5ms);
    }
    const std::uint16_t port = freeport();
    running server = startserving(port);

    // What it answers: the time, here with more after it (4 zero bytes, from inetutils 2.4).
    const int client = clientsocket();
    const std::uint32_t before = protocolnow();
    ask(client, "127.0.0.1", inetdport, 0);
    const auto reply = receive(client, 2s);
    ASSERT_TRUE(reply.has_value()) << "inetd did not answer: " << readfile(log);
    ASSERT_GE(reply->size(), 4u);
    // inetd reads a finer clock than time(), which the test's reading of the time is, and that
    // clock can be a tick ahead of time() at a second's turn: its answer may be a second later.
    EXPECT_TRUE(within(bytes(reply->begin(), reply->begin() + 4), before, protocolnow() + 1));
    std::string shape;
    for (const unsigned char b : *reply) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        shape += hex;
    }
    std::cout << "inetd's time reply, " << reply->size() << " bytes: " << shape << "\n";
    close(client);
    watch(sniffer, 100, 200ms); // that exchange, out of the way

    // One forged datagram each way; set on each other, the two would exchange tens of thousands
    // a second. What loopback carries is counted, and the server's lines.
    struct way {
        const char *what;
        std::uint16_t from, to;
        std::size_t datagrams; // the forged one included
        unsigned lines;
    };
    const way ways[] = {
        {"from inetd's port to the server", inetdport, port, 3, 1},
        {"from the server's port to inetd", port, inetdport, 2, 0},
    };
    unsigned number = firstrequest;
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        forge(raw, "127.0.0.1", w.from, w.to, {});
        const std::vector<datagram> seen = watch(sniffer, 1000, 1s);
        EXPECT_EQ(seen.size(), w.datagrams) << "the exchange went on";
        // inetd's reply did reach the server, which let it be.
        bool inetdreplied = false;
        for (const auto &d : seen)
            inetdreplied =
                inetdreplied || (d.from == inetdport && d.to == port && d.length == reply->size());
        EXPECT_TRUE(inetdreplied) << "inetd's reply never reached the server";
        for (unsigned i = 0; i < w.lines; ++i)
            EXPECT_EQ(readline(server, 1s), expectedline(number++, "127.0.0.1", inetdport));
        EXPECT_EQ(readline(server, 0ms), "") << "the server answered inetd's reply";
    }
    EXPECT_EQ(stop(server), SIGTERM);
    EXPECT_EQ(stop(inetd), SIGTERM);
    close(sniffer);
    close(raw);
}

// Another program's socket, on a port of its own, that joins GROUP on loopback (named by its
// address: an emulator passes no interface number on); -1 if the join fails.
int groupmember(const char *group)
{
    const int member = clientsocket();
    ip_mreq join = {};
    inet_pton(AF_INET, group, &join.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    if (setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) < 0) {
        const int error = errno;
        close(member);
        errno = error;
        return -1;
    }
    return member;
}

TEST(Loops, DatagramsToAMulticastGroupGetNoReplyAndNoLine)
{
    // Groups joined on the host are the test's own in a network of its own.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "multicast: " << why;
    const char *const group = "239.255.37.37";
    const int member = groupmember(group);
    ASSERT_GE(member, 0) << std::strerror(errno);
    // Bound to 127.0.0.1, a socket sends multicast through loopback, the interface that holds
    // its address; left to choose, the kernel would send from 0.0.0.0, a source the server
    // refuses anyway.
    const int client = clientsocket(0, "127.0.0.1");
    const char *const destinations[] = {"224.0.0.1", group};

    // A plain socket bound to every address receives both: what the server must refuse does
    // reach its port.
    const int plain = clientsocket();
    for (const char *d : destinations) {
        SCOPED_TRACE(d);
        sendbytes(client, loopback(localport(plain), d), {});
        ASSERT_TRUE(receive(plain, 2s).has_value()) << "loopback carries no multicast here";
    }

    // As set up, and where the socket option is unknown (qemu-user): then the packet's
    // destination alone refuses what the socket receives.
    struct setting {
        const char *what;
        std::vector<std::string> env;
    };
    const setting settings[] = {
        {"as set up", {}},
        {"without IP_MULTICAST_ALL",
         {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
          "FAULTSHIM_MULTICASTALL=" + std::to_string(ENOPROTOOPT)}},
    };
    for (const auto &s : settings) {
        SCOPED_TRACE(s.what);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal, s.env);
        for (const char *d : destinations) {
            SCOPED_TRACE(d);
            sendbytes(client, loopback(port, d), {});
            EXPECT_FALSE(receive(client, 1s).has_value()) << "a reply to a multicast datagram";
            EXPECT_EQ(readline(server, 0ms), "") << "a line for a multicast datagram";
        }
        // Unicast is answered, and numbered as the first request.
        const int asker = clientsocket();
        ask(asker, "127.0.0.1", port, 0);
        EXPECT_TRUE(receive(asker, 2s).has_value());
        EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(asker)));
        EXPECT_EQ(stop(server), SIGTERM);
        close(asker);
    }
    close(plain);
    close(client);
    close(member);
}

// The bytes waiting in the receive queue of the socket bound to port on every address, from
// /proc/net/udp (the rx_queue field); -1 if no such socket.
long queued(std::uint16_t port)
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, " 00000000:%04X ", port);
    while (std::getline(udp, line)) {
        if (line.find(wanted) == std::string::npos)
            continue;
        // sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
}

TEST(Loops, TheSocketReceivesNoMulticastGroup)
{
    // Refusing a group's datagram at its destination is the second line; the first is that the
    // socket, bound to every address, is not handed the groups other programs joined at all.
    // Seen in its receive queue while the server is held still: nothing may arrive there.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "multicast: " << why;
    const char *const group = "239.255.37.37";
    const int member = groupmember(group);
    ASSERT_GE(member, 0) << std::strerror(errno);
    const int client = clientsocket(0, "127.0.0.1");
    const char *const destinations[] = {"224.0.0.1", group};
    // Where the option is unknown (FAULTSHIM_MULTICASTALL), the groups do reach the queue: what
    // shows that the queue is where they would be seen.
    struct setting {
        const char *what;
        std::vector<std::string> env;
        bool received;
    };
    const setting settings[] = {
        {"as set up", {}, false},
        {"without IP_MULTICAST_ALL",
         {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
          "FAULTSHIM_MULTICASTALL=" + std::to_string(ENOPROTOOPT)},
         true},
    };
    for (const auto &s : settings) {
        SCOPED_TRACE(s.what);
        if (!s.received && *EMULATOR != '\0') {
            notchecked("a socket that receives no multicast group, as set up: the server runs "
                       "under " EMULATOR ", which may pass IP_MULTICAST_ALL on to no kernel");
            continue;
        }
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal, s.env);
        ASSERT_TRUE(holdstill(server));
        EXPECT_EQ(queued(port), 0);
        for (const char *d : destinations) {
            SCOPED_TRACE(d);
            sendbytes(client, loopback(port, d), {});
            const auto deadline = std::chrono::steady_clock::now() + (s.received ? 2s : 1s);
            long bytes = queued(port);
            while (bytes == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
                bytes = queued(port);
            }
            if (s.received)
                EXPECT_GT(bytes, 0) << "the group's datagram never reached the socket";
            else
                EXPECT_EQ(bytes, 0) << "the socket received a group's datagram";
        }
        // A unicast datagram does reach the queue, and is answered once the server goes on.
        const int asker = clientsocket();
        const long before = queued(port);
        ask(asker, "127.0.0.1", port, 0);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (queued(port) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_GT(queued(port), before) << "a unicast datagram never reached the socket";
        ASSERT_TRUE(carryon(server));
        EXPECT_TRUE(receive(asker, 2s).has_value());
        EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(asker)));
        EXPECT_FALSE(receive(client, 0ms).has_value()) << "a reply to a multicast datagram";
        EXPECT_EQ(stop(server), SIGTERM);
        close(asker);
    }
    close(client);
    close(member);
}

TEST(Loops, WhatRealClientsSendIsAnsweredAndATimeReplyIsNot)
{
    const std::uint16_t port = freeport();
    running server = startserving(port);
    struct request {
        const char *what;
        bytes payload;
        bool answered;
    };
    const std::uint32_t now = protocolnow();
    // The time followed by more: GNU inetd's time reply (4 zero bytes), a text's line end.
    const auto nowand = [now](const bytes &more) {
        bytes b = timebytes(now);
        b.insert(b.end(), more.begin(), more.end());
        return b;
    };
    // An NTP client's request: 48 bytes, of which the first tells the version and mode.
    const auto ntp = [](unsigned char first) {
        bytes b(48, 0);
        b[0] = first;
        return b;
    };
    const request requests[] = {
        {"an empty datagram (rdate, nmap)", {}, true},
        {"one newline (Perl's Net::Time)", text("\n"), true},
        {"\"ping\"", text("ping"), true},
        {"\"time\"", text("time"), true},
        {"4 zero bytes", bytes(4, 0), true},
        {"16 zero bytes", bytes(16, 0), true},
        {"1990-01-01 as a time", timebytes(0xA9491C00), true},
        {"48 bytes (an NTP version 3 request)", ntp(0x1B), true},
        {"48 bytes (an NTP version 4 request)", ntp(0x23), true},
        {"the time now's first 3 bytes",
         {timebytes(now)[0], timebytes(now)[1], timebytes(now)[2]},
         true},
        {"the time now", timebytes(now), false},
        {"the time now and a newline", nowand(text("\n")), false},
        {"the time now and 4 zero bytes", nowand(bytes(4, 0)), false},
        {"the time now and 1468 bytes more", nowand(bytes(1468, 'x')), false},
        {"the time 4 years from now", timebytes(now + 126230400), false},
        {"the time 4 years ago", timebytes(now - 126230400), false},
    };
    unsigned number = firstrequest;
    for (const auto &r : requests) {
        SCOPED_TRACE(r.what);
        const int client = clientsocket();
        const std::uint32_t before = protocolnow();
        sendbytes(client, loopback(port), r.payload);
        const auto reply = receive(client, r.answered ? 2s : 500ms);
        if (r.answered) {
            ASSERT_TRUE(reply.has_value()) << "no reply";
            EXPECT_TRUE(within(*reply, before, protocolnow()));
            EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(client)));
        } else {
            EXPECT_FALSE(reply.has_value()) << "a time reply was answered";
            EXPECT_EQ(readline(server, 0ms), "") << "a time reply was logged";
        }
        close(client);
    }
    EXPECT_EQ(stop(server), SIGTERM);
}

TEST(Loops, TimeRepliesInsideABatchAreRefusedAlone)
{
    // One batch, so that every datagram is read from a buffer of its own and compared with the
    // same clock reading.
    const std::uint16_t port = freeport();
    running server = startserving(port);
    struct request {
        bytes payload;
        bool answered;
    };
    const std::uint32_t now = protocolnow();
    bytes longer = timebytes(now);
    longer.push_back(0);
    const request requests[] = {
        {timebytes(now), false},
        {text("ping"), true},
        {timebytes(now), false},
        {{}, true},
        {timebytes(now + 1), false},
        {bytes(4, 0), true},
        {longer, false},
        {bytes(16, 0), true},
        {timebytes(now - 1), false},
        {text("time"), true},
    };
    std::vector<int> socks;
    ASSERT_TRUE(holdstill(server));
    const std::uint32_t before = protocolnow();
    for (const auto &r : requests) {
        socks.push_back(clientsocket());
        sendbytes(socks.back(), loopback(port), r.payload);
    }
    ASSERT_TRUE(carryon(server));
    unsigned number = firstrequest;
    for (std::size_t i = 0; i < socks.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        if (!requests[i].answered)
            continue;
        EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(socks[i])));
        const auto reply = receive(socks[i], 2s);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_TRUE(within(*reply, before, protocolnow()));
    }
    for (std::size_t i = 0; i < socks.size(); ++i) {
        if (!requests[i].answered) {
            EXPECT_FALSE(receive(socks[i], 0ms).has_value()) << "datagram " << i << " answered";
        }
    }
    EXPECT_EQ(readline(server, 200ms), "") << "a line too many";
    for (const int s : socks)
        close(s);
    EXPECT_EQ(stop(server), SIGTERM);
}

TEST(Loops, AFailedMulticastSettingEndsTheStart)
{
    const std::uint16_t port = freeport();
    running server = start({std::to_string(port)}, output::pipe,
                           {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                            "FAULTSHIM_MULTICASTALL=" + std::to_string(ENOMEM)});
    const int status = waitend(server, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readall(server.err), "can't set IP_MULTICAST_ALL: Cannot allocate memory\n");
    EXPECT_EQ(readall(server.out), "");
}
} // namespace
