// The baseline reset test and the frequency-scan sine against the virtual instrument.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "api/device_context.h"
#include "settings/instrument_session.h"

namespace {

using vesktest::Bytes;
using vesktest::InstrumentSession;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool allMarked(const vesksim::DecodedBlock& block) {
    for (bool marked : block.markers) {
        if (!marked) return false;
    }
    return true;
}

bool noneMarked(const vesksim::DecodedBlock& block) {
    for (bool marked : block.markers) {
        if (marked) return false;
    }
    return true;
}

class ResetTest : public InstrumentSession {
  protected:
    void SetUp() override {
        InstrumentSession::SetUp();
        RegisterSyncFreqCB(vesktest::recordSyncFreq);
    }
    // Starts a sine and forgets what that sent.
    void startSine() {
        ASSERT_EQ(SetOutputFunc(1), 0);
        ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
        takeSent();
    }
};

TEST_F(ResetTest, NeedsTheSine) {
    ASSERT_EQ(SetOutputFunc(3), 0);
    EXPECT_EQ(SetBaselineResetTest(1), -2);
    EXPECT_EQ(GetBaselineResetTest(), 0);
    EXPECT_EQ(GetFrequency(), 10.0);
}

TEST_F(ResetTest, ModeOneRunsTheSineAt50HzWithEverySampleMarked) {
    startSine();
    EXPECT_TRUE(noneMarked(nextBlock()));
    ASSERT_EQ(SetBaselineResetTest(1), 0);
    EXPECT_EQ(GetBaselineResetTest(), 1);
    EXPECT_EQ(GetFrequency(), 50.0);
    EXPECT_EQ(vesktest::syncFreqs().snapshot(), std::vector<double>{50.0});
    const std::vector<Bytes> expected = {
        {0x00, 0x05}, {0x07, 0, 0x00, 0x21, 0, 0}, {0x05, 0x80, 0x00}};
    EXPECT_EQ(takeSent(), expected);
    const auto block = nextBlock();
    EXPECT_TRUE(allMarked(block));
    EXPECT_EQ(vesktest::maxSwing(block), 1000);  // fixed level 2.5 whatever the amplitude
}

TEST_F(ResetTest, AnUnlistedModeKeepsTheFrequency) {
    ASSERT_EQ(SetFrequency(12), 0);
    startSine();
    ASSERT_EQ(SetBaselineResetTest(7), 0);
    EXPECT_EQ(GetFrequency(), 12.0);
    EXPECT_EQ(vesktest::syncFreqs().snapshot(), std::vector<double>{12.0});
    const std::vector<Bytes> sent = takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Bytes{0x05, 0x80, 0x00}));
    EXPECT_TRUE(allMarked(nextBlock()));
}

TEST_F(ResetTest, RefusesAmplitudeAndFrequencyWhileOn) {
    startSine();
    ASSERT_EQ(SetBaselineResetTest(2), 0);
    struct Refusal {
        const char* what;
        int32_t result;
        int32_t expected;
    };
    for (const Refusal& r : {Refusal{"amplitude", SetAmplitude(100), -3},
                             Refusal{"amplitude out of range first", SetAmplitude(5000), -2},
                             Refusal{"frequency", SetFrequency(20), -4},
                             Refusal{"frequency out of range first", SetFrequency(0.01), -2}}) {
        EXPECT_EQ(r.result, r.expected) << r.what;
    }
    EXPECT_EQ(GetAmplitude(), 100.0);
    EXPECT_EQ(GetFrequency(), 60.0);
}

TEST_F(ResetTest, ModeZeroSendsTheFixedOffsetAndAppliesTheSettings) {
    startSine();
    ASSERT_EQ(SetBaselineResetTest(0), 0);  // even with no test on
    EXPECT_EQ(takeSent(), (std::vector<Bytes>{{0x06}, {0x00, 0x05}, {0x06}}));

    ASSERT_EQ(SetBaselineResetTest(4), 0);
    EXPECT_EQ(GetFrequency(), 100.0);
    takeSent();
    ASSERT_EQ(SetBaselineResetTest(0), 0);
    const std::vector<Bytes> expected = {{0x06}, {0x00, 0x05}, {0x07, 0, 0x00, 0x20, 0, 0}, {0x06}};
    EXPECT_EQ(takeSent(), expected);
    // The sine runs on at the test frequency, at its own amplitude again, unmarked.
    EXPECT_EQ(GetFrequency(), 100.0);
    const auto block = nextBlock();
    EXPECT_TRUE(noneMarked(block));
    EXPECT_EQ(vesktest::maxSwing(block), 100);
}

