// The boundary of every export: nothing thrown inside the library leaves it.
#pragma once

#include <cstdint>

namespace vesk {

// Result of a setter that failed by an exception inside the library. It reports "not connected":
// nothing it could tell the host is more accurate, and the call changed nothing it can vouch for.
constexpr int32_t kExportFailed = -1;

// Runs a setter's body and turns any exception into kExportFailed.
template <typename Body>
int32_t guardedSetter(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return kExportFailed;
    }
}

// Runs an export's body that returns nothing; an exception ends it quietly.
template <typename Body>
void guardedCall(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace vesk
