// The log line for any number, address and port is exactly what printf and inet_ntoa give.
#include "timeserver.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint8_t fields[14] = {}; // number (8), address (4), port (2)
    std::memcpy(fields, data, size < sizeof fields ? size : sizeof fields);
    std::uint64_t number;
    in_addr addr;
    std::uint16_t port;
    std::memcpy(&number, fields, 8);
    std::memcpy(&addr, fields + 8, 4);
    std::memcpy(&port, fields + 12, 2);

    char line[loglinemax];
    const std::size_t n = logline(line, number, addr, port);
    char expected[128];
    const int m = std::snprintf(expected, sizeof expected, "Cliente %" PRIu64 ": %s\tporta: %u\n",
                                number, inet_ntoa(addr), unsigned(port));
    if (n > loglinemax || n != std::size_t(m) || std::memcmp(line, expected, n) != 0)
        std::abort();
    return 0;
}
