// The time server's pieces, each in a file of its own so that it can be exercised alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>

// The clock must hold dates past 2038: a build with a 32-bit time_t would answer wrongly then.
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64 bits wide: build with _TIME_BITS=64");

// The service text from the command line: "time", or the one argument. Ends the process with
// the usage text for any other number of arguments.
const char *servicearg(int argc, char *argv[]);

// Descriptor 0 where standard input is a bound IPv4 datagram socket (what a systemd socket unit
// or an inetd "wait" entry passes), -1 where it is no socket at all. Ends the process through
// errexit where it is a socket of another family or type, or one bound to no port.
int inheritedsocket();

// Readies the bound socket for serving (destination addresses delivered with each datagram, no
// multicast group that the socket did not join itself, a send buffer raised but never shrunk)
// and returns its port, in host byte order.
std::uint16_t preparesocket(int sock);

// Whether a datagram from peer must go unanswered, so that no two services that answer
// anything can be set to answer each other forever.
bool refusedsource(const sockaddr_in &peer, std::uint16_t ownport);

// Whether a datagram is a Time Protocol reply from a clock within 2^27 s of own, either way,
// modulo 2^32: 4 bytes or more whose first 4, read most significant byte first, hold such a
// time other than 0, whatever follows them. received holds the datagram's first length bytes
// (all of it, or its first 4 where a receive cut it short); no more than 4 are read. Such a
// datagram goes unanswered: it comes from another time server or from something that returns
// this server's own reply, and answering it would start an exchange without end.
bool timereply(const unsigned char *received, std::size_t length, std::uint32_t own);

// The Time Protocol value for a clock reading: seconds since 1900, modulo 2^32, host order.
std::uint32_t replyvalue(std::time_t now);

// The longest log line, with room to spare.
constexpr std::size_t loglinemax = 64;

// Writes the log line for one request into line (loglinemax bytes); returns its length.
std::size_t logline(char *line, std::uint64_t number, in_addr addr, std::uint16_t port);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed; ends the process through
// errexit where that cannot be done.
void standarddescriptors();

// Writes the log lines on standard output, all of them before it returns, continued after a
// partial write or a signal; lines that standard output refuses (a full disk) are dropped, with
// no part of a line left behind in a file. Ends the process through errexit where the output's
// reader has gone for good.
void writelines(const char *lines, std::size_t length);

// Answers datagrams on sock until a receive fails, numbering the requests from first (a new
// process counts from 0).
[[noreturn]] void serve(int sock, std::uint16_t ownport, std::uint64_t first = 0);
