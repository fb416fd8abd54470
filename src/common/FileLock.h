#pragma once

#include <string>

#include "common/StringArg.h"

// Opens (creating it, mode 0600) the lock file at lockFilePath and takes an
// exclusive flock on it, waiting for it when `wait` is set. Returns the
// descriptor, or -1 when the file cannot be opened or locked, or when its
// directory is unsafe: a symbolic link, owned by another user, or writable by
// group or others (someone else could then plant the file or hold the lock).
int lockFile(const StringArg& lockFilePath, bool wait);

// Closes the descriptor, which gives up the lock; a negative one is ignored.
// The lock file stays: removing it would let a waiter and a newcomer lock two
// different files of the same name at once.
void unlockFile(int fd, const StringArg& lockFilePath);

// The lock file of a data file: the lock directory, the data file's last path
// component and ".lock" (so files of the same name share one lock).
std::string lockFilePathFor(const StringArg& dataFilePath);

// Holds the lock of one data file for a scope. Not re-entrant: while it is
// held, the key=value operations on the same file would wait for it forever.
class FileLock {
public:
    explicit FileLock(const StringArg& dataFilePath);
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool isLocked() const { return fd_ != -1; }
    void release();
    const std::string& lockPath() const { return lockPath_; }

private:
    std::string lockPath_;
    int fd_ = -1;
};
