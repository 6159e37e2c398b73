// The request log line, "Cliente N: A.B.C.D\tporta: P\n", built without printf's format parsing.
#include "timeserver.h"

#include <charconv>
#include <cstring>

namespace
{
char *put(char *p, const char *text, std::size_t length)
{
    std::memcpy(p, text, length);
    return p + length;
}
} // namespace

std::size_t logline(char *line, std::uint64_t number, in_addr addr, std::uint16_t port)
{
    char *const end = line + loglinemax;
    char *p = put(line, "Cliente ", 8);
    p = std::to_chars(p, end, number).ptr;
    p = put(p, ": ", 2);
    // The address is in network byte order: its first byte is the first octet.
    const auto *octet = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *p++ = '.';
        p = std::to_chars(p, end, unsigned(octet[i])).ptr;
    }
    p = put(p, "\tporta: ", 8);
    p = std::to_chars(p, end, unsigned(port)).ptr;
    *p++ = '\n';
    return std::size_t(p - line);
}
