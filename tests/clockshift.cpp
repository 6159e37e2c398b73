// Runs a program with its realtime clock moved by a number of seconds, so that a test can see
// what a build does at dates the machine has not reached (2038, 2106) through the C library's
// own clock code: the program is traced, the vDSO is hidden from it so that every clock read is
// a system call, and the kernel's answers to the realtime clock calls are rewritten as they
// return. x86_64 hosts only; 32-bit (i386) programs and foreign ones that binfmt runs under
// qemu-user (then the traced program is qemu itself) are traced alike.
//
//     clockshift SECONDS -- PROGRAM [ARGS...]
//
// It ends as the program ends (the same exit status, or the same signal), and signals that end a
// process are passed on to the program: a test that starts a server under it sees the server.
#if !defined(__x86_64__)
#error "clockshift traces programs on x86_64 hosts only"
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <map>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// A system call as it entered the kernel, kept until it returns: its exit stop tells only the
// result.
struct call {
    std::uint32_t arch;
    std::uint64_t nr;
    std::uint64_t args[6];
};

// The program started, which the signals that reach this tracer are passed on to.
pid_t program = -1;

void forward(int sig)
{
    if (program > 0)
        kill(program, sig);
}

bool peek(pid_t pid, std::uint64_t addr, void *buf, std::size_t n)
{
    iovec local = {buf, n}, remote = {reinterpret_cast<void *>(addr), n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

bool poke(pid_t pid, std::uint64_t addr, const void *buf, std::size_t n)
{
    iovec local = {const_cast<void *>(buf), n}, remote = {reinterpret_cast<void *>(addr), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(n);
}

// Moves the count of seconds of size bytes (8, or 4 for a 32-bit call) at addr. The host is
// little-endian: the low bytes of the sum are a 32-bit count wrapped as the kernel's 32-bit
// calls wrap it.
void shiftat(pid_t pid, std::uint64_t addr, std::size_t size, long long seconds)
{
    std::uint64_t value = 0;
    if (addr != 0 && peek(pid, addr, &value, size)) {
        value += std::uint64_t(seconds);
        poke(pid, addr, &value, size);
    }
}

// Moves the count of seconds that time() returns in the result register.
void shiftresult(pid_t pid, bool wide, long long seconds)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        return;
    regs.rax += std::uint64_t(seconds);
    if (!wide) // sign-extended from 32 bits, as the kernel leaves a 32-bit result
        regs.rax = std::uint64_t(std::int64_t(std::int32_t(std::uint32_t(regs.rax))));
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

bool realtime(std::uint64_t clock)
{
    // CLOCK_REALTIME, CLOCK_REALTIME_COARSE, CLOCK_REALTIME_ALARM, CLOCK_TAI: every clock that
    // counts from 1970 moves; the monotonic ones and CPU clocks stay.
    return clock == 0 || clock == 5 || clock == 8 || clock == 11;
}

// Rewrites what a realtime clock call returns. The numbers are the kernel's, per ABI.
void shift(pid_t pid, const call &c, long long seconds)
{
    if (c.arch == AUDIT_ARCH_X86_64) {
        if (c.nr == 201) { // time
            shiftresult(pid, true, seconds);
            shiftat(pid, c.args[0], 8, seconds);
        } else if (c.nr == 96) { // gettimeofday
            shiftat(pid, c.args[0], 8, seconds);
        } else if (c.nr == 228 && realtime(c.args[0])) { // clock_gettime
            shiftat(pid, c.args[1], 8, seconds);
        }
    } else if (c.arch == AUDIT_ARCH_I386) {
        if (c.nr == 13) { // time, 32 bits
            shiftresult(pid, false, seconds);
            shiftat(pid, c.args[0], 4, seconds);
        } else if (c.nr == 78) { // gettimeofday, 32 bits
            shiftat(pid, c.args[0], 4, seconds);
        } else if (c.nr == 265 && realtime(c.args[0])) { // clock_gettime, 32 bits
            shiftat(pid, c.args[1], 4, seconds);
        } else if (c.nr == 403 && realtime(c.args[0])) { // clock_gettime64
            shiftat(pid, c.args[1], 8, seconds);
        }
    }
}

// At a system call's entry, keeps it; at its exit, rewrites its result if it read the clock.
void syscallstop(pid_t pid, std::map<pid_t, call> &calls, long long seconds)
{
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
        return;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        call &c = calls[pid];
        c.arch = info.arch;
        c.nr = info.entry.nr;
        std::memcpy(c.args, info.entry.args, sizeof c.args);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        const auto entered = calls.find(pid);
        if (entered == calls.end())
            return; // the execve that started tracing, say: no entry was seen
        if (!info.exit.is_error)
            shift(pid, entered->second, seconds);
        calls.erase(entered);
    }
}

// Hides the vDSO from a program that has just been loaded, before its first instruction: with
// no AT_SYSINFO_EHDR in its auxiliary vector the C library finds no clock functions to call in
// user space, and reads the clock through system calls, which can be rewritten.
void hidevdso(pid_t pid)
{
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
        return;
    // The stack holds argc, the arguments, a null, the environment, a null, then the vector's
    // pairs, in words of the program's size: 4 bytes where it runs in 32-bit mode (its code
    // segment is then the 32-bit user one, 0x23).
    const std::size_t word = regs.cs == 0x23 ? 4 : 8;
    auto at = [&](std::uint64_t addr) {
        std::uint64_t value = 0;
        return peek(pid, addr, &value, word) ? value : 0;
    };
    std::uint64_t p = regs.rsp;
    p += word * (at(p) + 2);
    for (int n = 0; at(p) != 0 && n < 100000; ++n)
        p += word;
    p += word;
    for (int n = 0; n < 1000; ++n, p += 2 * word) {
        const std::uint64_t type = at(p);
        if (type == AT_NULL)
            break;
        if (type == AT_SYSINFO_EHDR) {
            const std::uint64_t ignore = AT_IGNORE;
            poke(pid, p, &ignore, word);
        }
    }
}

// Ends as the program ended: with its exit status, or killed by the same signal.
[[noreturn]] void endlike(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    // The program wrote its own core, if any; this process's would only be in the way.
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "clockshift: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}
} // namespace

int main(int argc, char *argv[])
{
    char *end = nullptr;
    errno = 0;
    const long long seconds = argc > 1 ? std::strtoll(argv[1], &end, 10) : 0;
    if (argc < 4 || end == argv[1] || *end != '\0' || errno != 0 ||
        std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: clockshift SECONDS -- PROGRAM [ARGS...]\n");
        return 125;
    }

    // Signals that end a process are passed on to the program, so that it ends as if it had been
    // sent them. Held until the handlers are in place.
    const int forwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
    sigset_t held, before;
    sigemptyset(&held);
    for (const int sig : forwarded)
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before);

    // The program waits for a byte on this pipe, so that it is traced from its first exec on.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    program = fork();
    if (program < 0)
        fail("fork");
    if (program == 0) {
        close(ready[1]);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        char go;
        if (read(ready[0], &go, 1) != 1)
            _exit(125); // the tracer is gone: the program must not run untraced
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "clockshift: can't run %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    close(ready[0]);
    // Every thread and child of the program is traced too (qemu-user reads the clock in threads
    // of its own), and none of them outlives this tracer.
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, program, nullptr, options) != 0) {
        const int error = errno;
        kill(program, SIGKILL);
        errno = error;
        fail("can't trace");
    }
    struct sigaction passon = {};
    passon.sa_handler = forward;
    passon.sa_flags = SA_RESTART;
    for (const int sig : forwarded)
        sigaction(sig, &passon, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (write(ready[1], "", 1) != 1)
        fail("write");
    close(ready[1]);

    std::map<pid_t, call> calls; // per thread
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            fail("waitpid");
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            calls.erase(pid);
            if (pid == program)
                endlike(status);
            continue;
        }
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        int deliver = 0;
        if (sig == (SIGTRAP | 0x80)) {
            syscallstop(pid, calls, seconds);
        } else if (event == PTRACE_EVENT_EXEC) {
            hidevdso(pid);
        } else if (event == PTRACE_EVENT_STOP) {
            // A stop signal: the program stays stopped, as untraced, until SIGCONT.
            if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
                ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
                continue;
            }
        } else if (event == 0) {
            deliver = sig; // a signal on its way to the program: it gets it
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    }
}
