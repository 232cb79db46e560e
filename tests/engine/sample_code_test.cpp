// The coding of one sample into the two bytes the instrument converts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/block_builder.h"

namespace {

struct CodeCase {
    const char* what;
    double value;
    bool rawCode;
    double range;
    uint16_t code;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const CodeCase kCodeCases[] = {
    {"zero output", 0.0, false, 5.0, 2048},
    {"half scale, range 5", 2.5, false, 5.0, 3048},
    {"the same value, range 4", 2.5, false, 4.0, 3298},
    {"negative half scale", -2.5, false, 5.0, 1048},
    {"truncated toward zero above 2048", 0.0049, false, 5.0, 2049},
    {"truncated toward zero below 2048", -0.0049, false, 5.0, 2046},
    {"above full scale", 5.2, false, 5.0, 4095},
    {"below zero scale", -5.2, false, 5.0, 0},
    {"exactly the top code", 2047.0, false, 2000.0, 4095},
    {"exactly the bottom code", -2048.0, false, 2000.0, 0},
    {"infinite", kInf, false, 5.0, 4095},
    {"minus infinite", -kInf, false, 5.0, 0},
    {"not a number", kNaN, false, 5.0, 2048},
    {"zero over a zero range", 0.0, false, 0.0, 2048},
    {"raw code in half codes", -300.0, true, 5.0, 1448},
    {"raw code ignores the range", 100.0, true, 4.0, 2248},
    {"raw code above the top", 1100.0, true, 5.0, 4095},
    {"raw code not a number", kNaN, true, 5.0, 2048},
};

TEST(SampleCode, ScalesOffsetsAndLimits) {
    for (const CodeCase& c : kCodeCases) {
        EXPECT_EQ(vesk::encodeSampleCode(c.value, c.rawCode, c.range), c.code) << c.what;
    }
}

struct ByteCase {
    uint16_t code;
    bool marker;
    uint8_t high, low;
};

TEST(SampleCode, SplitsIntoHighAndLowByteWithMarker) {
    const ByteCase cases[] = {
        {2048, false, 0x08, 0x00}, {3048, false, 0x0B, 0xE8}, {4095, false, 0x0F, 0xFF},
        {0, false, 0x00, 0x00},    {1448, true, 0x45, 0xA8},  {4095, true, 0x4F, 0xFF},
    };
    for (const ByteCase& c : cases) {
        uint8_t bytes[2] = {0xAA, 0xAA};
        vesk::storeSample(bytes, c.code, c.marker);
        EXPECT_EQ(bytes[0], c.high) << c.code;
        EXPECT_EQ(bytes[1], c.low) << c.code;
    }
}

}  // namespace
