#include "files/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DecimalCase {
    std::string text;
    double value;
};

TEST(NumberText, DecimalsReadLikeTheCLocaleWithoutHexOrWords) {
    const DecimalCase cases[] = {
        {"250", 250},
        {" \t\r\n\v\f+12.5e1x", 125},
        {"-.5", -0.5},
        {"5.", 5},
        {"1e", 1},
        {"1e+", 1},
        {"1E-2", 0.01},
        {"2e+3", 2000},
        {"30.5\r\n", 30.5},
        {"1,5", 1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {".", 0},
        {"+.e1", 0},
        {"0x10", 0},
        {"inf", 0},
        {"nan", 0},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0},
        {"0.000001e-320", 0},
        {"1" + std::string(400, '0'), kInf},
        {"0." + std::string(400, '0') + "1e400", 1e-1},
        {"1e99999999999999999999", kInf},
        {"- 5", 0},
        {"--5", 0},
    };
    for (const DecimalCase& c : cases) {
        EXPECT_EQ(vesk::readDecimal(c.text.data(), c.text.size()), c.value) << '"' << c.text << '"';
    }
}

TEST(NumberText, ReadingStopsAtTheGivenLength) {
    const std::string text = "12345";
    EXPECT_EQ(vesk::readDecimal(text.data(), 3), 123);
    EXPECT_EQ(vesk::readInteger(text.data(), 2).value, 12);
    EXPECT_EQ(vesk::readDecimal("1e5", 2), 1);
}

TEST(NumberText, IntegersTruncateAndSaturate) {
    struct Case {
        std::string text;
        int32_t value;
        bool found;
    };
    const Case cases[] = {
        {"12", 12, true},
        {"2.5", 2, true},
        {" +7", 7, true},
        {"-12abc", -12, true},
        {"2147483647", 2147483647, true},
        {"2147483648", 2147483647, true},
        {"-2147483648", -2147483647 - 1, true},
        {"-99999999999999999999", -2147483647 - 1, true},
        {"00000000000000000000042", 42, true},
        {"abc", 0, false},
        {"-", 0, false},
        {"        ", 0, false},
        {"1e3", 1, true},
    };
    for (const Case& c : cases) {
        const vesk::IntegerText read = vesk::readInteger(c.text.data(), c.text.size());
        EXPECT_EQ(read.value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(read.found, c.found) << '"' << c.text << '"';
    }
}

}  // namespace
