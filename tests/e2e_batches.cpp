// Datagrams that queue up while the server is stopped (SIGSTOP) reach it as one batch when it
// continues: within a batch every datagram is still its own request, in order, with its own
// refusal, its own failed send and its own source address.
#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
enum fate { answered, sendfails, refused };

struct asked {
    int sock;
    const char *from;
    fate expected;
};

// Sends one datagram for each entry while the server is stopped, lets it go on, then checks the
// replies, and the log lines in order, numbered from first: a refused datagram has none, a failed
// send has its own. No client gets a reply more.
void expectbatch(running &server, std::uint16_t port, const std::vector<asked> &order,
                 unsigned first = firstrequest)
{
    ASSERT_TRUE(holdstill(server));
    const std::uint32_t before = protocolnow();
    for (const auto &a : order)
        ask(a.sock, "127.0.0.1", port, 3);
    ASSERT_TRUE(carryon(server));
    unsigned number = first;
    for (const auto &a : order) {
        if (a.expected != refused) {
            EXPECT_EQ(readline(server, 2s), expectedline(number++, a.from, localport(a.sock)));
        }
        if (a.expected == answered) {
            const auto reply = receive(a.sock, 2s);
            ASSERT_TRUE(reply.has_value()) << "no reply to port " << localport(a.sock);
            EXPECT_TRUE(within(*reply, before, protocolnow()))
                << "reply to port " << localport(a.sock);
        }
    }
    for (const auto &a : order) {
        if (a.expected != answered) {
            EXPECT_FALSE(receive(a.sock, 0ms).has_value()) << "answered port " << localport(a.sock);
        }
    }
    EXPECT_EQ(readline(server, 200ms), "") << "a line too many";
    // By now every reply of the batch has arrived, an unasked one as well.
    for (const auto &a : order) {
        EXPECT_FALSE(receive(a.sock, 0ms).has_value())
            << "a reply more to port " << localport(a.sock);
    }
}

TEST(Batches, FailedSendsInsideABatchAreDroppedAlone)
{
    const int failing = clientsocket(0, "127.0.0.1");
    std::vector<int> ordinary;
    for (int i = 0; i < 3; ++i)
        ordinary.push_back(clientsocket(0, "127.0.0.1"));
    const std::uint16_t port = freeport();
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_SENDPORT=" + std::to_string(localport(failing))});
    // First, middle and last of a batch; and twice in a row.
    expectbatch(server, port,
                {{failing, "127.0.0.1", sendfails},
                 {ordinary[0], "127.0.0.1", answered},
                 {failing, "127.0.0.1", sendfails},
                 {failing, "127.0.0.1", sendfails},
                 {ordinary[1], "127.0.0.1", answered},
                 {ordinary[2], "127.0.0.1", answered},
                 {failing, "127.0.0.1", sendfails}});
    EXPECT_EQ(stop(server), SIGTERM);
    close(failing);
    for (const int s : ordinary)
        close(s);
}

// Clients on free privileged source ports, whose datagrams the server refuses.
std::vector<int> lowportclients(std::size_t n)
{
    std::vector<int> low;
    for (std::uint16_t p = 1023; p > 600 && low.size() < n; --p)
        if (const int s = clientsocket(p, "127.0.0.1"); s >= 0)
            low.push_back(s);
    EXPECT_EQ(low.size(), n);
    return low;
}

TEST(Batches, RefusedSourcesInsideABatchTakeNoNumber)
{
    // Source ports below 1024 need root, and a network of the test's own to be free for sure.
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "privileged source ports: " << why;
    const std::vector<int> low = lowportclients(2);
    ASSERT_EQ(low.size(), 2u);
    const int a = clientsocket(0, "127.0.0.1"), b = clientsocket(0, "127.0.0.3");
    const std::uint16_t port = freeport();
    running server = startserving(port);
    expectbatch(server, port,
                {{low[0], "127.0.0.1", refused},
                 {a, "127.0.0.1", answered},
                 {low[1], "127.0.0.1", refused},
                 {b, "127.0.0.3", answered},
                 {low[0], "127.0.0.1", refused}});
    stop(server);
    for (const int s : {low[0], low[1], a, b})
        close(s);
}

