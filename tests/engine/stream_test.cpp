// The stream against the virtual instrument: the first block of a start and the blocks that
// answer data requests, decoded by the instrument and checked against the sine they should carry;
// the host's waveform report; changes deferred to the end of a period; the scaling of variable
// DC-offset mode and the firmware version that changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <new>
#include <thread>
#include <utility>

#include "api/device_context.h"
#include "settings/instrument_session.h"

namespace {

using vesktest::Bytes;
using vesktest::InstrumentSession;
using vesktest::maxSwing;
using namespace std::chrono_literals;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSampleTime = 0.0002;
constexpr size_t kSamples = vesksim::kSamplesPerBlock;

// 1 mV peak to peak on the standard model is 2.5 output units peak, 1000 codes at range 5.
constexpr double kMillivoltPp = 1000.0;
constexpr double kPeakUnits = 2.5;

// The code of a value as the instrument's converter expects it, from the protocol description.
int codeOf(double units, double range) {
    double x = 2048.0 + units / range * 2000.0;
    if (x > 4095.0) x = 4095.0;
    if (x < 0.0) x = 0.0;
    return static_cast<int>(x);
}

// Sample i of a block compared with `expected(i)`, allowing one code for rounding in the clock.
::testing::AssertionResult carries(const vesksim::DecodedBlock& block, size_t from, size_t to,
                                   const std::function<int(size_t)>& expected) {
    for (size_t i = from; i < to; ++i) {
        const int want = expected(i);
        if (std::abs(block.codes[i] - want) > 1) {
            return ::testing::AssertionFailure()
                   << "sample " << i << ": code " << block.codes[i] << ", expected " << want;
        }
    }
    return ::testing::AssertionSuccess();
}

std::function<int(size_t)> sine(double hertz, double peak, double firstTime, double range = 5.0) {
    return [=](size_t i) {
        return codeOf(
            peak * std::sin(kTwoPi * hertz * (firstTime + static_cast<double>(i) * kSampleTime)),
            range);
    };
}

vesktest::Recorded<std::pair<double, double>>& timeAmps() {
    static vesktest::Recorded<std::pair<double, double>> recorded;
    return recorded;
}
void VESK_CALL recordTimeAmp(double time, double amplitude) {
    timeAmps().add({time, amplitude});
}

class Stream : public InstrumentSession {
  protected:
    // Starts a sine and returns the first block, sent without a request.
    vesksim::VirtualInstrument::Block start(double hertz, double microvoltsPp = kMillivoltPp) {
        EXPECT_EQ(SetFrequency(hertz), 0);
        EXPECT_EQ(SetAmplitude(microvoltsPp), 0);
        EXPECT_EQ(SetOutputFunc(1), 0);
        EXPECT_TRUE(instrument->waitForBlocks(1, 5000ms));
        const auto blocks = instrument->blocks();
        return blocks.empty() ? vesksim::VirtualInstrument::Block{} : blocks.front();
    }
};

TEST_F(Stream, StartSendsRangeFirstBlockThenOffsetAndAnswersEveryRequest) {
    RegisterTimeAmpCB(recordTimeAmp);
    const auto first = start(10.0);

    // Range, the unrequested block, then (after a configuration word if it changed) 06.
    sync();
    std::vector<Bytes> order;
    for (const auto& command : instrument->commands()) order.push_back(command.bytes);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[order.size() - 1], Bytes{kSyncMark});
    EXPECT_EQ(order[order.size() - 2], Bytes{0x06});
    size_t blockAt = 0;
    while (blockAt < order.size() && order[blockAt].size() != vesksim::kBlockBytes) ++blockAt;
    ASSERT_LT(blockAt, order.size());
    ASSERT_GE(blockAt, 1u);
    EXPECT_EQ(order[blockAt - 1], (Bytes{0x00, 0x05}));
    const Bytes firstFrameStart = {0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
                                   0x08, 0x0C, 0x08, 0x19, 0x08, 0x25};
    EXPECT_TRUE(std::equal(firstFrameStart.begin(), firstFrameStart.end(), order[blockAt].begin()));
    for (size_t i = blockAt + 1; i + 2 < order.size(); ++i) EXPECT_EQ(order[i][0], 0x07);

