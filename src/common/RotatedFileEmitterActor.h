#pragma once

#include <cstdint>
#include <string>

#include "common/EmitterActors.h"
#include "common/ScopedPtr.h"
#include "common/UnbufferedFileWriter.h"

namespace BasicLog {

// The part of an emitter that writes into a file ("logfile_emitter").
class FileEmitterInterface : public qvrsvc::ActorInterface {
public:
    // The path of the file being written; empty when none is open.
    virtual void currentFile(std::string& out) = 0;
};

} // namespace BasicLog

// Writes the log into dated files in one directory, a new file per time slot:
// "<prefix>20210303.log" for one-day slots, "-14" added for hours, "-1403"
// for minutes, "-140300" for any other interval. Slots are whole multiples of
// the interval in local standard time. When it opens a new file it deletes its
// own files older than 30 days; a file whose name does not have exactly its
// own form (prefix, stamp of its interval, ".log") is never touched, so the
// configuration files beside the logs stay.
//
// Settings: "interval" (a duration such as "1 hour", at least 1 ms), "prefix"
// (no '/'), "dir" (default "/etc/qvr/").
class RotatedFileEmitterActor : public EmitterActor, public BasicLog::FileEmitterInterface {
public:
    static constexpr int64_t kDefaultInterval = 86'400'000'000;
    static constexpr int64_t kMaxAge = 30 * kDefaultInterval;

    explicit RotatedFileEmitterActor(const qvrsvc::ActorConfig* config);
    ~RotatedFileEmitterActor() override;

    int setConfig(const StringArg& key, const StringArg& value) override;
    using EmitterActor::setConfig;
    bool verifyConfig() override;
    qvrsvc::ActorInterface* getInterface(const StringArg& name) override;
    // A message that finds no file to write is dropped; the next one tries again.
    void write(const BasicLog::LogLevel* level, const std::string& prefix, const std::string& text) override;
    const char* name() const override { return "RotatedFileEmitter"; }
    void currentFile(std::string& out) override;

    int64_t interval() const { return interval_; }
    const std::string& dir() const { return dir_; }
    const std::string& filePrefix() const { return prefix_; }

    // The start of the slot of now, in local standard time.
    int64_t currentSlot() const;
    // The file name of the slot starting at `slot`.
    std::string fileName(int64_t slot) const;
    // True for names this emitter writes: prefix, a stamp of its interval's
    // form, ".log".
    bool isOwnFileName(const std::string& name) const;

protected:
    bool startup(ScopedLock& guard) override;
    void shutdown(ScopedLock& guard) override;

private:
    // Both with the task lock held.
    bool openCurrentFile();
    void scrubOldFiles();
    void closeFile();

    int64_t interval_ = kDefaultInterval;
    std::string dir_;
    std::string prefix_;
    int64_t slot_ = 0;
    ScopedPtr<UnbufferedFileWriter> writer_;
    std::string path_;
};
