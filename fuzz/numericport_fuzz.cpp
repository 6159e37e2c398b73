// Any service text either reads as a port from 1 to 65535 or is refused, and agrees with a
// second, digit-counting reading of the same text.
#include "numericport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// The same rule reached another way: count the significant digits instead of bounding a sum.
unsigned reference(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    while (i < end && text[i] == '0')
        ++i;
    if (end - i > 5)
        return 0;
    const unsigned long value = i == end ? 0 : std::stoul(text.substr(i, end - i));
    return negative || value > 65535 ? 0 : unsigned(value);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A C string ends at its first NUL, as a command-line argument does.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    const unsigned port = numericport(text.c_str());
    if (port != reference(text))
        std::abort();
    return 0;
}
