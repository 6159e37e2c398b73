// Reading a service text that is not in the services database as a port number.
#pragma once

#include <cstdint>

// The port that text names when read as a decimal number (leading white space, an optional
// sign, digits up to the first non-digit), or 0 when that number is not a port (1 to 65535).
std::uint16_t numericport(const char *text);
