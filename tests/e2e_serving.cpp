// The built server on 127.0.0.1 with real UDP clients: replies, log lines, refused sources,
// replies from the address asked, and what a failed send or receive does.
#include "support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace
{
TEST(Serving, OneFourByteReplyToADatagramOfAnySize)
{
    const std::uint16_t port = freeport();
    running server = startserving(port);
    const int client = clientsocket();
    const std::size_t sizes[] = {0, 1, 512, 65507, 0, 3};
    unsigned number = firstrequest;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        const std::uint32_t before = protocolnow();
        ask(client, "127.0.0.1", port, size);
        const auto reply = receive(client, 2s);
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_TRUE(within(*reply, before, protocolnow()));
        EXPECT_FALSE(receive(client, 100ms).has_value()) << "more than one reply";
        // Each datagram is one fresh request, however much it carried.
        EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(client)));
    }
    close(client);
    stop(server);
}

TEST(Serving, LogLinesNumberRequestsWhicheverClientSends)
{
    const std::uint16_t port = freeport();
    running server = startserving(port);
    const int clients[] = {clientsocket(0, "127.0.0.1"), clientsocket(0, "127.0.0.3"),
                           clientsocket(0, "127.0.0.1")};
    const char *addresses[] = {"127.0.0.1", "127.0.0.3", "127.0.0.1"};
    const int order[] = {0, 1, 2, 1, 1, 0, 2};
    unsigned number = firstrequest;
    for (const int i : order) {
        ask(clients[i], "127.0.0.1", port, 8);
        ASSERT_TRUE(receive(clients[i], 2s).has_value());
        EXPECT_EQ(readline(server, 2s),
                  expectedline(number++, addresses[i], localport(clients[i])));
    }
    for (const int c : clients)
        close(c);
    stop(server);
}

TEST(Serving, ReplyLeavesFromTheAddressTheRequestWasSentTo)
{
    // And so from the first request on, however long the server takes to get ready after its
    // bind (there a request would be answered from the address the kernel picks).
    const struct {
        const char *what;
        std::vector<std::string> env;
    } starts[] = {
        {"a plain start", {}},
        {"a start slowed between the bind and IP_PKTINFO",
         {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
          "FAULTSHIM_PKTINFO=slow"}},
    };
    for (const auto &s : starts) {
        SCOPED_TRACE(s.what);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal, s.env);
        // Every 127.x address is local: the kernel would pick 127.0.0.1 as the source of a plain
        // reply, and the connected client would discard it.
        const char *destinations[] = {"127.0.0.2", "127.0.0.1", "127.1.2.3"};
        for (const char *destination : destinations) {
            SCOPED_TRACE(destination);
            const int client = clientsocket();
            const std::uint32_t before = protocolnow();
            ask(client, destination, port, 0);
            const auto reply = receive(client, 2s);
            ASSERT_TRUE(reply.has_value()) << "no reply from " << destination;
            EXPECT_TRUE(within(*reply, before, protocolnow()));
            close(client);
        }
        stop(server);
    }
}

TEST(Serving, ABroadcastIsAnsweredOnceFromTheInterfacesOwnAddress)
{
    // A subnet of the range kept for network tests, on the loopback of a network of the test's
    // own. The request's header names the broadcast address, which no reply may leave from.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "a broadcast: " << why;
    // One more address on loopback, through the label "lo:9".
    ASSERT_TRUE(setaddress("lo:9", "198.18.9.1", "255.255.255.0", "198.18.9.255"))
        << std::strerror(errno);
    const std::uint16_t port = freeport();
    running server = startserving(port);
    const int client = clientsocket();
    const int on = 1;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "198.18.9.255", &to.sin_addr);
    const std::uint32_t before = protocolnow();
    ASSERT_EQ(sendto(client, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0)
        << std::strerror(errno);

    pollfd p = {client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no reply to a broadcast";
    std::vector<unsigned char> reply(64);
    sockaddr_in from = {};
    socklen_t fromlen = sizeof from;
    const ssize_t n = recvfrom(client, reply.data(), reply.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &fromlen);
    ASSERT_GE(n, 0) << std::strerror(errno);
    reply.resize(std::size_t(n));
    EXPECT_TRUE(within(reply, before, protocolnow()));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "198.18.9.1");
    EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_FALSE(receive(client, 300ms).has_value()) << "more than one reply";
    EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "198.18.9.1", localport(client)));
    close(client);
    stop(server);
}