TEST(Batches, FailedSendsInALaterSmallerBatchSendNothingOfAnEarlierOne)
{
    // Reply slots past the end of a batch still hold an earlier, larger batch's replies; the
    // sends that go on after a failed one must stop at the end of their own batch. Where that
    // can be had, refused sources sit in the slots the stale replies point to.
    const std::string why = ownnetwork();
    std::vector<int> low;
    if (why.empty())
        low = lowportclients(2);
    else
        notchecked("a refused source in the later batch (privileged source ports): " + why);
    const int failing = clientsocket(0, "127.0.0.1");
    const int a = clientsocket(0, "127.0.0.1"), b = clientsocket(0, "127.0.0.3");
    const std::uint16_t port = freeport();
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_SENDPORT=" + std::to_string(localport(failing))});
    std::vector<asked> larger;
    for (int i = 0; i < 6; ++i) {
        larger.push_back({a, "127.0.0.1", answered});
        larger.push_back({b, "127.0.0.3", answered});
    }
    expectbatch(server, port, larger);
    // Two failed sends first: what follows them is sent with a count that must shrink.
    std::vector<asked> smaller = {{failing, "127.0.0.1", sendfails},
                                  {failing, "127.0.0.1", sendfails},
                                  {a, "127.0.0.1", answered}};
    if (low.size() == 2) {
        smaller.push_back({low[0], "127.0.0.1", refused});
        smaller.push_back({low[1], "127.0.0.1", refused});
    }
    smaller.push_back({b, "127.0.0.3", answered});
    if (low.size() == 2)
        smaller.push_back({low[0], "127.0.0.1", refused});
    expectbatch(server, port, smaller, firstrequest + unsigned(larger.size()));
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    for (const int s : low)
        close(s);
    for (const int s : {failing, a, b})
        close(s);
}

// One batch of datagrams to different local addresses, with refused ones (nullptr: to 127.0.0.1
// from a privileged port) among them: every other one is answered from its own destination.
void expectdestinations(const std::vector<const char *> &destinations)
{
    const std::uint16_t port = freeport();
    running server = startserving(port);
    std::vector<int> socks;
    std::vector<bool> refusedones;
    ASSERT_TRUE(holdstill(server));
    const std::uint32_t before = protocolnow();
    for (const char *d : destinations) {
        refusedones.push_back(d == nullptr);
        if (d == nullptr) {
            const std::vector<int> low = lowportclients(1);
            ASSERT_EQ(low.size(), 1u);
            socks.push_back(low[0]);
            ask(socks.back(), "127.0.0.1", port, 0);
        } else {
            socks.push_back(clientsocket());
            ask(socks.back(), d, port, 0);
        }
    }
    ASSERT_TRUE(carryon(server));
    unsigned number = firstrequest;
    for (std::size_t i = 0; i < socks.size(); ++i) {
        if (refusedones[i])
            continue;
        // Connected to its destination, a client takes a reply from that address only.
        const auto reply = receive(socks[i], 2s);
        ASSERT_TRUE(reply.has_value()) << "no reply from " << destinations[i];
        EXPECT_TRUE(within(*reply, before, protocolnow())) << "reply from " << destinations[i];
        EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(socks[i])));
    }
    for (std::size_t i = 0; i < socks.size(); ++i) {
        if (refusedones[i]) {
            EXPECT_FALSE(receive(socks[i], 0ms).has_value()) << "answered datagram " << i;
        }
    }
    EXPECT_EQ(readline(server, 200ms), "") << "a line too many";
    stop(server);
    for (const int s : socks)
        close(s);
}

TEST(Batches, EachReplyLeavesFromItsOwnDestination)
{
    expectdestinations({"127.0.0.2", "127.0.0.1", "127.0.0.5", "127.0.0.2", "127.9.9.9"});
}

TEST(Batches, RefusalsDoNotShiftTheOtherRepliesDestinations)
{
    if (const std::string why = ownnetwork(); !why.empty())
        GTEST_SKIP() << "privileged source ports: " << why;
    // A refusal first, between two others, twice in a row and last.
    expectdestinations({nullptr, "127.0.0.2", "127.0.0.5", nullptr, "127.0.0.1", nullptr, nullptr,
                        "127.0.0.2", "127.9.9.9", "127.0.0.1", nullptr});
}

TEST(Batches, MoreThanOneBatchQueuedIsServedInOrder)
{
    const std::uint16_t port = freeport();
    running server = startserving(port);
    std::vector<asked> order;
    std::vector<int> socks;
    for (int i = 0; i < 5; ++i)
        socks.push_back(clientsocket(0, "127.0.0.1"));
    for (int i = 0; i < 150; ++i) // more than two batches' worth
        order.push_back({socks[std::size_t(i % 5)], "127.0.0.1", answered});
    ASSERT_TRUE(holdstill(server));
    for (const auto &a : order)
        ask(a.sock, "127.0.0.1", port, 0);
    ASSERT_TRUE(carryon(server));
    for (std::size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(readline(server, 2s),
                  expectedline(firstrequest + i, "127.0.0.1", localport(order[i].sock)));
    for (const int s : socks) {
        int replies = 0;
        while (receive(s, replies < 30 ? 2000ms : 200ms))
            ++replies;
        EXPECT_EQ(replies, 30);
        close(s);
    }
    stop(server);
}
} // namespace
