// What the end-to-end tests share: starting the built server, real UDP clients, reading its output.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

using namespace std::chrono_literals;

// Where the started server's standard output goes.
enum class output {
    terminal, // a pseudo-terminal: line-buffered, read line by line with readline
    pipe,     // a pipe: block-buffered, read to its end with readall once the server has ended
    closed,   // no standard output at all
    full,     // /dev/full: every write fails
    null,     // /dev/null: block-buffered, every write succeeds, nothing to read
};

struct running {
    pid_t pid = -1;
    int out = -1;        // pty master or pipe read end, -1 otherwise
    int err = -1;        // pipe read end of standard error
    std::string pending; // bytes read from out but not yet returned as lines
};

// Starts the built server with args (the program name excluded) and extra environment
// entries ("NAME=value"), without waiting for it; under wrapper (a command and its arguments,
// such as valgrind) when one is given.
running start(const std::vector<std::string> &args, output out = output::terminal,
              const std::vector<std::string> &env = {},
              const std::vector<std::string> &wrapper = {});

// Starts the server on port and waits until the port is bound; fails the test otherwise.
running startserving(std::uint16_t port, output out = output::terminal,
                     const std::vector<std::string> &env = {},
                     const std::vector<std::string> &wrapper = {});

// The resident memory of a process, in KiB.
long residentkib(pid_t pid);

// Whether some socket holds UDP port on the wildcard address (from /proc/net/udp).
bool bound(std::uint16_t port);

// Sends SIGTERM, reaps the process and closes its descriptors; returns the wait status.
int stop(running &r);

// Waits for the process to end by itself; returns the wait status, or -1 after timeout
// (the process is then killed).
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

// The signed distance in seconds between a 4-byte reply and the Time Protocol value now.
long long offset(const std::vector<unsigned char> &reply);

// The exact log line for request number from a peer.
std::string expectedline(unsigned long long number, const char *address, std::uint16_t port);

// Runs the server with args to its end (killing it after timeout) and gathers its output.
struct outcome {
    int status = -1; // the wait status
    std::string out, err;
};
outcome runtoend(const std::vector<std::string> &args, std::chrono::milliseconds timeout = 5s);
