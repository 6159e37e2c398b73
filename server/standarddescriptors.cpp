// Descriptors 0, 1 and 2 made to exist before any other is opened: a server started with one of
// them closed would otherwise get its socket there, and write its log lines or its fatal
// messages into the socket.
#include "passive.h"
#include "timeserver.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

void standarddescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor, which is this one.
        if (open("/dev/null", O_RDWR) != fd)
            // No /dev/null (a bare chroot): nothing safe to write a message to, either.
            std::exit(1);
    }
}
