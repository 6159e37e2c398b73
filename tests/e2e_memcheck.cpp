// The built server under valgrind's memory checker, with traffic, to the end of its life.
#include "support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
TEST(Memcheck, ServingReportsNoErrors)
{
    constexpr int requests = 200;
    const std::string logfile =
        testing::TempDir() + "memcheck." + std::to_string(getpid()) + ".log";
    const std::uint16_t port = freeport();
    // The receive after the last request fails, so the server ends through its exit path and
    // valgrind reports on all of its life.
    running server =
        startserving(port, output::pipe,
                     {"LD_PRELOAD=" FAULTSHIM, "FAULTSHIM_RECVAFTER=" + std::to_string(requests)},
                     {VALGRIND, "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                      "--errors-for-leak-kinds=definite", "--log-file=" + logfile});
    const int client = clientsocket();
    for (int i = 0; i < requests; ++i) {
        ask(client, "127.0.0.1", port, std::size_t(i * 331 % 2000));
        ASSERT_TRUE(receive(client, 5s).has_value()) << "request " << i;
    }
    const int status = waitend(server, 60s);
    std::ifstream in(logfile);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n"
                                                               << report.str();
    EXPECT_NE(report.str().find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos)
        << report.str();
    const std::string out = readall(server.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), requests);
    close(client);
    stop(server);
    std::remove(logfile.c_str());
}
} // namespace
