// Output settings and the test modes, as used inside the library.
#pragma once

#include <cstdint>

namespace vesk {

// After a setter stored its value: while a function streams, mark the change pending for the
// block builder; otherwise apply it at once. Called with engineLock held.
void ApplyOrDefer();

// Maps API output function numbers to the internal ones and back.
int32_t apiToInternalFunc(int32_t apiFunc);
int32_t internalToApiFunc(int32_t internalFunc);

// The frequency-sweep check, run by the block builder after every block it wrote.
void CheckFrequencyScan();

// Starts or ends the baseline reset test for the stored mode.
void RunBaselineResetTest();

}  // namespace vesk
