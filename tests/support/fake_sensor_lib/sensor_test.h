// Shared pieces of the framework tests that run against the scripted sensor
// library inside the isolation runner: the isolation check, a fixture base
// holding the scripted library and the service log reader, and a stopwatch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fake_sensor_control.h"

// Stops the calling test (or suite set-up) when it runs outside the isolation
// runner, where it would touch the machine's real files.
#define FAKESENSOR_REQUIRE_ISOLATION() \
    ASSERT_STREQ(getenv("FP_ISOLATED"), "1") << "run inside tests/support/isolate.sh"

namespace fakesensor {

// Milliseconds since start.
inline long ElapsedMs(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

class SensorTest : public ::testing::Test {
protected:
    // An empty scenario and an empty call log.
    void ResetFake()
    {
        fake_.Script("");
        fake_.ClearCalls();
    }

    FakeSensor &fake_ = FakeSensor::Instance();
    ServiceLog log_;
};

}  // namespace fakesensor
