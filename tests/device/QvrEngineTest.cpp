/*
 * Walks the whole life of the qvr_engine OpenSSL engine within one process. Registering is refused
 * with a logged error until all three RSA methods are set. A test helper then registers the engine
 * as OpenSSL's default. A further registration succeeds without adding a second engine with the
 * same id.
 */
#include "support/TestRsaMethods.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/engine.h>

#include "device/qvr_engine.h"
#include "support/LogCapture.h"

namespace {

// Counts the engines in OpenSSL's list whose id equals qvr_engine_id(), so a test can tell whether
// registration added one engine or none.
int enginesWithOurId()
{
    int count = 0;
    for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e))
        count += std::string(ENGINE_get_id(e)) == qvr_engine_id();
    return count;
}

// The registration state is the process's, so one test walks its whole life.
TEST(QvrEngine, RegistersOnlyWithAllThreeMethodsAndOnlyOnce)
{
    testsupport::LogCapture logs(BasicLog::TRACE);
    EXPECT_FALSE(qvr_engine_register());
    EXPECT_EQ(logs.count("ERROR", "ENGINE: dynamic engine methods not implemented "), 1);

    // The null middle method leaves the set incomplete, so the registration that follows must
    // still be refused.
    ASSERT_TRUE(qvr_engine_set_rsa_methods(testsupport::rsaPrivateEncrypt, nullptr, testsupport::rsaKeygen));
    EXPECT_FALSE(qvr_engine_methods_complete());
    EXPECT_FALSE(qvr_engine_register());
    EXPECT_EQ(logs.count("ERROR", "ENGINE: dynamic engine methods not implemented "), 2);
    EXPECT_FALSE(qvr_engine_enabled());
    EXPECT_EQ(enginesWithOurId(), 0);

    logs.clear();
    ASSERT_TRUE(testsupport::registerTestEngine());
    EXPECT_TRUE(qvr_engine_enabled());
    EXPECT_EQ(logs.count("TRACE", "ENGINE: [qvr_engine] is set as a default engine!  "), 1);
    EXPECT_EQ(logs.count("ERROR", "ENGINE: failed to add new dynamic engine "), 0);

    ENGINE* engine = ENGINE_by_id("qvr_engine");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(std::string(ENGINE_get_name(engine)), "qvr_engine");
    const RSA_METHOD* method = ENGINE_get_RSA(engine);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(std::string(RSA_meth_get0_name(method)), "qvr_engine");
    // The decrypt slot, null in the incomplete set above, now holds the helper's function, which
    // shows that the helper installed a full set.
    EXPECT_EQ(RSA_meth_get_priv_dec(method), testsupport::rsaPrivateDecrypt);
    ENGINE_free(engine);

    // Registering again reports success, and the count below shows that it did not add a
    // duplicate.
    EXPECT_TRUE(qvr_engine_register());
    EXPECT_EQ(enginesWithOurId(), 1);
    EXPECT_TRUE(qvr_engine_enabled());
}

} // namespace
