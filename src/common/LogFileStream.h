#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// The daemon's log file. Appends to one file; once the file has reached
// maxSize it becomes a dated backup beside it ("hip.log" ->
// "hip_old_20240131_235959.log", local time) and a new file is started. At
// most maxBackups backups are kept, the oldest deleted first; 0 backups means
// the file is never rotated. Only files named exactly like its own backups
// are ever deleted. Without a file (it could not be opened) text goes to
// standard output.
//
// No lock of its own: the log system drives it one message at a time.
class LogFileStream {
public:
    static constexpr int32_t kMinSize = 2048;
    static constexpr int32_t kMaxSize = 0x6FFFFFFF;
    static constexpr int32_t kMaxBackups = 200;

    // The wall time of the one clock (common/Clock.h) names the backups, and
    // its sleep waits between tries for a free name.
    LogFileStream(const std::string& path, int32_t maxSize, int32_t maxBackups);
    ~LogFileStream();
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    // Rotates first when the file is full, then writes the text.
    void write(const std::string& text);
    void write(const char* text);
    LogFileStream& operator<<(const std::string& text)
    {
        write(text);
        return *this;
    }
    LogFileStream& operator<<(const char* text)
    {
        write(text);
        return *this;
    }
    // Line ends and flushes, without a size check.
    LogFileStream& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        manipulator(out());
        return *this;
    }

    void flush();
    // The file, or standard output when there is none.
    std::ostream& out();
    // True while the file is below maxSize.
    bool withinLimit();
    void checkRotate();
    // Closes the file for good; standard output is used afterwards.
    void closeStream();

    // The backup name of the path for the clock's time plus the offset: the
    // file name's stem, the infix, "%Y%m%d_%H%M%S" and the extension.
    std::string makeRotatedName(const std::string& path, const std::string& infix, int secondsOffset) const;

    const std::string& path() const { return path_; }
    int32_t maxSize() const { return maxSize_; }
    int32_t maxBackups() const { return maxBackups_; }
    // Known backups, oldest first.
    const std::vector<std::string>& backups() const { return backups_; }
    bool hasFile() const { return stream_ != nullptr; }

private:
    bool open(std::ios::openmode mode);
    void scanBackups();
    bool rotate();
    bool isBackupName(const std::string& fileName) const;
    bool isOlderBackup(const std::string& a, const std::string& b) const;
    void tryReopen();
    // Reports on standard error when writing starts to fail, once until a
    // write succeeds again.
    void noteWriteResult(bool flushed);

    std::unique_ptr<std::ofstream> stream_;
    int32_t maxSize_;
    int32_t maxBackups_;
    std::string path_;
    std::vector<std::string> backups_;
    // The directory part of the path ("" or ending in '/'), the file name's
    // stem and its extension: backups are "<stem>_old_<time><ext>" there.
    std::string dir_;
    std::string stem_;
    std::string extension_;
    // Set when a rotation could not rename the file: it then keeps growing
    // up to twice maxSize, and past that text is dropped until a rotation
    // succeeds, so that a full disk is never made fuller without bound.
    bool rotateFailed_ = false;
    bool reportedFull_ = false;
    bool writeFailed_ = false;
    // The file could not be opened again after a rotation: retried once per
    // second, standard output meanwhile.
    bool reopenPending_ = false;
    int64_t nextReopen_ = 0;
};