TEST_F(ResetTest, StoppingTheOutputEndsTheTest) {
    startSine();
    ASSERT_EQ(SetBaselineResetTest(3), 0);
    takeSent();
    ASSERT_EQ(SetOutputFunc(0), 0);
    EXPECT_EQ(GetBaselineResetTest(), 0);
    const std::vector<Bytes> expected = {{0x53}, {0x07, 0, 0x00, 0x20, 0, 0}, {0x06}};
    EXPECT_EQ(takeSent(), expected);
}

class ScanTest : public InstrumentSession {
  protected:
    void SetUp() override {
        InstrumentSession::SetUp();
        RegisterSyncFreqCB(vesktest::recordSyncFreq);
        RegisterSyncMainFuncCB(vesktest::recordSyncFunc);
    }
    void playScan(double start, double stop, int32_t duration, size_t blocks);
    bool stopReceived() {
        return instrument->waitFor(
            [](const vesksim::VirtualInstrument& inst) {
                for (const Bytes& command : inst.nonBlockCommands()) {
                    if (command == Bytes{0x53}) return true;
                }
                return false;
            },
            5000ms);
    }
};

TEST_F(ScanTest, ArgumentsAreCheckedInOrderAndRefusalsStoreNothing) {
    struct ScanCase {
        const char* what;
        bool on;
        double start, stop;
        int32_t duration;
        int32_t expected;
    };
    const ScanCase cases[] = {
        {"start below", true, 0.4, 150, 30, -2},
        {"start above", true, 500.5, 150, 30, -2},
        {"start not a number", true, kNaN, 150, 30, -2},
        {"start before stop", true, 0.4, 600, 5, -2},
        {"stop above", true, 0.5, 600, 30, -3},
        {"stop below", true, 0.5, 0.4, 30, -3},
        {"stop not a number", true, 0.5, kNaN, 30, -3},
        {"stop before duration", true, 0.5, kNaN, 5, -3},
        {"duration below", true, 0.5, 150, 9, -4},
        {"duration above", true, 0.5, 150, 181, -4},
    };
    for (const ScanCase& c : cases) {
        EXPECT_EQ(SetFreqScanSine(c.on, c.start, c.stop, c.duration), c.expected) << c.what;
    }
    EXPECT_EQ(GetFreqScanSineStartFreq(), 0.5);
    EXPECT_EQ(GetFreqScanSineStopFreq(), 150.0);
    EXPECT_EQ(GetFreqScanSineDuration(), 30);
    EXPECT_EQ(GetFreqScanSine(), 0);

    // Off while the output is off: the limits themselves are stored, nothing else happens.
    ASSERT_EQ(SetFreqScanSine(false, 500, 0.5, 180), 0);
    EXPECT_EQ(GetFreqScanSineStartFreq(), 500.0);
    EXPECT_EQ(GetFreqScanSineStopFreq(), 0.5);
    EXPECT_EQ(GetFreqScanSineDuration(), 180);
    ASSERT_EQ(SetFreqScanSine(false, 0.5, 500, 10), 0);
    EXPECT_EQ(GetFreqScanSineDuration(), 10);
    EXPECT_TRUE(vesktest::syncFuncs().snapshot().empty());
    EXPECT_TRUE(vesktest::syncFreqs().snapshot().empty());
    EXPECT_TRUE(takeSent().empty());
    EXPECT_FALSE(vesk::ctx().streaming.load());
}

// Runs a scan from a stopped output, asking for one block at a time, and checks that it ends
// right after block `blocks`, the host hearing the frequency once per block on the way.
void ScanTest::playScan(double start, double stop, int32_t duration, size_t blocks) {
    const double span = stop - start;
    ASSERT_EQ(SetFreqScanSine(true, start, stop, duration), 0);
    EXPECT_EQ(vesktest::syncFuncs().snapshot(), std::vector<int32_t>{1});
    EXPECT_EQ(GetOutputFunc(), 1);
    EXPECT_EQ(vesk::ctx().sweepStep, span / duration / 5000);
    EXPECT_EQ(SetFrequency(20), -3);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    for (size_t block = 2; block < blocks; ++block) {
        ASSERT_TRUE(instrument->requestBlock(5000ms));
    }
    EXPECT_EQ(GetFreqScanSine(), 1);
    // The sweep shows in the frequency setting.
    EXPECT_NEAR(GetFrequency(), start + span * double(blocks - 1) / double(blocks), 1e-6);

    ASSERT_TRUE(instrument->requestBlock(5000ms));
    ASSERT_TRUE(stopReceived());
    ASSERT_TRUE(vesktest::waitUntil([] { return GetFreqScanSine() == 0; }));
    EXPECT_EQ(GetOutputFunc(), 0);
    EXPECT_NEAR(GetFrequency(), stop, 1e-6);
    EXPECT_EQ(vesktest::syncFuncs().snapshot(), (std::vector<int32_t>{1, 0}));
    const std::vector<double> heard = vesktest::syncFreqs().snapshot();
    ASSERT_EQ(heard.size(), blocks);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_NEAR(heard[i], start + span * double(i + 1) / double(blocks), 1e-6) << i;
    }
    instrument->sendDataRequest();
    EXPECT_FALSE(instrument->waitForBlocks(blocks + 1, 300ms));
}

