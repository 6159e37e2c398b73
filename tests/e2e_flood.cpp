// A bounded flood on loopback: several clients at full speed with datagrams of mixed sizes,
// interleaved with datagrams from refused ports. The server must stay up without growing, answer
// each datagram it takes with exactly 4 bytes, and log exactly the answered ones, without a gap.
// And whole batches, queued while the server is held still, of sizes over the whole range.
#include "support.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
constexpr auto duration = 10s;
constexpr int clients = 4;
constexpr int inflight = 4;

struct tally {
    long sent = 0, replies = 0, bad = 0, refusedsent = 0, refusedanswered = 0;
};

std::size_t mixedsize(std::mt19937 &rng)
{
    static const std::size_t sizes[] = {0, 1, 4, 48, 512, 1472, 9000, 32768, 65507};
    std::uniform_int_distribution<std::size_t> any(0, 65507), pick(0, std::size(sizes) - 1);
    return rng() % 4 == 0 ? any(rng) : sizes[pick(rng)];
}

// Takes every reply waiting on sock, or waits up to timeout for the first.
void takereplies(int sock, std::chrono::milliseconds timeout, tally &t, long &outstanding)
{
    while (auto reply = receive(sock, timeout)) {
        ++t.replies;
        --outstanding;
        if (reply->size() != 4 || std::abs(offset(*reply)) > 2)
            ++t.bad;
        timeout = 0ms;
    }
}

void client(int sock, std::chrono::steady_clock::time_point end, tally &t)
{
    std::mt19937 rng(std::uint32_t(sock) * 7919u);
    long outstanding = 0;
    while (std::chrono::steady_clock::now() < end) {
        // A datagram the server's queue had no room for is never answered: after a quiet
        // moment, count what is outstanding as lost and keep the window full.
        if (outstanding >= inflight)
            outstanding = 0;
        while (outstanding < inflight) {
            const std::size_t size = mixedsize(rng);
            std::vector<char> payload(size, 'f');
            if (send(sock, payload.data(), size, 0) == ssize_t(size)) {
                ++t.sent;
                ++outstanding;
            }
        }
        takereplies(sock, 50ms, t, outstanding);
    }
    takereplies(sock, 500ms, t, outstanding); // the replies still on their way
}