TEST(Serving, PrivilegedSourcePortsGetNoReplyAndNoNumber)
{
    // Source ports below 1024 need root, and a network of the test's own to be free for sure.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "privileged source ports: " << why;
    const std::uint16_t port = freeport();
    running server = startserving(port);
    std::vector<int> refused;
    for (std::uint16_t low = 1023; low > 600 && refused.size() < 3; --low)
        if (const int s = clientsocket(low, "127.0.0.1"); s >= 0)
            refused.push_back(s);
    ASSERT_EQ(refused.size(), 3u);
    for (const int s : refused) {
        ask(s, "127.0.0.1", port, 4);
        EXPECT_FALSE(receive(s, 300ms).has_value()) << "answered port " << localport(s);
    }
    EXPECT_EQ(readline(server, 300ms), "") << "a refused datagram was logged";

    const int client = clientsocket();
    ask(client, "127.0.0.1", port, 0);
    EXPECT_TRUE(receive(client, 2s).has_value());
    EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(client)));
    for (const int s : refused)
        close(s);
    close(client);
    stop(server);
}

TEST(Serving, AFailedSendIsDroppedAndTheNextRequestGetsTheNextNumber)
{
    const int failing = clientsocket(0, "127.0.0.1");
    const int ordinary = clientsocket(0, "127.0.0.1");
    const std::uint16_t port = freeport();
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_SENDPORT=" + std::to_string(localport(failing))});
    const int order[] = {0, 1, 0, 0, 1};
    unsigned number = firstrequest;
    for (const int i : order) {
        const int c = i == 0 ? failing : ordinary;
        ask(c, "127.0.0.1", port, 1);
        EXPECT_EQ(receive(c, i == 0 ? 300ms : 2s).has_value(), i == 1);
        EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(c)));
    }
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(failing);
    close(ordinary);
}

TEST(Serving, AFailedReceiveEndsWithStatus1AndTheLogFlushed)
{
    const std::uint16_t port = freeport();
    running server = startserving(port, output::pipe,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_RECVAFTER=" + std::to_string(firstrequest + 2)});
    const int client = clientsocket();
    for (int i = 0; i < 2; ++i) {
        ask(client, "127.0.0.1", port, 0);
        ASSERT_TRUE(receive(client, 2s).has_value());
    }
    const int status = waitend(server, 5s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readall(server.err), "recvfrom: Cannot allocate memory\n");
    // The probe's line first, then the test's own.
    const std::string out = readall(server.out);
    const std::size_t probe = out.find('\n') + 1;
    EXPECT_EQ(out.rfind(lineprefix(0, "127.0.0.1"), 0), 0u) << out;
    EXPECT_EQ(out.substr(probe),
              expectedline(firstrequest, "127.0.0.1", localport(client)) +
                  expectedline(firstrequest + 1, "127.0.0.1", localport(client)));
    close(client);
    stop(server);
}

// libfaketime keeps its state in /dev/shm under names that end in the process's number, and
// removes it only at a normal exit: a server ended by a signal leaves it there.
struct fakeclockstate {
    pid_t pid;
    ~fakeclockstate()
    {
        if (pid <= 0)
            return;
        const std::string suffix = "_" + std::to_string(pid);
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
            const std::string name = entry.path().filename();
            if (name.find("faketime") != std::string::npos && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                std::filesystem::remove(entry.path(), ignored);
        }
    }
};

TEST(Serving, RepliesWrapIn2036)
{
    // libfaketime sets the clock the server reads; the reply must count up from 0 again. It is
    // preloaded into the server itself: the faketime command forks the server, which would
    // outlive a test that stops the command.
    ASSERT_STRNE(LIBFAKETIME, "") << "libfaketime is not installed (Debian package libfaketime)";
#ifdef __USE_TIME_BITS64
    // Here the C library's 64-bit clock entry points stand in for time() and clock_gettime().
    if (!LIBFAKETIME_TIME64)
        GTEST_SKIP() << "the wrap in 2036 under libfaketime: on this 32-bit machine the server "
                        "reads the clock through the C library's __time64, which " LIBFAKETIME
                        " does not replace (Clock.RepliesArePastTheEndOf32BitTime moves the "
                        "clock past 2038 there)";
#endif
    const std::uint16_t port = freeport();
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" LIBFAKETIME, "FAKETIME=@2036-02-07 06:28:16",
                                   "ASAN_OPTIONS=verify_asan_link_order=0"});
    // Made as the server started; removed however the test ends.
    const fakeclockstate state{server.pid};
    const int client = clientsocket();
    ask(client, "127.0.0.1", port, 0);
    const auto reply = receive(client, 5s);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 4u);
    const std::uint32_t value = std::uint32_t((*reply)[0]) << 24 |
                                std::uint32_t((*reply)[1]) << 16 | std::uint32_t((*reply)[2]) << 8 |
                                (*reply)[3];
    EXPECT_LE(value, 5u) << "not just past the wrap at 2036-02-07 06:28:16 UTC";
    close(client);
    stop(server);
}