TEST_F(ScanTest, ThirtySecondScanEndsAfterItsHundredthBlock) {
    playScan(0.5, 150, 30, 100);
}

// 75000 additions of the step leave the frequency about 1e-10 Hz short of 150: the end test
// must not hold the scan for another block because of that.
TEST_F(ScanTest, AccumulatedStepErrorDoesNotDelayTheEnd) {
    playScan(0.5, 150, 15, 50);
}

TEST_F(ScanTest, ScanWithoutRisingStopEndsAfterTheFirstBlock) {
    struct Span {
        double start, stop;
    };
    for (const Span& span : {Span{100, 50}, Span{40, 40}}) {
        instrument->clearRecord();
        ASSERT_EQ(SetFreqScanSine(true, span.start, span.stop, 10), 0);
        // All of it happened inside the call: one block, then the stop.
        EXPECT_EQ(GetFreqScanSine(), 0) << span.start;
        EXPECT_EQ(GetOutputFunc(), 0) << span.start;
        EXPECT_FALSE(vesk::ctx().streaming.load()) << span.start;
        ASSERT_TRUE(stopReceived());
        EXPECT_EQ(instrument->blockCount(), 1u);
    }
    EXPECT_EQ(vesktest::syncFuncs().snapshot(), (std::vector<int32_t>{1, 0, 1, 0}));
}

TEST_F(ScanTest, SwitchingTheScanOffStopsTheOutput) {
    ASSERT_EQ(SetFreqScanSine(true, 10, 20, 10), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    ASSERT_TRUE(instrument->requestBlock(5000ms));
    ASSERT_EQ(SetFreqScanSine(false, 10, 20, 10), 0);
    EXPECT_EQ(GetFreqScanSine(), 0);
    EXPECT_EQ(GetOutputFunc(), 0);
    EXPECT_TRUE(stopReceived());
    EXPECT_EQ(vesktest::syncFuncs().snapshot(), (std::vector<int32_t>{1, 0}));
    // The frequency keeps the value the sweep had reached.
    EXPECT_NEAR(GetFrequency(), 10.0 + 10.0 / 10 / 5000 * 3000, 1e-9);
}

// CloseVESK from SyncMainFuncCallback(0) at a scan's end: once while a requested block ends the
// scan, once when the scan ends in the first block, inside the apply that starts it. Either way
// the close restores the defaults and the instrument hears the stop before the close command.
// Nothing else is changed first: a setting to reset would send the stop on its own way.
std::atomic<int> closesFromCallback{0};
void VESK_CALL closeAtScanEnd(int32_t func) {
    if (func == 0 && closesFromCallback.load() == 0) {
        CloseVESK();
        closesFromCallback++;
    }
}

TEST_F(ScanTest, CloseFromTheScanEndCallbackStopsFirstAndRestoresTheDefaults) {
    struct Case {
        const char* what;
        double start, stop;
    };
    for (const Case& c : {Case{"requested block", 0.5, 150}, Case{"starting apply", 100, 50}}) {
        if (!vesk::isConnected()) {
            ASSERT_TRUE(InitVESK()) << c.what;
        }
        RegisterSyncMainFuncCB(closeAtScanEnd);
        closesFromCallback = 0;
        instrument->clearRecord();
        ASSERT_EQ(SetFreqScanSine(true, c.start, c.stop, 10), 0) << c.what;
        for (int block = 0; block < 40 && closesFromCallback.load() == 0; ++block) {
            instrument->requestBlock(2000ms);
        }
        ASSERT_TRUE(vesktest::waitUntil([] { return closesFromCallback.load() == 1; }, 5000ms))
            << c.what;
        EXPECT_FALSE(vesk::isConnected()) << c.what;
        EXPECT_EQ(GetFrequency(), 10.0) << c.what;
        EXPECT_EQ(GetOutputFunc(), 0) << c.what;
        EXPECT_EQ(GetFreqScanSine(), 0) << c.what;
        const std::vector<Bytes> sent = instrument->nonBlockCommands();
        const auto stop = std::find(sent.begin(), sent.end(), Bytes{0x53});
        const auto close = std::find(sent.begin(), sent.end(), Bytes{0x43});
        EXPECT_TRUE(stop < close && close != sent.end()) << c.what << ": no stop before the close";
    }
}

}  // namespace
