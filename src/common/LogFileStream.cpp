#include "common/LogFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "common/Clock.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/TimeUtils.h"

namespace {

const char* const kInfix = "_old_";
constexpr size_t kStampLength = 15; // "%Y%m%d_%H%M%S"
constexpr int kNameTries = 5;
constexpr int64_t kReopenIntervalMicros = 1000000;

// Directory (with its '/', or empty), stem and extension of a log path. The
// extension is taken from the file name only, so a '.' in a directory name
// never moves the backups into a different directory.
void splitLogPath(const std::string& path, std::string& dir, std::string& stem, std::string& extension)
{
    size_t slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    dir = path.substr(0, nameStart);
    std::string name = path.substr(nameStart);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        stem = name;
        extension.clear();
    } else {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
}

std::string fileNameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A real local date and time written as "%Y%m%d_%H%M%S".
bool isTimeStamp(const std::string& text)
{
    if (text.size() != kStampLength || text[8] != '_')
        return false;
    for (size_t i = 0; i < kStampLength; ++i)
        if (i != 8 && !isdigit(static_cast<unsigned char>(text[i])))
            return false;
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%Y%m%d_%H%M%S", &tm);
    return end != nullptr && *end == '\0';
}

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves the file to a name nothing holds: a backup that appeared at that name
// since it was checked is never replaced. Filesystems without the no-replace
// rename get a hard link, which refuses an existing name too.
bool renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

LogFileStream::LogFileStream(const std::string& path, int32_t maxSize, int32_t maxBackups)
    : maxSize_(std::clamp(maxSize, kMinSize, kMaxSize)), maxBackups_(std::clamp(maxBackups, 0, kMaxBackups)),
      path_(path)
{
    splitLogPath(path_, dir_, stem_, extension_);
    scanBackups();
    if (open(std::ios::out | std::ios::app)) {
        *stream_ << "\n\n";
        stream_->flush();
    } else {
        std::cerr << "cannot open log file: " << path_ << ". Using stdout" << std::endl;
    }
}

LogFileStream::~LogFileStream()
{
    stream_.reset();
}

bool LogFileStream::open(std::ios::openmode mode)
{
    auto stream = std::make_unique<std::ofstream>(path_, mode);
    if (!stream->is_open()) {
        stream_.reset();
        return false;
    }
    stream_ = std::move(stream);
    return true;
}

std::string LogFileStream::makeRotatedName(const std::string& path, const std::string& infix, int secondsOffset) const
{
    std::string dir, stem, extension;
    splitLogPath(path, dir, stem, extension);
    time_t seconds = static_cast<time_t>(currentTimeMicros() / 1000000 + secondsOffset);
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return dir + stem + infix + stamp + extension;
}

bool LogFileStream::isBackupName(const std::string& fileName) const
{
    std::string head = stem_ + kInfix;
    if (fileName.size() != head.size() + kStampLength + extension_.size())
        return false;
    if (fileName.compare(0, head.size(), head) != 0)
        return false;
    if (fileName.compare(fileName.size() - extension_.size(), extension_.size(), extension_) != 0)
        return false;
    return isTimeStamp(fileName.substr(head.size(), kStampLength));
}

bool LogFileStream::isOlderBackup(const std::string& a, const std::string& b) const
{
    // Same-width stamps in the same place: text order is time order. Names
    // without a stamp sort after all others and are deleted last.
    std::string nameA = fileNameOf(a);
    std::string nameB = fileNameOf(b);
    if (!isBackupName(nameA))
        return false;
    if (!isBackupName(nameB))
        return true;
    size_t at = stem_.size() + strlen(kInfix);
    return nameA.compare(at, kStampLength, nameB, at, kStampLength) < 0;
}

void LogFileStream::scanBackups()
{
    backups_.clear();
    DirListing listing(dir_.empty() ? std::string(".") : dir_);
    if (!listing.isOk())
        return;
    std::vector<std::string> names;
    for (const StringList* list : {&listing.files, &listing.symFiles})
        for (int i = 0; i < list->size(); ++i)
            if (isBackupName(list->at(i)))
                names.push_back(list->at(i));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        backups_.push_back(dir_ + name);

    auto older = [this](const std::string& a, const std::string& b) { return isOlderBackup(a, b); };
    while (static_cast<int32_t>(backups_.size()) > maxBackups_) {
        auto oldest = std::min_element(backups_.begin(), backups_.end(), older);
        if (oldest->size() > 3)
            FileUtils::removePath(*oldest);
        backups_.erase(oldest);
    }
    std::stable_sort(backups_.begin(), backups_.end(), older);
}

bool LogFileStream::withinLimit()
{
    if (!stream_)
        return true;
    if (stream_->fail())
        stream_->clear();
    std::streamoff position = stream_->tellp();
    return position < maxSize_;
}

void LogFileStream::checkRotate()
{
    if (!stream_ || maxBackups_ == 0 || withinLimit())
        return;
    if (rotateFailed_ && stream_->tellp() < 2 * static_cast<std::streamoff>(maxSize_))
        return;
    stream_->close();
    bool rotated = rotate();
    stream_->clear();
    // A failed rename leaves the full file where it is: appending keeps its
    // content, which truncating would throw away.
    std::ios::openmode mode = std::ios::out | (rotated ? std::ios::trunc : std::ios::app);
    rotateFailed_ = !rotated;
    if (rotated)
        reportedFull_ = false;
    if (!open(mode)) {
        std::cerr << "cannot open log file: " << path_ << ". Using stdout" << std::endl;
        reopenPending_ = true;
        nextReopen_ = currentTimeMicros() + kReopenIntervalMicros;
    }
}

bool LogFileStream::rotate()
{
    std::string name = makeRotatedName(path_, kInfix, 0);
    for (int n = 0; n < kNameTries && pathExists(name); ++n) {
        name = makeRotatedName(path_, kInfix, n);
        Clock::sleepMicros(1000000);
    }
    if (!renameNoReplace(path_, name))
        return false;
    if (std::find(backups_.begin(), backups_.end(), name) == backups_.end())
        backups_.push_back(name);
    if (static_cast<int32_t>(backups_.size()) > maxBackups_) {
        if (backups_.front().size() > 3)
            FileUtils::removePath(backups_.front());
        backups_.erase(backups_.begin());
    }
    return true;
}

void LogFileStream::tryReopen()
{
    int64_t now = currentTimeMicros();
    if (now < nextReopen_)
        return;
    if (open(std::ios::out | std::ios::app))
        reopenPending_ = false;
    else
        nextReopen_ = now + kReopenIntervalMicros;
}

void LogFileStream::write(const std::string& text)
{
    checkRotate();
    if (!stream_ && reopenPending_)
        tryReopen();
    if (!stream_) {
        std::cout << text;
        return;
    }
    // A failed write (a full disk) leaves the stream failed, with its text
    // still buffered: cleared, the stream writes it once there is room again.
    if (stream_->fail())
        stream_->clear();
    if (rotateFailed_ && stream_->tellp() >= 2 * static_cast<std::streamoff>(maxSize_)) {
        if (!reportedFull_) {
            std::cerr << "log file full and cannot be rotated, dropping log text: " << path_ << std::endl;
            reportedFull_ = true;
        }
        return;
    }
    *stream_ << text;
    noteWriteResult(false);
}

void LogFileStream::noteWriteResult(bool flushed)
{
    // Text taken into the buffer proves nothing; only a flush that went
    // through shows the file writable again.
    if (!stream_->fail()) {
        if (flushed)
            writeFailed_ = false;
        return;
    }
    if (!writeFailed_)
        std::cerr << "cannot write log file: " << path_ << std::endl;
    writeFailed_ = true;
}

void LogFileStream::write(const char* text)
{
    write(std::string(text != nullptr ? text : ""));
}

void LogFileStream::flush()
{
    if (!stream_)
        return;
    if (stream_->fail())
        stream_->clear();
    stream_->flush();
    noteWriteResult(true);
}

std::ostream& LogFileStream::out()
{
    if (stream_)
        return *stream_;
    return std::cout;
}

void LogFileStream::closeStream()
{
    stream_.reset();
    reopenPending_ = false;
}
