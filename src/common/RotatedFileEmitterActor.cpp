/*
 * Implements the rotating log emitter. Each write() takes the task lock and calls
 * openCurrentFile(), which compares the slot of now with the slot of the open file. When the slot
 * has changed, or no file is open, it removes outdated files of this emitter's own and opens the
 * file named for the new slot; the sanitized line is then appended. startup(), shutdown(), a
 * failed open and a failed write all drop the writer, so the next write() tries again. path_ is
 * non-empty only while an open succeeded, and that is what currentFile() reports.
 */
#include "common/RotatedFileEmitterActor.h"

#include <cctype>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/TimeUtils.h"

QVR_FILE_LOGGER("basiclib")

namespace {

// Durations in microseconds, the unit of Clock::wallMicros(). fileName() compares the interval to
// them exactly to pick the stamp form.
constexpr int64_t kOneHour = 3'600'000'000;
constexpr int64_t kOneMinute = 60'000'000;
constexpr const char* kSuffix = ".log";

} // namespace

RotatedFileEmitterActor::RotatedFileEmitterActor(const qvrsvc::ActorConfig* config) : EmitterActor(config)
{
    FileUtils::configDir(dir_);
}

RotatedFileEmitterActor::~RotatedFileEmitterActor() = default;

int RotatedFileEmitterActor::setConfig(const StringArg& key, const StringArg& value)
{
    // Any other key returns ACTOR_CONFIG_UNKNOWN_KEY and leaves the settings unchanged.
    if (key.equals("interval"))
        interval_ = parseDuration(value);
    else if (key.equals("prefix"))
        prefix_.assign(value.c_str(), value.length());
    else if (key.equals("dir"))
        dir_.assign(value.c_str(), value.length());
    else
        return qvrsvc::ACTOR_CONFIG_UNKNOWN_KEY;
    return qvrsvc::ACTOR_CONFIG_TAKEN;
}

bool RotatedFileEmitterActor::verifyConfig()
{
    // A '/' in the prefix would put the files outside the directory, where
    // the scrub does not look.
    return interval_ >= 1000 && prefix_.find('/') == std::string::npos;
}

qvrsvc::ActorInterface* RotatedFileEmitterActor::getInterface(const StringArg& name)
{
    // The cast yields the address of the FileEmitterInterface base, which in a class with two
    // bases need not equal this. Other names go to EmitterActor.
    if (name.equals("logfile_emitter"))
        return static_cast<BasicLog::FileEmitterInterface*>(this);
    return EmitterActor::getInterface(name);
}

bool RotatedFileEmitterActor::startup(ScopedLock&)
{
    closeFile();
    slot_ = currentSlot();
    return true;
}

void RotatedFileEmitterActor::shutdown(ScopedLock&)
{
    closeFile();
}

void RotatedFileEmitterActor::write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text)
{
    ScopedLock guard(&taskLock());
    if (!openCurrentFile())
        return;
    std::string line = sanitizedLine(prefix, text);
    line += '\n';
    // A failed write drops the writer and the path. This message is lost, and the next write
    // reopens the slot's file.
    if (!writer_.get()->write(line.data(), static_cast<int32_t>(line.size())))
        closeFile();
}

void RotatedFileEmitterActor::currentFile(std::string& out)
{
    ScopedLock guard(&taskLock());
    out = path_;
}

int64_t RotatedFileEmitterActor::currentSlot() const
{
    const int64_t t = utcToLocalMicros(Clock::wallMicros());
    // An unverified interval must not divide by zero.
    if (interval_ <= 0)
        return t;
    // Truncates to a whole multiple. With a one-hour interval, t = 5,400,000,000 (1.5 h) gives
    // 3,600,000,000.
    return t / interval_ * interval_;
}

std::string RotatedFileEmitterActor::fileName(int64_t slot) const
{
    std::string name;
    // Only these three exact durations get their own form. Any other interval, such as two hours,
    // gets the seconds form.
    if (interval_ == kDefaultInterval)
        fileTimestampDay(name, prefix_.c_str(), slot, kSuffix);
    else if (interval_ == kOneHour)
        fileTimestampHour(name, prefix_.c_str(), slot, kSuffix);
    else if (interval_ == kOneMinute)
        fileTimestampMinute(name, prefix_.c_str(), slot, kSuffix);
    else
        fileTimestampSecond(name, prefix_.c_str(), slot, kSuffix);
    return name;
}

bool RotatedFileEmitterActor::isOwnFileName(const std::string& name) const
{
    // Any slot's name has the same form: compare against one, digit for digit.
    const std::string form = fileName(kDefaultInterval);
    // Names of another length or prefix are rejected first. The loop then checks only what follows
    // the prefix: a digit wherever the reference name has one, and the same character elsewhere.
    if (name.size() != form.size() || name.compare(0, prefix_.size(), prefix_) != 0)
        return false;
    for (size_t i = prefix_.size(); i < form.size(); ++i) {
        const bool digit = isdigit(static_cast<unsigned char>(form[i])) != 0;
        if (digit ? !isdigit(static_cast<unsigned char>(name[i])) : name[i] != form[i])
            return false;
    }
    return true;
}

bool RotatedFileEmitterActor::openCurrentFile()
{
    const int64_t slot = currentSlot();
    // An open file of the current slot is kept. A slot change closes it before rotating.
    if (writer_.isSet() && writer_.get()->isOpen()) {
        if (slot_ == slot)
            return true;
        closeFile();
    }
    // Scrubbing runs only when a file is about to be opened, not on every write.
    scrubOldFiles();
    slot_ = slot;
    FileUtils::makeDir(dir_, 0750);
    const std::string path = FileUtils::joinPath(dir_, fileName(slot));
    writer_.reset(new UnbufferedFileWriter);
    // A failed open leaves no writer and an empty path_, so currentFile() reports none and the
    // next write() retries.
    if (!writer_.get()->open(path)) {
        closeFile();
        return false;
    }
    path_ = path;
    return true;
}

void RotatedFileEmitterActor::scrubOldFiles()
{
    // Only files that pass isOwnFileName and whose modification time is before this wall-clock
    // cutoff are removed.
    const int64_t cutoff = Clock::wallMicros() - kMaxAge;
    const DirListing listing(dir_);
    for (int i = 0; i < listing.files.size(); ++i) {
        const std::string& name = listing.files.at(i);
        if (!isOwnFileName(name))
            continue;
        const std::string path = FileUtils::joinPath(dir_, name);
        if (FileUtils::fileMtimeMicros(path) >= cutoff)
            continue;
        QVR_LOG_INFO(logger(), "removing outdated logfile").addParam("filename", path);
        FileUtils::removeFile(path);
    }
}

void RotatedFileEmitterActor::closeFile()
{
    writer_.reset(nullptr);
    path_.clear();
}
