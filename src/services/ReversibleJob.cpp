/*
 * Backs up a job's files before it runs, then puts them back or drops the backup. stash copies
 * each existing regular file of fileList into stashDir under its base name. restore_files copies
 * the stashed ones back over the originals. cleanup deletes the copies and the directory and
 * releases the lock file taken by lock. A "config_restore_debug" marker in the state directory
 * makes restore_files and cleanup do nothing.
 */
#include "services/ReversibleJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace {

// The text after the last '/', or all of it: "/etc/a/b.conf" gives "b.conf".
std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// copyFile keeps the mode; the owner follows here, so a restored key file is
// no more readable than it was.
bool copyKeepingOwner(const std::string& from, const std::string& to)
{
    struct stat info {};
    if (stat(from.c_str(), &info) != 0 || FileUtils::copyFile(from, to).isError())
        return false;
    // When chown fails, the copy still counts if the source's owner and group are the process's
    // effective ones, which own the new copy in that case.
    return chown(to.c_str(), info.st_uid, info.st_gid) == 0 || (info.st_uid == geteuid() && info.st_gid == getegid());
}

} // namespace

BasicLog::Logger* ReversibleJobFiles::jobLogger()
{
    return logger();
}

std::string ReversibleJobFiles::stashedCopy(const std::string& path) const
{
    return FileUtils::joinPath(stashDir, baseName(path));
}

bool ReversibleJobFiles::canceledByDebugSetting(const char* text) const
{
    const std::string marker = DeviceUtils::getStatePath("config_restore_debug");
    if (!FileUtils::fileExists(marker))
        return false;
    QVR_LOG_INFO(logger(), text).addParam("job", debugTag).addParam("setting", marker);
    return true;
}

bool ReversibleJobFiles::lock()
{
    // The descriptor is kept for cleanup to release; a negative value means the lock was not
    // taken.
    lockFd_ = lockFile(lockPath, false);
    return lockFd_ >= 0;
}

bool ReversibleJobFiles::stash()
{
    QVR_LOG_DEBUG(logger(), "ReversibleJob::stash files").addParam("dir", stashDir);
    // The result is not checked; a directory that could not be made shows up as the first copy
    // failing.
    FileUtils::makeDir(stashDir, 0750);
    for (const std::string& path : fileList) {
        // Missing and non-regular paths are skipped without error and get no copy.
        if (!FileUtils::isRegularFile(path))
            continue;
        const std::string copy = stashedCopy(path);
        // The first failed copy ends the stash with false; copies made before it stay in stashDir.
        if (!copyKeepingOwner(path, copy)) {
            QVR_LOG_ERROR(logger(), "ReversibleJob error trying to stash file")
                .addParam("job", jobName)
                .addParam("file", path)
                .addParam("dest", copy);
            return false;
        }
    }
    return true;
}

void ReversibleJobFiles::restore_files()
{
    QVR_LOG_DEBUG(logger(), "ReversibleJob::restore_files");
    if (canceledByDebugSetting("ReversibleJob::restore_files() for job canceled by debug setting"))
        return;
    for (const std::string& path : fileList) {
        const std::string copy = stashedCopy(path);
        // Only paths with a stashed copy are restored. A failure is logged and the loop goes on
        // with the next file.
        if (FileUtils::isRegularFile(copy) && !copyKeepingOwner(copy, path))
            QVR_LOG_WARNING(logger(), "ReversibleJob: error restoring stashed file")
                .addParam("job", jobName)
                .addParam("file", copy)
                .addParam("dir", path);
    }
}

void ReversibleJobFiles::cleanup()
{
    QVR_LOG_DEBUG(logger(), "ReversibleJob::cleanup");
    if (canceledByDebugSetting("ReversibleJob::cleanup() for job canceled by debug setting"))
        return;
    for (const std::string& path : fileList) {
        const std::string copy = stashedCopy(path);
        if (FileUtils::fileExists(copy) && FileUtils::removeFile(copy).isError())
            QVR_LOG_WARNING(logger(), "ReversibleJob: error cleaning up stashed file")
                .addParam("job", jobName)
                .addParam("file", copy);
    }
    // A failure here is only logged; cleanup still goes on to release the lock.
    if (FileUtils::removeDir(stashDir).isError())
        QVR_LOG_WARNING(logger(), "ReversibleJob: error cleaning up stash directory")
            .addParam("job", jobName)
            .addParam("dir", stashDir);
    // Only a job with a lock path releases one; the descriptor is then reset to -1, the value for
    // no lock.
    if (!lockPath.empty()) {
        unlockFile(lockFd_, lockPath);
        lockFd_ = -1;
    }
}