TEST(Serving, FourZeroBytesAreAnsweredNearThe2036Wrap)
{
    // 0 is what a zeroed buffer holds: always a request, even with the server's clock so near the
    // wrap (within 2^27 s of it, either way) that 0 read as a time would lie in the refused
    // window.
    ASSERT_STRNE(LIBFAKETIME, "") << "libfaketime is not installed (Debian package libfaketime)";
#ifdef __USE_TIME_BITS64
    if (!LIBFAKETIME_TIME64)
        GTEST_SKIP()
            << "clocks near the wrap in 2036 under libfaketime: on this 32-bit machine "
               "the server reads the clock through the C library's __time64, which " LIBFAKETIME
               " does not replace";
#endif
    for (const char *clock : {"@2035-06-01 00:00:00", "@2036-02-07 07:00:00"}) {
        SCOPED_TRACE(clock);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal,
                                      {"LD_PRELOAD=" LIBFAKETIME, std::string("FAKETIME=") + clock,
                                       "ASAN_OPTIONS=verify_asan_link_order=0"});
        const fakeclockstate state{server.pid};
        const int client = clientsocket(0, "127.0.0.1");
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char zeros[4] = {};
        ASSERT_EQ(sendto(client, zeros, sizeof zeros, 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to),
                  ssize_t(sizeof zeros))
            << std::strerror(errno);
        const auto reply = receive(client, 5s);
        EXPECT_TRUE(reply.has_value()) << "four zero bytes were not answered";
        EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(client)));
        EXPECT_EQ(stop(server), SIGTERM);
        close(client);
    }
}

