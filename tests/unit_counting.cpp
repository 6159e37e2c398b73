// The serving loop's request numbers past 2^31 and 2^32: the loop itself, started from a number
// that a real run would take hours to reach, on a real socket.
#include "passive.h"
#include "support.h"
#include "timeserver.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{
// The loop in a child process serving a free port, numbering from first, its log in a pipe.
running serving(std::uint16_t port, std::uint64_t first)
{
    running r;
    const int sock = passiveUDP(std::to_string(port).c_str());
    const std::uint16_t own = preparesocket(sock);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::fflush(stdout); // the child must not write the test's own pending output
    r.pid = fork();
    if (r.pid == 0) {
        // Its own process group, as every server a test starts, and gone with the test.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        // Line by line, so that each line can be read while the loop runs.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        serve(sock, own, first);
    }
    adopt(r.pid);
    close(sock);
    close(out[1]);
    r.out = out[0];
    return r;
}

TEST(Counting, RequestNumbersGoOnPast32Bits)
{
    const std::uint64_t firsts[] = {2147483646u, 4294967294u, 8589934591u};
    for (const std::uint64_t first : firsts) {
        SCOPED_TRACE(first);
        const std::uint16_t port = freeport();
        running server = serving(port, first);
        const int client = clientsocket();
        for (std::uint64_t number = first; number < first + 3; ++number) {
            ask(client, "127.0.0.1", port, 0);
            ASSERT_TRUE(receive(client, 2s).has_value());
            EXPECT_EQ(readline(server, 2s), expectedline(number, "127.0.0.1", localport(client)));
        }
        stop(server);
        close(client);
    }
}
} // namespace
