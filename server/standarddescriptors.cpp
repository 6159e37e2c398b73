// Descriptors 0, 1 and 2 made to exist before any other is opened: a server started with one of
// them closed would otherwise get its socket there, and write its log lines or its fatal
// messages into the socket.
#include "passive.h"
#include "timeserver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void standarddescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor, which is this one. Should it fail (no
        // /dev/null in a bare chroot), the message is lost where standard error is the one
        // closed, and nothing else is: no socket exists yet.
        if (open("/dev/null", O_RDWR) < 0)
            errexit("can't open /dev/null: %s\n", std::strerror(errno));
    }
}
