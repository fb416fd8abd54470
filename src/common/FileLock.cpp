/*
 * Takes exclusive advisory locks on lock files kept in one lock directory, one file per data-file
 * name. lockFile splits the path and opens the directory with openSafeLockDir. It creates the file
 * relative to that directory descriptor, so the file lands in the directory that was checked, then
 * insists on a regular file and flocks it. The descriptor is the lock: unlockFile and
 * FileLock::release give it up by closing it.
 */
#include "common/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/BasicLog.h"
#include "common/FileUtils.h"

QVR_FILE_LOGGER("basiclib")

namespace {

// Opens the lock file's directory without following a link and checks that
// nobody but this process's user can add, replace or remove entries in it.
int openSafeLockDir(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "cannot open lock directory").addParam("path", dir).addErrno();
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        QVR_LOG_ERROR(logger(), "unsafe lock directory: not owned by this user or writable by others")
            .addParam("path", dir);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int lockFile(const StringArg& lockFilePath, bool wait)
{
    if (lockFilePath.isEmpty())
        return -1;
    std::string path = lockFilePath.c_str();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A trailing '/' on the directory would make the open follow a link after all.
    size_t dirEnd = slash == std::string::npos ? std::string::npos : path.find_last_not_of('/', slash);
    std::string dir = slash == std::string::npos    ? std::string(".")
                      : dirEnd == std::string::npos ? std::string("/")
                                                    : path.substr(0, dirEnd + 1);

    int dirFd = openSafeLockDir(dir);
    if (dirFd < 0)
        return -1;
    int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dirFd);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "cannot open lock file").addParam("path", path).addErrno();
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR && wait);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void unlockFile(int fd, const StringArg&)
{
    if (fd >= 0)
        ::close(fd);
}

std::string lockFilePathFor(const StringArg& dataFilePath)
{
    std::string data = dataFilePath.c_str();
    size_t cut = data.find_last_of("/\\");
    // Both '/' and '\' end the directory part, so "a\b.dat" and "c/b.dat" share the lock file
    // b.dat.lock.
    std::string name = cut == std::string::npos ? data : data.substr(cut + 1);
    return FileUtils::lockPath(name + ".lock");
}

FileLock::FileLock(const StringArg& dataFilePath) : lockPath_(lockFilePathFor(dataFilePath))
{
    fd_ = lockFile(lockPath_, true);
}

void FileLock::release()
{
    if (fd_ != -1) {
        unlockFile(fd_, lockPath_);
        fd_ = -1;
    }
}
