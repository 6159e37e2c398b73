// A real RFC 868 client, Debian's rdate over UDP, against the built server.
#include "support.h"

#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace
{
TEST(Rdate, PrintsTheRightTimeAskedAtEitherAddress)
{
    ASSERT_STRNE(RDATE, "") << "rdate is not installed (Debian package rdate)";
    const std::uint16_t port = freeport();
    running server = startserving(port);
    unsigned number = firstrequest;
    for (const char *host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        const auto [out, status] = rdate(host, port);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // "Tue Dec 22 12:00:00 UTC 2026"
        std::tm tm = {};
        ASSERT_NE(strptime(out.c_str(), "%a %b %d %H:%M:%S UTC %Y", &tm), nullptr) << out;
        EXPECT_LE(std::abs(timegm(&tm) - std::time(nullptr)), 2) << out;
        EXPECT_EQ(readline(server, 2s).rfind(lineprefix(number++, "127.0.0.1"), 0), 0u);
    }
    stop(server);
}
} // namespace
