// Forged datagrams from unused addresses of a server's own subnet beside a real client, run in the
// network of the server's neighbours: for SECONDS, a raw socket sends empty datagrams to
// SERVER:PORT at RATE a second from SOURCES consecutive addresses from FIRST (0: no forger), while
// a client at CLIENT asks every 10 ms, waiting up to 0.5 s for each reply. The server's process
// PID (as the reader's /proc sees it) is watched after each request: whether it sleeps for room in
// a send buffer (its wchan, and its kernel stack to tell a reply's send from its log's write), and
// how much of its socket's send buffer the replies hold, read in the network of NETPID (the
// process whose network holds the socket, which a server in a private network of its own, given
// its socket by the service manager, does not share). Prints one line:
//   asked=N answered=N forged=N drops=N samples=N insend=N inlog=N held=N
// drops: the datagrams the server's network dropped for a full receive buffer meanwhile; samples:
// the readings that found it asleep; insend: those asleep in a reply's send; inlog: those asleep
// in a write of its log; held: the most bytes its socket's send buffer was seen to hold.
// Usage: neighbours SERVER CLIENT PORT RATE FIRST SOURCES SECONDS PID NETPID
#include "../forging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace
{
using steady = std::chrono::steady_clock;

struct tally {
    unsigned asked = 0, answered = 0, samples = 0, insend = 0, inlog = 0;
    unsigned long held = 0;
};

// Whether the server sleeps, and where: 0 not asleep (or not telling), 1 asleep elsewhere, 2 for
// room in a reply's send, 3 for room in the log's stream (the journal behind: a wait the server
// is meant to have). A wait for room shows as sock_alloc_send_pskb in the wchan; the stack tells
// the UDP send from the write to the journal's stream socket, and where it cannot be read the wait
// counts as a send's, so that nothing is passed unseen.
int sleeping(pid_t pid)
{
    const std::string symbol = sleepsin(pid);
    if (symbol.empty())
        return 0;
    if (symbol != "sock_alloc_send_pskb" && symbol != "sock_wait_for_wmem")
        return 1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stack");
    const std::string stack{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return stack.find("unix_stream_sendmsg") != std::string::npos ? 3 : 2;
}

// The most bytes that a socket of the server's network on the port holds in its send buffer (the
// tx_queue of /proc/PID/net/udp), or 0.
unsigned long sendqueue(pid_t pid, std::uint16_t port)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(in, line); // the heading
    unsigned long most = 0;
    char local[64], queues[64];
    while (std::getline(in, line)) {
        unsigned localport = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), "%*s %63s %*s %*s %63s", local, queues) == 2 &&
            std::sscanf(std::strchr(local, ':') + 1, "%x", &localport) == 1 &&
            std::sscanf(queues, "%lx:%lx", &tx, &rx) == 2 && localport == port)
            most = std::max(most, tx);
    }
    return most;
}

// Asks every 10 ms, waiting up to 0.5 s for each reply, until end; a reply that comes later is
// not counted, and is taken off the socket before the next request.
tally askevery10ms(int client, pid_t server, pid_t net, std::uint16_t port, steady::time_point end)
{
    tally t;
    unsigned char reply[64];
    while (steady::now() < end) {
        while (recv(client, reply, sizeof reply, MSG_DONTWAIT) >= 0) {
        }
        if (send(client, reply, 0, 0) == 0)
            ++t.asked;
        const auto deadline = steady::now() + std::chrono::milliseconds(500);
        for (auto now = steady::now(); now < deadline; now = steady::now()) {
            pollfd p = {client, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (poll(&p, 1, int(left) + 1) > 0 && recv(client, reply, sizeof reply, 0) == 4) {
                ++t.answered;
                break;
            }
        }
        if (const int where = sleeping(server); where > 0) {
            ++t.samples;
            t.insend += where == 2;
            t.inlog += where == 3;
        }
        t.held = std::max(t.held, sendqueue(net, port));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return t;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 10) {
        std::fputs("usage: neighbours SERVER CLIENT PORT RATE FIRST SOURCES SECONDS PID NETPID\n",
                   stderr);
        return 2;
    }
    in_addr server = {}, client = {}, first = {};
    const long port = std::atol(argv[3]), rate = std::atol(argv[4]), sources = std::atol(argv[6]);
    const double seconds = std::atof(argv[7]);
    const pid_t pid = pid_t(std::atol(argv[8])), net = pid_t(std::atol(argv[9]));
    if (inet_pton(AF_INET, argv[1], &server) != 1 || inet_pton(AF_INET, argv[2], &client) != 1 ||
        inet_pton(AF_INET, argv[5], &first) != 1 || port <= 0 || port > 65535 || rate < 0 ||
        rate > 1000000 || sources <= 0 || sources > 65536 || seconds <= 0 || seconds > 60 ||
        pid <= 0 || net <= 0) {
        std::fputs("neighbours: two addresses, a port, a rate up to 1,000,000, a first address, "
                   "1 to 65536 sources, 0 to 60 seconds and two pids\n",
                   stderr);
        return 2;
    }
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    const int asker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own = {}, to = {};
    own.sin_family = to.sin_family = AF_INET;
    own.sin_addr = client;
    to.sin_addr = server;
    to.sin_port = htons(std::uint16_t(port));
    if (raw < 0 || asker < 0 || bind(asker, reinterpret_cast<sockaddr *>(&own), sizeof own) < 0 ||
        connect(asker, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        std::fprintf(stderr, "neighbours: sockets: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string snmp = "/proc/" + std::to_string(net) + "/net/snmp";
    const long dropsbefore = receivedrops(snmp);
    if (dropsbefore < 0) {
        std::fprintf(stderr, "neighbours: no receive-buffer drops in %s\n", snmp.c_str());
        return 1;
    }
    const auto packets =
        fromeach(ntohl(first.s_addr), unsigned(sources), server, std::uint16_t(port));
    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(seconds));
    unsigned long forged = 0;
    tally t;
    {
        std::jthread forger;
        if (rate > 0)
            forger =
                std::jthread([&] { forged = forgeat(raw, packets, server, unsigned(rate), end); });
        t = askevery10ms(asker, pid, net, std::uint16_t(port), end);
    }
    std::printf("asked=%u answered=%u forged=%lu drops=%ld samples=%u insend=%u inlog=%u "
                "held=%lu\n",
                t.asked, t.answered, forged, receivedrops(snmp) - dropsbefore, t.samples, t.insend,
                t.inlog, t.held);
    return 0;
}
