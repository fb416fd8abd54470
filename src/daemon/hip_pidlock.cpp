// The single-instance lock: "/var/run/hip.pid" holds the daemon's pid and
// stays open with an exclusive flock for the life of the process.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/hip_daemon.h"

namespace {

// The descriptor that holds the lock, -1 before it is taken.
int lockFd = -1;

bool writePid(int fd)
{
    char text[24];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
}

} // namespace

int hip_acquirelock_at(const char* path)
{
    // 0644 whatever the umask: other users may read the pid, never replace it
    // (a restart signals the pid it finds there). O_NOFOLLOW: a link planted
    // at the path must not redirect root's write.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: failed to lock hip pid file (%s): %s\n", "hip_acquirelock", path, strerror(errno));
        return 3;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            printf("%s: another instance of hip is already running, exiting.\n", "hip_acquirelock");
            fflush(stdout);
            return 4;
        }
        fprintf(stderr, "%s: failed to lock hip pid file (%s): %s\n", "hip_acquirelock", path, strerror(error));
        return 3;
    }
    if (fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0)
        fprintf(stderr, "%s: failed to truncate lock file %s: %s\n", "hip_acquirelock", path, strerror(errno));
    if (!writePid(fd))
        fprintf(stderr, "%s: failed to write lock file %s: %s\n", "hip_acquirelock", path, strerror(errno));
    // The descriptor stays open: closing it would release the lock.
    lockFd = fd;
    return 1;
}

int hip_acquirelock()
{
    return hip_acquirelock_at(HIP_PID_FILE);
}

void hip_lock_update_pid()
{
    if (lockFd >= 0 && !writePid(lockFd))
        fprintf(stderr, "%s: failed to write lock file %s: %s\n", "hip_lock_update_pid", HIP_PID_FILE, strerror(errno));
}

int remove_pid_file()
{
    unlink(HIP_PID_FILE);
    return 2;
}
