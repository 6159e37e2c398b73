// How the built server fails: exact standard-error text, status 1, nothing on standard output.
#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
struct failure {
    std::vector<std::string> args;
    std::string message;
};

void expectfailure(const std::vector<std::string> &args, const std::string &message,
                   const std::vector<std::string> &env = {})
{
    const outcome o = runtoend(args, 5s, env);
    EXPECT_EQ(o.err, message);
    EXPECT_TRUE(WIFEXITED(o.status)) << "wait status " << o.status;
    EXPECT_EQ(WEXITSTATUS(o.status), 1);
    EXPECT_EQ(o.out, "");
}

TEST(Failures, UsageAndServiceEntry)
{
    const failure cases[] = {
        {{"3737", "extra"}, "usage: Morvalen [port]\n"},
        {{"a", "b", "c"}, "usage: Morvalen [port]\n"},
        {{"0"}, "can't get \"0\" service entry\n"},
        {{""}, "can't get \"\" service entry\n"},
        {{"65536"}, "can't get \"65536\" service entry\n"},
        // Not a port: refused rather than bound to its low 16 bits (port 1).
        {{"65537"}, "can't get \"65537\" service entry\n"},
        {{"-1"}, "can't get \"-1\" service entry\n"},
        {{"-65535"}, "can't get \"-65535\" service entry\n"},
        {{"99999999999999999999"}, "can't get \"99999999999999999999\" service entry\n"},
        {{"nosuchservice"}, "can't get \"nosuchservice\" service entry\n"},
        {{"Time"}, "can't get \"Time\" service entry\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        expectfailure(c.args, c.message);
    }
}

TEST(Failures, SocketSetUpAfterTheBind)
{
    // Neither call fails on a socket that was just bound: only an injected fault shows that a
    // failure ends the server instead of letting it serve without what it asked for.
    const std::string port = std::to_string(freeport());
    const struct {
        const char *fault, *message;
    } cases[] = {
        {"FAULTSHIM_PKTINFO=fail", "can't set IP_PKTINFO: Protocol not available\n"},
        {"FAULTSHIM_SOCKNAME=fail", "getsockname: No buffer space available\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        expectfailure({port}, c.message,
                      {"LD_PRELOAD=" FAULTSHIM, "ASAN_OPTIONS=verify_asan_link_order=0", c.fault});
    }
}

TEST(Failures, BusyPortNamesTheServiceAsTyped)
{
    const int socketholder = clientsocket();
    const std::uint16_t port = localport(socketholder);
    const std::string number = std::to_string(port);
    auto expectbusy = [&] {
        for (const std::string &typed : {number, "0" + number, " +" + number}) {
            SCOPED_TRACE(typed);
            expectfailure({typed}, "can't bind to " + typed + " port: Address already in use\n");
        }
    };
    {
        SCOPED_TRACE("held by a plain socket");
        expectbusy();
        close(socketholder);
    }
    {
        // A server that set SO_REUSEADDR or SO_REUSEPORT would share the port with its twin,
        // though not with a plain socket.
        SCOPED_TRACE("held by a running server");
        running holder = startserving(port);
        expectbusy();
        EXPECT_EQ(stop(holder), SIGTERM) << "the holding server should still be serving";
    }
}
} // namespace
