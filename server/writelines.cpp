// The request log's lines, handed to standard output with write(2) and no stdio buffer: each
// line is whole in its file, pipe or journal as soon as this returns, and none waits in the
// process, where a signal would lose it or cut it in two.
#include "passive.h"
#include "timeserver.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Takes back the start of a line that a full disk cut short, so that a file never holds half a
// line, nor, once the disk has room again, half a line with the next one glued to it. done is
// what this call wrote of lines; only a regular file can be cut back (a pipe or a socket keeps
// what it took, and never refuses for want of room).
void untear(const char *lines, std::size_t done)
{
    std::size_t torn = 0;
    while (torn < done && lines[done - torn - 1] != '\n')
        ++torn;
    struct stat out;
    if (torn == 0 || fstat(1, &out) < 0 || !S_ISREG(out.st_mode))
        return;
    // The offset is where this write ended, the end of the file for one opened to append. A
    // refusal (an append-only file) leaves the part as it is: nothing better can be done.
    const off_t end = lseek(1, 0, SEEK_CUR);
    if (end >= off_t(torn))
        (void)!ftruncate(1, end - off_t(torn));
}
} // namespace

void writelines(const char *lines, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(1, lines + done, length - done);
        if (written > 0) {
            // A pipe, a terminal or a nearly full disk may take part of it: the rest follows.
            done += std::size_t(written);
        } else if (written < 0 && errno == EAGAIN) {
            // Standard output set to not block (by whoever opened it): wait, idle, until it takes
            // more rather than lose the lines. A reader that goes meanwhile wakes the wait, and
            // the next write says so.
            pollfd out = {1, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (written < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            // The reader has gone (the journal's stream, a pipe's other end), and no line can
            // ever be written there again: rather than answer requests whose lines are lost for
            // good, end, and let whoever started the server start it again on a new stream.
            // These lines' requests get no reply.
            errexit("can't write the request log: %s\n", std::strerror(errno));
        } else if (written == 0 || errno != EINTR) {
            // A full disk, or an output that takes nothing: these lines are lost, and the
            // requests are still answered, as they are with standard output on /dev/full.
            untear(lines, done);
            return;
        }
    }
}
