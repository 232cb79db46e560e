// The block callback against the virtual instrument: every block it reports is the block the
// instrument decoded, code for code and marker for marker, with its stream time and the values in
// microvolts at the electrode; a waveform installed from memory arrives sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "settings/instrument_session.h"

namespace {

using vesktest::InstrumentSession;
using namespace std::chrono_literals;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSampleTime = 0.0002;
constexpr size_t kSamples = vesksim::kSamplesPerBlock;

struct ReportedBlock {
    double startTime = 0.0;
    std::vector<double> microvolts;
    std::vector<uint16_t> codes;
};

vesktest::Recorded<ReportedBlock>& reported() {
    static vesktest::Recorded<ReportedBlock> blocks;
    return blocks;
}

void VESK_CALL recordBlock(double startTime, const double* microvolts, const uint16_t* codes,
                           int32_t count) {
    ReportedBlock block;
    block.startTime = startTime;
    block.microvolts.assign(microvolts, microvolts + count);
    block.codes.assign(codes, codes + count);
    reported().add(std::move(block));
}

class BlockCallback : public InstrumentSession {
  protected:
    void TearDown() override { RegisterBlockCB(nullptr); }

    // Starts `func` and asks for further blocks until `n` have been sent; returns what the
    // instrument decoded and what the callback reported, once both hold n blocks.
    void play(int32_t func, size_t n, std::vector<vesksim::VirtualInstrument::Block>& received,
              std::vector<ReportedBlock>& reports) {
        RegisterBlockCB(recordBlock);
        ASSERT_EQ(SetOutputFunc(func), 0);
        ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
        while (instrument->blockCount() < n) ASSERT_TRUE(instrument->requestBlock(5000ms));
        ASSERT_TRUE(vesktest::waitUntil([n] { return reported().size() >= n; }));
        received = instrument->blocks();
        reports = reported().snapshot();
        ASSERT_EQ(received.size(), n);
        ASSERT_EQ(reports.size(), n);
    }
};

// Reported codes, markers included, equal the decoded ones for every sample of every block.
void expectSameCodes(const std::vector<vesksim::VirtualInstrument::Block>& received,
                     const std::vector<ReportedBlock>& reports) {
    for (size_t b = 0; b < received.size(); ++b) {
        ASSERT_EQ(reports[b].codes.size(), kSamples) << "block " << b;
        for (size_t i = 0; i < kSamples; ++i) {
            const uint16_t code = reports[b].codes[i];
            ASSERT_EQ(code & 0x0FFF, received[b].codes[i]) << "block " << b << " sample " << i;
            ASSERT_EQ((code & 0x1000) != 0, received[b].markers[i])
                << "block " << b << " sample " << i;
            ASSERT_EQ(code & 0xE000, 0) << "block " << b << " sample " << i;
        }
    }
}

TEST_F(BlockCallback, SineBlocksMatchTheInstrumentWithStreamTimesAndMicrovolts) {
    ASSERT_EQ(SetFrequency(10.0), 0);
    ASSERT_EQ(SetAmplitude(1000.0), 0);  // 500 uV peak
    std::vector<vesksim::VirtualInstrument::Block> received;
    std::vector<ReportedBlock> reports;
    play(1, 4, received, reports);
    expectSameCodes(received, reports);
    for (size_t b = 0; b < reports.size(); ++b) {
        EXPECT_NEAR(reports[b].startTime, 0.3 * static_cast<double>(b), 1e-9);
        for (size_t i = 0; i < kSamples; i += 97) {
            const double t = reports[b].startTime + static_cast<double>(i) * kSampleTime;
            ASSERT_NEAR(reports[b].microvolts[i], 500.0 * std::sin(kTwoPi * 10.0 * t), 0.01)
                << "block " << b << " sample " << i;
        }
    }

    // Switched off and on again, the stream time starts again from 0.
    ASSERT_EQ(SetOutputFunc(0), 0);
    instrument->clearRecord();
    reported().values.clear();
    play(1, 1, received, reports);
    EXPECT_EQ(reports[0].startTime, 0.0);
}

TEST_F(BlockCallback, StaircaseStepsCarryTheMarkerBitAsSent) {
    std::vector<vesksim::VirtualInstrument::Block> received;
    std::vector<ReportedBlock> reports;
    play(14, 3, received, reports);
    expectSameCodes(received, reports);
    size_t marked = 0;
    for (const ReportedBlock& block : reports) {
        for (uint16_t code : block.codes) marked += (code & 0x1000) != 0 ? 1 : 0;
    }
    EXPECT_GE(marked, 1u);
    // The first step is raw code 1448, -600 codes: -1.5 output units, -300 uV on this model.
    EXPECT_EQ(reports[0].codes[0] & 0x0FFF, 1448);
    EXPECT_NEAR(reports[0].microvolts[0], -300.0, 1e-9);
}

TEST_F(BlockCallback, WaveformFromMemoryArrivesSampleForSample) {
    // 1000 samples/s, a ramp of 1 uV steps: each value is held for 5 samples at 5000/s.
    constexpr int32_t kCount = 2000;
    std::vector<double> ramp(kCount);
    for (int32_t i = 0; i < kCount; ++i) ramp[i] = static_cast<double>(i) - 1000.0;
    ASSERT_EQ(LoadWaveformSamples(ramp.data(), kCount, 1000.0), kCount);
    ramp.assign(kCount, 0.0);  // the library holds its own copy

    std::vector<vesksim::VirtualInstrument::Block> received;
    std::vector<ReportedBlock> reports;
    play(7, 3, received, reports);
    expectSameCodes(received, reports);
    for (size_t b = 0; b < reports.size(); ++b) {
        for (size_t i = 0; i < kSamples; ++i) {
            // Sample n plays record index n / 5; where that lands exactly on a record boundary
            // the clock's rounding may still give the index before.
            const size_t n = b * kSamples + i;  // 4500 samples: 0.9 s, inside the 2 s period
            const double uv = reports[b].microvolts[i];
            const double exact = static_cast<double>(n / 5) - 1000.0;
            const double early = n % 5 == 0 && n > 0 ? exact - 1.0 : exact;
            ASSERT_TRUE(std::abs(uv - exact) < 1e-9 || std::abs(uv - early) < 1e-9)
                << "sample " << n << ": " << uv << " uV";
            // Standard model: 1 uV is 0.005 output units, 2 codes at range 5; one code of
            // rounding in the scaling.
            ASSERT_NEAR(received[b].codes[i], 2048.0 + uv * 2.0, 1.0) << "sample " << n;
        }
    }
}

// A callback that changes a setting: the call returns, and the change reaches a later block.
void VESK_CALL raiseAmplitude(double, const double*, const uint16_t*, int32_t) {
    SetAmplitude(2000.0);
}

TEST_F(BlockCallback, MayCallASetter) {
    ASSERT_EQ(SetFrequency(100.0), 0);
    ASSERT_EQ(SetAmplitude(100.0), 0);
    RegisterBlockCB(raiseAmplitude);
    ASSERT_EQ(SetOutputFunc(1), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    ASSERT_TRUE(instrument->requestBlock(5000ms));
    EXPECT_EQ(GetAmplitude(), 2000.0);
    const auto blocks = instrument->blocks();
    // 100 uV pp is 100 codes of swing at most; 2000 uV pp is 2000.
    EXPECT_LE(vesktest::maxSwing(blocks[0]), 101);
    EXPECT_GE(vesktest::maxSwing(blocks[1]), 1990);
}

}  // namespace
