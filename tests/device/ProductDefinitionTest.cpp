/*
 * Tests how a product definition is filled, checked and served. A ProductDefinition gets its
 * fields either directly or from a key=value file through readFile(). finish() then checks that
 * every field is set, logs what is missing and derives the display model. The DeviceUtils getters
 * read the definition on first use, and installProductDefinition and restoreProductDefinition swap
 * a test definition in and then put the built-in one back. Tests that need a process where nothing
 * has been read yet run their body in a child process and compare what it prints.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/PrivateLockDir.h"

namespace {

// Sets every field that finish() reports as missing, so the model is the only thing a case varies;
// the display model is left unset so that finish() derives it.
ProductDefinition completeDefinition(const std::string& model)
{
    ProductDefinition definition;
    definition.productName = "name";
    definition.productType = "nodrik";
    definition.productModel = model;
    definition.platform = "platform";
    definition.pen = "32473";
    return definition;
}

TEST(ProductDefinition, BuiltInDefinitionNeedsNoFile)
{
    // In a fresh process: reading the definition must not even resolve the
    // configuration directory.
    auto result = testsupport::runInChild([] {
        // Captures at TRACE level, so the zero printed last shows that reading the built-in
        // definition logged nothing, even at TRACE.
        testsupport::LogCapture capture(BasicLog::TRACE);
        bool complete = DeviceUtils::readProductDefinition();
        // Prints 1 for a complete definition and 0 while the configuration paths are still
        // unresolved, which gives the expected "1 0".
        std::printf("%d %d\n", complete, DeviceUtils::pathsResolved());
        std::printf("%s|%s|%s|%s|%s|%s\n", DeviceUtils::getProductName().c_str(), DeviceUtils::getProductType().c_str(),
                    DeviceUtils::getProductModel().c_str(), DeviceUtils::getDisplayProductModel().c_str(),
                    DeviceUtils::getPlatform().c_str(), DeviceUtils::getPen().c_str());
        std::printf("%zu\n", capture.lines().size());
    });
    // Fields in order are name, type, model, display model, platform and pen. The built-in
    // definition carries its own display model, Lunaro-Linux, whereas deriving one from APPkv
    // would leave APPkv unchanged.
    EXPECT_EQ(result.out, "1 0\nnodrik_app_linux|nodrik_app_shield|APPkv|Lunaro-Linux|APPkv-001|32473\n0\n");
}

TEST(ProductDefinition, GettersReadTheDefinitionOnFirstUse)
{
    // Nothing has been read in the fresh child, so this getter by itself must trigger the read and
    // return the built-in type.
    auto result = testsupport::runInChild([] { std::printf("%s\n", DeviceUtils::getProductType().c_str()); });
    EXPECT_EQ(result.out, "nodrik_app_shield\n");
}

TEST(ProductDefinition, DisplayModelIsDerivedFromTheModel)
{
    struct Case {
        const char* model;
        const char* display;
    };
    // Models starting with KTR or VORN get a new prefix and keep their suffix, for example
    // KTR-410e becomes Tessaro-410e, VORN-7 becomes Ostrel-7 and a bare KTR becomes Tessaro. Near
    // misses such as KT and VOR-1, and unknown models such as APPkv, pass through unchanged.
    const Case cases[] = {
        {"KTR-410e", "Tessaro-410e"}, {"VORN-7", "Ostrel-7"}, {"KTR", "Tessaro"}, {"KT", "KT"},
        {"VOR-1", "VOR-1"},           {"APPkv", "APPkv"},
    };
    for (const Case& c : cases) {
        ProductDefinition definition = completeDefinition(c.model);
        // With true, finish() takes the path used for a file, which refuses incomplete
        // definitions; every case here is complete, so it must succeed.
        EXPECT_TRUE(definition.finish("file", true));
        EXPECT_EQ(definition.displayProductModel, c.display) << c.model;
    }

    // A display model that is already set is kept and not derived.
    ProductDefinition named = completeDefinition("KTR-410e");
    named.displayProductModel = "Custom";
    EXPECT_TRUE(named.finish("file", true));
    EXPECT_EQ(named.displayProductModel, "Custom");
}

TEST(ProductDefinition, FileWithoutPenIsIncomplete)
{
    testsupport::TempDir dir;
    // The file has no velmora_pen key, so pen stays empty.
    std::string path = dir.write("product_definition", "product_name=edge\nproduct_type=nodrik\n"
                                                       "product_model=KTR-410e\nplatform=KTR-410e-001\n");
    testsupport::LogCapture capture;
    ProductDefinition definition;
    EXPECT_TRUE(definition.readFile(path));
    EXPECT_FALSE(definition.finish(path, true));
    // An incomplete definition gets no derived display model, even though KTR-410e would otherwise
    // become Tessaro-410e.
    EXPECT_EQ(definition.displayProductModel, "");
    // A single ERROR line lists every field with its value, empty ones included, and then the
    // definition file's path.
    EXPECT_EQ(capture.lines(), std::vector<std::string> {"ERROR product definition incomplete: product=edge "
                                                         "product_type=nodrik model=KTR-410e "
                                                         "platform=KTR-410e-001 pen= definition_file=" +
                                                         path});
}

TEST(ProductDefinition, CompleteFileFillsEveryField)
{
    testsupport::TempDir dir;
    // The pen is read from the velmora_pen key.
    std::string path = dir.write("product_definition", "product_name=edge\nproduct_type=oru\n"
                                                       "product_model=VORN-2\nplatform=VORN-2-001\n"
                                                       "velmora_pen=32473\n");
    ProductDefinition definition;
    ASSERT_TRUE(definition.readFile(path));
    EXPECT_TRUE(definition.finish(path, true));
    EXPECT_EQ(definition.productType, "oru");
    EXPECT_EQ(definition.displayProductModel, "Ostrel-2");
}

TEST(ProductDefinition, MissingFileIsReportedAndIncomplete)
{
    testsupport::TempDir dir;
    // file() only names a path inside the directory and writes nothing there, so the read must
    // fail.
    std::string path = dir.file("product_definition");
    testsupport::LogCapture capture;
    ProductDefinition definition;
    EXPECT_FALSE(definition.readFile(path));
    EXPECT_FALSE(definition.finish(path, true));
    // The failed read and the incomplete check each log one ERROR; since nothing was read, every
    // field in the second line is empty.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string> {"ERROR failed to read product definition: file=" + path,
                                         "ERROR product definition incomplete: product= product_type= model= "
                                         "platform= pen= definition_file=" +
                                             path}));

    // The built-in step is never refused, even when something is missing.
    EXPECT_TRUE(definition.finish("BuiltIn", false));
}

TEST(ProductDefinition, ATestInstallsADefinitionAndRestoresTheBuiltInOne)
{
    ProductDefinition appliance = completeDefinition("KTR-500");
    appliance.productType = "nodrik_tessaro";
    // Installing replaces what the getters return for the whole process, serial number included.
    // This test runs in the test process itself, so it restores the built-in definition before it
    // ends.
    DeviceUtils::installProductDefinition(appliance, "SN42");
    EXPECT_EQ("nodrik_tessaro", DeviceUtils::getProductType());
    EXPECT_EQ("KTR-500", DeviceUtils::getProductModel());
    // The display model is derived from KTR-500 in the same way finish() derives it.
    EXPECT_EQ("Tessaro-500", DeviceUtils::getDisplayProductModel());
    EXPECT_EQ("platform", DeviceUtils::getPlatform());
    EXPECT_EQ("SN42", DeviceUtils::getSerialNumber());

    DeviceUtils::restoreProductDefinition();
    const ProductDefinition builtIn = ProductDefinition::builtIn();
    EXPECT_EQ(builtIn.productType, DeviceUtils::getProductType());
    EXPECT_EQ(builtIn.productModel, DeviceUtils::getProductModel());
    EXPECT_EQ(builtIn.displayProductModel, DeviceUtils::getDisplayProductModel());
    EXPECT_EQ(builtIn.platform, DeviceUtils::getPlatform());
    // Restoring clears the installed serial number along with the definition fields.
    EXPECT_EQ("", DeviceUtils::getSerialNumber());
}

} // namespace
