#pragma once

#include <cstdint>
#include <string>

class AnManager;

// Turns the annunciator manager's states into something a person next to the
// appliance can see. The manager calls every operation with its lock held, so
// an annunciator reaches the manager only through the manager's unlocked
// accessors; the lock is not recursive.
class Annunciator {
public:
    virtual ~Annunciator() = default;

    virtual void init(AnManager* manager) = 0;
    virtual void close() = 0;
    // One period of the manager's service loop.
    virtual void tick() = 0;
    // Follows the manager's flags and chooses the shown state.
    virtual void update() = 0;
    // No annunciator reads the value.
    virtual void flash(uint64_t value, int16_t count) = 0;
    virtual std::string name() const = 0;

protected:
    // Makes the first state of the manager's priority list whose flag is set
    // the shown state, logging the switch with switchText (prev and new);
    // logs noneText when no listed state is set. True when the shown state
    // changed.
    static bool chooseShownState(AnManager& manager, const char* switchText, const char* noneText);
};
