// What differs between the instrument's two models. Everything else about them is the same; the
// identity read at connection says which one is attached (IsLYNX2).
#pragma once

#include <cstdint>

namespace vesk {

struct ModelProfile {
    const char* name;
    // Output units per millivolt of a setting or a loaded sample.
    double gainPerMillivolt;
    // The largest fixed DC offset in millivolts (its negative is the smallest); the configuration
    // word has a bit of its own for the positive one.
    int32_t fullScaleDcOffset;
};

constexpr ModelProfile kModelProfiles[] = {
    {"standard", 5.0, 300},
    {"LYNX2", 2.5, 150},
};

constexpr const ModelProfile& modelProfile(bool lynx2) {
    return kModelProfiles[lynx2 ? 1 : 0];
}

}  // namespace vesk
