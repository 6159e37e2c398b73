// When the clock is read: after a batch's log lines are in the stream and just before its replies
// leave, so that a write that blocks delays the replies but never makes them stale.
#include "support.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
TEST(Clock, RepliesAreFreshAfterTheLogWriteBlocked)
{
    const std::uint16_t port = freeport();
    // Nobody reads the pipe yet: once it is full, the server's write blocks.
    running server = startserving(port, output::pipe);
    const int client = clientsocket();
    unsigned asked = 0, answered = 0;
    bool blocked = false;
    while (!blocked && asked < 20000) {
        const std::uint32_t before = protocolnow();
        for (int i = 0; i < 16; ++i, ++asked)
            ask(client, "127.0.0.1", port, 0);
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
    // The write stays blocked for a few seconds more; requests asked meanwhile wait in the socket.
    for (int i = 0; i < 16; ++i, ++asked)
        ask(client, "127.0.0.1", port, 0);
    std::this_thread::sleep_for(3s);

    // The blocked write goes on only once the reader below drains the pipe: every reply still to
    // come must carry a time from then on.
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
    EXPECT_EQ(readline(server, 2s), expectedline(0, "127.0.0.1", localport(a)));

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
    EXPECT_EQ(readline(server, 1s), expectedline(1, "127.0.0.1", localport(a)));
    EXPECT_EQ(readline(server, 1s), expectedline(2, "127.0.0.3", localport(b)));
    EXPECT_EQ(readline(server, 1s), expectedline(3, "127.0.0.1", localport(victim)));
    EXPECT_FALSE(receive(a, 0ms).has_value());
    stop(server);
    for (const int s : {victim, a, b})
        close(s);
}
} // namespace
