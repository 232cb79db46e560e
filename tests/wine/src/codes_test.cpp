// The sample codes a stream sends, recorded by the peer for comparison between the 32-bit and the
// 64-bit build: the harness runs this test once per bitness and compares the two recordings code
// by code. Each function plays as a stream of its own, started while stopped, and only the blocks
// the instrument asked for are recorded, so the recording depends on the arithmetic alone.
#include <cstdlib>
#include <string>

#include "api/test_hooks.h"
#include "peer_client.h"
#include "vesk_sdk.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBlocksPerFunction = 3;

class Codes : public winetest::PeerTest {};

TEST_F(Codes, EveryFunctionStreamsTheSameCodesOnEveryBuild) {
    const char* file = std::getenv("VESK_CODES_FILE");
    if (file == nullptr) GTEST_SKIP() << "no VESK_CODES_FILE: nothing to record for comparison";
    ASSERT_TRUE(vesk::testConnectToPort("COM5"));
    // Values with no short binary form, so that rounding differences would show.
    ASSERT_EQ(SetAmplitude(1234.5), 0);
    ASSERT_EQ(SetFrequency(7.3), 0);
    ASSERT_EQ(SetDCOffset(-37), 0);
    ASSERT_EQ(SetPulseWidth(21.7), 0);
    int expected = 0;
    for (int function : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 14}) {
        ASSERT_EQ(peer.ask("clear"), "ok");
        ASSERT_EQ(SetOutputFunc(function), 0) << "function " << function;
        // The first block goes out unrequested; the instrument asks for the others.
        for (int i = 1; i < kBlocksPerFunction; ++i) ASSERT_EQ(peer.ask("request"), "ok");
        ASSERT_EQ(peer.ask("waitblocks " + std::to_string(kBlocksPerFunction) + " 10000"), "ok")
            << "function " << function;
        ASSERT_EQ(SetOutputFunc(0), 0);
        ASSERT_EQ(peer.ask("appendcodes " + std::to_string(function) + " " +
                           std::to_string(kBlocksPerFunction) + " " + file),
                  "ok");
        expected += kBlocksPerFunction;
    }
    EXPECT_EQ(peer.number("recordedblocks"), expected);
}

}  // namespace
