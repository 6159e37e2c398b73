// A socket handed over on standard input, as a systemd socket unit or an inetd "wait" entry hands
// it: served instead of a port of the server's own, refused with its message when it is of
// another kind, its send buffer raised but never shrunk; any other standard input changes nothing.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// What the server asks for, and the kernel doubles.
constexpr int asked = 64 << 20;

// The send buffer the kernel reports for a socket (twice what was asked).
int sendbuffer(int sock)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
}

// The send buffer SO_SNDBUF gives for what the server asks, here: cut to net.core.wmem_max,
// which it is for root too, and doubled (read from a socket of the test's own: the ceiling is not
// readable in a network namespace of its own on every kernel).
int allowed()
{
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    const int size = sendbuffer(sock);
    close(sock);
    return size;
}

// Starts the server with sock on standard input and waits until it answers a probe from
// 127.0.0.1 on port, its request 0, whose line it reads.
running startwith(int sock, std::uint16_t port, const std::vector<std::string> &args = {},
                  const std::vector<std::string> &wrapper = {})
{
    running server = start(args, output::terminal, {}, wrapper, sock);
    const int probe = clientsocket(0, "127.0.0.1");
    ask(probe, "127.0.0.1", port, 0);
    if (!receive(probe, 10s).has_value())
        ADD_FAILURE() << "no reply to the probe on port " << port << ": "
                      << readall(server.err, 100ms);
    else
        EXPECT_EQ(readline(server, 5s), expectedline(0, "127.0.0.1", localport(probe)));
    close(probe);
    return server;
}

// As root, the test moves to a network of its own where it can: a server that bound a port of its
// own after all (port 37, for want of an argument) would meet nothing of the host's there.
void ownnetworkasroot(const std::string &what)
{
    if (geteuid() == 0)
        if (const std::string why = ownnetwork(); !why.empty())
            notchecked(what + " in a network of its own: " + why);
}

// Whether this process may force a socket's buffers past net.core.wmem_max (SO_SNDBUFFORCE):
// CAP_NET_ADMIN in its effective set. Root need not have it (a container's root, as systemd-nspawn
// starts one without a network of its own, lacks it).
bool netadmin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> CAP_NET_ADMIN & 1) != 0;
    return false;
}

// The descriptors of a process that are sockets.
std::vector<std::string> sockets(pid_t pid)
{
    std::vector<std::string> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:", 0) == 0)
            found.push_back(entry.path().filename().string() + " " + target);
    }
    return found;
}

TEST(Inherited, ServesTheBoundSocketOnStandardInputAndBindsNoOther)
{
    ASSERT_STRNE(RDATE, "") << "rdate is not installed (Debian package rdate)";
    ownnetworkasroot("the socket on standard input served");
    const std::uint16_t port = freeport();
    const int sock = clientsocket(port);
    ASSERT_GE(sock, 0);
    const int before = sendbuffer(sock);
    running server = startwith(sock, port);
    unsigned number = firstrequest;
    for (const char *host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        const auto [out, status] = rdate(host, port);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_EQ(readline(server, 2s).rfind(lineprefix(number++, "127.0.0.1"), 0), 0u);
    }
    // Its one socket is the one handed over, on descriptor 0, and the only one: nothing bound.
    struct stat own;
    ASSERT_EQ(fstat(sock, &own), 0);
    EXPECT_EQ(sockets(server.pid),
              std::vector<std::string>{"0 socket:[" + std::to_string(own.st_ino) + "]"});
    // The socket is the test's as well: its send buffer is the server's, raised as the server
    // raises its own (with CAP_NET_ADMIN, to the ceiling without).
    const int raised = netadmin() ? 2 * asked : allowed();
    EXPECT_EQ(sendbuffer(sock), raised > before ? raised : before);
    EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
    close(sock);
}

TEST(Inherited, SocketsOfAnotherKindAndAPortBesideOneEndTheStart)
{
    ownnetworkasroot("the sockets refused on standard input");
    struct refused {
        const char *what;
        int family, type;
        bool bind;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string port = std::to_string(freeport());
    const std::string kind = "standard input is a socket, but not an IPv4 datagram one\n";
    const refused cases[] = {
        {"a TCP socket", AF_INET, SOCK_STREAM, true, {}, kind},
        {"an IPv6 UDP socket", AF_INET6, SOCK_DGRAM, true, {}, kind},
        {"a Unix datagram socket", AF_UNIX, SOCK_DGRAM, false, {}, kind},
        {"an unbound UDP socket",
         AF_INET,
         SOCK_DGRAM,
         false,
         {},
         "standard input is an IPv4 datagram socket bound to no port\n"},
        {"a bound UDP socket and a port",
         AF_INET,
         SOCK_DGRAM,
         true,
         {port},
         "can't serve port " + port + ": standard input is a socket to serve\n"},
        {"a bound UDP socket and two arguments",
         AF_INET,
         SOCK_DGRAM,
         true,
         {port, "extra"},
         "usage: Morvalen [port]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int sock = socket(c.family, c.type | SOCK_CLOEXEC, 0);
        if (sock < 0 && c.family == AF_INET6) {
            notchecked("an IPv6 socket on standard input: no IPv6 socket here: " +
                       std::string(std::strerror(errno)));
            continue;
        }
        ASSERT_GE(sock, 0) << std::strerror(errno);
        if (c.bind && c.family == AF_INET6) {
            sockaddr_in6 any = {};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_loopback;
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any), 0)
                << std::strerror(errno);
        } else if (c.bind) {
            sockaddr_in any = {};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any), 0)
                << std::strerror(errno);
        }
        running server = start(c.args, output::pipe, {}, {}, sock);
        const int status = waitend(server, 5s);
        EXPECT_EQ(readall(server.err, 1s), c.message);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        EXPECT_EQ(readall(server.out, 1s), "");
        stop(server);
        close(sock);
    }
}