void refusedclient(const std::vector<int> &socks, std::chrono::steady_clock::time_point end,
                   tally &t)
{
    std::mt19937 rng(4242);
    while (std::chrono::steady_clock::now() < end) {
        for (const int s : socks) {
            const std::size_t size = mixedsize(rng);
            std::vector<char> payload(size, 'r');
            if (send(s, payload.data(), size, 0) == ssize_t(size))
                ++t.refusedsent;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(500ms);
    for (const int s : socks)
        while (receive(s, 0ms))
            ++t.refusedanswered;
}

TEST(Flood, MixedSizesAndRefusedSourcesForTenSeconds)
{
    // In a network of its own, the privileged source ports are free whatever the host runs.
    const std::string why = ownnetwork();
    const std::uint16_t port = freeport();
    running server = startserving(port);

    // Every log line, read as it is written (a terminal is line-buffered).
    std::string log;
    std::atomic<bool> stopping = false;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            pollfd p = {server.out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (stopping)
                    break;
                continue;
            }
            const ssize_t n = read(server.out, buf, sizeof buf);
            if (n <= 0)
                break;
            log.append(buf, std::size_t(n));
        }
    });

    // One request first, so that the memory measured before holds what serving needs.
    const int warm = clientsocket(0, "127.0.0.1");
    ask(warm, "127.0.0.1", port, 0);
    if (!receive(warm, 2s)) {
        // The reader must end before the test does.
        stopping = true;
        reader.join();
        FAIL() << "no reply to the first request";
    }
    const long before = residentkib(server.pid);

    std::vector<int> socks;
    std::set<std::uint16_t> ports = {localport(warm)};
    for (int i = 0; i < clients; ++i) {
        socks.push_back(clientsocket(0, "127.0.0.1"));
        ask(socks.back(), "127.0.0.1", port, 0); // connects; answered like any other
        ports.insert(localport(socks.back()));
    }
    std::vector<int> refused;
    if (geteuid() == 0)
        for (std::uint16_t low = 1023; low > 600 && refused.size() < 2; --low)
            if (const int s = clientsocket(low, "127.0.0.1"); s >= 0) {
                ask(s, "127.0.0.1", port, 1);
                refused.push_back(s);
            }
    if (refused.empty())
        notchecked("datagrams from privileged source ports in the flood: " + why);

    const auto end = std::chrono::steady_clock::now() + duration;
    std::vector<tally> tallies(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(client, socks[i], end, std::ref(tallies[i]));
    threads.emplace_back(refusedclient, std::cref(refused), end, std::ref(tallies[clients]));
    for (auto &t : threads)
        t.join();

    const long after = residentkib(server.pid);
    EXPECT_EQ(stop(server), SIGTERM) << "the server did not survive the flood";
    stopping = true;
    reader.join();

    tally all;
    all.sent = clients + long(refused.size()) + 1; // the connecting datagrams
    all.replies = 1;
    for (const auto &t : tallies) {
        all.sent += t.sent;
        all.replies += t.replies;
        all.bad += t.bad;
        all.refusedsent += t.refusedsent;
        all.refusedanswered += t.refusedanswered;
    }
    // The datagrams that connected the client sockets were answered too.
    for (const int s : socks)
        while (receive(s, 0ms))
            ++all.replies;
    const long lines = long(std::count(log.begin(), log.end(), '\n'));

    std::cout << "flood: " << all.sent << " requests sent, " << all.replies << " replies, "
              << all.bad << " bad; " << all.refusedsent << " refused-port datagrams sent, "
              << all.refusedanswered << " answered; " << lines << " log lines; resident memory "
              << before << " KiB before, " << after << " KiB after\n";

    EXPECT_EQ(all.bad, 0);
    EXPECT_EQ(all.refusedanswered, 0);
    EXPECT_GT(all.replies, 1000);
    EXPECT_EQ(lines, all.replies) << "one log line per answered datagram";
    EXPECT_LE(after, before + 64) << "resident memory grew";

    // Numbered without a gap, and only ever for the ordinary clients.
    std::istringstream in(log);
    std::string line;
    for (long number = firstrequest; std::getline(in, line); ++number) {
        const std::string prefix = lineprefix(number, "127.0.0.1");
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << "line " << number << ": " << line;
        ASSERT_TRUE(ports.count(std::uint16_t(std::stoul(line.substr(prefix.size())))) == 1)
            << line;
    }
    for (const int s : socks)
        close(s);
    for (const int s : refused)
        close(s);
    close(warm);
}

// Connects sock to port on 127.0.0.1, sending nothing.
void connectto(int sock, std::uint16_t port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to), 0)
        << std::strerror(errno);
}

// Whether datagrams of these sizes, sent at once to a socket that nobody reads, are all queued
// there: the server's socket, made the same way and held still, has room for the same.
bool allqueued(int probe, int sender, const std::vector<std::size_t> &sizes)
{
    static std::vector<char> payload(65507, 'q');
    for (const std::size_t size : sizes)
        if (send(sender, payload.data(), size, 0) != ssize_t(size))
            return false;
    std::size_t queued = 0;
    char byte;
    while (recv(probe, &byte, 1, MSG_DONTWAIT) >= 0)
        ++queued;
    return queued == sizes.size();
}