TEST(Serving, TimeRepliesAreJudgedByTheClockAsItIsWhenTheyCome)
{
    // A clock set years forward while the server runs (a machine that booted without one, then
    // synchronised) moves the refused window along with it: the clock a 4-byte datagram is
    // compared with is read for its own batch, not kept from an earlier one. libfaketime reads
    // the server's offset from a file on every clock call, so that the test moves it at will.
    ASSERT_STRNE(LIBFAKETIME, "") << "libfaketime is not installed (Debian package libfaketime)";
#ifdef __USE_TIME_BITS64
    if (!LIBFAKETIME_TIME64)
        GTEST_SKIP() << "a clock moved under a running server with libfaketime: on this 32-bit "
                        "machine the server reads the clock through the C library's __time64, "
                        "which " LIBFAKETIME " does not replace";
#endif
    const scratch folder;
    const std::string offsetfile = folder.path + "/offset";
    // Renamed into place, so that the server never reads a file half written.
    auto setoffset = [&](const std::string &offset) {
        {
            std::ofstream out(offsetfile + ".new");
            out << offset << "\n";
        }
        ASSERT_EQ(std::rename((offsetfile + ".new").c_str(), offsetfile.c_str()), 0)
            << std::strerror(errno);
    };
    setoffset("+0");
    const std::uint16_t port = freeport();
    running server =
        startserving(port, output::terminal,
                     {"LD_PRELOAD=" LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE=" + offsetfile,
                      "FAKETIME_NO_CACHE=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
    const fakeclockstate state{server.pid};
    auto timebytes = [](std::uint32_t value) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        return std::string(reinterpret_cast<const char *>(b), sizeof b);
    };
    // Sends payload from a socket of its own; returns the reply, if any.
    auto send = [&](const std::string &payload, std::chrono::milliseconds wait) {
        const int client = clientsocket();
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sendto(client, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  ssize_t(payload.size()))
            << std::strerror(errno);
        auto reply = receive(client, wait);
        const std::uint16_t from = localport(client);
        close(client);
        return std::make_pair(reply, from);
    };
    unsigned number = firstrequest;

    // Before: the time now is a time reply, refused; a request is answered.
    auto [refused, ignored] = send(timebytes(protocolnow()), 500ms);
    EXPECT_FALSE(refused.has_value()) << "the time now was answered";
    EXPECT_EQ(readline(server, 0ms), "") << "the time now was logged";
    auto [answered, from] = send("", 2s);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", from));

    // 5 years of 365 days forward: beyond the window of 2^27 s either way.
    constexpr std::uint32_t forward = 157680000;
    setoffset("+" + std::to_string(forward));
    // Whether a reply carries the server's clock moved forward, modulo 2^32 as the values wrap
    // in 2036: between before, time() just before asking, and the finer realtime clock just
    // after the reply came. libfaketime answers the server's time() from that finer clock, which
    // can be a little ahead of time() at a second's turn.
    auto movedforward = [&](const std::vector<unsigned char> &reply, std::uint32_t before) {
        timespec t = {};
        clock_gettime(CLOCK_REALTIME, &t);
        const std::uint32_t after = std::uint32_t(std::uint64_t(t.tv_sec) + 2208988800u);
        return std::uint32_t(replyword(reply) - forward - before) <= std::uint32_t(after - before);
    };
    // After: the first datagram, the time the machine had, is 5 years behind the server's clock
    // and answered as a request; the server's own time is a time reply, refused.
    std::uint32_t before = protocolnow();
    auto [old, oldfrom] = send(timebytes(before), 2s);
    EXPECT_TRUE(old.has_value()) << "5 years behind the server's clock, and not answered";
    if (old) {
        EXPECT_TRUE(movedforward(*old, before))
            << "reply " << replyword(*old) << ", the time " << before;
    }
    EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", oldfrom));
    auto [own, ownfrom] = send(timebytes(protocolnow() + forward), 500ms);
    EXPECT_FALSE(own.has_value()) << "the server's own time was answered";
    EXPECT_EQ(readline(server, 0ms), "") << "the server's own time was logged";
    // And a request is answered with the moved clock (were it not moved, none of the above
    // would hold).
    before = protocolnow();
    auto [moved, movedfrom] = send("", 2s);
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(movedforward(*moved, before))
        << "the server's clock did not move " << forward << " s forward: reply "
        << replyword(*moved) << ", the time " << before;
    EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", movedfrom));
    EXPECT_EQ(stop(server), SIGTERM);
}

TEST(Serving, GoesOnWithStandardOutputClosedOrFull)
{
    for (const output out : {output::closed, output::full}) {
        SCOPED_TRACE(out == output::closed ? "closed" : "/dev/full");
        const std::uint16_t port = freeport();
        running server = startserving(port, out);
        const int client = clientsocket();
        // Enough lines to fill the output buffer many times over, so that writes really fail.
        for (int i = 0; i < 500; ++i) {
            const std::uint32_t before = protocolnow();
            ask(client, "127.0.0.1", port, 0);
            const auto reply = receive(client, 2s);
            ASSERT_TRUE(reply.has_value()) << "no reply to request " << i;
            ASSERT_TRUE(within(*reply, before, protocolnow())) << "request " << i;
        }
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
        close(client);
    }
}

// The log as a file that a logger or a shell redirection appends to: every line is in it, whole,
// once its reply has arrived, so a stop by TERM cuts none and loses none, and the next run's
// lines start on a line of their own.
TEST(Serving, WholeLinesInAFileAcrossTerm)
{
    scratch folder;
    const std::string log = folder.path + "/log";
    const int client = clientsocket();
    std::string expected;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::uint16_t port = freeport();
        // Standard output appended to the file, as ">>log" gives it, by a shell that becomes the
        // server.
        running server = startserving(port, output::closed, {},
                                      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + log});
        for (int i = 0; i < 150; ++i) {
            ask(client, "127.0.0.1", port, 0);
            ASSERT_TRUE(receive(client, 2s).has_value()) << "no reply to request " << i;
            expected += expectedline(firstrequest + i, "127.0.0.1", localport(client));
        }
        EXPECT_EQ(stop(server), SIGTERM);
    }
    std::ifstream in(log);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    // Each run's first line is startserving's probe, its request 0.
    std::istringstream lines(written);
    std::string requests;
    int probes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(lineprefix(0, "127.0.0.1"), 0) == 0)
            ++probes;
        else
            requests += line + "\n";
    }
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 302);
    close(client);
}

// Started with descriptors 0, 1 and 2 closed, the server has them on /dev/null, and its socket
// elsewhere: nothing it writes for standard output or standard error goes into the socket.
TEST(Serving, ClosedStandardDescriptorsAreNotTheSocket)
{
    const std::uint16_t port = freeport();
    running server =
        startserving(port, output::closed, {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- 2>&-"});
    const std::string fds = "/proc/" + std::to_string(server.pid) + "/fd/";
    for (int fd = 0; fd <= 2; ++fd) {
        const std::filesystem::path target =
            std::filesystem::read_symlink(fds + std::to_string(fd));
        // Under qemu-user, binfmt_misc's flag O hands the emulator the executable opened on the
        // lowest free descriptor, and qemu 7.2 keeps it there: that one was never closed.
        if (*EMULATOR != '\0' && target == MORVALEN)
            continue;
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
    const int client = clientsocket();
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t before = protocolnow();
        ask(client, "127.0.0.1", port, 0);
        const auto reply = receive(client, 2s);
        ASSERT_TRUE(reply.has_value()) << "no reply to request " << i;
        EXPECT_TRUE(within(*reply, before, protocolnow())) << "request " << i;
    }
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(client);
}

// The lowest port anyone may bind here.
int unprivilegedportstart()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    in >> start;
    return start;
}

// While port 37 is held, a server for it fails to bind, naming the service as typed.
void expectbusy37()
{
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"time"}}) {
        SCOPED_TRACE(args.empty() ? "no argument" : "time");
        const outcome o = runtoend(args);
        EXPECT_EQ(o.err, "can't bind to time port: Address already in use\n");
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << "status " << o.status;
    }
}

