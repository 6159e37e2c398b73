// The passive-socket module: bound IPv4 sockets for a service, and the fatal exit.
#pragma once

#include <cstdint>

// Added to every port found in the services database (never to a numeric port).
extern std::uint16_t portbase;

// A bound IPv4 socket for service over transport; listening when the transport is not "udp".
// Does not return on failure.
int passivesock(const char *service, const char *transport, int qlen);

// passivesock for transport "udp".
int passiveUDP(const char *service);

// Writes the formatted message to standard error and exits with status 1.
[[noreturn]] void errexit(const char *format, ...) __attribute__((format(printf, 1, 2)));
