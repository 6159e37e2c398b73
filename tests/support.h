// What the end-to-end tests share: starting the built server, real UDP clients, reading its output.
#pragma once

#include "forging.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

// Where the started server's standard output goes.
enum class output {
    terminal,    // a pseudo-terminal: line-buffered, read line by line with readline
    pipe,        // a pipe: block-buffered, read to its end with readall once the server has ended
    closed,      // no standard output at all
    full,        // /dev/full: every write fails
    null,        // /dev/null: block-buffered, every write succeeds, nothing to read
    nonblocking, // a pipe of one page whose write end does not block: a write that finds it
                 // full fails with EAGAIN, one that finds some room writes part of what it holds
};

// A started process and the descriptors the test reads it through. It owns them: a process still
// running when this goes out of scope (an assertion returned early, say) is killed with its whole
// process group, children of a wrapper included, and reaped, and the descriptors are closed.
struct running {
    pid_t pid = -1;
    int out = -1;        // pty master or pipe read end, -1 otherwise
    int err = -1;        // pipe read end of standard error
    std::string pending; // bytes read from out but not yet returned as lines

    running() = default;
    running(running &&other) noexcept;
    running &operator=(running &&other) noexcept;
    running(const running &) = delete;
    running &operator=(const running &) = delete;
    ~running();
};

// Makes a child that the test forked itself one that the helpers below may signal and reap, as
// they do every process that start starts; they refuse any other.
void adopt(pid_t pid);

// Starts the built server with args (the program name excluded) and extra environment
// entries ("NAME=value"), without waiting for it; under wrapper (a command and its arguments,
// such as valgrind) when one is given. The server leads a process group of its own, which stop
// and the end of the running end whole; and it is killed when the thread that started it ends,
// so that a test process killed by CTest's timeout takes its servers along. Its standard input is
// the test's own, or the descriptor input when one is given (a socket handed over, say).
running start(const std::vector<std::string> &args, output out = output::terminal,
              const std::vector<std::string> &env = {},
              const std::vector<std::string> &wrapper = {}, int input = -1);

// Starts the server on port and waits until it serves: until a probe, an empty datagram from a
// socket of its own on 127.0.0.1, is answered. Fails the test otherwise. The probe is the server's
// request 0; on a terminal its line is read (and checked) here, on any other output it stays
// there, first. input is the server's standard input, as for start.
running startserving(std::uint16_t port, output out = output::terminal,
                     const std::vector<std::string> &env = {},
                     const std::vector<std::string> &wrapper = {}, int input = -1);

// The number of the first request a test sends to a server that startserving started (its probe
// was request 0), and the number of receives that probe took.
constexpr unsigned firstrequest = 1;

// The resident memory of a process, in KiB.
long residentkib(pid_t pid);

// The processor time a process has used, user and system, in clock ticks.
long long cputicks(pid_t pid);

// Whether some socket holds UDP port on the wildcard address (from /proc/net/udp).
bool bound(std::uint16_t port);

// Sends SIGTERM to the process and its group, reaps the process, kills what is left of the group
// and closes the descriptors; returns the process's wait status.
int stop(running &r);

// Waits for the process to end by itself; returns the wait status, or -1 after timeout
// (the process is then killed, with its group). Either way, what is left of the group is killed.
int waitend(running &r, std::chrono::milliseconds timeout);

// One line from out (through '\n'), or "" after timeout.
std::string readline(running &r, std::chrono::milliseconds timeout);

// Everything from fd up to end of file, or what came before timeout.
std::string readall(int fd, std::chrono::milliseconds timeout = 5s);

// A UDP port that is free right now.
std::uint16_t freeport();

// A UDP socket bound to the given address and port (0: any); -1 if that bind fails.
int clientsocket(std::uint16_t port = 0, const char *address = "0.0.0.0");

// The local port of a socket.
std::uint16_t localport(int sock);

