// The clock the replies carry: read after a batch's log lines are in the stream and just before
// its replies leave, so that a write that blocks delays the replies but never makes them stale;
// and right past the dates where a 32-bit count of seconds ends.
#include "support.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
TEST(Clock, RepliesAreFreshAfterTheLogWriteBlocked)
{
    // Empty requests, and requests of 4 bytes ("xxxx", no time reply), for which the clock is
    // also read before the write, to be compared with.
    for (const std::size_t size : {0, 4}) {
        SCOPED_TRACE("requests of " + std::to_string(size) + " bytes");
        const std::uint16_t port = freeport();
        // Nobody reads the pipe yet: once it is full, the server's write blocks.
        running server = startserving(port, output::pipe);
        const int client = clientsocket();
        unsigned asked = 0, answered = 0;
        bool blocked = false;
        while (!blocked && asked < 20000) {
            const std::uint32_t before = protocolnow();
            for (int i = 0; i < 16; ++i, ++asked)
                ask(client, "127.0.0.1", port, size);
            for (int i = 0; i < 16; ++i, ++answered) {
                const auto reply = receive(client, 1s);
                if (!reply) {
                    blocked = true;
                    break;
                }
                ASSERT_TRUE(within(*reply, before, protocolnow())) << "reply " << answered;
            }
        }
        ASSERT_TRUE(blocked) << "the server never blocked on its output";
        ASSERT_LT(answered, asked);
        // The write stays blocked for a few seconds more; requests asked meanwhile wait in the
        // socket.
        for (int i = 0; i < 16; ++i, ++asked)
            ask(client, "127.0.0.1", port, size);
        std::this_thread::sleep_for(3s);

        // The blocked write goes on only once the reader below drains the pipe: every reply still
        // to come must carry a time from then on.
        const std::uint32_t unblocked = protocolnow();
        std::atomic<bool> done = false;
        std::thread reader([&] {
            char buf[65536];
            while (!done) {
                pollfd p = {server.out, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && read(server.out, buf, sizeof buf) <= 0)
                    break;
            }
        });
        for (; answered < asked; ++answered) {
            const auto reply = receive(client, 2s);
            if (!reply) {
                ADD_FAILURE() << "no reply " << answered << " of " << asked;
                break;
            }
            // Measured when the reply arrives: it carries the time it left at.
            EXPECT_TRUE(within(*reply, unblocked, protocolnow()))
                << "reply " << answered << " of " << asked;
        }
        done = true;
        reader.join();
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
        close(client);
    }
}

TEST(Clock, ReadOncePerBatchAndOnceMoreOnlyWhereItHoldsFourBytesOrMore)
{
    // The replies' clock is read once per batch; the clock that datagrams of 4 bytes or more are
    // compared with once more, only in a batch that holds one, so that the empty and 1-byte
    // requests clients send cost nothing more. Counted as calls of time(), per receive, by the
    // fault shim.
    const scratch folder;
    const std::string file = folder.path + "/clocks";
    const std::uint16_t port = freeport();
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_CLOCKS=" + file});
    // The counts, one per receive the server has entered, once there are n of them (each is
    // written as the server enters its next receive, after a batch's replies).
    auto counts = [&](std::size_t n) {
        std::vector<long> all;
        for (int i = 0; i < 2000 && all.size() < n; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(1ms);
            all.clear();
            std::ifstream in(file);
            for (long c; in >> c;)
                all.push_back(c);
        }
        return all;
    };
    const struct {
        const char *what;
        std::vector<std::size_t> sizes;
        long reads;
    } batches[] = {
        {"empty requests", {0, 0, 0}, 1},
        {"requests of fewer than 4 bytes", {1, 3, 2, 0}, 1},
        {"requests of 4 bytes", {4, 4, 4, 4}, 2},
        {"one of 4 bytes among others", {0, 3, 4, 1}, 2},
        {"longer ones", {0, 9, 512, 5}, 2},
        {"an empty request alone", {0}, 1},
    };
    // The first receive, and the one after the probe's batch.
    std::size_t receives = 1 + firstrequest;
    ASSERT_EQ(counts(receives).size(), receives);
    const int client = clientsocket(0, "127.0.0.1");
    unsigned number = firstrequest;
    for (const auto &b : batches) {
        SCOPED_TRACE(b.what);
        ASSERT_TRUE(holdstill(server));
        for (const std::size_t size : b.sizes)
            ask(client, "127.0.0.1", port, size);
        ASSERT_TRUE(carryon(server));
        for (std::size_t i = 0; i < b.sizes.size(); ++i) {
            ASSERT_TRUE(receive(client, 2s).has_value()) << "no reply " << i;
            EXPECT_EQ(readline(server, 2s), expectedline(number++, "127.0.0.1", localport(client)));
        }
        const std::vector<long> all = counts(++receives);
        ASSERT_EQ(all.size(), receives) << "not one receive for the batch";
        EXPECT_EQ(all.back(), b.reads) << "clock readings for the batch";
    }
    EXPECT_EQ(stop(server), SIGTERM);
    close(client);
}

