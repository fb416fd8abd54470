#pragma once

#include <string>

// What product this endpoint is. The application edition carries its
// definition built in; other editions read it from a key=value file.
struct ProductDefinition {
    std::string productName;
    std::string productType;
    std::string productModel;
    std::string displayProductModel;
    std::string platform;
    std::string pen; // private enterprise number

    // Whether this build carries its definition (and capabilities) built in.
    static constexpr bool kBuiltIn = true;

    static ProductDefinition builtIn();

    // Reads the six keys from a definition file; a missing key leaves its
    // field empty. False, with an ERROR record, when the file cannot be read.
    bool readFile(const std::string& path);

    // Name, type, model, platform and pen are all set.
    bool isComplete() const;

    // Completes a freshly read definition: derives the display model, or
    // logs what is missing. `source` names where it came from ("BuiltIn" or
    // the file). The result is false only for an incomplete file.
    bool finish(const std::string& source, bool fromFile);
};
