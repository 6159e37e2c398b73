// Starting the built server, real UDP clients on loopback, and reading what the server writes.
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace
{
sockaddr_in address(const char *text, std::uint16_t port)
{
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

bool readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
        return false;
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, int(left.count())) > 0;
}
} // namespace

running start(const std::vector<std::string> &args, output out, const std::vector<std::string> &env,
              const std::vector<std::string> &wrapper)
{
    running r;
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) < 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    int child = -1; // the child's end of standard output
    if (out == output::terminal) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0)
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw); // no "\r\n" for "\n", no tab expansion: the bytes as written
        tcsetattr(slave, TCSANOW, &raw);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        r.out = master;
        child = slave;
    } else if (out == output::pipe) {
        int outpipe[2];
        if (pipe2(outpipe, O_CLOEXEC) < 0)
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        r.out = outpipe[0];
        child = outpipe[1];
    } else if (out == output::full || out == output::null) {
        child = open(out == output::full ? "/dev/full" : "/dev/null", O_WRONLY | O_CLOEXEC);
    }

    std::vector<std::string> argstore = wrapper;
    argstore.push_back(MORVALEN);
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argstore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envstore;
    for (char **e = environ; *e != nullptr; ++e)
        envstore.emplace_back(*e);
    envstore.insert(envstore.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envstore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    r.pid = fork();
    if (r.pid == 0) {
        if (child >= 0)
            dup2(child, 1);
        else
            close(1); // output::closed: the server starts with no standard output at all
        dup2(errpipe[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (child >= 0)
        close(child);
    close(errpipe[1]);
    r.err = errpipe[0];
    return r;
}

long residentkib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

bool bound(std::uint16_t port)
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "00000000:%04X ", port);
    while (std::getline(udp, line))
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

running startserving(std::uint16_t port, output out, const std::vector<std::string> &env,
                     const std::vector<std::string> &wrapper)
{
    running r = start({std::to_string(port)}, out, env, wrapper);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!bound(port)) {
        int status;
        if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
            ADD_FAILURE() << "server ended before serving: " << readall(r.err, 1s);
            r.pid = -1;
            return r;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "server did not bind port " << port << " in time";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return r;
}

int waitend(running &r, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = -1;
    while (r.pid > 0) {
        if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
            r.pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, &status, 0);
            r.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return status;
}

int stop(running &r)
{
    int status = -1;
    if (r.pid > 0) {
        kill(r.pid, SIGTERM);
        waitpid(r.pid, &status, 0);
        r.pid = -1;
    }
    if (r.out >= 0)
        close(r.out);
    if (r.err >= 0)
        close(r.err);
    r.out = r.err = -1;
    return status;
}

std::string readline(running &r, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = r.pending.find('\n'); nl != std::string::npos) {
            std::string line = r.pending.substr(0, nl + 1);
            r.pending.erase(0, nl + 1);
            return line;
        }
        if (!readable(r.out, deadline))
            return "";
        char buf[4096];
        const ssize_t n = read(r.out, buf, sizeof buf);
        if (n <= 0)
            return "";
        r.pending.append(buf, std::size_t(n));
    }
}

std::string readall(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string all;
    char buf[4096];
    while (readable(fd, deadline)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, std::size_t(n));
    }
    return all;
}

std::uint16_t freeport()
{
    // Free for UDP and, on the wildcard address, not in use by anyone on 127.x either.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = address("0.0.0.0", 0);
    bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    const std::uint16_t port = localport(s);
    close(s);
    return port;
}

int clientsocket(std::uint16_t port, const char *addr)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = address(addr, port);
    if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        close(s);
        return -1;
    }
    return s;
}

std::uint16_t localport(int sock)
{
    sockaddr_in sin;
    socklen_t len = sizeof sin;
    getsockname(sock, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

void ask(int sock, const char *addr, std::uint16_t port, std::size_t size)
{
    // Connected, as rdate is: a reply from any other address than the one asked is discarded.
    sockaddr_in sin = address(addr, port);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0)
        << std::strerror(errno);
    std::vector<char> payload(size, 'x');
    ASSERT_EQ(send(sock, payload.data(), size, 0), ssize_t(size)) << std::strerror(errno);
}

std::optional<std::vector<unsigned char>> receive(int sock, std::chrono::milliseconds timeout)
{
    if (!readable(sock, std::chrono::steady_clock::now() + timeout))
        return std::nullopt;
    std::vector<unsigned char> buf(65536);
    const ssize_t n = recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    buf.resize(std::size_t(n));
    return buf;
}

long long offset(const std::vector<unsigned char> &reply)
{
    if (reply.size() != 4)
        return 1LL << 40;
    const std::uint32_t got = std::uint32_t(reply[0]) << 24 | std::uint32_t(reply[1]) << 16 |
                              std::uint32_t(reply[2]) << 8 | std::uint32_t(reply[3]);
    const std::uint32_t now = std::uint32_t(std::time(nullptr) + 2208988800LL);
    return std::int32_t(got - now);
}

std::string expectedline(unsigned long long number, const char *addr, std::uint16_t port)
{
    return "Cliente " + std::to_string(number) + ": " + addr + "\tporta: " + std::to_string(port) +
           "\n";
}

outcome runtoend(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    running r = start(args, output::pipe);
    outcome o;
    o.status = waitend(r, timeout);
    o.out = readall(r.out, 1s);
    o.err = readall(r.err, 1s);
    stop(r);
    return o;
}
