#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/PortableMutex.h"
#include "common/Predicate0.h"
#include "common/StepThread.h"

// The daemon's status variables: name/value texts that any thread sets and
// that the thread "globalstate" writes to "hipvars.txt" once per 2-second slot
// of the wall clock. The control tool reads that file to tell whether the
// daemon runs ("uptime.now" younger than 6 s) and to show its state, so the
// file is always replaced whole: a reader sees one complete snapshot.
//
// File format: one "name=value\n" line per variable, sorted by name ignoring
// ASCII case. Names are matched ignoring case and keep the spelling they were
// first set with. CR and LF are dropped from names and values, so a value from
// the network cannot add a line of its own.
class StatusVars {
public:
    StatusVars();
    ~StatusVars();
    StatusVars(const StatusVars&) = delete;
    StatusVars& operator=(const StatusVars&) = delete;

    // Sets "uptime.started", takes the file path and starts the thread; false
    // when the thread cannot be created (a forced flush still writes).
    bool start(const std::string& filePath);
    // Writes the file a last time, then forgets every variable and the path and
    // stops the thread. True when the thread has ended (at once when none ran),
    // false after 30 s; the store is cleared either way.
    bool stop();

    // A null or empty name does nothing; a null value is the empty text.
    void set(const char* name, const char* value);
    void erase(const char* name);
    void erasePrefix(const char* prefix);
    // Clears the output; true and the value when the variable exists.
    bool get(std::string& out, const char* name);

    // Writes the file when forced, or when the 2-second slot of the clock has
    // changed since the last write; true when it wrote. Nothing while stopped.
    bool flush(bool force);

    // Copies of the variables in file order.
    std::vector<std::pair<std::string, std::string>> snapshot();

    // The process-wide store behind the globalstate_ functions.
    static StatusVars& instance();

private:
    class Step : public Predicate0 {
    public:
        explicit Step(StatusVars* store) : store_(store) {}
        bool test() override;
        // A thread started again after a stop names itself too.
        void nameNextThread() { named_ = false; }

    private:
        StatusVars* store_;
        bool named_ = false;
    };

    // Index of the variable, or -(insertion index) - 1 when there is none.
    int find(const std::string& name) const;
    int findPrefix(const std::string& prefix) const;
    void setLocked(const std::string& name, std::string value);
    void writeFile(const std::string& path, int64_t now);

    // Guards the variables, the path and the times; held only briefly.
    PortableMutex lock_;
    // Held by a whole flush, so that the thread's write and the final one of
    // stop() never run at once, and a snapshot never overtakes a newer one.
    PortableMutex writeLock_;
    std::vector<std::pair<std::string, std::string>> vars_;
    std::string path_;
    int64_t startTime_ = 0;
    int64_t lastWrite_ = 0;
    Step step_ {this};
    StepThread thread_ {&step_};
};

// Entry points of the process-wide store; the file is the state path of
// "hipvars.txt".
bool globalstate_start();
bool globalstate_stop();
void globalstate_set(const char* name, const char* value);
void globalstate_set_int(const char* name, int value);
void globalstate_set_bool(const char* name, uint8_t flag);
void globalstate_set_bool(const char* name, int flag);
// "%lf": six decimals.
void globalstate_set_double(const char* name, double value);
void globalstate_set_string(const char* name, const std::string& value);
void globalstate_erase(const char* name);
void globalstate_erase_prefix(const char* prefix);
bool globalstate_get(std::string& out, const char* name);
bool globalstate_flush(bool force);
