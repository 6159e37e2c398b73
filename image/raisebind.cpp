// The container image's launcher: passes the capability to bind a privileged port, which its own
// file capability puts in its permitted set, on to the program it runs, through the inheritable
// and ambient sets, then runs that program in its place. The server itself carries no file
// capability: with the effective bit its exec would fail outright where the runtime drops the
// capability, and without it the server would have to raise the capability itself.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fputs("usage: raisebind PROGRAM [ARGUMENT...]\n", stderr);
        return 127;
    }
    // Every refusal is ignored on purpose: where the runtime leaves the capability out of the
    // bounding set, or forbids new privileges, the program runs without it, and the server says
    // itself why it cannot bind.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    const unsigned bit = 1u << (CAP_NET_BIND_SERVICE % 32);
    __user_cap_data_struct &word = data[CAP_NET_BIND_SERVICE / 32];
    if (syscall(SYS_capget, &header, data) == 0 && (word.permitted & bit) != 0) {
        word.inheritable |= bit;
        if (syscall(SYS_capset, &header, data) == 0)
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0);
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "raisebind: can't run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
