#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Annunciator.h"

// The annunciator manager of an appliance: keeps the set of conditions
// (states) that are true now, decides which one its status LED shows, drives
// the annunciator from its own thread "anmgr" and writes the shown state to
// /var/state/annunciator for the appliance's other programs. Nothing in the
// application edition constructs one.
//
// One non-recursive lock guards the flags, the shown state, the blink end, the
// interval, the error sources and the annunciator; every public operation
// takes it once. The annunciator is called with it held and uses only the
// unlocked accessors below.
class AnManager {
public:
    enum State : uint32_t {
        FastBlinkRed = 0,
        FastBlinkGreen = 1,
        Blink = 2,
        NoPki = 3,
        NoUnderlayNetwork = 4,
        NoMapServer = 5,
        UnspecifiedError = 6,
        NoUnderlayConfig = 7,
        FactoryReset = 8,
        DownloadFirmwareUpdate = 9,
        UpdatingFirmware = 10,
        Rebooting = 11,
        Fault = 12,
        Operational = 13,
    };
    static constexpr uint32_t kStateCount = 14;
    static constexpr int64_t kDefaultIntervalMicros = 300000;

    // Chooses and initialises the annunciator for the platform; shows state 6
    // until the first refresh. Starts no thread and writes no file.
    AnManager();
    // Stops and joins the thread before the annunciator is closed.
    ~AnManager();
    AnManager(const AnManager&) = delete;
    AnManager& operator=(const AnManager&) = delete;

    // Starts the thread unless it runs or is starting already.
    void run();
    // "noPKI", "noMapServer", "factoryReset", "noUnderlayNetwork",
    // "noUnderlayConfig", "downloadFirmwareUpdate", "updatingFirmware",
    // "rebooting"; any other word is logged and changes nothing.
    void setStatus(const std::string& word, bool on);
    // Flag 6 is set while any source reports an error. The fault flag follows
    // only at the next change through setFlag.
    void setUnspecifiedError(const std::string& source, bool on);
    // Shows state 2 until `seconds` + 1 whole seconds have passed.
    void setBlink(bool on, int64_t seconds);
    void flash(uint64_t value, int16_t count);
    uint32_t getStatus();
    void refresh();
    // What the thread does after each sleep: the annunciator's tick and the
    // end of state 2 when its time is up. Tests step it with a moved clock.
    void serviceTick();

    static std::string statusName(uint32_t state);
    static std::string displayText(uint32_t state);

    // ---- Unlocked, for the annunciator (the lock is held) ----

    bool isActive(uint32_t state) const;
    uint32_t currentStatus() const { return status_; }
    void setCurrentStatus(uint32_t state) { status_ = state; }
    void setInterval(int64_t micros) { interval_ = micros; }
    // The states that can be shown, highest priority first; 0 and 12 never are.
    static const std::array<uint32_t, 12>& priority();
    // Nothing happens when the flag already has the value; otherwise the fault
    // flag is worked out again and the manager refreshes.
    void setFlag(uint32_t state, bool on);

private:
    static void* threadEntry(void* self);
    void serviceLoop();
    void tickLocked();
    // Clears the state's flag when its end second has passed; true then.
    bool expire(uint32_t state, int64_t endSeconds);
    void refreshLocked();
    void writeStatusFile();

    std::unique_ptr<Annunciator> annunciator_;
    bool stopRequested_ = false;
    bool threadStarted_ = false;
    std::mutex lock_;
    pthread_t thread_ {};
    uint32_t status_ = UnspecifiedError;
    std::array<bool, kStateCount> flags_ {};
    int64_t blinkEnd_ = 0;
    int64_t interval_ = kDefaultIntervalMicros;
    std::set<std::string> unspecifiedSources_;
};
