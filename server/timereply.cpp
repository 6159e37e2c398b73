// Loop protection: a datagram that is a Time Protocol reply, or begins with one, from a clock near
// this one's.
#include "timeserver.h"

namespace
{
// 2^27 s, about 4 years and 3 months either way: wide enough for a peer whose clock is years
// off, and far from what requests begin with. Every 4-byte printable text (0x20202020 to
// 0x7E7E7E7E) reads as 1917 to 1967, and the window comes near the lowest of them, counted past
// the 2036 wrap, only about 2049. An NTP client's request (48 bytes that begin 0x1B or 0x23)
// reads as 1914 or 1918, which the window reaches in 2046 and 2050; one that calls its clock
// unsynchronised (0xE3) as 2020, past the window since mid-2025. Of datagrams that begin with
// random bytes, 1 in 16 lies within the window (2^28 of the 2^32 values), but no client of this
// protocol sends one: rdate and nmap send nothing, Perl's Net::Time one byte.
constexpr std::uint32_t window = std::uint32_t(1) << 27;
} // namespace

bool timereply(const unsigned char *received, std::size_t length, std::uint32_t own)
{
    // Fewer than 4 bytes hold no time.
    if (length < 4)
        return false;
    // Whatever follows the first 4 bytes counts for nothing: a time server may send more after
    // its time (GNU inetd's sends 4 zero bytes), and the exchange would go on all the same.
    const std::uint32_t value = std::uint32_t(received[0]) << 24 |
                                std::uint32_t(received[1]) << 16 | std::uint32_t(received[2]) << 8 |
                                std::uint32_t(received[3]);
    // 0 is what a zeroed buffer holds, and is answered: it is the 2036 wrap instant itself, so
    // a loop stays possible for that one second only.
    if (value == 0)
        return false;
    // Modulo 2^32, so that the window wraps across 2036-02-07 06:28:16 UTC like the value does.
    const std::uint32_t ahead = std::uint32_t(value - own);
    const std::uint32_t behind = std::uint32_t(own - value);
    return ahead <= window || behind <= window;
}