TEST(Inherited, StandardInputThatIsNoSocketChangesNothing)
{
    scratch folder;
    const std::string file = folder.path + "/input";
    std::ofstream(file) << "some text\n";
    int pipeends[2];
    ASSERT_EQ(pipe2(pipeends, O_CLOEXEC), 0);
    const struct {
        const char *what;
        int fd;
        std::string target; // what descriptor 0 is in the server
    } cases[] = {
        {"a pipe", pipeends[0], ""},
        {"/dev/null", open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null"},
        {"a file", open(file.c_str(), O_RDONLY | O_CLOEXEC), file},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        const std::uint16_t port = freeport();
        running server = startserving(port, output::terminal, {}, {}, c.fd);
        const int client = clientsocket();
        const std::uint32_t before = protocolnow();
        ask(client, "127.0.0.1", port, 0);
        const auto reply = receive(client, 2s);
        ASSERT_TRUE(reply.has_value()) << readall(server.err, 100ms);
        EXPECT_TRUE(within(*reply, before, protocolnow()));
        EXPECT_EQ(readline(server, 2s), expectedline(firstrequest, "127.0.0.1", localport(client)));
        // Left as it was given: not replaced by /dev/null, nor taken by the server's own socket.
        const std::string zero =
            std::filesystem::read_symlink("/proc/" + std::to_string(server.pid) + "/fd/0").string();
        if (c.target.empty())
            EXPECT_EQ(zero.rfind("pipe:", 0), 0u) << zero;
        else
            EXPECT_EQ(zero, c.target);
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
        close(client);
        close(c.fd);
    }
    close(pipeends[1]);
}

// The buffer a socket comes with is never cut: without CAP_NET_ADMIN the server may ask for no
// more than net.core.wmem_max, and asking would cut a larger one handed over (systemd's
// SendBuffer=, which PID 1 forces) down to twice that ceiling.
TEST(Inherited, TheSendBufferGivenIsRaisedNeverShrunk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a send buffer past net.core.wmem_max needs root (SO_SNDBUFFORCE)";
    ownnetworkasroot("the send buffers handed over");
    const int ceiling = allowed();
    const int given = 48 << 20;
    if (ceiling / 2 >= given)
        GTEST_SKIP() << "net.core.wmem_max (" << ceiling / 2 << ") is " << given
                     << " or more here: a buffer past it cannot be handed over";
    // The server run without CAP_NET_ADMIN, as under the unit's dynamic user.
    const std::vector<std::string> nonetadmin = {"/usr/bin/setpriv", "--bounding-set=-net_admin",
                                                 "--inh-caps=-net_admin", "--"};
    const struct {
        const char *what;
        int force; // what the test forces before handing the socket over, 0 for nothing
        std::vector<std::string> wrapper;
        int expected;
    } cases[] = {
        {"a forced buffer, no CAP_NET_ADMIN: kept", given, nonetadmin, 2 * given},
        {"a forced buffer of what the server asks, no CAP_NET_ADMIN: kept", asked, nonetadmin,
         2 * asked},
        {"a forced buffer larger than asked, no CAP_NET_ADMIN: kept", 2 * asked, nonetadmin,
         4 * asked},
        {"the default buffer, no CAP_NET_ADMIN: to the ceiling", 0, nonetadmin, ceiling},
        {"a forced buffer, CAP_NET_ADMIN: raised", given, {}, 2 * asked},
    };
    const bool forcing = netadmin();
    if (!forcing)
        notchecked("the forced buffers handed over and the server with CAP_NET_ADMIN: this root "
                   "lacks CAP_NET_ADMIN, which forcing a buffer needs");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!forcing && (c.force != 0 || c.wrapper.empty()))
            continue;
        const std::uint16_t port = freeport();
        const int sock = clientsocket(port);
        ASSERT_GE(sock, 0);
        if (c.force != 0) {
            ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &c.force, sizeof c.force), 0)
                << std::strerror(errno);
        }
        running server = startwith(sock, port, {}, c.wrapper);
        EXPECT_EQ(sendbuffer(sock), c.expected);
        EXPECT_EQ(stop(server), SIGTERM) << "the server should still be serving";
        close(sock);
    }
}

// systemd's own launcher of socket-activated services, as a service manager hands a socket over:
// inetd style, the socket on standard input and output alike (so the log lines have nowhere to
// go, and only the replies count).
TEST(Inherited, ServesUnderSystemdSocketActivate)
{
    ASSERT_STRNE(RDATE, "") << "rdate is not installed (Debian package rdate)";
    const char *launcher = "/usr/bin/systemd-socket-activate";
    if (access(launcher, X_OK) != 0)
        GTEST_SKIP() << launcher << " is not installed (Debian package systemd)";
    ownnetworkasroot("the server under systemd-socket-activate");
    const std::uint16_t port = freeport();
    running server =
        start({}, output::pipe, {},
              {launcher, "--datagram", "--inetd", "-l", "127.0.0.1:" + std::to_string(port)});
    // Ready once it answers: until the launcher has bound the port, rdate is refused at once.
    std::pair<std::string, int> asked = {"", -1};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do
        asked = rdate("127.0.0.1", port);
    while (!(WIFEXITED(asked.second) && WEXITSTATUS(asked.second) == 0) &&
           std::chrono::steady_clock::now() < deadline && (usleep(50000), true));
    EXPECT_TRUE(WIFEXITED(asked.second) && WEXITSTATUS(asked.second) == 0)
        << asked.first << readall(server.err, 100ms);
    stop(server);
}
} // namespace
