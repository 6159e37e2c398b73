// The time-reply refusal at its edges: the window's two ends and one past each, either side of
// the 2036 wrap, the zero that is always answered, longer datagrams that begin with a time, and
// what real requests hold.
#include "timeserver.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace
{
using bytes = std::vector<unsigned char>;

// 2026-12-23 04:26:40 UTC, as the server's own value.
constexpr std::uint32_t now = 0xEED5CC00;
// 2^27 s, the window either way.
constexpr std::uint32_t window = 134217728;

// The Time Protocol value as its 4 bytes, most significant first, and what follows them.
bytes timebytes(std::uint32_t value, const bytes &after = {})
{
    bytes b = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
               static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

bytes text(const char *t)
{
    return bytes(t, t + std::strlen(t));
}

bytes cat(bytes first, const bytes &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

struct replycase {
    const char *what;
    std::uint32_t value, own;
    bool refused;
};

TEST(TimeReply, WithinTwoToThe27SecondsEitherWayModulo2To32)
{
    const replycase cases[] = {
        {"the same second", now, now, true},
        {"one second ahead", now + 1, now, true},
        {"the window's far end ahead", now + window, now, true},
        {"one past it", now + window + 1, now, false},
        {"the window's far end behind", now - window, now, true},
        {"one past it", now - window - 1, now, false},
        {"a peer 4 years slow (1461 days)", now - 126230400, now, true},
        {"1990-01-01", 0xA9491C00, now, false},
        {"1970-01-01", 0x83AA7E80, now, false},
        {"the largest value", 0xFFFFFFFF, now, false},
        // Across 2036-02-07 06:28:16 UTC, where the value wraps to 0.
        {"just past the wrap, own just before it", 0x00000100, 0xFFFFFF00, true},
        {"just before the wrap, own just past it", 0xFFFFFF00, 0x00000100, true},
        {"the far end past the wrap", 0x07FFFF00, 0xFFFFFF00, true},
        {"one past it", 0x07FFFF01, 0xFFFFFF00, false},
        {"the far end before the wrap", 0xF8000100, 0x00000100, true},
        {"one past it", 0xF80000FF, 0x00000100, false},
        // 0, the wrap instant itself, is what zeroed bytes hold: always answered.
        {"4 zero bytes", 0, now, false},
        {"4 zero bytes at the wrap", 0, 0, false},
        {"4 zero bytes a second before it", 0, 0xFFFFFFFF, false},
        {"4 zero bytes a second after it", 0, 1, false},
        {"a second past the wrap at the wrap", 1, 0, true},
        // 4-byte texts, 1917 to 1967 read as a time: decades outside the window.
        {"\"ping\"", 0x70696E67, now, false},
        {"\"time\"", 0x74696D65, now, false},
        {"\"    \"", 0x20202020, now, false},
        {"\"~~~~\"", 0x7E7E7E7E, now, false},
        {"\"xxxx\" with the clock past 2106", 0x78787878, 0x83AA7E80, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.what << ": value " << std::hex << c.value << ", own " << c.own);
        EXPECT_EQ(timereply(timebytes(c.value).data(), 4, c.own), c.refused);
    }
}

struct datagramcase {
    const char *what;
    bytes datagram;
    std::uint32_t own;
    bool refused;
};

TEST(TimeReply, ALongerDatagramCountsByItsFirst4Bytes)
{
    const bytes zeros(4, 0), newline = text("\n");
    const datagramcase cases[] = {
        // GNU inetd's time reply: the time, then 4 zero bytes.
        {"the time and 4 zero bytes", timebytes(now, zeros), now, true},
        {"the window's far end ahead and 4 zero bytes", timebytes(now + window, zeros), now, true},
        {"one past it", timebytes(now + window + 1, zeros), now, false},
        {"the window's far end behind and a newline", timebytes(now - window, newline), now, true},
        {"one past it", timebytes(now - window - 1, newline), now, false},
        {"the far end past the wrap and 4 zero bytes", timebytes(0x07FFFF00, zeros), 0xFFFFFF00,
         true},
        {"one past it", timebytes(0x07FFFF01, zeros), 0xFFFFFF00, false},
        {"the far end before the wrap and a newline", timebytes(0xF8000100, newline), 0x00000100,
         true},
        {"one past it", timebytes(0xF80000FF, newline), 0x00000100, false},
        {"the time and one zero byte", timebytes(now, bytes(1, 0)), now, true},
        {"the time and 508 bytes of text", timebytes(now, bytes(508, 'x')), now, true},
        {"the time in the longest UDP datagram", timebytes(now, bytes(65503, 0xFF)), now, true},
        // Only the first 4 bytes count, and of them, a 0 is answered.
        {"4 zero bytes and the time", timebytes(0, timebytes(now)), now, false},
        {"16 zero bytes", bytes(16, 0), now, false},
        {"4 zero bytes and 4 zero bytes at the wrap", timebytes(0, zeros), 0, false},
        {"a newline and the time", cat(newline, timebytes(now)), now, false},
        {"the time's first 3 bytes", {0xEE, 0xD5, 0xCC}, now, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.what << ": " << c.datagram.size() << " bytes, own " << std::hex << c.own);
        // As the server receives it (cut short after its first 4 bytes), and whole: the same.
        const std::size_t cut = std::min<std::size_t>(c.datagram.size(), 4);
        EXPECT_EQ(timereply(c.datagram.data(), cut, c.own), c.refused) << "cut short";
        EXPECT_EQ(timereply(c.datagram.data(), c.datagram.size(), c.own), c.refused) << "whole";
    }
}

TEST(TimeReply, WhatClientsSendIsAnsweredForYearsToCome)
{
    // An NTP client's request: LI, version and mode, stratum 0, poll, precision, then zeros
    // (and its transmit time, which comes after the first 4 bytes).
    auto ntp = [](unsigned char first, unsigned char poll, unsigned char precision) {
        bytes b(48, 0);
        b[0] = first;
        b[2] = poll;
        b[3] = precision;
        b[40] = 0xEE; // the client's transmit time, which is not in the first 4 bytes
        return b;
    };
    const struct {
        const char *what;
        bytes datagram;
    } requests[] = {
        {"an empty datagram (rdate, nmap)", {}},
        {"a newline (Perl's Net::Time)", text("\n")},
        {"NTP version 3 (0x1B)", ntp(0x1B, 0, 0)},
        {"NTP version 4 (0x23), as chrony asks", ntp(0x23, 6, 0x20)},
        {"NTP version 4 with its clock unsynchronised (0xE3), as ntpdate asks", ntp(0xE3, 4, 0xFA)},
        {"a line of text", text("GET / HTTP/1.0\r\n\r\n")},
        {"four blanks and more", text("     ")},
        {"16 zero bytes", bytes(16, 0)},
    };
    // From now until the window, counted past the 2036 wrap, reaches the first of them: an NTP
    // version 3 request, read as 1914, in March 2046.
    const struct {
        const char *when;
        std::uint32_t own;
    } clocks[] = {
        {"2026-12-23", now},        {"2030-01-01", 0xF4865700}, {"the 2036 wrap", 0},
        {"2040-05-09", 0x08000000}, {"2045-09-02", 0x12000000},
    };
    for (const auto &clock : clocks) {
        for (const auto &r : requests) {
            SCOPED_TRACE(testing::Message() << r.what << ", own clock " << clock.when);
            EXPECT_FALSE(timereply(r.datagram.data(), r.datagram.size(), clock.own));
        }
    }
}
} // namespace
