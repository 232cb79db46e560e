// The output-settings exports against the virtual instrument: limits and result codes, the API
// numbering, the configuration-word and DC-offset conversations, the frequency cap, the biphasic
// pulse's forced timing, stopping, deferral while streaming and ResetVESK.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "api/device_context.h"
#include "settings/instrument_session.h"

namespace {

using vesktest::Bytes;
using vesktest::InstrumentSession;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One call in a sequence: its result, and the value read back afterwards (the new value when
// accepted, the old one when refused).
struct SetterCase {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
    std::function<double()> readBack;
    double acceptedValue;
};

void runSetterCases(const std::vector<SetterCase>& cases) {
    for (const SetterCase& s : cases) {
        const double before = s.readBack();
        EXPECT_EQ(s.call(), s.expected) << s.what;
        EXPECT_EQ(s.readBack(), s.expected == 0 ? s.acceptedValue : before) << s.what;
    }
}

double amplitude() {
    return GetAmplitude();
}
double frequency() {
    return GetFrequency();
}
double pulseWidth() {
    return GetPulseWidth();
}
double dcOffset() {
    return GetDCOffset();
}
double variableMode() {
    return GetDCOffsetVariableMode();
}

TEST_F(InstrumentSession, SettersAcceptTheirInclusiveLimitsAndRefuseEverythingElse) {
    runSetterCases({
        {"amplitude low limit", [] { return SetAmplitude(-2000); }, 0, amplitude, -2000},
        {"amplitude high limit", [] { return SetAmplitude(2000); }, 0, amplitude, 2000},
        {"amplitude above", [] { return SetAmplitude(2000.5); }, -2, amplitude, 0},
        {"amplitude below", [] { return SetAmplitude(-2000.5); }, -2, amplitude, 0},
        {"amplitude not a number", [] { return SetAmplitude(kNaN); }, -2, amplitude, 0},
        {"frequency low limit", [] { return SetFrequency(0.05); }, 0, frequency, 0.05},
        {"frequency high limit", [] { return SetFrequency(500); }, 0, frequency, 500},
        {"frequency below", [] { return SetFrequency(0.049); }, -2, frequency, 0},
        {"frequency above", [] { return SetFrequency(500.1); }, -2, frequency, 0},
        {"frequency not a number", [] { return SetFrequency(kNaN); }, -2, frequency, 0},
        {"3.5 Hz outside the pulses", [] { return SetFrequency(3.5); }, 0, frequency, 3.5},
        {"pulse width low limit", [] { return SetPulseWidth(2); }, 0, pulseWidth, 2},
        {"pulse width high limit", [] { return SetPulseWidth(300); }, 0, pulseWidth, 300},
        {"pulse width below", [] { return SetPulseWidth(1.99); }, -2, pulseWidth, 0},
        {"pulse width above", [] { return SetPulseWidth(300.01); }, -2, pulseWidth, 0},
        {"pulse width not a number", [] { return SetPulseWidth(kNaN); }, -2, pulseWidth, 0},
        {"offset high limit", [] { return SetDCOffset(300); }, 0, dcOffset, 300},
        {"offset low limit", [] { return SetDCOffset(-300); }, 0, dcOffset, -300},
        {"offset above", [] { return SetDCOffset(301); }, -2, dcOffset, 0},
        {"offset below", [] { return SetDCOffset(-301); }, -2, dcOffset, 0},
        {"variable mode keeps 8 bits", [] { return SetDCOffsetVariableMode(0x101); }, 0,
         variableMode, 1},
        {"variable high limit", [] { return SetDCOffset(1000); }, 0, dcOffset, 1000},
        {"variable low limit", [] { return SetDCOffset(-1000); }, 0, dcOffset, -1000},
        {"variable above", [] { return SetDCOffset(1001); }, -2, dcOffset, 0},
        {"variable below", [] { return SetDCOffset(-1001); }, -2, dcOffset, 0},
        {"fixed mode again", [] { return SetDCOffsetVariableMode(0); }, 0, variableMode, 0},
        {"impedance mode keeps 8 bits", [] { return SetInputImpedanceMode(0x300); }, 0,
         [] { return double(GetInputImpedanceMode()); }, 0},
    });
    // The pulses run at most at 3 Hz.
    ASSERT_EQ(SetFrequency(2), 0);
    for (int32_t pulse : {4, 5}) {
        ASSERT_EQ(SetOutputFunc(pulse), 0);
        runSetterCases({
            {"pulse above 3 Hz", [] { return SetFrequency(3.5); }, -2, frequency, 0},
            {"pulse at 3 Hz", [] { return SetFrequency(3); }, 0, frequency, 3},
        });
    }
}

class Lynx2Session : public InstrumentSession {
  protected:
    void SetUp() override { connect(vesksim::defaultInfoBlock()); }
};

TEST_F(Lynx2Session, FixedOffsetIsLimitedTo150) {
    ASSERT_TRUE(IsLYNX2());
    runSetterCases({
        {"high limit", [] { return SetDCOffset(150); }, 0, dcOffset, 150},
        {"above", [] { return SetDCOffset(151); }, -2, dcOffset, 0},
        {"standard limit", [] { return SetDCOffset(300); }, -2, dcOffset, 0},
        {"low limit", [] { return SetDCOffset(-150); }, 0, dcOffset, -150},
        {"variable mode", [] { return SetDCOffsetVariableMode(1); }, 0, variableMode, 1},
        {"variable limit", [] { return SetDCOffset(1000); }, 0, dcOffset, 1000},
    });
}

// Every setter refuses without a connection, and the getters go on answering.
void expectAllSettersRefuse() {
    EXPECT_EQ(SetOutputFunc(1), -1);
    EXPECT_EQ(SetAmplitude(100), -1);
    EXPECT_EQ(SetFrequency(10), -1);
    EXPECT_EQ(SetDCOffset(0), -1);
    EXPECT_EQ(SetDCOffsetVariableMode(1), -1);
    EXPECT_EQ(SetOutputLead(1, true), -1);
    EXPECT_EQ(SetPulseWidth(100), -1);
    EXPECT_EQ(SetInputImpedanceMode(0), -1);
    EXPECT_EQ(SetBaselineResetTest(0), -1);
    EXPECT_EQ(SetFreqScanSine(false, 1, 2, 10), -1);
    ResetVESK();
}

TEST(NoInstrument, SettersRefuseAndGettersGiveTheDefaults) {
    expectAllSettersRefuse();
    EXPECT_EQ(GetOutputFunc(), 0);
    EXPECT_EQ(GetAmplitude(), 100.0);
    EXPECT_EQ(GetFrequency(), 10.0);
    EXPECT_EQ(GetDCOffset(), 0);
    EXPECT_EQ(GetDCOffsetVariableMode(), 0);
    EXPECT_TRUE(GetOutputLead(0));
    EXPECT_FALSE(GetOutputLead(1));
    EXPECT_EQ(GetPulseWidth(), 100.0);
    EXPECT_EQ(GetInputImpedanceMode(), 1);
    EXPECT_EQ(GetBaselineResetTest(), 0);
    EXPECT_EQ(GetFreqScanSine(), 0);
    EXPECT_EQ(GetFreqScanSineStartFreq(), 0.5);
    EXPECT_EQ(GetFreqScanSineStopFreq(), 150.0);
    EXPECT_EQ(GetFreqScanSineDuration(), 30);
}

TEST_F(InstrumentSession, AfterTheLinkDropsSettersRefuseAndSettingsStay) {
    ASSERT_EQ(SetAmplitude(500), 0);
    ASSERT_EQ(SetDCOffset(-20), 0);
    ASSERT_EQ(SetOutputLead(3, true), 0);
    ASSERT_EQ(SetFreqScanSine(false, 20, 40, 60), 0);
    instrument->unplug();
    EXPECT_FALSE(InitVESK());  // finds the port gone and drops the link
    ASSERT_FALSE(vesk::isConnected());
    expectAllSettersRefuse();
    EXPECT_EQ(GetAmplitude(), 500.0);
    EXPECT_EQ(GetDCOffset(), -20);
    EXPECT_TRUE(GetOutputLead(3));
    EXPECT_EQ(GetFreqScanSineStartFreq(), 20.0);
    EXPECT_EQ(GetFreqScanSineDuration(), 60);
}

TEST_F(InstrumentSession, OutputFunctionsAreNumberedAtTheInterface) {
    struct Numbering {
        int32_t api, stored, readBack;
    };
    for (const Numbering& n :
         {Numbering{6, 12, 6}, Numbering{12, 12, 6}, Numbering{7, 13, 7}, Numbering{13, 13, 7},
          Numbering{15, 15, 15}, Numbering{14, 14, 14}, Numbering{1, 1, 1}, Numbering{0, 0, 0}}) {
        ASSERT_EQ(SetOutputFunc(n.api), 0) << n.api;
        EXPECT_EQ(vesk::ctx().outputFunc.load(), n.stored) << n.api;
        EXPECT_EQ(GetOutputFunc(), n.readBack) << n.api;
    }
}

TEST_F(InstrumentSession, AnUnknownFunctionStreamsZeroOutput) {
    ASSERT_EQ(SetAmplitude(2000), 0);
    ASSERT_EQ(SetOutputFunc(15), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    for (const auto& block : {instrument->blocks().front(), nextBlock()}) {
        EXPECT_TRUE(block.wellFormed);
        EXPECT_EQ(vesktest::maxSwing(block), 0);
    }
}

TEST_F(InstrumentSession, ConfigurationWordGoesOutOnlyWhenItChanges) {
    struct Step {
        const char* what;
        std::function<void()> action;
        std::vector<Bytes> expected;
    };
    const Step steps[] = {
        {"defaults, first word", [] { SetInputImpedanceMode(1); }, {{0x07, 0, 0x00, 0x20, 0, 0}}},
        {"same word again", [] { SetInputImpedanceMode(1); }, {}},
        {"lead 3 on", [] { SetOutputLead(3, true); }, {{0x07, 0, 0x40, 0x20, 0, 0}}},
        {"lead 3 on again", [] { SetOutputLead(3, true); }, {}},
        {"lead 35 is lead 3", [] { SetOutputLead(35, false); }, {{0x07, 0, 0x00, 0x20, 0, 0}}},
        {"impedance mode off", [] { SetInputImpedanceMode(0); }, {{0x07, 0, 0x00, 0x22, 0, 0}}},
        {"full-scale offset, applied while stopped",
         [] { SetDCOffset(300); },
         {{0x07, 0, 0x00, 0x36, 0, 0}, {0x06}}},
        {"negative full scale", [] { SetDCOffset(-300); }, {{0x07, 0, 0x00, 0x26, 0, 0}, {0x06}}},
        {"same settings applied again", [] { SetOutputFunc(0); }, {{0x06}}},
    };
    for (const Step& step : steps) {
        step.action();
        EXPECT_EQ(takeSent(), step.expected) << step.what;
    }
    EXPECT_FALSE(GetOutputLead(35));
}

TEST_F(InstrumentSession, VariableModeSendsTheOffsetOnlyWhenItChanged) {
    ASSERT_EQ(SetInputImpedanceMode(1), 0);  // the word is known before the conversation
    takeSent();
    ASSERT_EQ(SetDCOffsetVariableMode(1), 0);
    ASSERT_EQ(SetDCOffset(1000), 0);
    ASSERT_EQ(SetDCOffset(-1000), 0);
    ASSERT_EQ(SetDCOffset(-1000), 0);
    ASSERT_EQ(SetDCOffset(0), 0);
    const std::vector<Bytes> expected = {
        {0x07, 0, 0x00, 0x21, 0, 0},
        {0x00, 0x05},
        {0x05, 0x08, 0x00},  // mode on, offset 0
        {0x00, 0x05},
        {0x05, 0x0F, 0xD0},  // 1000 mV
        {0x00, 0x05},
        {0x05, 0x00, 0x30},  // -1000 mV
        {0x00, 0x05},        // unchanged
        {0x00, 0x05},
        {0x05, 0x08, 0x00},  // back to 0
    };
    EXPECT_EQ(takeSent(), expected);
}

TEST_F(InstrumentSession, VariableModeCodesBlocksAfterTheFirstWithItsOwnRange) {
    ASSERT_EQ(vesk::ctx().variableModeRange.load(), 4.0);
    ASSERT_EQ(SetDCOffsetVariableMode(1), 0);
    ASSERT_EQ(SetAmplitude(1000), 0);  // 2.5 output units peak
    ASSERT_EQ(SetOutputFunc(3), 0);    // square: every sample at the peak
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    EXPECT_EQ(vesktest::maxSwing(instrument->blocks().front()), 1000);  // 2.5 / 5 x 2000
    EXPECT_EQ(vesktest::maxSwing(nextBlock()), 1250);                   // 2.5 / 4 x 2000
}

TEST_F(InstrumentSession, PulsesCapTheFrequencyAtThreeHertzAndTellTheHost) {
    RegisterSyncFreqCB(vesktest::recordSyncFreq);
    ASSERT_EQ(SetOutputFunc(4), 0);  // frequency 10 Hz by default
    EXPECT_EQ(GetFrequency(), 3.0);
    EXPECT_EQ(vesktest::syncFreqs().snapshot(), std::vector<double>{3.0});

    ASSERT_EQ(SetOutputFunc(0), 0);
    ASSERT_EQ(SetFrequency(2), 0);
    ASSERT_EQ(SetOutputFunc(5), 0);
    EXPECT_EQ(GetFrequency(), 2.0);
    EXPECT_EQ(vesktest::syncFreqs().size(), 1u);
}

TEST_F(InstrumentSession, BiphasicPulseForcesItsTimingAtOnceEvenWhileStreaming) {
    ASSERT_EQ(SetFrequency(20), 0);
    ASSERT_EQ(SetPulseWidth(10), 0);
    ASSERT_EQ(SetOutputFunc(1), 0);
    ASSERT_TRUE(vesk::ctx().streaming.load());
    ASSERT_EQ(SetOutputFunc(6), 0);
    EXPECT_FALSE(vesk::ctx().applyPending.load());
    EXPECT_EQ(GetFrequency(), 1.0);
    EXPECT_EQ(GetPulseWidth(), 50.0);
    EXPECT_EQ(GetOutputFunc(), 6);
}

TEST_F(InstrumentSession, StoppingSendsStopPausesAndEndsTheStream) {
    ASSERT_EQ(SetOutputFunc(1), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    takeSent();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(SetOutputFunc(0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(vesk::ctx().streaming.load());
    EXPECT_EQ(takeSent(), (std::vector<Bytes>{{0x53}, {0x06}}));
    // The instrument asks for more, but nothing streams any longer.
    instrument->sendDataRequest();
    EXPECT_FALSE(instrument->waitForBlocks(1, 300ms));
    // Stopping again while stopped: no stop command and no pause.
    ASSERT_EQ(SetOutputFunc(0), 0);
    EXPECT_EQ(takeSent(), std::vector<Bytes>{{0x06}});
}

TEST_F(InstrumentSession, ChangesWhileStreamingWaitForTheEndOfThePeriod) {
    ASSERT_EQ(SetFrequency(1), 0);
    ASSERT_EQ(SetOutputFunc(3), 0);  // 1 Hz square: a period is 5000 samples
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    EXPECT_EQ(vesktest::maxSwing(instrument->blocks().front()), 100);  // 100 uV
    ASSERT_EQ(SetAmplitude(1000), 0);
    EXPECT_TRUE(vesk::ctx().applyPending.load());
    EXPECT_EQ(GetAmplitude(), 1000.0);
    EXPECT_EQ(vesktest::maxSwing(nextBlock()), 100);  // samples 1500..2999
    EXPECT_EQ(vesktest::maxSwing(nextBlock()), 100);  // 3000..4499
    const auto block = nextBlock();                   // 4500..5999: the new period at 5000
    // The change lands on the last sample of the period, or through rounding the one before.
    EXPECT_EQ(vesktest::maxSwing(block, 0, 498), 100);
    EXPECT_EQ(vesktest::maxSwing(block, 500), 1000);
    EXPECT_FALSE(vesk::ctx().applyPending.load());
}

TEST_F(InstrumentSession, ResetSendsOneWordPerChangedLead) {
    struct LeadCase {
        const char* what;
        std::vector<std::pair<uint32_t, bool>> leads;
        std::vector<Bytes> expected;
    };
    const LeadCase cases[] = {
        {"leads 0 and 2", {{2, true}}, {{0x07, 0, 0x00, 0x20, 0, 0}}},
        {"lead 4 alone, lead 9 kept",
         {{4, true}, {0, false}, {9, true}},
         {{0x07, 0, 0x20, 0x20, 0, 0}, {0x07, 0, 0x00, 0x20, 0, 0}}},
    };
    for (const LeadCase& lc : cases) {
        for (const auto& [lead, on] : lc.leads) ASSERT_EQ(SetOutputLead(lead, on), 0);
        takeSent();
        ResetVESK();
        EXPECT_EQ(takeSent(), lc.expected) << lc.what;
    }
    EXPECT_TRUE(GetOutputLead(9));
    EXPECT_TRUE(GetOutputLead(0));
    EXPECT_FALSE(GetOutputLead(4));
}

TEST_F(InstrumentSession, ResetRestoresEveryDefault) {
    RegisterSyncMainFuncCB(vesktest::recordSyncFunc);
    ASSERT_EQ(SetAmplitude(700), 0);
    ASSERT_EQ(SetFrequency(3), 0);
    ASSERT_EQ(SetPulseWidth(40), 0);
    ASSERT_EQ(SetDCOffsetVariableMode(1), 0);
    ASSERT_EQ(SetDCOffset(-800), 0);
    ASSERT_EQ(SetInputImpedanceMode(0), 0);
    ASSERT_EQ(SetFreqScanSine(false, 20, 40, 60), 0);
    ASSERT_EQ(SetOutputFunc(2), 0);
    takeSent();
    ResetVESK();
    EXPECT_FALSE(vesk::ctx().streaming.load());
    EXPECT_EQ(GetOutputFunc(), 0);
    EXPECT_EQ(GetAmplitude(), 100.0);
    EXPECT_EQ(GetFrequency(), 10.0);
    EXPECT_EQ(GetPulseWidth(), 100.0);
    EXPECT_EQ(GetDCOffsetVariableMode(), 0);
    EXPECT_EQ(GetDCOffset(), 0);
    EXPECT_EQ(GetInputImpedanceMode(), 1);
    EXPECT_EQ(GetFreqScanSineStartFreq(), 0.5);
    EXPECT_EQ(GetFreqScanSineStopFreq(), 150.0);
    EXPECT_EQ(GetFreqScanSineDuration(), 30);
    // The output was stopped directly, not through the scan step: the host is not told.
    EXPECT_TRUE(vesktest::syncFuncs().snapshot().empty());
    const std::vector<Bytes> sent = takeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), Bytes{0x53});
    EXPECT_EQ(sent.back(), (Bytes{0x07, 0, 0x00, 0x20, 0, 0}));  // impedance mode on again
}

}  // namespace
