#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Annunciator.h"

// Drives the appliance's five LEDs through the kernel's LED class: the status
// LED blinks a code for the shown state, one step of its pattern per tick;
// the others show single conditions. A missing LED is skipped. The LED class
// root is /sys/class/leds under $QVR_APPLIANCE_ROOT.
class LedAnnunciator : public Annunciator {
public:
    enum Led { StatusLed = 0, FaultLed = 1, FaultRelayLed = 2, MapLed = 3, DiagLed = 4, kLedCount = 5 };
    // The tick that makes a blink 0.3 s lit and 0.15 s dark.
    static constexpr int64_t kIntervalMicros = 150000;
    // As flash count: state 1 stays set for good.
    static constexpr int16_t kEndlessFlash = -99;

    LedAnnunciator() = default;
    ~LedAnnunciator() override;
    LedAnnunciator(const LedAnnunciator&) = delete;
    LedAnnunciator& operator=(const LedAnnunciator&) = delete;

    void init(AnManager* manager) override;
    void close() override;
    void tick() override;
    void update() override;
    void flash(uint64_t value, int16_t count) override;
    std::string name() const override { return "Led"; }

    void selectPattern(uint32_t state);
    void writeLed(int index, int value);

    // The brightness file of an LED ("status", "fault", "fault-relay", "map",
    // "diag").
    static std::string ledPath(int index);

private:
    // Values below 2 light the status LED; 4 stands for none applied yet.
    static constexpr uint32_t kNoValue = 4;

    AnManager* manager_ = nullptr;
    std::array<std::ofstream, kLedCount> leds_;
    const std::vector<uint8_t>* pattern_ = nullptr;
    uint16_t patternLength_ = 0;
    uint16_t position_ = 0;
    uint32_t lastValue_ = kNoValue;
    int16_t flashCount_ = 0;
};
