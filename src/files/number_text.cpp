/*
 * Reads numbers by scanning the characters and limiting the result to its type. readDecimal marks
 * out how much of the text belongs to the number, hands that stretch to std::from_chars and
 * settles out-of-range results itself; readInteger adds up the digits and clamps. Both begin with
 * skipSpaceAndSign and apply the sign after the magnitude is known.
 */
#include "files/number_text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace vesk {

namespace {

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Beyond this an exponent's value no longer matters: every mantissa is then out of range.
constexpr int64_t kExponentLimit = 100000000;

// Skips leading white space and an optional sign; returns where the digits begin.
size_t skipSpaceAndSign(const char* text, size_t length, bool& negative) {
    size_t at = 0;
    while (at < length && isNumberSpace(text[at])) ++at;
    negative = false;
    if (at < length && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    return at;
}

}  // namespace

double readDecimal(const char* text, size_t length) {
    bool negative = false;
    size_t at = skipSpaceAndSign(text, length, negative);
    const size_t mantissaStart = at;
    // Where the first significant digit lies relative to the decimal point decides, for a value
    // out of range, whether it is too large or too small.
    int64_t leadingPosition = 0;  // decimal exponent of the first nonzero digit, plus one
    bool nonzeroSeen = false;
    size_t digits = 0;
    int64_t integerDigits = 0;
    while (at < length && isDigit(text[at])) {
        if (!nonzeroSeen && text[at] != '0') {
            nonzeroSeen = true;
            integerDigits = 0;
        }
        if (nonzeroSeen) ++integerDigits;
        ++digits;
        ++at;
    }
    // For "1500" this is 4; for "0.05" the fraction loop below sets it to -1.
    leadingPosition = integerDigits;
    if (at < length && text[at] == '.') {
        size_t next = at + 1;
        int64_t fractionPosition = 0;
        while (next < length && isDigit(text[next])) {
            if (!nonzeroSeen) {
                --fractionPosition;
                if (text[next] != '0') {
                    nonzeroSeen = true;
                    leadingPosition = fractionPosition + 1;
                }
            }
            ++digits;
            ++next;
        }
        // A point counts only with a digit on at least one side of it, so "5." and ".5" are
        // numbers and "." reads as 0.
        if (digits > 0) at = next;
    }
    if (digits == 0) return 0.0;
    size_t end = at;
    int64_t exponent = 0;
    if (at < length && (text[at] == 'e' || text[at] == 'E')) {
        size_t next = at + 1;
        bool exponentNegative = false;
        if (next < length && (text[next] == '+' || text[next] == '-')) {
            exponentNegative = text[next] == '-';
            ++next;
        }
        // An e without digits after it is not part of the number: "5e+" leaves end before the e
        // and reads as 5.
        if (next < length && isDigit(text[next])) {
            while (next < length && isDigit(text[next])) {
                if (exponent < kExponentLimit) exponent = exponent * 10 + (text[next] - '0');
                ++next;
            }
            if (exponentNegative) exponent = -exponent;
            end = next;
        }
    }
    // Zero has no leading digit to judge the range by, so it returns here, keeping its sign.
    if (!nonzeroSeen) return negative ? -0.0 : 0.0;

    double value = 0.0;
    // from_chars accepts no leading plus, so the text starts after the sign, and it ignores the
    // locale.
    const auto [stop, error] =
        std::from_chars(text + mantissaStart, text + end, value, std::chars_format::general);
    (void)stop;
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves value untouched here. "1e400" gives 1 + 400, so infinity; "0.001e-400"
        // gives -2 - 400, so zero.
        value = leadingPosition + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

IntegerText readInteger(const char* text, size_t length) {
    bool negative = false;
    size_t at = skipSpaceAndSign(text, length, negative);
    // One past the magnitude of the smallest int32_t, so -2147483648 is still read exactly. Once
    // magnitude gets this far, further digits are skipped over, which keeps it from overflowing.
    constexpr int64_t kBeyond = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    int64_t magnitude = 0;
    bool found = false;
    while (at < length && isDigit(text[at])) {
        found = true;
        if (magnitude < kBeyond) magnitude = magnitude * 10 + (text[at] - '0');
        ++at;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) {
        return {std::numeric_limits<int32_t>::max(), found};
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return {std::numeric_limits<int32_t>::min(), found};
    }
    return {static_cast<int32_t>(value), found};
}

}  // namespace vesk
