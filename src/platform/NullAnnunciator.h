#pragma once

#include "platform/Annunciator.h"

// The annunciator of platforms without LEDs: it follows the shown state and
// logs its changes, nothing more. The manager's tick stays 0.3 s.
class NullAnnunciator : public Annunciator {
public:
    void init(AnManager* manager) override { manager_ = manager; }
    void close() override {}
    void tick() override {}
    void update() override;
    void flash(uint64_t, int16_t) override {}
    std::string name() const override { return "Null"; }

private:
    AnManager* manager_ = nullptr;
};
