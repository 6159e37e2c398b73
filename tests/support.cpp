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
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// The processes this test started and has not reaped yet: the only ones it may signal. As root,
// a stray number would reach another process, and -1 every process on the machine.
std::mutex childrenlock;
std::set<pid_t> children;

void disown(pid_t pid)
{
    const std::lock_guard<std::mutex> hold(childrenlock);
    children.erase(pid);
}

bool ours(pid_t pid)
{
    const std::lock_guard<std::mutex> hold(childrenlock);
    return pid > 1 && children.count(pid) > 0;
}

// To the process and to the group it leads. A child that leads no group (one a test forked
// itself) has no group of that number, and no other process can lead one while it lives.
void signalall(pid_t pid, int sig)
{
    if (!ours(pid)) {
        ADD_FAILURE() << "refused to send signal " << sig << " to process " << pid
                      << ": it is no process this test started and has not reaped";
        return;
    }
    kill(-pid, sig);
    kill(pid, sig);
}

// Whether the process has ended, leaving it unreaped: until it is reaped its number cannot be
// taken by another process, so its group can still be signalled safely.
bool ended(pid_t pid, bool block)
{
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0 &&
           info.si_pid == pid;
}

// Kills what is left of the group of a process that has ended, then reaps the process.
int reap(running &r)
{
    int status = -1;
    if (!ours(r.pid)) {
        r.pid = -1;
        return status;
    }
    kill(-r.pid, SIGKILL);
    waitpid(r.pid, &status, 0);
    disown(r.pid);
    r.pid = -1;
    return status;
}

void end(running &r)
{
    if (ours(r.pid)) {
        signalall(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
        disown(r.pid);
    }
    r.pid = -1;
    if (r.out >= 0)
        close(r.out);
    if (r.err >= 0)
        close(r.err);
    r.out = r.err = -1;
}

// One line for the run's closing summary of what was not checked, into the file that the test
// command names (none when a test binary runs by hand): "skipped" for a test that did not run,
// "part" for a part of one that ran (tests/notchecked.cmake).
void record(const char *kind, const std::string &what)
{
    const char *path = std::getenv("MORVALEN_NOTCHECKED");
    if (path == nullptr || *path == '\0')
        return;
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string line = std::string(kind) + "\t";
    line += test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() + ": "
                            : std::string();
    for (const char c : what)
        line += c == '\n' ? ' ' : c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    line += '\n';
    // One write to a file opened for appending: lines of tests that run at once do not mix.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
        close(fd);
    }
}

// The reason of every skipped test goes to the summary: CTest shows a skipped test's output
// nowhere on the console, so a green run would not say what it left out.
class skipreasons : public testing::EmptyTestEventListener
{
    void OnTestEnd(const testing::TestInfo &test) override
    {
        const testing::TestResult &result = *test.result();
        if (!result.Skipped())
            return;
        std::string why;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (const auto &part = result.GetTestPartResult(i); part.skipped())
                why += part.message();
        record("skipped", why.empty() ? "skipped" : why);
    }
};

[[maybe_unused]] const bool listening = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new skipreasons);
    return true;
}();
} // namespace

void adopt(pid_t pid)
{
    const std::lock_guard<std::mutex> hold(childrenlock);
    children.insert(pid);
}

running::running(running &&other) noexcept
    : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)),
      err(std::exchange(other.err, -1)), pending(std::move(other.pending))
{
}

running &running::operator=(running &&other) noexcept
{
    if (this != &other) {
        end(*this);
        pid = std::exchange(other.pid, -1);
        out = std::exchange(other.out, -1);
        err = std::exchange(other.err, -1);
        pending = std::move(other.pending);
    }
    return *this;
}

running::~running()
{
    end(*this);
}

