// What the log's reader can do to the server: an output that takes nothing for a while, or part
// of a batch, a reader that goes for good, a disk that fills and is freed, no /dev/null at start.
// Every answered request must keep its whole line, and no line may be torn or glued to another.
#include "support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// A request line, whole: anything else in the log is a torn or glued one.
const std::regex requestline("Cliente (0|[1-9][0-9]*): 127\\.0\\.0\\.1\tporta: [1-9][0-9]*");

// The numbers of the lines of a log, in order; fails the test at a line that is not a whole
// request line, or at bytes after the last newline.
std::vector<unsigned long long> numbers(const std::string &log)
{
    std::vector<unsigned long long> found;
    if (!log.empty() && log.back() != '\n')
        ADD_FAILURE() << "the log ends inside a line: '" << log.substr(log.rfind('\n') + 1) << "'";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, requestline)) {
            ADD_FAILURE() << "not a whole request line: '" << line << "'";
            continue;
        }
        found.push_back(std::stoull(line.substr(8)));
    }
    return found;
}

// A filesystem mounted for one test, unmounted when this goes out of scope (before the folder
// it is mounted on is removed), whether the test passed or failed.
struct mounted {
    std::string path;
    ~mounted()
    {
        if (!path.empty())
            umount2(path.c_str(), MNT_DETACH);
    }
};

// Asks the server on port count times, in rounds of 16 a time, and returns how many replies came
// back before the first round that went unanswered for timeout.
unsigned askuntilstuck(int client, std::uint16_t port, unsigned count,
                       std::chrono::milliseconds timeout)
{
    unsigned answered = 0;
    for (unsigned asked = 0; asked < count;) {
        for (int i = 0; i < 16; ++i, ++asked)
            ask(client, "127.0.0.1", port, 0);
        for (int i = 0; i < 16; ++i, ++answered)
            if (!receive(client, timeout))
                return answered;
    }
    return answered;
}

// An output that its reader leaves full for a while, then drains: the server waits, idle,
// losing no line (nor repeating any part of one) of the requests it answers, through writes
// that find no room (EAGAIN) and writes that find room for part of a batch; once drained it
// answers what waited, and goes on.
TEST(LogFaults, ANonBlockingOutputLeftFullThenDrainedLosesNoLine)
{
    const std::uint16_t port = freeport();
    running server = startserving(port, output::nonblocking);
    const int client = clientsocket();
    // One page of pipe takes about 120 lines: 3,000 requests fill it many times over.
    unsigned before = askuntilstuck(client, port, 3000, 500ms);
    ASSERT_LT(before, 3000u) << "the server never waited on its full output";
    // On a loaded machine a server only slow to answer looks stuck too: it is stuck once its
    // pipe is full, that is, once the room left is less than a line (of fewer than 64 bytes).
    // Until then, what it still answers was asked before.
    const int capacity = fcntl(server.out, F_GETPIPE_SZ);
    const auto held = [&] {
        int n = 0;
        ioctl(server.out, FIONREAD, &n);
        return n;
    };
    while (held() < capacity - 64 && receive(client, 5s))
        ++before;

    // These wait in the socket's queue while the server waits on its output.
    for (int i = 0; i < 32; ++i)
        ask(client, "127.0.0.1", port, 0);
    const long long ticks = cputicks(server.pid);
    std::this_thread::sleep_for(1s);
    // 1 s of waiting is 100 ticks at the usual 100 a second: a server that polls without
    // sleeping, or retries the write at once, uses nearly all of them.
    EXPECT_LE(cputicks(server.pid) - ticks, 10) << "the server did not wait idle";
    EXPECT_FALSE(receive(client, 0ms).has_value()) << "a reply left before its line";

    std::string log;
    std::atomic<bool> done = false;
    // It reads, on a descriptor of its own (stop() closes the server's), until the server's end of
    // the pipe closes: what the pipe still holds when the server is stopped belongs to the log
    // too (32 such lines once went unread, on a loaded machine). Once told the server is stopped,
    // it gives up after a bound, should the end never close.
    const int out = dup(server.out);
    std::thread reader([&] {
        char buf[65536];
        auto giveup = std::chrono::steady_clock::time_point::max();
        for (;;) {
            if (done && giveup == std::chrono::steady_clock::time_point::max())
                giveup = std::chrono::steady_clock::now() + 5s;
            if (std::chrono::steady_clock::now() > giveup)
                break;
            pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                break;
            log.append(buf, std::size_t(n));
        }
    });
    // The waiting round's replies, then those of the requests queued meanwhile.
    unsigned after = 0;
    while (receive(client, 2s))
        ++after;
    // Serving goes on as before, the output now read.
    const unsigned later = askuntilstuck(client, port, 160, 2s);
    EXPECT_EQ(later, 160u) << "the server did not go on serving once its output was read";
    EXPECT_EQ(stop(server), SIGTERM);
    done = true;
    reader.join();
    close(out);

    // The probe's line, then one for every answered request, numbered without a gap.
    const std::vector<unsigned long long> found = numbers(log);
    const unsigned answered = 1 + before + after + later;
    ASSERT_GE(found.size(), answered);
    for (std::size_t i = 0; i < found.size(); ++i)
        if (found[i] != i) {
            ADD_FAILURE() << "line " << i << " is numbered " << found[i];
            break;
        }
    // A line more than the replies only for the round that was still waiting when the server
    // was stopped: none here, everything was answered.
    EXPECT_EQ(found.size(), answered);
    close(client);
}

