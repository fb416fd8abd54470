#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Annunciator.h"

// Chooses the annunciator by the device's platform: the platforms of the LED
// model set get the LED annunciator, every other (an empty id too) the null
// one. One instance for the process.
class AnFactory {
public:
    static AnFactory& instance();

    // A new annunciator, owned by the caller.
    std::unique_ptr<Annunciator> getAnnunciator();

private:
    AnFactory() = default;
    // The platform ids with status LEDs, filled on first use.
    const std::set<std::string>& ledModels();

    std::once_flag filled_;
    std::set<std::string> ledModels_;
};