TEST(Clock, LinesAreInTheStreamBeforeTheRepliesLeave)
{
    const int victim = clientsocket(0, "127.0.0.1");
    const int a = clientsocket(0, "127.0.0.1"), b = clientsocket(0, "127.0.0.3");
    const std::uint16_t port = freeport();
    // A send that holds a reply to the victim kills the server before anything leaves.
    running server = startserving(port, output::terminal,
                                  {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                   "FAULTSHIM_SENDKILL=" + std::to_string(localport(victim))});
    ask(a, "127.0.0.1", port, 0);
    ASSERT_TRUE(receive(a, 2s).has_value());
    EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(a)));

    // One batch: the victim's reply goes out with the others, so none of them leaves.
    ASSERT_TRUE(holdstill(server));
    ask(a, "127.0.0.1", port, 0);
    ask(b, "127.0.0.1", port, 0);
    ask(victim, "127.0.0.1", port, 0);
    ASSERT_TRUE(carryon(server));
    const int status = waitend(server, 5s);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // On a terminal each line is written as it is put into the stream: the batch's lines are
    // there although the process died at the send.
    EXPECT_EQ(readline(server, 1s), expectedline(firstrequest + 1, "127.0.0.1", localport(a)));
    EXPECT_EQ(readline(server, 1s), expectedline(firstrequest + 2, "127.0.0.3", localport(b)));
    EXPECT_EQ(readline(server, 1s), expectedline(firstrequest + 3, "127.0.0.1", localport(victim)));
    EXPECT_FALSE(receive(a, 0ms).has_value());
    stop(server);
    for (const int s : {victim, a, b})
        close(s);
}

std::string hex(const std::vector<unsigned char> &bytes)
{
    std::string text;
    for (const unsigned char b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02x", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

// The server's clock is moved by clockshift, which rewrites what the kernel's clock calls return,
// so the C library's own clock code runs as it will on those dates. Built with a 32-bit time_t
// (i386, armhf without 64-bit time), the C library's time() fails from 2038-01-19 03:14:08 on and
// every reply is 83 aa 7e 7f (1969-12-31 23:59:59).
TEST(Clock, RepliesArePastTheEndOf32BitTime)
{
    if (std::string(CLOCKSHIFT).empty())
        GTEST_SKIP() << "clocks past 2038: " CLOCKSHIFTWHY;
    const std::vector<std::string> tracer = {CLOCKSHIFT, "0", "--"};
    {
        // A failure of the server's own comes through the tracer as it is, message and status.
        // A system that forbids tracing (a container's seccomp filter, say) skips the rest.
        // LeakSanitizer's check at exit cannot run in a traced process; the sanitizer build's
        // other tests check for leaks.
        running usage = start({"1", "2"}, output::pipe, {"ASAN_OPTIONS=detect_leaks=0"}, tracer);
        const int status = waitend(usage, 30s);
        const std::string err = readall(usage.err, 1s);
        if (err.starts_with("clockshift: can't trace"))
            GTEST_SKIP() << "clocks past 2038: " << err;
        EXPECT_EQ(err, "usage: Morvalen [port]\n");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }

    const struct {
        long long clock; // seconds since 1970
        std::vector<unsigned char> reply;
        const char *when;
    } clocks[] = {
        {2147483645, {0x03, 0xaa, 0x7e, 0x7d}, "2038-01-19 03:14:05, within 32 bits"},
        {2147483649, {0x03, 0xaa, 0x7e, 0x81}, "2038-01-19 03:14:09, just past 32 bits"},
        {2222222222, {0x08, 0x1e, 0xea, 0x0e}, "2040-06-02 03:57:02"},
        {4444444444, {0x8c, 0x93, 0x55, 0x9c}, "2110-11-03 07:54:04, past 2^32 s since 1970"},
    };
    for (const auto &c : clocks) {
        SCOPED_TRACE(c.when);
        // The shift is relative: the server's clock is then c.clock plus the seconds gone since.
        const std::time_t base = std::time(nullptr);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal, {},
                                      {CLOCKSHIFT, std::to_string(c.clock - base), "--"});
        const int client = clientsocket();
        // Read between the two readings of the same coarse clock the server reads, moved as the
        // server's is.
        const std::uint32_t due = replyword(c.reply) - std::uint32_t(base);
        const std::uint32_t before = due + std::uint32_t(std::time(nullptr));
        ask(client, "127.0.0.1", port, 0);
        const auto reply = receive(client, 5s);
        const std::uint32_t after = due + std::uint32_t(std::time(nullptr));
        if (!reply) {
            ADD_FAILURE() << "no reply";
        } else {
            EXPECT_TRUE(within(*reply, before, after))
                << "reply " << hex(*reply) << ", where " << hex(c.reply) << " was due at the start";
        }
        EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(client)));
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
        close(client);
    }
}
} // namespace