running start(const std::vector<std::string> &args, output out, const std::vector<std::string> &env,
              const std::vector<std::string> &wrapper, int input)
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
    } else if (out == output::nonblocking) {
        int outpipe[2];
        if (pipe2(outpipe, O_CLOEXEC) < 0)
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
        // The smallest a pipe can be (one page): a few batches of lines fill it.
        fcntl(outpipe[1], F_SETPIPE_SZ, 1);
        fcntl(outpipe[1], F_SETFL, O_NONBLOCK);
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

    const pid_t parent = getpid();
    r.pid = fork();
    if (r.pid == 0) {
        // A group of its own, so that what a wrapper forks ends with it; and no life beyond the
        // test process's, should that be killed (by CTest's timeout, say) before it stops this.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (input >= 0)
            dup2(input, 0);
        if (child >= 0)
            dup2(child, 1);
        else
            close(1); // output::closed: the server starts with no standard output at all
        dup2(errpipe[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (r.pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        r.pid = -1;
    } else {
        adopt(r.pid);
        // As the child does: whichever runs first, the group exists after both.
        setpgid(r.pid, r.pid);
    }
    if (child >= 0)
        close(child);
    close(errpipe[1]);
    r.err = errpipe[0];
    return r;
}

long long cputicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // After the command name, in parentheses: the state (field 3), then utime and stime are
    // fields 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    fields >> utime >> stime;
    return utime + stime;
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
                     const std::vector<std::string> &wrapper, int input)
{
    running r = start({std::to_string(port)}, out, env, wrapper, input);
    // A bound port is not yet a server that serves: a request that arrives between the bind and
    // IP_PKTINFO is answered from the address the kernel picks, which a client connected to
    // another local address discards. The server replies only from its serving loop, which it
    // enters once the socket is readied: one reply, from whatever address, says it serves. The
    // probe is sent once the port is bound, so that it waits in the socket and is answered.
    const int probe = clientsocket(0, "127.0.0.1");
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        if (ended(r.pid, false)) {
            reap(r);
            ADD_FAILURE() << "server ended before serving: " << readall(r.err, 1s);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "server did not " << (sent ? "answer a probe on port " : "bind port ")
                          << port << " in time";
            break;
        }
        if (!sent && bound(port)) {
            const sockaddr_in to = address("127.0.0.1", port);
            sent = sendto(probe, "", 0, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
        }
        if (sent && readable(probe, std::chrono::steady_clock::now() + 5ms)) {
            if (out == output::terminal) {
                const std::string line = readline(r, 10s);
                if (line != expectedline(0, "127.0.0.1", localport(probe)))
                    ADD_FAILURE() << "the probe's line is '" << line << "'";
            }
            break;
        }
        if (!sent)
            std::this_thread::sleep_for(5ms);
    }
    close(probe);
    return r;
}

int waitend(running &r, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (r.pid > 0) {
        if (ended(r.pid, false))
            return reap(r);
        if (std::chrono::steady_clock::now() > deadline) {
            signalall(r.pid, SIGKILL);
            reap(r);
            return -1;
        }
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

int stop(running &r)
{
    int status = -1;
    if (r.pid > 0) {
        signalall(r.pid, SIGTERM);
        signalall(r.pid, SIGCONT); // a stopped process takes SIGTERM only once it goes on
        ended(r.pid, true);
        status = reap(r);
    }
    end(r);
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
    // Outside the range the kernel gives clients: a port picked there and let go can be taken by
    // any client socket (another test's, another suite's on this machine) before the server binds
    // it. Outside it, only another test's pick can take it before its server binds it: the tests
    // of a build claim each port they pick for their whole run, with a lock on a file of the
    // port's name in the build tree's scratch folder, which ends with the test's process. Free for
    // UDP on the wildcard address, so that nobody holds it on 127.x either.
    unsigned low = 32768, high = 60999;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low >> high;
    const unsigned first = low > 11024 ? 10000 : high + 1, last = low > 11024 ? low - 1 : 65535;
    const std::string claims = PORTCLAIMS;
    std::error_code ignored;
    std::filesystem::create_directories(claims, ignored);
    static std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 1000 && first <= last; ++tries) {
        const auto port = std::uint16_t(std::uniform_int_distribution<unsigned>(first, last)(rng));
        const int claim =
            open((claims + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (claim >= 0 && flock(claim, LOCK_EX | LOCK_NB) != 0) {
            close(claim);
            continue;
        }
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = address("0.0.0.0", port);
        const bool free = bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
        close(s);
        if (free)
            return port; // the claim stays open, and locked, until the process ends
        if (claim >= 0)
            close(claim);
    }
    ADD_FAILURE() << "no free UDP port outside the clients' range " << low << "-" << high;
    return 0;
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

std::uint32_t replyword(const std::vector<unsigned char> &reply)
{
    return std::uint32_t(reply[0]) << 24 | std::uint32_t(reply[1]) << 16 |
           std::uint32_t(reply[2]) << 8 | std::uint32_t(reply[3]);
}

long long offset(const std::vector<unsigned char> &reply)
{
    if (reply.size() != 4)
        return 1LL << 40;
    return std::int32_t(replyword(reply) - protocolnow());
}

std::uint32_t protocolnow()
{
    // time(), not a finer clock: the server reads time(), and a finer clock can be a little
    // ahead of it at a second's turn.
    return std::uint32_t(std::uint64_t(std::time(nullptr)) + 2208988800u);
}

testing::AssertionResult within(const std::vector<unsigned char> &reply, std::uint32_t before,
                                std::uint32_t after)
{
    if (reply.size() != 4)
        return testing::AssertionFailure() << "a reply of " << reply.size() << " bytes, not 4";
    // In 32-bit arithmetic, so that a span across the wrap in 2036 counts as well.
    const std::uint32_t got = replyword(reply);
    if (std::uint32_t(got - before) <= std::uint32_t(after - before))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "reply " << got << " is not between " << before << " (asked) and " << after
           << " (answered): " << std::int32_t(got - before) << " s from the first";
}

std::string lineprefix(unsigned long long number, const char *addr)
{
    return "Cliente " + std::to_string(number) + ": " + addr + "\tporta: ";
}

std::string expectedline(unsigned long long number, const char *addr, std::uint16_t port)
{
    return lineprefix(number, addr) + std::to_string(port) + "\n";
}

outcome runtoend(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
                 const std::vector<std::string> &env)
{
    running r = start(args, output::pipe, env);
    outcome o;
    o.status = waitend(r, timeout);
    o.out = readall(r.out, 1s);
    o.err = readall(r.err, 1s);
    stop(r);
    return o;
}

namespace
{
// Whether the server may be signalled as one that still serves: started by this test and not
// ended. A server that has ended fails the test here, with what it wrote on standard error.
bool serving(running &r, const char *what)
{
    if (!ours(r.pid)) {
        ADD_FAILURE() << "can't " << what << " the server: it is not running (process " << r.pid
                      << ", ended and reaped, or never started)";
        return false;
    }
    if (ended(r.pid, false)) {
        const std::string err = readall(r.err, 100ms);
        const int status = reap(r);
        ADD_FAILURE() << "can't " << what << " the server: it has ended, with wait status "
                      << status << (err.empty() ? "" : " and on standard error: ") << err;
        return false;
    }
    return true;
}

// The scheduling state of a process, from /proc: 'T' when stopped, '?' when unknown.
char processstate(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}
} // namespace

bool holdstill(running &r)
{
    if (!serving(r, "stop"))
        return false;
    // kill returns before the signal takes effect: a process still running would take the next
    // datagram alone.
    if (kill(r.pid, SIGSTOP) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (processstate(r.pid) == 'T')
            return true;
        // It may have been on its way out when stopped (slower under an emulator): said as such.
        if (ended(r.pid, false))
            return serving(r, "stop");
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the server did not stop within 2 s";
    return false;
}

bool carryon(running &r)
{
    // Stopped, the server cannot end by itself: it is still there to be let go on.
    if (!serving(r, "continue"))
        return false;
    return kill(r.pid, SIGCONT) == 0;
}

std::string ownmounts()
{
    if (geteuid() != 0)
        return "needs root, to mount in a mount namespace of its own";
    if (unshare(CLONE_NEWNS) < 0)
        return std::string("a mount namespace of its own is refused here: ") + std::strerror(errno);
    // Private, or a mount made here would show in the namespace this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return std::string("can't make the mounts private in a mount namespace of its own: ") +
               std::strerror(errno);
    return "";
}

namespace
{
// A netlink request being built: a header, an ifinfomsg and attributes, nested ones included.
struct linkrequest {
    alignas(nlmsghdr) unsigned char bytes[1024] = {};
    nlmsghdr *header()
    {
        return reinterpret_cast<nlmsghdr *>(bytes);
    }

    rtattr *add(unsigned short type, const void *data, std::size_t length)
    {
        auto *a = reinterpret_cast<rtattr *>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        if (length > 0)
            std::memcpy(RTA_DATA(a), data, length);
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(a->rta_len);
        return a;
    }
    void addtext(unsigned short type, const char *text)
    {
        add(type, text, std::strlen(text) + 1);
    }
    // A nest holds what is added until it is closed.
    rtattr *open(unsigned short type)
    {
        return add(type, nullptr, 0);
    }
    void close(rtattr *nest)
    {
        nest->rta_len = static_cast<unsigned short>(bytes + header()->nlmsg_len -
                                                    reinterpret_cast<unsigned char *>(nest));
    }
};

} // namespace

// Makes a veth pair here, name here and peer in the network namespace peerns; "" when done, or
// why not.
std::string vethpair(const char *name, const char *peer, int peerns)
{
    linkrequest r;
    r.header()->nlmsg_type = RTM_NEWLINK;
    r.header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    r.header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.addtext(IFLA_IFNAME, name);
    rtattr *info = r.open(IFLA_LINKINFO);
    r.addtext(IFLA_INFO_KIND, "veth");
    rtattr *data = r.open(IFLA_INFO_DATA);
    rtattr *peerinfo = r.open(VETH_INFO_PEER);
    const ifinfomsg peerlink = {};
    r.header()->nlmsg_len += NLMSG_ALIGN(sizeof peerlink); // the zeroed ifinfomsg of the peer
    r.addtext(IFLA_IFNAME, peer);
    r.add(IFLA_NET_NS_FD, &peerns, sizeof peerns);
    r.close(peerinfo);
    r.close(data);
    r.close(info);

    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return std::string("netlink: ") + std::strerror(errno);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    std::string why;
    if (sendto(s, r.bytes, r.header()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        why = std::string("netlink: ") + std::strerror(errno);
    } else {
        alignas(nlmsghdr) unsigned char answer[4096];
        const ssize_t n = recv(s, answer, sizeof answer, 0);
        const auto *h = reinterpret_cast<const nlmsghdr *>(answer);
        if (n < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) || h->nlmsg_type != NLMSG_ERROR)
            why = "netlink: no answer to a new veth link";
        else if (const int error = static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error; error != 0)
            why = std::string("a veth link: ") + std::strerror(-error);
    }
    ::close(s);
    return why;
}

std::string ownnetwork()
{
    if (geteuid() != 0)
        return "needs root, to test in a network namespace of its own";
    // Kept to come back to: a namespace whose loopback stays down would leave the test with
    // no network at all.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) < 0) {
        const int error = errno;
        close(home);
        return std::string("a network namespace of its own is refused here: ") +
               std::strerror(error);
    }
    // A new namespace has loopback only, and down; up, it holds 127.0.0.1/8.
    const bool up = interfaceup("lo");
    const int error = errno;
    if (!up && setns(home, CLONE_NEWNET) < 0)
        ADD_FAILURE() << "can't return to the network namespace the test started in: "
                      << std::strerror(errno);
    close(home);
    if (!up)
        return std::string("can't bring loopback up in a network namespace of its own: ") +
               std::strerror(error);
    return "";
}

bool setaddress(const char *interface, const char *local, const char *netmask,
                const char *broadcast)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool done = s >= 0;
    const std::pair<unsigned long, const char *> steps[] = {
        {SIOCSIFADDR, local}, {SIOCSIFNETMASK, netmask}, {SIOCSIFBRDADDR, broadcast}};
    for (const auto &[request, text] : steps) {
        if (text == nullptr)
            continue;
        ifreq ifr = {};
        std::strcpy(ifr.ifr_name, interface);
        const sockaddr_in sin = address(text, 0);
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        done = done && ioctl(s, request, &ifr) == 0;
    }
    const int error = errno;
    if (s >= 0)
        close(s);
    errno = error;
    return done;
}

bool interfaceup(const char *interface)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    std::strcpy(ifr.ifr_name, interface);
    const bool up =
        s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
        (ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP), ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    const int error = errno;
    if (s >= 0)
        close(s);
    errno = error;
    return up;
}

void forge(int raw, const char *from, std::uint16_t fromport, std::uint16_t toport,
           const std::vector<unsigned char> &payload)
{
    const sockaddr_in to = address("127.0.0.1", 0);
    const std::vector<unsigned char> packet =
        forgeddatagram(address(from, 0).sin_addr, fromport, to.sin_addr, toport, payload);
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
              ssize_t(packet.size()))
        << std::strerror(errno);
}

void notchecked(const std::string &what)
{
    std::cout << "not checked: " << what << "\n";
    record("part", what);
}

scratch::scratch()
{
    mkdir(SCRATCHROOT, 0755);
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(SCRATCHROOT) + "/" +
                       (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name()
                                        : std::string("scratch")) +
                       ".XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp " << name << ": " << std::strerror(errno);
    path = name;
}

scratch::~scratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// rdate's output and exit status; it waits forever for a reply that never comes, so it runs
// under timeout.
std::pair<std::string, int> rdate(const char *host, std::uint16_t port)
{
    const std::string command =
        "TZ=UTC timeout 5 " RDATE " -p -u -o " + std::to_string(port) + " " + host + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    return {out, pclose(p)};
}
