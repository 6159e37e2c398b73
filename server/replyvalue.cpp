// The Time Protocol's count: seconds since 1900-01-01 00:00:00 UTC, wrapping in 32 bits.
#include "timeserver.h"

std::uint32_t replyvalue(std::time_t now)
{
    // Unsigned arithmetic wraps by definition, for clocks before 1970 and after 2036 alike.
    return std::uint32_t(std::uint64_t(now) + 2208988800u);
}