TEST(Flood, WholeBatchesOfEverySizeAreAnsweredLineByLine)
{
    // Refused sources at the end of each round need root, and a network of the test's own.
    const std::string why = ownnetwork();
    constexpr std::size_t answeredperround = 2 * 64 + 1; // two whole batches and one more
    constexpr std::size_t largest = 65507;

    // Sizes over the whole range, one from each stretch of it, both ends included; each round
    // carries a few of them among small ones, as many as its queue has room for.
    std::mt19937 rng(868);
    std::vector<std::size_t> spread = {0, largest, 1, 1472, 1473, 9000};
    constexpr std::size_t stretches = 256;
    for (std::size_t i = 0; i < stretches; ++i)
        spread.push_back(std::uniform_int_distribution<std::size_t>(
            i * largest / stretches, (i + 1) * largest / stretches)(rng));

    // Nothing else reads the probe: its queue is the size of the server's, which sets none.
    const int probe = clientsocket(0, "127.0.0.1");
    const int probesender = clientsocket(0, "127.0.0.1");
    connectto(probesender, localport(probe));

    const char *const addresses[] = {"127.0.0.1", "127.0.0.3"};
    std::vector<int> clients;
    for (std::size_t i = 0; i < 8; ++i)
        clients.push_back(clientsocket(0, addresses[i % 2]));
    std::vector<int> low;
    if (why.empty())
        for (std::uint16_t p = 1023; p > 600 && low.size() < 2; --p)
            if (const int s = clientsocket(p, "127.0.0.1"); s >= 0)
                low.push_back(s);
    if (low.empty())
        notchecked("refused sources after the whole batches (privileged source ports): " + why);

    const std::uint16_t port = freeport();
    running server = startserving(port);
    for (const auto *group : {&clients, &low})
        for (const int s : *group)
            connectto(s, port);
    std::size_t number = firstrequest, rounds = 0;
    while (!spread.empty()) {
        // The spread sizes take the first and last place of each whole batch.
        const std::size_t places[] = {0, 63, 64, 127};
        std::vector<std::size_t> sizes(answeredperround + low.size());
        std::vector<std::size_t> taken;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            sizes[i] = std::uniform_int_distribution<std::size_t>(0, 512)(rng);
        for (const std::size_t place : places) {
            if (spread.empty())
                break;
            sizes[place] = spread.back();
            taken.push_back(place);
            spread.pop_back();
        }
        // Too many large ones for the queue: the last goes back for the next round.
        while (!allqueued(probe, probesender, sizes)) {
            ASSERT_FALSE(taken.empty())
                << "a receive queue that holds no " << sizes.size() << " small datagrams";
            spread.push_back(sizes[taken.back()]);
            sizes[taken.back()] = 0;
            taken.pop_back();
        }
        ASSERT_FALSE(taken.empty()) << "a datagram of " << spread.back()
                                    << " bytes and a round of small ones exceed the queue";

        SCOPED_TRACE("round " + std::to_string(rounds));
        ASSERT_TRUE(holdstill(server));
        const std::uint32_t before = protocolnow();
        std::vector<int> from;
        static std::vector<char> payload(largest, 'w');
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // The refused ones last: the whole batches are answered whole.
            from.push_back(i < answeredperround ? clients[i % clients.size()]
                                                : low[i - answeredperround]);
            ASSERT_EQ(send(from.back(), payload.data(), sizes[i], 0), ssize_t(sizes[i]))
                << std::strerror(errno);
        }
        ASSERT_TRUE(carryon(server));
        for (std::size_t i = 0; i < answeredperround; ++i) {
            ASSERT_EQ(readline(server, 2s),
                      expectedline(number++, addresses[i % clients.size() % 2], localport(from[i])))
                << "datagram " << i << " of " << sizes[i] << " bytes";
        }
        for (std::size_t k = 0; k < clients.size(); ++k) {
            for (std::size_t i = k; i < answeredperround; i += clients.size()) {
                const auto reply = receive(clients[k], 2s);
                ASSERT_TRUE(reply.has_value()) << "no reply to datagram " << i;
                ASSERT_TRUE(within(*reply, before, protocolnow())) << "datagram " << i;
            }
        }
        ++rounds;
    }
    EXPECT_EQ(readline(server, 200ms), "") << "a line too many";
    for (const int c : clients)
        EXPECT_FALSE(receive(c, 0ms).has_value()) << "a reply more to port " << localport(c);
    for (const int s : low)
        EXPECT_FALSE(receive(s, 0ms).has_value()) << "answered port " << localport(s);
    std::cout << "whole batches: " << rounds << " rounds, " << number << " datagrams answered\n";
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    for (const int s : clients)
        close(s);
    for (const int s : low)
        close(s);
    close(probe);
    close(probesender);
}
} // namespace