TEST(Serving, WithoutAnArgumentItServesTheTimePort)
{
    if (geteuid() != 0) {
        // Refused for want of privilege before the kernel looks whether the port is busy.
        if (unprivilegedportstart() <= 37)
            GTEST_SKIP() << "port 37: this host lets anyone bind it";
        const outcome o = runtoend({});
        EXPECT_EQ(o.err, "can't bind to time port: Permission denied\n");
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << "status " << o.status;
        GTEST_SKIP() << "serving port 37 (the refusal to bind it was checked): "
                     << "needs root, to test in a network namespace of its own";
    }
    // Port 37 of the host may be served already, by an installed Morvalen for one.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "port 37: " << why;
    running server = start({});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bound(37) && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    const int client = clientsocket();
    const std::uint32_t before = protocolnow();
    ask(client, "127.0.0.1", 37, 0);
    const auto reply = receive(client, 2s);
    ASSERT_TRUE(reply.has_value()) << readall(server.err, 100ms);
    EXPECT_TRUE(within(*reply, before, protocolnow()));
    EXPECT_EQ(readline(server, 2s), expectedline(0, "127.0.0.1", localport(client)));
    close(client);

    {
        // Held by a server of its own kind, the port is busy as well: a server that set
        // SO_REUSEADDR or SO_REUSEPORT would share it with its twin, though not with a plain
        // socket.
        SCOPED_TRACE("held by a running server");
        expectbusy37();
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    }
    {
        SCOPED_TRACE("held by a plain socket");
        const int holder = clientsocket(37);
        ASSERT_GE(holder, 0);
        expectbusy37();
        close(holder);
    }
}

TEST(Serving, ServiceNamesAreThoseOfUdp)
{
    // Port 123 of the host may be served already; and binding it needs root.
    const std::string why = ownnetwork();
    // Debian's services database names ssh for TCP alone and ntp for UDP alone: a name is the
    // server's only where it is listed for UDP.
    const servent *ntp = getservbyname("ntp", "udp");
    const int ntpport = ntp != nullptr ? ntohs(std::uint16_t(ntp->s_port)) : 0;
    if (getservbyname("ssh", "tcp") == nullptr || getservbyname("ssh", "udp") != nullptr ||
        ntpport == 0 || getservbyname("ntp", "tcp") != nullptr)
        GTEST_SKIP() << "services of one transport alone: this machine's services database does "
                        "not list ssh for tcp alone and ntp for udp alone";
    {
        SCOPED_TRACE("ssh, listed for tcp alone");
        const outcome o = runtoend({"ssh"});
        EXPECT_EQ(o.err, "can't get \"ssh\" service entry\n");
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << "status " << o.status;
        EXPECT_EQ(o.out, "");
    }
    if (!why.empty()) {
        if (geteuid() != 0 && unprivilegedportstart() > ntpport) {
            // Found for udp: the bind is what fails, not the lookup.
            const outcome o = runtoend({"ntp"});
            EXPECT_EQ(o.err, "can't bind to ntp port: Permission denied\n");
            EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << "status " << o.status;
        }
        GTEST_SKIP() << "serving ntp, listed for udp alone, on port " << ntpport
                     << " (its lookup was checked): " << why;
    }
    running server = start({"ntp"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bound(std::uint16_t(ntpport)) && std::chrono::steady_clock::now() < deadline)
        usleep(5000);
    const int client = clientsocket();
    const std::uint32_t before = protocolnow();
    ask(client, "127.0.0.1", std::uint16_t(ntpport), 0);
    const auto reply = receive(client, 2s);
    ASSERT_TRUE(reply.has_value()) << readall(server.err, 100ms);
    EXPECT_TRUE(within(*reply, before, protocolnow()));
    EXPECT_EQ(readline(server, 2s), expectedline(0, "127.0.0.1", localport(client)));
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(client);
}
} // namespace
