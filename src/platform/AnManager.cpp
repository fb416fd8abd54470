// The annunciator manager: states, flags, the service thread and the status file.
#include "platform/AnManager.h"

#include <string>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/StringUtils.h"
#include "common/ThreadUtils.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"
#include "platform/AnFactory.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// The status file is written only while this directory exists.
const char* const kStateDir = "/var/state";
const char* const kStatusFile = "/var/state/annunciator";
// Promised to the watchdog; a tick is far shorter.
constexpr int kHeartbeatRateSeconds = 10;

struct StateText {
    const char* name;
    const char* display;
};

// The table is indexed by State value, so its order must follow the enum. name is what goes into
// the status file; display is what displayText returns.
const StateText kStateTexts[AnManager::kStateCount] = {
    {"fastblink_red", ""},
    {"fastblink_green", "Diagnostic Mode"},
    {"blink", "Here I am"},
    {"noPKI", "No device identity"},
    {"noUnderlayNetwork", "No underlay network"},
    {"noMapServer", "Ostrel unreachable"},
    {"unspecifiedError", "Error"},
    {"noUnderlayConfig", "Underlay network error"},
    {"factoryReset", "Factory reset-Press any key to set up"},
    {"downloadFirmwareUpdate", "Firmware downloading"},
    {"updatingFirmware", "Firmware updating"},
    {"rebooting", "Restarting..."},
    {"fault", ""},
    {"operational", "Tessaro OK"},
};

// The states other programs may set by word.
const std::pair<const char*, uint32_t> kStatusWords[] = {
    {"noPKI", AnManager::NoPki},
    {"noMapServer", AnManager::NoMapServer},
    {"factoryReset", AnManager::FactoryReset},
    {"noUnderlayNetwork", AnManager::NoUnderlayNetwork},
    {"noUnderlayConfig", AnManager::NoUnderlayConfig},
    {"downloadFirmwareUpdate", AnManager::DownloadFirmwareUpdate},
    {"updatingFirmware", AnManager::UpdatingFirmware},
    {"rebooting", AnManager::Rebooting},
};

int64_t currentSeconds()
{
    // Whole seconds; blinkEnd_ is kept in this unit.
    return currentTimeMicros() / 1000000;
}

} // namespace

AnManager::AnManager()
{
    // The lock is held here because the annunciator's init may use the unlocked accessors, which
    // expect it held.
    std::lock_guard<std::mutex> guard(lock_);
    // Operational is always set; every other shown state ranks above it in priority().
    flags_[Operational] = true;
    annunciator_ = AnFactory::instance().getAnnunciator();
    annunciator_->init(this);
    // The source is only recorded here, and flag 6 is not touched. The next setUnspecifiedError
    // call recomputes the flag from the set, so it stays on until this source is reported off.
    // Which name is used depends on whether the product type is "oru".
    unspecifiedSources_.insert(DeviceUtils::getProductType() == "oru" ? "orumapc" : "nkm2");
}

AnManager::~AnManager()
{
    // The stop is asked for whenever a thread was started, also one that has
    // not reached its loop yet, so the join below cannot wait for ever.
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The loop reads stopRequested_ only under the lock.
        stopRequested_ = true;
    }
    // The join comes before close because the thread's tick uses the annunciator.
    if (threadStarted_)
        pthread_join(thread_, nullptr);
    annunciator_->close();
    annunciator_.reset();
}

void AnManager::run()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (threadStarted_)
        return;
    // The thread blocks on the lock in serviceLoop until this call returns, so it sees the cleared
    // flag.
    stopRequested_ = false;
    // On failure threadStarted_ stays false, so a later run tries again and the destructor skips
    // the join.
    if (pthread_create(&thread_, nullptr, &AnManager::threadEntry, this) != 0) {
        QVR_LOG_ERROR(logger(), "Error starting AnManager thread");
        return;
    }
    threadStarted_ = true;
    QVR_LOG_TRACE(logger(), "AnManager running");
}

void AnManager::setStatus(const std::string& word, bool on)
{
    // Words must match exactly. The lock is taken only for a known word.
    for (const auto& [text, state] : kStatusWords) {
        if (word == text) {
            std::lock_guard<std::mutex> guard(lock_);
            setFlag(state, on);
            return;
        }
    }
    QVR_LOG_ERROR(logger(), "AnManager::setStatus() - unsupported status").addParam("status", word);
}

void AnManager::setUnspecifiedError(const std::string& source, bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (on)
        unspecifiedSources_.insert(source);
    else
        unspecifiedSources_.erase(source);
    // Duplicate reports of one source count once, so one off clears it. The flag is set directly,
    // not through setFlag, so the refresh below happens even when nothing changed.
    flags_[UnspecifiedError] = !unspecifiedSources_.empty();
    refreshLocked();
}

void AnManager::setBlink(bool on, int64_t seconds)
{
    std::lock_guard<std::mutex> guard(lock_);
    flags_[Blink] = on;
    if (on)
        blinkEnd_ = currentSeconds() + seconds + 1;
    refreshLocked();
}

