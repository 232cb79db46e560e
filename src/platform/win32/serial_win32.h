// What the Windows serial port offers beyond the platform interface, for the library's own tests.
#pragma once

#include <cstddef>

namespace vesk {

// Write records given up while their request was still under way and not yet freed.
size_t win32OrphanedWriteCount();

}  // namespace vesk
