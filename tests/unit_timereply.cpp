// The time-reply refusal at its edges: the window's two ends and one past each, either side of
// the 2036 wrap, the zero that is always answered, and what real requests hold.
#include "timeserver.h"

#include <gtest/gtest.h>

namespace
{
struct replycase {
    const char *what;
    std::uint32_t value, own;
    bool refused;
};

// 2026-12-23 04:26:40 UTC, as the server's own value.
constexpr std::uint32_t now = 0xEED5CC00;
// 2^27 s, the window either way.
constexpr std::uint32_t window = 134217728;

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
        EXPECT_EQ(timereply(c.value, c.own), c.refused);
    }
}
} // namespace