    // Seven blocks: 350 frames, so the frame number wraps inside the sixth.
    std::vector<vesksim::VirtualInstrument::Block> blocks = {first};
    for (int b = 1; b < 7; ++b) blocks.push_back(nextBlock());
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto& block = blocks[b];
        SCOPED_TRACE("block " + std::to_string(b));
        EXPECT_TRUE(block.wellFormed);
        EXPECT_EQ(block.byte322, 0x45);
        for (size_t f = 0; f < vesksim::kFramesPerBlock; ++f) {
            ASSERT_EQ(block.frameNumbers[f], (50 * b + f) % 256) << "frame " << f;
        }
        EXPECT_TRUE(
            carries(block, 0, kSamples, sine(10.0, kPeakUnits, 0.3 * static_cast<double>(b))));
        EXPECT_EQ(std::count(block.markers.begin(), block.markers.end(), true), 0);
    }
    EXPECT_EQ(instrument->blockCount(), 7u);

    // The host hears the first sample of every frame: 50 per block, 6 ms apart, from 0.
    ASSERT_TRUE(vesktest::waitUntil([] { return timeAmps().size() >= 350; }));
    const auto reports = timeAmps().snapshot();
    ASSERT_EQ(reports.size(), 350u);
    for (size_t i = 0; i < reports.size(); ++i) {
        const double t = 0.006 * static_cast<double>(i);
        ASSERT_NEAR(reports[i].first, t, 1e-9) << i;
        ASSERT_NEAR(reports[i].second, kPeakUnits / 5.0 * std::sin(kTwoPi * 10.0 * t), 1e-6) << i;
    }
}

TEST_F(Stream, ReportsAndNoiseBeforeARequestGetOneBlock) {
    start(10.0);
    Bytes burst = vesksim::makeStopReport();
    for (uint8_t b : vesksim::makeReport2()) burst.push_back(b);
    burst.push_back(0xEE);  // noise
    for (uint8_t b : vesksim::makeDataRequest()) burst.push_back(b);
    instrument->send(burst);
    ASSERT_TRUE(instrument->waitForBlocks(2, 5000ms));
    // A second request shows that nothing else was waiting to be answered.
    const auto block = nextBlock();
    EXPECT_EQ(block.frameNumbers[0], 100);
    EXPECT_EQ(instrument->blockCount(), 3u);
}

// Changes the frequency from within the host's report of the frame that starts at 0.45 s, the
// middle of the fifth 0.1 s period.
std::atomic<bool> changedMidPeriod{false};
void VESK_CALL changeAt450Ms(double time, double) {
    if (time > 0.4499 && !changedMidPeriod.exchange(true)) {
        EXPECT_EQ(SetFrequency(20.0), 0);
    }
}

TEST_F(Stream, ChangeWhileStreamingWaitsForTheEndOfThePeriod) {
    start(10.0);
    RegisterTimeAmpCB(changeAt450Ms);
    const auto block = nextBlock();  // 0.3 s to 0.6 s
    ASSERT_TRUE(changedMidPeriod);
    EXPECT_EQ(GetFrequency(), 20.0);

    // The period running at 0.45 s ends at 0.5 s, sample 1000 of this block. The sample that
    // triggers the apply is the last of its period (or, through rounding in the clock, its
    // neighbour), and the new sine starts at phase 0 with the next sample.
    size_t switchedAt = 0;
    for (size_t at : {size_t{1000}, size_t{999}, size_t{1001}}) {
        if (carries(block, 0, at, sine(10.0, kPeakUnits, 0.3)) &&
            carries(block, at, kSamples,
                    [&](size_t i) { return sine(20.0, kPeakUnits, 0.0)(i - at); })) {
            switchedAt = at;
        }
    }
    ASSERT_NE(switchedAt, 0u) << carries(block, 0, 1000, sine(10.0, kPeakUnits, 0.3)) << " / "
                              << carries(block, 1000, kSamples, [](size_t i) {
                                     return sine(20.0, kPeakUnits, 0.0)(i - 1000);
                                 });
    EXPECT_EQ(block.frameNumbers[0], 50) << "an apply while streaming does not restart frames";
    const double resumed = static_cast<double>(kSamples - switchedAt) * kSampleTime;
    EXPECT_TRUE(carries(nextBlock(), 0, kSamples, sine(20.0, kPeakUnits, resumed)));
}

TEST_F(Stream, BelowPointFifteenHertzAChangeAppliesAtTheNextSample) {
    start(0.1);
    ASSERT_EQ(SetAmplitude(1500.0), 0);
    const auto block = nextBlock();
    // Sample 0 still belongs to the old settings; it triggers the apply, and sample 1 is phase 0
    // of the new amplitude.
    EXPECT_TRUE(carries(block, 0, 1, sine(0.1, kPeakUnits, 0.3)));
    EXPECT_TRUE(carries(block, 1, kSamples,
                        [](size_t i) { return sine(0.1, 1.5 * kPeakUnits, 0.0)(i - 1); }));
}

