// Signals to one listed process, through a pidfd checked against the start
// time it was listed with.
#include "backend/linux/signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "backend/linux/procfs.hpp"

namespace tandrel::backend::linux_ {

namespace {

// Raw system calls: this glibc's <sys/pidfd.h> cannot be used from C++.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

// Gone, a zombie, or its pid now names another process.
bool LinuxProcess::is_terminated() {
    const auto st = procfs::stat(pid_);
    return !st || st->start_time != start_time_ || st->state == 'Z' || st->state == 'X';
}

void LinuxProcess::terminate() { send(SIGTERM); }
void LinuxProcess::force_terminate() { send(SIGKILL); }

// Through a pidfd, checked against the start time after opening it, so a
// signal never reaches a process that took over a recycled pid.
void LinuxProcess::send(int sig) {
    const int fd = open_pidfd(pid_);
    if (fd < 0) {
        // Kernels before 5.3 have no pidfd: the start-time check must do.
        if (errno == ENOSYS && !is_terminated()) kill(pid_, sig);
        return;  // otherwise already gone
    }
    if (!is_terminated()) pidfd_signal(fd, sig);
    close(fd);
}

}  // namespace tandrel::backend::linux_
