#include "platform/LedAnnunciator.h"

#include <algorithm>

#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "platform/AnManager.h"

namespace {

const char* const kLedRoot = "/sys/class/leds";
const char* const kLedNames[LedAnnunciator::kLedCount] = {"status", "fault", "fault-relay", "map", "diag"};

// A code is groups of blinks (lit two ticks, dark one), each group followed by
// a pause of dark ticks: code 4-2 is four blinks, a pause, two blinks, a pause.
struct BlinkGroup {
    int blinks;
    int pauseTicks;
};

std::vector<uint8_t> blinkCode(std::initializer_list<BlinkGroup> groups)
{
    std::vector<uint8_t> steps;
    for (const BlinkGroup& group : groups) {
        for (int i = 0; i < group.blinks; ++i)
            steps.insert(steps.end(), {1, 1, 2});
        steps.insert(steps.end(), group.pauseTicks, 3);
    }
    return steps;
}

// Indexed by state; states past the table show the LED steadily lit.
const std::vector<std::vector<uint8_t>>& statusPatterns()
{
    static const std::vector<std::vector<uint8_t>> patterns = {
        blinkCode({{1, 3}}), // fastblink_red
        blinkCode({{1, 3}}), // fastblink_green
        blinkCode({{2, 6}}), // blink
        blinkCode({{3, 6}, {1, 6}}), // noPKI
        blinkCode({{4, 6}, {1, 6}}), // noUnderlayNetwork
        blinkCode({{4, 6}, {2, 6}}), // noMapServer
        blinkCode({{4, 6}, {3, 6}}), // unspecifiedError
        blinkCode({{4, 9}}), // noUnderlayConfig
        blinkCode({{2, 6}, {1, 6}}), // factoryReset
        blinkCode({{3, 6}, {2, 6}}), // downloadFirmwareUpdate
        blinkCode({{3, 9}}), // updatingFirmware
        {0}, // rebooting, fault, operational and any other
    };
    return patterns;
}

bool isLit(uint32_t value)
{
    return value < 2;
}

} // namespace

LedAnnunciator::~LedAnnunciator()
{
    close();
}

std::string LedAnnunciator::ledPath(int index)
{
    return appliancePath(kLedRoot) + "/" + kLedNames[index] + "/brightness";
}

void LedAnnunciator::init(AnManager* manager)
{
    manager_ = manager;
    manager_->setInterval(kIntervalMicros);
    selectPattern(AnManager::UnspecifiedError);
    position_ = 0;
    lastValue_ = kNoValue;
    for (int i = 0; i < kLedCount; ++i) {
        const std::string path = ledPath(i);
        if (FileUtils::isRegularFile(path))
            leds_[i].open(path, std::ios::out | std::ios::trunc);
    }
}

void LedAnnunciator::close()
{
    for (std::ofstream& led : leds_) {
        if (led.is_open())
            led.close();
    }
}

void LedAnnunciator::selectPattern(uint32_t state)
{
    const auto& patterns = statusPatterns();
    pattern_ = &patterns[std::min<size_t>(state, patterns.size() - 1)];
    patternLength_ = static_cast<uint16_t>(pattern_->size());
}

void LedAnnunciator::writeLed(int index, int value)
{
    if (index < 0 || index >= kLedCount)
        return;
    std::ofstream& led = leds_[index];
    if (!led.is_open() || !led.good())
        return;
    led.seekp(0);
    led << value << '\n';
    led.flush();
}

void LedAnnunciator::tick()
{
    if (manager_ == nullptr)
        return;
    const uint32_t value = (*pattern_)[position_];
    if (value != lastValue_) {
        const uint32_t previous = lastValue_;
        lastValue_ = value;
        // Only a change between lit and dark reaches the LED.
        if (previous == kNoValue || isLit(previous) != isLit(value))
            writeLed(StatusLed, isLit(value) ? 1 : 0);
    }
    if (++position_ < patternLength_)
        return;
    position_ = 0;
    const uint32_t shown = manager_->currentStatus();
    if ((shown != AnManager::FastBlinkRed && shown != AnManager::FastBlinkGreen) || flashCount_ == kEndlessFlash)
        return;
    --flashCount_;
    if (flashCount_ <= 0) {
        manager_->setFlag(shown, false);
        update();
    }
}

void LedAnnunciator::update()
{
    if (manager_ == nullptr)
        return;
    const int fault = manager_->isActive(AnManager::Fault) ? 1 : 0;
    writeLed(FaultLed, fault);
    writeLed(FaultRelayLed, fault);
    writeLed(MapLed, manager_->isActive(AnManager::NoMapServer) ? 0 : 1);
    writeLed(DiagLed, manager_->isActive(AnManager::FastBlinkGreen) ? 1 : 0);
    // The last value stays: the status LED is written again only when the
    // new pattern starts on the other side of lit and dark.
    if (chooseShownState(*manager_, "switching status LED state",
                         "LedAnnunciator::update() - error: no LED state defined")) {
        selectPattern(manager_->currentStatus());
        position_ = 0;
    }
}

void LedAnnunciator::flash(uint64_t value, int16_t count)
{
    (void)value;
    if (manager_ == nullptr)
        return;
    manager_->setFlag(AnManager::FastBlinkGreen, true);
    flashCount_ = count;
    update();
}