// A reader that goes for good (a journal's stream, a pipe's other end): with SIGPIPE ignored,
// as systemd starts a service, the server ends with its message and status 1 rather than
// answer requests whose lines can never be written; with SIGPIPE at its default, the signal ends
// it. Either way the request whose line could not be written gets no reply.
TEST(LogFaults, AReaderThatGoesEndsTheServer)
{
    struct {
        const char *name;
        std::vector<std::string> wrapper;
        bool ignored;
    } const cases[] = {
        {"SIGPIPE ignored", {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""}, true},
        {"SIGPIPE at its default", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::pipe, {}, c.wrapper);
        close(server.out);
        server.out = -1;
        const int client = clientsocket();
        ask(client, "127.0.0.1", port, 0);
        EXPECT_FALSE(receive(client, 1s).has_value()) << "a request without its line answered";
        const int status = waitend(server, 5s);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
            EXPECT_EQ(readall(server.err, 1s),
                      "can't write the request log: " + std::string(std::strerror(EPIPE)) + "\n");
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
        }
        close(client);
    }
}

// The log appended to a file on a disk that fills, then gets room again: the lines that found no
// room are lost (their requests still answered), and none is left in part, so the lines after
// the disk had room again start lines of their own.
TEST(LogFaults, AFullDiskTearsNoLine)
{
    if (const std::string why = ownmounts(); !why.empty())
        GTEST_SKIP() << why;
    scratch folder;
    // A filesystem of a few pages, half of it taken by a file that is removed later.
    if (mount("morvalen", folder.path.c_str(), "tmpfs", 0, "size=64k") < 0)
        GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
    const mounted disk{folder.path};
    const std::string log = folder.path + "/log", filler = folder.path + "/filler";
    {
        std::ofstream fill(filler);
        fill << std::string(32 * 1024, 'x');
    }
    const std::uint16_t port = freeport();
    running server =
        startserving(port, output::closed, {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + log});
    const int client = clientsocket();
    // Some 1,000 lines of about 33 bytes fill the rest of the disk many times over; single
    // requests and whole batches alike, so that writes end at a page's edge inside a line.
    auto askmany = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            const int size = round % 2 == 0 ? 1 : 40;
            for (int i = 0; i < size; ++i)
                ask(client, "127.0.0.1", port, 0);
            for (int i = 0; i < size; ++i)
                ASSERT_TRUE(receive(client, 2s).has_value()) << "round " << round;
        }
    };
    askmany(100);
    struct stat full;
    ASSERT_EQ(stat(log.c_str(), &full), 0);
    ASSERT_LT(full.st_size, 2000 * 34) << "the disk never filled";
    ASSERT_EQ(unlink(filler.c_str()), 0);
    askmany(20);
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    std::ifstream in(log);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    const std::vector<unsigned long long> found = numbers(written);
    ASSERT_FALSE(found.empty());
    // The lines after the disk had room again are in it too.
    struct stat freed;
    ASSERT_EQ(stat(log.c_str(), &freed), 0);
    EXPECT_GT(freed.st_size, full.st_size) << "no line was written once the disk had room";
    close(client);
}

// Started with a standard descriptor closed where no /dev/null can be opened in its place: the
// server says so and ends, before it opens its socket there.
TEST(LogFaults, NoDevNullForAClosedDescriptorEndsTheStart)
{
    if (const std::string why = ownmounts(); !why.empty())
        GTEST_SKIP() << why;
    // An empty /dev for the server alone.
    if (mount("morvalen", "/dev", "tmpfs", 0, "size=4k") < 0)
        GTEST_SKIP() << "can't mount a tmpfs on /dev here: " << std::strerror(errno);
    const std::uint16_t port = freeport();
    running server = start({std::to_string(port)}, output::closed);
    const int status = waitend(server, 5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(readall(server.err, 1s),
              "can't open /dev/null: " + std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_FALSE(bound(port)) << "the server bound its port all the same";
}
} // namespace