TEST_F(Stream, VariableModeScalesByTheFirmwaresRange) {
    // Fixed mode: range 5, 1000 codes peak.
    EXPECT_NEAR(maxSwing(start(8.0)), 1000, 1);
    // Variable mode switched on while streaming takes effect at the end of the period running
    // at 0.3 s (0.375 s, sample 375 of the second block), and from then on samples are scaled
    // by 4.0.
    ASSERT_EQ(SetDCOffsetVariableMode(1), 0);
    auto block = nextBlock();
    EXPECT_NEAR(maxSwing(block, 0, 373), 1000, 1);
    EXPECT_NEAR(maxSwing(block, 377, kSamples), 1250, 1);
    EXPECT_NEAR(maxSwing(nextBlock()), 1250, 1);

    // Firmware 4000002 scales by 5.0; it takes effect with the next apply.
    instrument->sendVersionReport("4000002");
    ASSERT_TRUE(vesktest::waitUntil([] { return vesk::ctx().variableModeRange.load() == 5.0; }));
    EXPECT_NEAR(maxSwing(nextBlock()), 1250, 1) << "the range in force until the next apply";
    ASSERT_EQ(SetAmplitude(kMillivoltPp), 0);
    nextBlock();  // applied at a period's end within this block
    EXPECT_NEAR(maxSwing(nextBlock()), 1000, 1);

    // A later, older version does not set it back.
    instrument->sendVersionReport("4000001");
    nextBlock();  // handled after the report: the receiver takes one message per pass
    EXPECT_EQ(vesk::ctx().variableModeRange.load(), 5.0);
}

TEST_F(Stream, BaselineResetTestMarksEverySample) {
    start(10.0);
    ASSERT_EQ(SetBaselineResetTest(1), 0);
    const auto block = nextBlock();
    EXPECT_EQ(std::count(block.markers.begin(), block.markers.end(), true),
              static_cast<long>(kSamples));
}

// A failure while the receive thread answers a request (here the host's report throws) must not
// end the process or the thread: the block did not go out, so the link is dropped as for a
// refused write, and after a reconnection the thread answers again.
std::atomic<bool> throwNextReport{false};
void VESK_CALL throwingTimeAmp(double, double) {
    if (throwNextReport.exchange(false)) throw std::bad_alloc();
}
std::atomic<int> drops{0};
void VESK_CALL countDrops(bool connected) {
    if (!connected) drops++;
}

TEST_F(Stream, AFailureOnTheReceiveThreadDropsTheLinkAndTheThreadGoesOn) {
    start(10.0);
    RegistConnectCB(countDrops);
    RegisterTimeAmpCB(throwingTimeAmp);
    throwNextReport = true;
    instrument->sendDataRequest();
    ASSERT_TRUE(vesktest::waitUntil([] { return drops.load() == 1; }));
    EXPECT_FALSE(vesk::isConnected());
    ASSERT_TRUE(InitVESK());
    const size_t before = instrument->blockCount();
    instrument->sendDataRequest();
    EXPECT_TRUE(instrument->waitForBlocks(before + 1, 3000ms));
}

// A data request that waits for the engine lock while a host thread stops the output must not
// be answered after the stop command: the instrument would take the block as a new stream. The
// stop's own SyncMainFuncCallback(0) holds the lock long enough for the request to come in.
std::atomic<bool> stopReporting{false};
void VESK_CALL slowStopReport(int32_t func) {
    if (func != 0) return;
    stopReporting = true;
    std::this_thread::sleep_for(60ms);
}

TEST_F(Stream, ARequestThatWaitedOutAStopGetsNoBlock) {
    start(10.0);
    RegisterSyncMainFuncCB(slowStopReport);
    instrument->clearRecord();
    std::thread host([] { EXPECT_EQ(SetFreqScanSine(false, 0.5, 150.0, 30), 0); });
    ASSERT_TRUE(vesktest::waitUntil([] { return stopReporting.load(); }));
    instrument->sendDataRequest();
    host.join();
    std::this_thread::sleep_for(100ms);
    bool stopSeen = false;
    for (const auto& command : instrument->commands()) {
        if (command.bytes[0] == 0x53) stopSeen = true;
        EXPECT_FALSE(stopSeen && command.bytes.size() == vesksim::kBlockBytes)
            << "a sample block after the stop command, at " << command.time << " s";
    }
    EXPECT_TRUE(stopSeen);
}

}  // namespace
