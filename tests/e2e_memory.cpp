// Memory of the built server: valgrind's checker over its whole life, and no allocation per
// request.
#include "support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
TEST(Memcheck, ServingReportsNoErrors)
{
    if (*EMULATOR != '\0')
        GTEST_SKIP() << "valgrind's memory checker: the server is built for another machine and "
                        "runs under " EMULATOR
                        ", and valgrind runs executables of its own machine only";
    if (*VALGRIND == '\0')
        GTEST_SKIP() << "valgrind's memory checker: no valgrind was found when this build was "
                        "configured (Debian has none on some architectures)";
    constexpr int requests = 200;
    const scratch folder; // outlives the server, which writes the log as it ends
    const std::string logfile = folder.path + "/memcheck.log";
    const std::uint16_t port = freeport();
    // The receive after the last request (startserving's probe counted) fails, so the server ends
    // through its exit path and valgrind reports on all of its life.
    running server = startserving(
        port, output::pipe,
        {"LD_PRELOAD=" FAULTSHIM, "FAULTSHIM_RECVAFTER=" + std::to_string(firstrequest + requests)},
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
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), firstrequest + requests);
    close(client);
    stop(server);
}

// Receives and allocations so far, once the server has entered receive number receives.
std::pair<long, long> counts(const std::string &file, long receives)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    long r = 0, a = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        if (in >> r >> a && r >= receives)
            break;
        usleep(1000);
    }
    return {r, a};
}

TEST(Allocations, NonePerRequest)
{
    const scratch folder;
    const std::string file = folder.path + "/allocations";
    const std::uint16_t port = freeport();
    running server =
        startserving(port, output::null, {"LD_PRELOAD=" ALLOCSHIM, "ALLOCSHIM_FILE=" + file});
    const int client = clientsocket();
    // One request at a time, so that every request is one receive of its own.
    auto serve = [&](int requests) {
        for (int i = 0; i < requests; ++i) {
            ask(client, "127.0.0.1", port, std::size_t(i % 600));
            ASSERT_TRUE(receive(client, 2s).has_value());
        }
    };
    // The probe's receive was the first.
    serve(10);
    const auto [receives10, after10] = counts(file, firstrequest + 11);
    serve(9990);
    const auto [receives10000, after10000] = counts(file, firstrequest + 10001);
    std::cout << "allocations: " << after10 << " after 10 requests, " << after10000
              << " after 10,000\n";
    EXPECT_EQ(receives10, firstrequest + 11);
    EXPECT_EQ(receives10000, firstrequest + 10001);
    EXPECT_GE(after10, 0);
    EXPECT_EQ(after10000, after10);
    close(client);
    stop(server);
}
} // namespace
