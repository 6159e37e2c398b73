// The request log's lines, handed to standard output with write(2) and no stdio buffer: each
// line is whole in its file, pipe or journal as soon as this returns, and none waits in the
// process, where a signal would lose it or cut it in two.
#include "timeserver.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

void writelines(const char *lines, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(1, lines, length);
        if (written > 0) {
            // A pipe or a terminal may take part of it: the rest follows.
            lines += written;
            length -= std::size_t(written);
        } else if (written < 0 && errno == EAGAIN) {
            // Standard output set to not block (by whoever opened it): wait until it takes more
            // rather than lose the lines.
            pollfd out = {1, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (written == 0 || errno != EINTR) {
            // A full disk, or an output that takes nothing: these lines are lost, and the
            // requests are still answered, as they are with standard output on /dev/full.
            return;
        }
    }
}
