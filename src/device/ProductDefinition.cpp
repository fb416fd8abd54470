/*
 * Supplies the product identity, either built in or read from a key=value file, and finish checks
 * it and derives the display model. readFile assigns every field from the map, so a key absent
 * from the file clears any earlier value. finish applies isComplete and only fills in the display
 * model once the definition is complete.
 */
#include "device/ProductDefinition.h"

#include <map>

#include "common/KeyValueFile.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

ProductDefinition ProductDefinition::builtIn()
{
    ProductDefinition definition;
    definition.productName = "nodrik_app_linux";
    definition.productType = "nodrik_app_shield";
    definition.productModel = "APPkv";
    definition.displayProductModel = "Lunaro-Linux";
    definition.platform = "APPkv-001";
    definition.pen = "32473";
    return definition;
}

bool ProductDefinition::readFile(const std::string& path)
{
    std::map<std::string, std::string> values;
    // The fields below are assigned even when reading fails, from whatever the map then holds.
    bool read = readKeyValueFile(path, values, '=');
    if (!read) {
        QVR_LOG_ERROR(logger(), "failed to read product definition").addParam("file", path);
    }
    auto field = [&values](const char* key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    productName = field("product_name");
    productType = field("product_type");
    productModel = field("product_model");
    displayProductModel = field("display_product_model");
    platform = field("platform");
    // The pen field is read from the "velmora_pen" key, not a key named "pen".
    pen = field("velmora_pen");
    return read;
}

bool ProductDefinition::isComplete() const
{
    // The display model is not required, since finish can derive it.
    return !productName.empty() && !productType.empty() && !productModel.empty() && !pen.empty() && !platform.empty();
}

bool ProductDefinition::finish(const std::string& source, bool fromFile)
{
    if (!isComplete()) {
        QVR_LOG_ERROR(logger(), "product definition incomplete")
            .addParam("product", productName)
            .addParam("product_type", productType)
            .addParam("model", productModel)
            .addParam("platform", platform)
            .addParam("pen", pen)
            .addParam("definition_file", source);
        // An incomplete built-in definition still returns true; only a definition read from a file
        // fails.
        return !fromFile;
    }
    if (displayProductModel.empty()) {
        // Model codes keep their original brand prefix; users see the current brand.
        displayProductModel = productModel;
        // Only a leading prefix is swapped for a longer name and the rest of the code is kept; a
        // model with neither prefix is shown unchanged.
        if (displayProductModel.compare(0, 3, "KTR") == 0)
            displayProductModel.replace(0, 3, "Tessaro");
        else if (displayProductModel.compare(0, 4, "VORN") == 0)
            displayProductModel.replace(0, 4, "Ostrel");
    }
    return true;
}
