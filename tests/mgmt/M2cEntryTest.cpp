#include "mgmt/m2c_entry.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "hip/hip_globals.h"

namespace {

TEST(M2cAppThread, LivesUntilTheEngineStops)
{
    set_g_state(-1);
    set_g_state(0);
    m2c_init_features();
    std::atomic<bool> ended {false};
    std::thread client([&] {
        m2c_app_thread(nullptr);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(ended.load()) << "returned while the engine runs";
    set_g_state(2);
    client.join();
    EXPECT_TRUE(ended.load());
    set_g_state(-1);
}

} // namespace