// Connects sock to address:port and sends a datagram of size bytes.
void ask(int sock, const char *address, std::uint16_t port, std::size_t size);

// The next datagram on sock, or nothing after timeout.
std::optional<std::vector<unsigned char>> receive(int sock, std::chrono::milliseconds timeout);

// The value of a 4-byte reply, most significant byte first.
std::uint32_t replyword(const std::vector<unsigned char> &reply);

// The signed distance in seconds between a 4-byte reply and the Time Protocol value now.
long long offset(const std::vector<unsigned char> &reply);

// The Time Protocol value of the clock the server reads (time(), whole seconds), now.
std::uint32_t protocolnow();

// Whether reply is 4 bytes that lie between before and after, Time Protocol values read with
// protocolnow just before asking and just after the reply arrived: the exact second, not one
// more or one less.
testing::AssertionResult within(const std::vector<unsigned char> &reply, std::uint32_t before,
                                std::uint32_t after);

// The exact log line for request number from a peer; lineprefix, the line up to the peer's port,
// for a test that does not know the port. The tests' one spelling of the line's format.
std::string expectedline(unsigned long long number, const char *address, std::uint16_t port);
std::string lineprefix(unsigned long long number, const char *address);

// Runs the server with args (and extra environment entries) to its end, killing it after timeout,
// and gathers its output.
struct outcome {
    int status = -1; // the wait status
    std::string out, err;
};
outcome runtoend(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 5s,
                 const std::vector<std::string> &env = {});

// Puts the calling process into a network namespace of its own with loopback up: there no other
// process holds a port, port 37 included, every 127.x address answers, and a raw socket sees the
// test's own packets only. Call it first in a test, before any socket, server or thread: those
// stay in the namespace they were made in. Returns "" once done, or why it could not be done, for
// GTEST_SKIP: not root, or namespaces refused here.
std::string ownnetwork();

// Puts the calling process into a mount namespace of its own, whose mounts reach no other
// process but the servers it starts. Call it first in a test, as ownnetwork. Returns "" once
// done, or why it could not be done, for GTEST_SKIP: not root, or namespaces refused here.
std::string ownmounts();

// Makes a veth pair, name in the current network namespace and peer in the network namespace
// peerns (a descriptor of it); "" once done, or why not.
std::string vethpair(const char *name, const char *peer, int peerns);

// Gives an interface of the test's network its IPv4 address and netmask, and a broadcast address
// when one is given; false, with errno set, if the system refuses a step.
bool setaddress(const char *interface, const char *local, const char *netmask,
                const char *broadcast = nullptr);

// Brings an interface of the test's network up; false, with errno set, if the system refuses.
bool interfaceup(const char *interface);

// Sends a UDP datagram to 127.0.0.1:toport from from:fromport, whatever holds that address and
// port, as an attacker forges it through a raw socket (root only).
void forge(int raw, const char *from, std::uint16_t fromport, std::uint16_t toport,
           const std::vector<unsigned char> &payload);

// Records a part of a test that did not run and why, in a test that passes otherwise. The run's
// closing summary lists these beside the skipped tests' reasons.
void notchecked(const std::string &what);

// rdate (RDATE) asked for host's time on port, in UTC: what it printed and its exit status (it
// runs under timeout, since it waits forever for a reply that never comes).
std::pair<std::string, int> rdate(const char *host, std::uint16_t port);

// A folder of the test's own in the build tree, removed with all it holds when this goes out of
// scope, whether the test passed or failed.
struct scratch {
    std::string path;
    scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    ~scratch();
};

// Stops the server (SIGSTOP) and waits until it really is stopped, so that datagrams sent from
// now on queue up for one batch; carryon lets it go on (SIGCONT). Each fails the test and
// returns false when the server is not one this test started, or has ended already: only
// processes the test started and has not reaped are ever signalled.
bool holdstill(running &server);
bool carryon(running &server);
