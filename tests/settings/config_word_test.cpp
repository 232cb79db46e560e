// The configuration word for combinations of settings: each bit's condition, the irregular lead
// order, and the conditions that must not set a bit.
#include <gtest/gtest.h>

#include "engine/hw_commands.h"

namespace {

struct WordCase {
    const char* what;
    uint8_t impedanceMode;
    uint8_t variableMode;
    int32_t dcOffset;
    bool lynx2;
    int32_t outputFunc;
    bool streaming;
    int32_t baselineResetTest;
    uint32_t leads;
    int32_t expected;
};

// Defaults: impedance mode 1, fixed mode, offset 0, standard model, off, stopped, test off,
// lead 0.
const WordCase kWordCases[] = {
    {"defaults", 1, 0, 0, false, 0, false, 0, 0x001, 0x0020},
    {"lead 3 as well", 1, 0, 0, false, 0, false, 0, 0x009, 0x4020},
    {"impedance mode off", 0, 0, 0, false, 0, false, 0, 0x001, 0x0022},
    {"impedance mode any nonzero", 7, 0, 0, false, 0, false, 0, 0x001, 0x0020},
    {"fixed full-scale offset", 1, 0, 300, false, 0, false, 0, 0x001, 0x0034},
    {"negative full-scale offset", 1, 0, -300, false, 0, false, 0, 0x001, 0x0024},
    {"small fixed offset", 1, 0, 1, false, 0, false, 0, 0x001, 0x0024},
    {"LYNX2 full scale is 150", 1, 0, 150, true, 0, false, 0, 0x001, 0x0034},
    {"150 is not full scale otherwise", 1, 0, 150, false, 0, false, 0, 0x001, 0x0024},
    {"LYNX2 with 300", 1, 0, 300, true, 0, false, 0, 0x001, 0x0024},
    {"variable mode hides the offset", 1, 1, 300, false, 0, false, 0, 0x001, 0x0021},
    {"staircase while stopped", 1, 0, 0, false, 14, false, 0, 0x001, 0x0021},
    {"reset test while stopped", 1, 0, 0, false, 1, false, 1, 0x001, 0x0020},
    {"reset test while streaming", 1, 0, 0, false, 1, true, 1, 0x001, 0x0021},
    {"streaming alone", 1, 0, 0, false, 1, true, 0, 0x001, 0x0020},
    {"no lead", 1, 0, 0, false, 0, false, 0, 0x000, 0x0000},
    {"lead 8 is bit 9", 1, 0, 0, false, 0, false, 0, 0x100, 0x0200},
    {"lead 4 is bit 13", 1, 0, 0, false, 0, false, 0, 0x010, 0x2000},
    {"lead 2 is bit 8", 1, 0, 0, false, 0, false, 0, 0x004, 0x0100},
    {"leads 0 to 8", 1, 0, 0, false, 0, false, 0, 0x1FF, 0x7F60},
    {"leads 9 and up do nothing", 1, 0, 0, false, 0, false, 0, 0xFFFFFE00u, 0x0000},
};

TEST(ConfigurationWord, FollowsEverySettingThatFeedsIt) {
    for (const WordCase& w : kWordCases) {
        const vesk::ConfigWordInputs inputs{
            w.impedanceMode, w.variableMode, w.dcOffset,          w.lynx2,
            w.outputFunc,    w.streaming,    w.baselineResetTest, w.leads};
        EXPECT_EQ(vesk::computeConfigWord(inputs), w.expected) << w.what;
    }
}

}  // namespace