void AnManager::flash(uint64_t value, int16_t count)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A flash neither refreshes nor rewrites the status file.
    annunciator_->flash(value, count);
}

uint32_t AnManager::getStatus()
{
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

void AnManager::refresh()
{
    std::lock_guard<std::mutex> guard(lock_);
    refreshLocked();
}

void AnManager::serviceTick()
{
    std::lock_guard<std::mutex> guard(lock_);
    tickLocked();
}

std::string AnManager::statusName(uint32_t state)
{
    return state < kStateCount ? kStateTexts[state].name : "illegal status value";
}

std::string AnManager::displayText(uint32_t state)
{
    return state < kStateCount ? kStateTexts[state].display : "";
}

bool AnManager::isActive(uint32_t state) const
{
    return state < kStateCount && flags_[state];
}

const std::array<uint32_t, 12>& AnManager::priority()
{
    static const std::array<uint32_t, 12> list = {
        Rebooting,   UpdatingFirmware, DownloadFirmwareUpdate, FastBlinkGreen,   FactoryReset, NoPki,
        NoMapServer, UnspecifiedError, NoUnderlayNetwork,      NoUnderlayConfig, Blink,        Operational,
    };
    return list;
}

void AnManager::setFlag(uint32_t state, bool on)
{
    // Out-of-range states are ignored, and an unchanged value skips the refresh.
    if (state >= kStateCount || flags_[state] == on)
        return;
    flags_[state] = on;
    bool fault = false;
    // Fault is the OR of flags 0 through 11; Fault and Operational lie outside the range.
    for (uint32_t s = FastBlinkRed; s <= Rebooting; ++s)
        fault = fault || flags_[s];
    flags_[Fault] = fault;
    refreshLocked();
}

void* AnManager::threadEntry(void* self)
{
    setThreadName("anmgr");
    static_cast<AnManager*>(self)->serviceLoop();
    return nullptr;
}

void AnManager::serviceLoop()
{
    // HbClient::hbc is shared. It is created here only when none exists, and this thread deletes
    // it when the loop ends.
    if (HbClient::isEnabled()) {
        if (HbClient::hbc == nullptr)
            HbClient::hbc = new HbClient();
        HbClient::hbc->setup("led", kHeartbeatRateSeconds);
    }
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopRequested_) {
        // The interval is copied under the lock so setInterval takes effect at the next round. The
        // lock is released for the beat and the sleep so public calls are not held up.
        const int64_t interval = interval_;
        guard.unlock();
        if (HbClient::hbc != nullptr)
            HbClient::hbc->beat();
        Clock::sleepMicros(interval);
        guard.lock();
        // A stop requested during the sleep ends the loop without another tick.
        if (stopRequested_)
            break;
        tickLocked();
    }
    guard.unlock();
    // The watchdog must not take the thread's end for a hang.
    if (HbClient::hbc != nullptr) {
        if (HbClient::isEnabled())
            HbClient::hbc->unregisterClient();
        delete HbClient::hbc;
        HbClient::hbc = nullptr;
    }
}

void AnManager::tickLocked()
{
    annunciator_->tick();
    if (expire(Blink, blinkEnd_)) {
        blinkEnd_ = 0;
        refreshLocked();
    }
}

bool AnManager::expire(uint32_t state, int64_t endSeconds)
{
    // Only a set flag can expire; the end second itself still counts as active.
    if (!flags_[state] || endSeconds >= currentSeconds())
        return false;
    setFlag(state, false);
    return true;
}

void AnManager::refreshLocked()
{
    annunciator_->update();
    writeStatusFile();
}

void AnManager::writeStatusFile()
{
    if (!FileUtils::isDirectory(kStateDir))
        return;
    std::vector<std::string> states;
    // States are listed in enum order. With NoPki set, the line reads "noPKI,fault,operational".
    for (uint32_t state = 0; state < kStateCount; ++state) {
        if (flags_[state])
            states.push_back(statusName(state));
    }
    // The set is ordered, so sources come out sorted.
    const std::vector<std::string> sources(unspecifiedSources_.begin(), unspecifiedSources_.end());
    // A status_ outside the table is written as "illegal status value".
    std::string text = "annunciator.status=" + statusName(status_) + "\n";
    text += "annunciator.interval_mu=" + std::to_string(interval_) + "\n";
    text += "annunciator.stateSet=" + join(',', states) + "\n";
    text += "annunciator.unspecSources=" + join(',', sources) + "\n";
    text += "annunciator.impl=" + (annunciator_ ? annunciator_->name() : std::string("<none>")) + "\n";
    // Rewritten on every refresh: not flushed to disk each time. A link
    // planted at the path is replaced, never followed.
    FileUtils::writeFileAtomic(kStatusFile, text, 0644, false, FileUtils::AtomicReplaceLink);
}
