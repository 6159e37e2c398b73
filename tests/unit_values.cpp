// The pieces the network cannot reach exactly: reply values, log lines, refused sources,
// numeric service texts and the argument count.
#include "numericport.h"
#include "timeserver.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{
struct replycase {
    std::time_t clock;
    std::array<unsigned char, 4> bytes;
};

TEST(ReplyValue, SecondsSince1900BigEndianWrapping)
{
    const replycase cases[] = {
        {0, {0x83, 0xAA, 0x7E, 0x80}},             // 1970-01-01
        {2085978495, {0xFF, 0xFF, 0xFF, 0xFF}},    // the last second before the wrap
        {2085978496, {0x00, 0x00, 0x00, 0x00}},    // 2036-02-07 06:28:16 UTC
        {2085978497, {0x00, 0x00, 0x00, 0x01}},    // counting up after it
        {-1, {0x83, 0xAA, 0x7E, 0x7F}},            // a clock before 1970
        {-2208988800LL, {0x00, 0x00, 0x00, 0x00}}, // 1900-01-01 itself
        {1798000000, {0xEE, 0xD5, 0xCC, 0x00}},    // a recent date
        // Past what a 32-bit time_t holds, from 2038-01-19 03:14:08 UTC on.
        {2147483647, {0x03, 0xAA, 0x7E, 0x7F}},   // the last second a 32-bit time_t holds
        {2147483648, {0x03, 0xAA, 0x7E, 0x80}},   // the first one it does not
        {2222222222, {0x08, 0x1E, 0xEA, 0x0E}},   // 2040-06-02 03:57:02 UTC
        {4294967296, {0x83, 0xAA, 0x7E, 0x80}},   // 2106-02-07 06:28:16 UTC
        {253402300799, {0x83, 0x9E, 0xBF, 0xFF}}, // 9999-12-31 23:59:59 UTC
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        const std::uint32_t word = htonl(replyvalue(c.clock));
        std::array<unsigned char, 4> bytes;
        std::memcpy(bytes.data(), &word, 4);
        EXPECT_EQ(bytes, c.bytes);
    }
}

struct linecase {
    std::uint64_t number;
    const char *address;
    std::uint16_t port;
    const char *line;
};

TEST(LogLine, ExactTextWithTheNumberInFull)
{
    const linecase cases[] = {
        {0, "127.0.0.1", 3737, "Cliente 0: 127.0.0.1\tporta: 3737\n"},
        {1, "0.0.0.0", 0, "Cliente 1: 0.0.0.0\tporta: 0\n"},
        {2147483647, "10.200.3.45", 65535, "Cliente 2147483647: 10.200.3.45\tporta: 65535\n"},
        // Beyond what a signed 32-bit counter holds: printed in full, not wrapped.
        {2147483648, "192.168.1.1", 1024, "Cliente 2147483648: 192.168.1.1\tporta: 1024\n"},
        {4294967296, "1.2.3.4", 5, "Cliente 4294967296: 1.2.3.4\tporta: 5\n"},
        {18446744073709551615u, "255.255.255.255", 65535,
         "Cliente 18446744073709551615: 255.255.255.255\tporta: 65535\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        in_addr addr;
        ASSERT_EQ(inet_pton(AF_INET, c.address, &addr), 1);
        char line[loglinemax];
        const std::size_t n = logline(line, c.number, addr, c.port);
        EXPECT_EQ(std::string(line, n), c.line);
    }
}

struct sourcecase {
    const char *address;
    std::uint16_t port;
    bool refused;
};

TEST(RefusedSource, PrivilegedPortsOwnPortAndNonUnicastSenders)
{
    const std::uint16_t own = 3737;
    const sourcecase cases[] = {
        {"127.0.0.1", 40000, false},     {"127.0.0.1", 1024, false},
        {"10.1.2.3", 65535, false},      {"223.255.255.254", 5000, false},
        {"1.0.0.0", 5000, false},        {"127.0.0.1", 1023, true}, // below 1024
        {"127.0.0.1", 37, true},                                    // another time server
        {"127.0.0.1", 7, true},                                     // echo
        {"127.0.0.1", 19, true},                                    // chargen
        {"127.0.0.1", 0, true},                                     // no port at all
        {"127.0.0.1", 3737, true},                                  // this server's own port
        {"10.9.9.9", 3737, true}, // a twin of this server elsewhere
        {"0.0.0.0", 5000, true},  // first octet 0
        {"0.1.2.3", 5000, true},         {"224.0.0.1", 5000, true}, // multicast
        {"239.255.255.250", 5000, true}, {"240.0.0.1", 5000, true}, // reserved
        {"255.255.255.255", 5000, true},                            // broadcast
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(c.port);
        ASSERT_EQ(inet_pton(AF_INET, c.address, &peer.sin_addr), 1);
        EXPECT_EQ(refusedsource(peer, own), c.refused);
    }
}

struct portcase {
    const char *text;
    std::uint16_t port;
};

TEST(NumericPort, ReadLikeAtoiButRefusedWhenNotAPort)
{
    const portcase cases[] = {
        {"3737", 3737},
        {"1", 1},
        {"65535", 65535},
        {"37", 37},
        {"  3737", 3737},
        {"\t\n\v\f\r3737", 3737},
        {"+3737", 3737},
        {"03737", 3737},
        {"3737abc", 3737},
        {"3737 4", 3737},
        {"000000000000000000000080", 80},
        {"0", 0},
        {"", 0},
        {"time", 0},
        {"abc3737", 0},
        {"-", 0},
        {"+", 0},
        {" ", 0},
        {"65536", 0},
        {"65537", 0},
        {"131073", 0},
        {"4294967297", 0},
        {"99999999999999999999999999999999", 0},
        {"-1", 0},
        {"-0", 0},
        {"-3737", 0},
        {"-65535", 0},
        {"-99999999999999999999", 0},
        {"+-3737", 0},
        {"--3737", 0},
        {" - 3737", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(numericport(c.text), c.port);
    }
}

TEST(ServiceArg, TimeByDefaultOrTheOneArgument)
{
    char name[] = "Morvalen", port[] = "3737";
    char *one[] = {name, nullptr};
    char *two[] = {name, port, nullptr};
    EXPECT_STREQ(servicearg(1, one), "time");
    EXPECT_EQ(servicearg(2, two), port);
}

TEST(ServiceArgDeathTest, AnyOtherCountIsAUsageError)
{
    char name[] = "Morvalen", a[] = "a", b[] = "b";
    char *none[] = {nullptr};
    char *three[] = {name, a, b, nullptr};
    // An empty argument vector cannot be made from outside on Linux 5.18 and later.
    EXPECT_EXIT(servicearg(0, none), testing::ExitedWithCode(1), "^usage: Morvalen \\[port\\]\n$");
    EXPECT_EXIT(servicearg(3, three), testing::ExitedWithCode(1), "^usage: Morvalen \\[port\\]\n$");
}
} // namespace
