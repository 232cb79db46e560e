// Numbers in waveform files. The text is read the same way whatever locale the host process has
// set (a host running with a German locale still reads "30.5" as thirty and a half).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// The characters skipped before a number: space, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool isNumberSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal floating-point number at the start of `text`: white space, an optional sign,
// digits with an optional fraction after '.', an optional exponent (e or E, optional sign,
// digits). Reading stops at the first character that cannot continue the number; text that does
// not begin with a number reads as 0. A magnitude beyond the range of double reads as infinity
// with its sign, one below it as zero.
double readDecimal(const char* text, size_t length);

struct IntegerText {
    int32_t value;  // the number, limited to the signed 32-bit range
    bool found;     // whether there was at least one digit
};

// Reads a decimal integer at the start of `text`: white space, an optional sign, digits; stops at
// the first other character ("2.5" reads as 2). No digits read as 0 with `found` false.
IntegerText readInteger(const char* text, size_t length);

}  // namespace vesk
