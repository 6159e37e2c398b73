// Reads a numeric service text the way atoi does, but refuses what is not a port instead of
// wrapping it: 65537 must not quietly become port 1.
#include "numericport.h"

std::uint16_t numericport(const char *text)
{
    // The C locale's white space, as atoi sees it: the server never changes the locale.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + unsigned(*text - '0');
        if (value > 65535)
            return 0; // stop before the sum can overflow, however many digits follow
    }
    if (negative)
        return 0; // "-0" is 0 as well, refused either way
    return std::uint16_t(value);
}
