// Loop protection: a datagram that is itself a Time Protocol reply, from a clock near this one's.
#include "timeserver.h"

namespace
{
// 2^27 s, about 4 years and 3 months either way: wide enough for a peer whose clock is years
// off, and far from every 4-byte printable text (0x20202020 to 0x7E7E7E7E, 1917 to 1967 read as
// a time; the window comes near the lowest of them, counted past the 2036 wrap, about 2049).
constexpr std::uint32_t window = std::uint32_t(1) << 27;
} // namespace

bool timereply(std::uint32_t value, std::uint32_t own)
{
    // 0 is what a zeroed buffer holds, and is answered: it is the 2036 wrap instant itself, so
    // a loop stays possible for that one second only.
    if (value == 0)
        return false;
    // Modulo 2^32, so that the window wraps across 2036-02-07 06:28:16 UTC like the value does.
    const std::uint32_t ahead = std::uint32_t(value - own);
    const std::uint32_t behind = std::uint32_t(own - value);
    return ahead <= window || behind <= window;
}
